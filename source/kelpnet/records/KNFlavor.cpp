/*
 * Holds two private name strings and a few plain fields, and derives validity from the names
 * alone: with either one null the flavor is invalid, whatever the other fields say. Constructors
 * given a size and time store them as they are; the other ones that take names start from zeros
 * and let StudyFile ask the file system. A failed study drops both names, which is how those
 * constructors report failure. The flat form is 17 fixed bytes followed by the two names with
 * their zero bytes.
 */
#include "KNFlavor.h"

#include <Entry.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <KNDistributableObject.h>
#include "knByteOrder.h"

namespace {

// Is-add-on byte, architecture bits, size, modification time.
constexpr ssize_t kFixedFieldsSize = 1 + 4 + 8 + 4;
// Stands in for a missing name so that the name getters never return null. Callers tell it from a
// real name by InitCheck.
constexpr char kInvalidName[] = "<invalid KNFlavor>";

// strdup must not be given null. A null result therefore means either no name or no memory, and
// both make the flavor invalid.
char* copyString(const char* string) { return string != nullptr ? strdup(string) : nullptr; }

}  // namespace

KNFlavor::KNFlavor()
    : cacheFileName(nullptr),
      nativeFileName(nullptr),
      architectures(0),
      fileSize(0),
      modifiedTime(0),
      addOn(false) {}

KNFlavor::KNFlavor(const char* fileName) : KNFlavor(fileName, KN_ARCHITECTURE_ANY, false) {}

KNFlavor::KNFlavor(const char* fileName, uint32 architectureBits, bool isAddOn)
    : KNFlavor(fileName, fileName, architectureBits, isAddOn) {}

KNFlavor::KNFlavor(const char* cacheName, const char* nativeName, uint32 architectureBits,
                   bool isAddOn)
    : KNFlavor(cacheName, nativeName, architectureBits, 0, 0, isAddOn) {
  // Has to come after the delegated constructor, since StudyFile picks the file by the names and
  // architecture bits set there.
  StudyFile();
}

KNFlavor::KNFlavor(const char* fileName, uint32 architectureBits, uint64 size,
                   uint32 modificationTime, bool isAddOn)
    : KNFlavor(fileName, fileName, architectureBits, size, modificationTime, isAddOn) {}

KNFlavor::KNFlavor(const char* cacheName, const char* nativeName, uint32 architectureBits,
                   uint64 size, uint32 modificationTime, bool isAddOn)
    : cacheFileName(copyString(cacheName)),
      nativeFileName(copyString(nativeName)),
      architectures(architectureBits),
      fileSize((int64)size),
      modifiedTime((int32)modificationTime),
      addOn(isAddOn) {}

KNFlavor::KNFlavor(const KNFlavor& other)
    : cacheFileName(copyString(other.cacheFileName)),
      nativeFileName(copyString(other.nativeFileName)),
      architectures(other.architectures),
      fileSize(other.fileSize),
      modifiedTime(other.modifiedTime),
      addOn(other.addOn) {}

KNFlavor::~KNFlavor() {
  // The names come from strdup, so they are released with free, not delete.
  free(cacheFileName);
  free(nativeFileName);
}

void KNFlavor::SetNames(const char* cacheName, const char* nativeName) {
  // Copies first: either argument may be one of our own names.
  char* cache = copyString(cacheName);
  char* native = copyString(nativeName);
  free(cacheFileName);
  free(nativeFileName);
  cacheFileName = cache;
  nativeFileName = native;
}

KNFlavor& KNFlavor::operator=(const KNFlavor& other) {
  if (this == &other) return *this;
  SetNames(other.cacheFileName, other.nativeFileName);
  architectures = other.architectures;
  fileSize = other.fileSize;
  modifiedTime = other.modifiedTime;
  addOn = other.addOn;
  return *this;
}

bool KNFlavor::operator==(const KNFlavor& other) const {
  bool valid = InitCheck() == B_OK;
  if (valid != (other.InitCheck() == B_OK)) return false;
  // Both are invalid here. Returning now keeps null names away from strcmp below.
  if (!valid) return true;
  return architectures == other.architectures && fileSize == other.fileSize &&
         modifiedTime == other.modifiedTime && strcmp(cacheFileName, other.cacheFileName) == 0 &&
         strcmp(nativeFileName, other.nativeFileName) == 0;
}

bool KNFlavor::operator!=(const KNFlavor& other) const { return !(*this == other); }

status_t KNFlavor::StudyFile() {
  status_t status = InitCheck();
  // Results are gathered in locals and stored only when every step succeeded, so a failed study
  // clears the names but leaves the old size and time.
  off_t size = 0;
  time_t modificationTime = 0;
  if (status == B_OK) {
    BEntry entry(GetSuggestedName(), true);
    status = entry.InitCheck();
    // A BEntry can initialize properly for a name that has no file behind it, so existence needs
    // its own test.
    if (status == B_OK && !entry.Exists()) status = B_ENTRY_NOT_FOUND;
    if (status == B_OK) status = entry.GetSize(&size);
    if (status == B_OK) status = entry.GetModificationTime(&modificationTime);
  }
  if (status != B_OK) {
    SetNames(nullptr, nullptr);
    return status;
  }
  fileSize = (int64)size;
  // Narrowed to 32 bits, the width the flat form has for it.
  modifiedTime = (int32)modificationTime;
  return B_OK;
}

const char* KNFlavor::GetSuggestedName() const {
  if (InitCheck() != B_OK) return kInvalidName;
  // If KNGetArchitectureBits returns 0x2, a flavor with bits 0x2 or 0x3 gives its native name and
  // one with only 0x1 its cache name.
  return SupportsArchitecture(KNGetArchitectureBits()) ? nativeFileName : cacheFileName;
}

const char* KNFlavor::GetNativeName() const {
  return InitCheck() == B_OK ? nativeFileName : kInvalidName;
}

const char* KNFlavor::GetCacheName() const {
  return InitCheck() == B_OK ? cacheFileName : kInvalidName;
}

uint32 KNFlavor::GetArchitectureBits() const { return architectures; }

int64 KNFlavor::GetSize() const { return fileSize; }

int32 KNFlavor::GetModificationTime() const { return modifiedTime; }

bool KNFlavor::IsAddOn() const { return addOn; }

// Bits 0x3 support 0x1, but bits 0x1 do not support 0x3, because the masked value 0x1 differs from
// what was asked. Asking for 0 is true for any flavor.
bool KNFlavor::SupportsArchitecture(uint32 bits) const { return (architectures & bits) == bits; }

status_t KNFlavor::InitCheck() const {
  return cacheFileName != nullptr && nativeFileName != nullptr ? B_OK : B_ERROR;
}

void KNFlavor::PrintToStream() const {
  printf("KNFlavor:  _arch=[%lx] _size=[%Li] _modTime=[%li] _cacheName=[%s] _nativeName=[%s]\n",
         (unsigned long)architectures, (long long)fileSize, (long)modifiedTime, GetCacheName(),
         GetNativeName());
}

bool KNFlavor::IsFixedSize() const { return false; }

type_code KNFlavor::TypeCode() const { return KN_FLAVOR_TYPE; }

ssize_t KNFlavor::FlattenedSize() const {
  if (InitCheck() != B_OK) return 0;
  // Each name counts its zero byte: "a" and "bc" give 17 + 2 + 3 = 22.
  return kFixedFieldsSize + (ssize_t)strlen(cacheFileName) + 1 + (ssize_t)strlen(nativeFileName) +
         1;
}

status_t KNFlavor::Flatten(void* buffer, ssize_t size) const {
  // Validity is tested first because an invalid flavor has a flattened size of 0, which would pass
  // the size test and let null names reach strlen.
  if (InitCheck() != B_OK || buffer == nullptr || size < FlattenedSize()) return B_ERROR;
  uint8* out = static_cast<uint8*>(buffer);
  // The fixed fields sit at offsets 0, 1, 5 and 13 and end at 17. Unflatten reads the same
  // offsets, so the two must change together.
  out[0] = addOn ? 1 : 0;
  knWriteBigEndian32(out + 1, architectures);
  knWriteBigEndian64(out + 5, (uint64)fileSize);
  knWriteBigEndian32(out + 13, (uint32)modifiedTime);
  size_t cacheBytes = strlen(cacheFileName) + 1;
  // The zero bytes are copied along, as they are the only marks of where each name ends.
  memcpy(out + kFixedFieldsSize, cacheFileName, cacheBytes);
  memcpy(out + kFixedFieldsSize + cacheBytes, nativeFileName, strlen(nativeFileName) + 1);
  return B_OK;
}

status_t KNFlavor::Unflatten(type_code code, const void* buffer, ssize_t size) {
  // All checks run before the first field is assigned, so a rejected buffer leaves the flavor
  // unchanged.
  if (code != KN_FLAVOR_TYPE || buffer == nullptr || size < kFixedFieldsSize) return B_ERROR;
  const char* in = static_cast<const char*>(buffer);
  const char* cacheName = in + kFixedFieldsSize;
  // The search is bounded by the bytes left, so a name without a zero byte is never read past the
  // buffer. With exactly 17 bytes there is nothing to search and the result is null.
  const char* cacheEnd =
      static_cast<const char*>(memchr(cacheName, '\0', (size_t)(size - kFixedFieldsSize)));
  if (cacheEnd == nullptr) return B_ERROR;
  // May point just past the buffer when the cache name fills it. The next search then covers zero
  // bytes and fails.
  const char* nativeName = cacheEnd + 1;
  const char* nativeEnd =
      static_cast<const char*>(memchr(nativeName, '\0', (size_t)(in + size - nativeName)));
  // Bytes after the second name are ignored, which lets KNFileSpec pass in the whole rest of its
  // buffer and step on by FlattenedSize.
  if (nativeEnd == nullptr) return B_ERROR;

  const uint8* fixed = static_cast<const uint8*>(buffer);
  addOn = fixed[0] != 0;
  architectures = knReadBigEndian32(fixed + 1);
  fileSize = (int64)knReadBigEndian64(fixed + 5);
  modifiedTime = (int32)knReadBigEndian32(fixed + 13);
  SetNames(cacheName, nativeName);
  return B_OK;
}
