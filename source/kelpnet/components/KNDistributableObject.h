// KNDistributableObject: an archivable whose archive also names the add-on
// files that hold its class, so that it can be shipped to a node and rebuilt
// there. Objects made by KNCreateDistributableObject belong to the caller and
// are destroyed with KNDeleteDistributableObject; any thread may do either.
#ifndef _KN_DISTRIBUTABLE_OBJECT_H
#define _KN_DISTRIBUTABLE_OBJECT_H

#include <Archivable.h>
#include <List.h>
#include <SupportDefs.h>

class BMessage;
class KNFileSpec;

class KNDistributableObject : public BArchivable {
 public:
  // Both take the next process-wide id; an object rebuilt from an archive
  // gets a new one (ids are not archived).
  KNDistributableObject();
  explicit KNDistributableObject(BMessage* archive);
  // An object that still holds add-on references (it was made by
  // KNCreateDistributableObject but deleted directly) warns and keeps its
  // add-ons loaded for the rest of the process.
  virtual ~KNDistributableObject();

  // The platform's "class" field, then "knAddOnSpec" from GetAddOnSpec.
  // Subclasses call their parent's Archive first, then add their fields.
  status_t Archive(BMessage* into, bool deep = true) const override;

  // Adds the flavors of the file that holds this object's class. The default
  // names the framework library itself (never an add-on); a class living in
  // an add-on calls this first and then adds its add-on's flavors.
  virtual status_t GetAddOnSpec(KNFileSpec& spec) const;

  int32 GetId() const;

 private:
  friend KNDistributableObject* KNCreateDistributableObject(const BMessage& archive);
  friend void KNDeleteDistributableObject(KNDistributableObject* object);

  virtual void _KNDistributableObject1();
  virtual void _KNDistributableObject2();
  virtual void _KNDistributableObject3();
  virtual void _KNDistributableObject4();

  // Written only by KNCreateDistributableObject and
  // KNDeleteDistributableObject, while no other thread uses the object.
  BList addOnTags;  // of knAddOnTag*, owned

  // Constant after construction.
  const int32 id;
};

// Builds the object an archive describes: loads the add-ons its
// "knAddOnSpec" names for this processor (once per process, shared by path)
// and calls the class's exported instantiation function, or, when no add-on
// applies, the program's own classes. Null on failure (with a line on
// standard output), leaving no add-on reference behind. The caller owns the
// result and destroys it with KNDeleteDistributableObject.
KNDistributableObject* KNCreateDistributableObject(const BMessage& archive);

// Destroys the object, then releases its add-ons, so that no code is unloaded
// while an object of it exists. Null does nothing.
void KNDeleteDistributableObject(KNDistributableObject* object);

// The architecture bit of the processor the library was built for: 1
// PowerPC, 2 x86.
uint32 KNGetArchitectureBits();

#endif  // _KN_DISTRIBUTABLE_OBJECT_H
