/*
 * Keeps a list of heap-allocated flavors and turns it into a flat byte form and back. Additions
 * from callers, copies, sums and buffers all go through AddFlavor, which refuses invalid flavors
 * and skips duplicates, so the list holds only valid, unequal ones. Copying and assignment build
 * on operator+=, and the binary operators on the compound ones. The flat form is a big-endian
 * count followed by the flavors' own flat forms end to end, so a reader has to walk them in order.
 */
#include "KNFileSpec.h"

#include <cstdio>
#include <new>

#include "knByteOrder.h"

namespace {

constexpr ssize_t kCountSize = 4;

}  // namespace

KNFileSpec::KNFileSpec() : flavors(20) {}

KNFileSpec::KNFileSpec(const KNFileSpec& other) : flavors(20) { *this += other; }

KNFileSpec::~KNFileSpec() { MakeEmpty(); }

KNFileSpec& KNFileSpec::operator=(const KNFileSpec& other) {
  // Without this check MakeEmpty would delete the very flavors about to be copied.
  if (this == &other) return *this;
  MakeEmpty();
  return *this += other;
}

KNFlavor* KNFileSpec::FlavorAt(int32 index) const {
  return static_cast<KNFlavor*>(flavors.ItemAt(index));
}

status_t KNFileSpec::AddFlavor(const KNFlavor& flavor) {
  if (flavor.InitCheck() != B_OK) return B_BAD_VALUE;
  // Equality ignores the add-on flag, so of two flavors that differ only there, the first one
  // added stays.
  if (IndexOf(flavor) >= 0) return B_OK;
  KNFlavor* copy = new (std::nothrow) KNFlavor(flavor);
  if (copy == nullptr) return B_NO_MEMORY;
  // Copying the names can run out of memory too, which shows as an invalid copy. Until AddItem
  // succeeds the copy belongs to this method.
  if (copy->InitCheck() != B_OK || !flavors.AddItem(copy)) {
    delete copy;
    return B_NO_MEMORY;
  }
  return B_OK;
}

status_t KNFileSpec::RemoveFlavor(const KNFlavor& flavor) {
  int32 index = IndexOf(flavor);
  if (index < 0) return B_NAME_NOT_FOUND;
  return RemoveFlavorAt(index);
}

status_t KNFileSpec::RemoveFlavorAt(int32 index) {
  // RemoveItem hands back the pointer it took out, or null for an index out of range. No null is
  // ever stored, so null can only mean a bad index.
  KNFlavor* flavor = static_cast<KNFlavor*>(flavors.RemoveItem(index));
  if (flavor == nullptr) return B_BAD_INDEX;
  delete flavor;
  return B_OK;
}

status_t KNFileSpec::GetFlavorAt(uint32 index, KNFlavor& out) const {
  if (index >= (uint32)CountFlavors()) return B_BAD_INDEX;
  out = *FlavorAt((int32)index);
  return B_OK;
}

int32 KNFileSpec::CountFlavors() const { return flavors.CountItems(); }

int32 KNFileSpec::IndexOf(const KNFlavor& flavor) const {
  for (int32 i = 0; i < CountFlavors(); i++) {
    if (*FlavorAt(i) == flavor) return i;
  }
  return -1;
}

void KNFileSpec::MakeEmpty() {
  // The list holds bare pointers and does not free them, so the flavors go before the list forgets
  // them.
  for (int32 i = 0; i < CountFlavors(); i++) delete FlavorAt(i);
  flavors.MakeEmpty();
}

void KNFileSpec::Strip(uint32 bits) {
  // Runs from the end because a removal shifts the later flavors down, and an upward loop would
  // skip the next one. With architectures 0x1, 0x2 and 0x3, Strip(0x1) removes only index 1.
  for (int32 i = CountFlavors() - 1; i >= 0; i--) {
    if (!FlavorAt(i)->SupportsArchitecture(bits)) RemoveFlavorAt(i);
  }
}

KNFileSpec& KNFileSpec::operator+=(const KNFileSpec& other) {
  for (int32 i = 0; i < other.CountFlavors(); i++) AddFlavor(*other.FlavorAt(i));
  return *this;
}

KNFileSpec& KNFileSpec::operator-=(const KNFileSpec& other) {
  for (int32 i = 0; i < other.CountFlavors(); i++) RemoveFlavor(*other.FlavorAt(i));
  return *this;
}

KNFileSpec KNFileSpec::operator+(const KNFileSpec& other) const {
  KNFileSpec sum(*this);
  sum += other;
  return sum;
}

KNFileSpec KNFileSpec::operator-(const KNFileSpec& other) const {
  KNFileSpec difference(*this);
  difference -= other;
  return difference;
}

bool KNFileSpec::operator==(const KNFileSpec& other) const {
  if (CountFlavors() != other.CountFlavors()) return false;
  for (int32 i = 0; i < CountFlavors(); i++) {
    // The counts are equal, so `i` is in range on both sides. Position does not matter, only that
    // each flavor has its equal in the other spec.
    if (other.IndexOf(*FlavorAt(i)) < 0 || IndexOf(*other.FlavorAt(i)) < 0) return false;
  }
  return true;
}

bool KNFileSpec::operator!=(const KNFileSpec& other) const { return !(*this == other); }

void KNFileSpec::PrintToStream() const {
  printf("KNFileSpec:\n");
  for (int32 i = 0; i < CountFlavors(); i++) {
    printf("Flavor %i:\n", (int)i);
    FlavorAt(i)->PrintToStream();
  }
}

bool KNFileSpec::IsFixedSize() const { return false; }

type_code KNFileSpec::TypeCode() const { return KN_FILESPEC_TYPE; }

ssize_t KNFileSpec::FlattenedSize() const {
  // An empty spec takes 4 bytes. One flavor named "a" and "b" adds 17 + 2 + 2, which makes 25.
  ssize_t size = kCountSize;
  for (int32 i = 0; i < CountFlavors(); i++) size += FlavorAt(i)->FlattenedSize();
  return size;
}

status_t KNFileSpec::Flatten(void* buffer, ssize_t size) const {
  if (buffer == nullptr || size < kCountSize) return B_ERROR;
  uint8* out = static_cast<uint8*>(buffer);
  knWriteBigEndian32(out, (uint32)CountFlavors());
  ssize_t offset = kCountSize;
  for (int32 i = 0; i < CountFlavors(); i++) {
    const KNFlavor* flavor = FlavorAt(i);
    // Each flavor checks the room that is left, so a short buffer is noticed here, after the count
    // and earlier flavors have been written.
    status_t status = flavor->Flatten(out + offset, size - offset);
    if (status != B_OK) return status;
    offset += flavor->FlattenedSize();
  }
  return B_OK;
}

status_t KNFileSpec::Unflatten(type_code code, const void* buffer, ssize_t size) {
  // A wrong code returns before anything is dropped, while a null or short buffer leaves the spec
  // empty.
  if (code != KN_FILESPEC_TYPE) return B_ERROR;
  MakeEmpty();
  if (buffer == nullptr || size < kCountSize) return B_ERROR;
  const uint8* in = static_cast<const uint8*>(buffer);
  // A hostile count costs nothing: every flavor needs bytes of its own, so
  // the loop ends at the first one the buffer cannot hold.
  uint32 count = knReadBigEndian32(in);
  ssize_t offset = kCountSize;
  for (uint32 i = 0; i < count; i++) {
    KNFlavor flavor;
    status_t status = flavor.Unflatten(KN_FLAVOR_TYPE, in + offset, size - offset);
    if (status != B_OK) return status;
    // Equal flavors in the buffer merge, so fewer than `count` may end up held. A flavor whose
    // names could not be copied is refused here, before its flattened size of 0 could leave
    // `offset` standing still.
    status = AddFlavor(flavor);
    if (status != B_OK) return status;
    // Both names ended inside the bytes left, so this stays within `size`.
    offset += flavor.FlattenedSize();
  }
  return B_OK;
}
