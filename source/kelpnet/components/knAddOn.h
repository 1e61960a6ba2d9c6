// The add-on loader: knAddOn is one image loaded from an absolute path and
// shared, reference-counted, by every object whose code it holds; knAddOnTag
// is one object's claim on the add-ons it needs. The process-wide table of
// loaded add-ons is guarded by one lock; any thread may make, use and destroy
// tags (one thread per tag at a time).
#ifndef _KN_ADD_ON_H
#define _KN_ADD_ON_H

#include <SupportDefs.h>
#include <image.h>
#include <knTypedList.h>

class BMessage;
class KNDistributableObject;
class KNFileSpec;

class knAddOn {
 public:
  // Takes the image, whose one reference this entry starts with.
  knAddOn(const char* path, image_id image);
  // Unloads the image.
  ~knAddOn();

  knAddOn(const knAddOn&) = delete;
  knAddOn& operator=(const knAddOn&) = delete;

  const char* GetPath() const;

 private:
  friend class knAddOnTag;

  // Constant after construction.
  char* absolutePath;  // owned, absolute
  const image_id loadedImage;
  // Guarded by the add-on table's lock.
  int32 refCount;
};

class knAddOnTag {
 public:
  // Loads (or shares) every add-on flavor of `spec` for this processor, in
  // the file spec's order. A new tag owned by the caller, empty when no flavor
  // applies, or null (with a line on standard output) when one cannot be
  // loaded; nothing stays referenced then.
  static knAddOnTag* GetTag(const KNFileSpec& spec);

  // Releases each reference in order, unloading add-ons nobody else holds.
  ~knAddOnTag();

  knAddOnTag(const knAddOnTag&) = delete;
  knAddOnTag& operator=(const knAddOnTag&) = delete;

  // Builds the archive's object (its last "class" value) with the
  // instantiation function of the tag's add-ons, last to first, or, for an
  // empty tag, with the program's own classes. A new object owned by the
  // caller, or null.
  KNDistributableObject* InstantiateObject(const BMessage& archive) const;

  int32 CountAddOns() const;
  const knAddOn* AddOnAt(int32 index) const;

  // How many add-ons the process holds through this loader.
  static int32 CountLoadedAddOns();

  // Keeps `tag` referenced for the rest of the process (for an object that
  // was deleted without releasing its add-ons).
  static void Abandon(knAddOnTag* tag);

 private:
  knAddOnTag();

  // Appends a reference on the add-on loaded from `path` (which must be
  // absolute), loading it if the process does not hold it yet.
  bool Acquire(const char* path);

  // Owned by whoever owns the tag.
  knTypedList<knAddOn> addOns;  // one reference each
};

#endif  // _KN_ADD_ON_H
