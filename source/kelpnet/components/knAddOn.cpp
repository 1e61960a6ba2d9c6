#include "knAddOn.h"

#include <Archivable.h>
#include <Autolock.h>
#include <KNFileSpec.h>
#include <Message.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KNDistributableObject.h"

namespace {

// Room for an absolute add-on path made from the working directory.
constexpr size_t kPathBufferSize = 2048;
// Room for an instantiation symbol formed from a class name.
constexpr size_t kSymbolBufferSize = 500;

// The add-on table: made when the library is loaded and never destroyed,
// since a node's thread may still delete its workers while the process's
// static objects go away at exit. The lock is held across each load and
// unload, so that two threads never load one path twice.
BLocker* const _addOnTableLock = new BLocker("knAddOn table");
knTypedList<knAddOn>* const _addOnList = new knTypedList<knAddOn>;  // guarded by _addOnTableLock
// Tags of objects deleted without KNDeleteDistributableObject; they keep
// their add-ons for the rest of the process. Never freed, so what they hold
// stays reachable. Guarded by _addOnTableLock.
knTypedList<knAddOnTag>* const _abandonedTags = new knTypedList<knAddOnTag>;

}  // namespace

knAddOn::knAddOn(const char* path, image_id image)
    : absolutePath(strdup(path)), loadedImage(image), refCount(1) {}

knAddOn::~knAddOn() {
  unload_add_on(loadedImage);
  free(absolutePath);
}

const char* knAddOn::GetPath() const { return absolutePath; }

knAddOnTag::knAddOnTag() : addOns(20) {}

knAddOnTag::~knAddOnTag() {
  for (knAddOn* addOn : addOns) {
    BAutolock lock(_addOnTableLock);
    if (--addOn->refCount == 0) {
      _addOnList->RemoveItem(addOn);
      delete addOn;
    }
  }
}

knAddOnTag* knAddOnTag::GetTag(const KNFileSpec& spec) {
  knAddOnTag* tag = new knAddOnTag;
  const uint32 localBits = KNGetArchitectureBits();
  const int32 count = spec.CountFlavors();
  for (int32 i = 0; i < count; i++) {
    KNFlavor flavor;
    if (spec.GetFlavorAt(i, flavor) != B_OK) {
      printf("knAddOnTag::Error getting flavor %i/%i!\n", i, count);
      continue;
    }
    if (!flavor.SupportsArchitecture(localBits) || !flavor.IsAddOn()) continue;
    const char* name = flavor.GetSuggestedName();
    if (!tag->Acquire(name)) {
      printf("knAddOnTag:Error, couldn't load add-on image from file [%s]\n", name);
      delete tag;
      return nullptr;
    }
  }
  return tag;
}

bool knAddOnTag::Acquire(const char* name) {
  knAddOn* addOn = nullptr;
  {
    BAutolock lock(_addOnTableLock);
    char absolute[kPathBufferSize];
    const char* path = name;
    if (name[0] != '/') {
      // A relative name is taken from the working directory; one that would
      // not fit the buffer is refused like a file that cannot be loaded.
      if (getcwd(absolute, sizeof(absolute)) == nullptr) return false;
      const size_t used = strlen(absolute);
      if (used + 1 + strlen(name) + 1 > sizeof(absolute)) return false;
      absolute[used] = '/';
      strcpy(absolute + used + 1, name);
      path = absolute;
    }
    const int32 loaded = _addOnList->CountItems();
    for (int32 i = 0; i < loaded && addOn == nullptr; i++) {
      knAddOn* candidate = _addOnList->ItemAt(i);
      if (strcmp(candidate->absolutePath, path) == 0) addOn = candidate;
    }
    if (addOn != nullptr) {
      addOn->refCount++;
    } else {
      const image_id image = load_add_on(path);
      if (image < 0) return false;
      addOn = new knAddOn(path, image);
      _addOnList->AddItem(addOn);
    }
  }
  addOns.AddItem(addOn);
  return true;
}

KNDistributableObject* knAddOnTag::InstantiateObject(const BMessage& archive) const {
  type_code type = 0;
  int32 classCount = 0;
  const char* className = nullptr;
  if (archive.GetInfo("class", &type, &classCount) == B_OK && type == B_STRING_TYPE &&
      classCount > 0)
    className = archive.FindString("class", classCount - 1);
  if (className == nullptr) {
    printf(
        "knAddOn::InstantiateObject:  no class entry found in archive (are you sure your Archive() called <superclass>::Archive?)\n");
    return nullptr;
  }
  // Instantiation functions take the archive by pointer but only read it.
  BMessage* from = const_cast<BMessage*>(&archive);

  const int32 count = addOns.CountItems();
  if (count == 0) {
    if (!validate_instantiation(from, className)) return nullptr;
    BArchivable* made = instantiate_object(from);
    KNDistributableObject* object = dynamic_cast<KNDistributableObject*>(made);
    if (object == nullptr) delete made;
    return object;
  }

  // A class name too long for the symbol buffer can name no function: every
  // add-on then reports it missing.
  char symbol[kSymbolBufferSize];
  const int formed = snprintf(symbol, sizeof(symbol), B_INSTANTIATION_SYMBOL_FORMAT,
                              static_cast<long>(strlen(className)), className);
  const bool symbolFits = formed > 0 && static_cast<size_t>(formed) < sizeof(symbol);
  for (int32 i = count - 1; i >= 0; i--) {
    const knAddOn* addOn = addOns.ItemAt(i);
    void* address = nullptr;
    if (!symbolFits ||
        get_image_symbol(addOn->loadedImage, symbol, B_SYMBOL_TYPE_TEXT, &address) != B_OK) {
      printf("knAddOn::InstantiateObject:  Couldn't find function [%s] in add-on file [%s].\n",
             symbol, addOn->absolutePath);
      continue;
    }
    BArchivable* made = reinterpret_cast<instantiation_func>(address)(from);
    if (made == nullptr) continue;
    KNDistributableObject* object = dynamic_cast<KNDistributableObject*>(made);
    if (object == nullptr) {
      printf("knAddOn::InstantiateObject:  Object wasn't an KNDistributableObject!\n");
      delete made;
      continue;
    }
    return object;
  }
  return nullptr;
}

int32 knAddOnTag::CountAddOns() const { return addOns.CountItems(); }

const knAddOn* knAddOnTag::AddOnAt(int32 index) const { return addOns.ItemAt(index); }

int32 knAddOnTag::CountLoadedAddOns() {
  BAutolock lock(_addOnTableLock);
  return _addOnList->CountItems();
}

void knAddOnTag::Abandon(knAddOnTag* tag) {
  BAutolock lock(_addOnTableLock);
  _abandonedTags->AddItem(tag);
}
