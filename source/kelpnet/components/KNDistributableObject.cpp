/*
 * Gives each object an id and lets it travel as a message that also names the files holding its
 * class. Archive writes that file spec; KNCreateDistributableObject reads it back, turns it into a
 * tag holding the needed add-ons, and has the tag build the object. The tag then stays with the
 * object, and KNDeleteDistributableObject releases it only after the object is gone.
 */
#include "KNDistributableObject.h"

#include <Autolock.h>
#include <KNFileSpec.h>
#include <KelpnetDefs.h>
#include <Message.h>

#include <cstdio>

#include "knAddOn.h"

#if !defined(__i386__) && !defined(__x86_64__) && !defined(__powerpc__) && !defined(__powerpc64__)
#error "flavors know only x86 and PowerPC processors"
#endif

namespace {

// The process-wide id counter; made on first use, so that objects built
// during static initialisation still get ids.
int32 TakeNextId() {
  static BLocker guardWorkerIdCounter("guardWorkerIdCounter");
  static int32 workerIdCounter = 0;
  BAutolock lock(guardWorkerIdCounter);
  // The old value is returned under the lock, so ids run 0, 1, 2 and two threads cannot take the
  // same one.
  return workerIdCounter++;
}

}  // namespace

KNDistributableObject::KNDistributableObject() : addOnTags(20), id(TakeNextId()) {}

KNDistributableObject::KNDistributableObject(BMessage* archive)
    : BArchivable(archive), addOnTags(20), id(TakeNextId()) {}

KNDistributableObject::~KNDistributableObject() {
  const int32 count = addOnTags.CountItems();
  if (count == 0) return;
  printf(
      "KNDistributableObject::~KNDistributableObject:  WARNING, leaking add-on tags!  To avoid this, use KNDeleteDistributableObject() to delete objects you created with KNCreateDistributableObject()\n");
  // Deleting a tag here could unload the add-on whose destructor code is still running for this
  // object, so the tags are parked instead.
  for (int32 i = 0; i < count; i++)
    knAddOnTag::Abandon(static_cast<knAddOnTag*>(addOnTags.ItemAt(i)));
}

status_t KNDistributableObject::Archive(BMessage* into, bool deep) const {
  status_t result = BArchivable::Archive(into, deep);
  if (result != B_OK) return result;
  KNFileSpec spec;
  // A virtual call, so a subclass living in an add-on gets its own flavors into the archive.
  result = GetAddOnSpec(spec);
  if (result != B_OK) return result;
  return into->AddFlat(KN_NAME_ADDONSPEC, &spec);
}

status_t KNDistributableObject::GetAddOnSpec(KNFileSpec& spec) const {
  // Flavors whose file is missing are invalid and the file spec refuses them, so
  // only the libraries present on this machine are named.
  static const char kNativeName[] = "/boot/home/config/lib/libkelpnet.so";
  spec.AddFlavor(
      KNFlavor("/boot/home/config/lib/libkelpnet.so.x86", kNativeName, KN_ARCHITECTURE_X86, false));
  spec.AddFlavor(
      KNFlavor("/boot/home/config/lib/libkelpnet.so.ppc", kNativeName, KN_ARCHITECTURE_PPC, false));
  return B_OK;
}

int32 KNDistributableObject::GetId() const { return id; }

void KNDistributableObject::_KNDistributableObject1() {}
void KNDistributableObject::_KNDistributableObject2() {}
void KNDistributableObject::_KNDistributableObject3() {}
void KNDistributableObject::_KNDistributableObject4() {}

KNDistributableObject* KNCreateDistributableObject(const BMessage& archive) {
  KNFileSpec spec;
  if (archive.FindFlat(KN_NAME_ADDONSPEC, &spec) != B_OK) {
    printf(
        "KNCreateDistributableObject: ERROR, couldn't find KN_NAME_ADDONSPEC (\"%s\") field in archive msg!\n",
        KN_NAME_ADDONSPEC);
    return nullptr;
  }
  knAddOnTag* tag = knAddOnTag::GetTag(spec);
  // Null means an add-on failed to load. A spec without add-on flavors for this processor still
  // gives a tag, an empty one, which builds from the program's own classes.
  if (tag == nullptr) {
    printf(
        "KNCreateDistributableObject: ERROR, couldn't instantiate object (no add-on file available?)\n");
    return nullptr;
  }
  KNDistributableObject* object = tag->InstantiateObject(archive);
  if (object == nullptr) {
    printf("KNCreateDistributableObject:  ERROR, couldn't instantiate KNDistributableObject!\n");
    delete tag;
    return nullptr;
  }
  object->addOnTags.AddItem(tag);
  return object;
}

void KNDeleteDistributableObject(KNDistributableObject* object) {
  if (object == nullptr) return;
  // The tags are copied out and the object's list emptied first, so that the destructor finds no
  // tags and neither warns nor abandons them. They are deleted last because dropping the final
  // reference unloads the add-on, and the object's destructor may be code inside it.
  BList tags(object->addOnTags);
  object->addOnTags.MakeEmpty();
  delete object;
  const int32 count = tags.CountItems();
  for (int32 i = 0; i < count; i++) delete static_cast<knAddOnTag*>(tags.ItemAt(i));
}

uint32 KNGetArchitectureBits() {
#if defined(__powerpc__) || defined(__powerpc64__)
  return KN_ARCHITECTURE_PPC;
#else
  return KN_ARCHITECTURE_X86;
#endif
}
