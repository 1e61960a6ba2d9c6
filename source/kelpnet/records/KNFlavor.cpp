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
constexpr char kInvalidName[] = "<invalid KNFlavor>";

char* copyString(const char* string) { return string != nullptr ? strdup(string) : nullptr; }

}  // namespace

KNFlavor::KNFlavor()
    : fCacheName(nullptr),
      fNativeName(nullptr),
      fArchitectureBits(0),
      fSize(0),
      fModificationTime(0),
      fIsAddOn(false) {}

KNFlavor::KNFlavor(const char* fileName) : KNFlavor(fileName, KN_ARCHITECTURE_ANY, false) {}

KNFlavor::KNFlavor(const char* fileName, uint32 architectureBits, bool isAddOn)
    : KNFlavor(fileName, fileName, architectureBits, isAddOn) {}

KNFlavor::KNFlavor(const char* cacheName, const char* nativeName, uint32 architectureBits,
                   bool isAddOn)
    : KNFlavor(cacheName, nativeName, architectureBits, 0, 0, isAddOn) {
  StudyFile();
}

KNFlavor::KNFlavor(const char* fileName, uint32 architectureBits, uint64 size,
                   uint32 modificationTime, bool isAddOn)
    : KNFlavor(fileName, fileName, architectureBits, size, modificationTime, isAddOn) {}

KNFlavor::KNFlavor(const char* cacheName, const char* nativeName, uint32 architectureBits,
                   uint64 size, uint32 modificationTime, bool isAddOn)
    : fCacheName(copyString(cacheName)),
      fNativeName(copyString(nativeName)),
      fArchitectureBits(architectureBits),
      fSize((int64)size),
      fModificationTime((int32)modificationTime),
      fIsAddOn(isAddOn) {}

KNFlavor::KNFlavor(const KNFlavor& other)
    : fCacheName(copyString(other.fCacheName)),
      fNativeName(copyString(other.fNativeName)),
      fArchitectureBits(other.fArchitectureBits),
      fSize(other.fSize),
      fModificationTime(other.fModificationTime),
      fIsAddOn(other.fIsAddOn) {}

KNFlavor::~KNFlavor() {
  free(fCacheName);
  free(fNativeName);
}

void KNFlavor::SetNames(const char* cacheName, const char* nativeName) {
  // Copies first: either argument may be one of our own names.
  char* cache = copyString(cacheName);
  char* native = copyString(nativeName);
  free(fCacheName);
  free(fNativeName);
  fCacheName = cache;
  fNativeName = native;
}

KNFlavor& KNFlavor::operator=(const KNFlavor& other) {
  if (this == &other) return *this;
  SetNames(other.fCacheName, other.fNativeName);
  fArchitectureBits = other.fArchitectureBits;
  fSize = other.fSize;
  fModificationTime = other.fModificationTime;
  fIsAddOn = other.fIsAddOn;
  return *this;
}

bool KNFlavor::operator==(const KNFlavor& other) const {
  bool valid = InitCheck() == B_OK;
  if (valid != (other.InitCheck() == B_OK)) return false;
  if (!valid) return true;
  return fArchitectureBits == other.fArchitectureBits && fSize == other.fSize &&
         fModificationTime == other.fModificationTime &&
         strcmp(fCacheName, other.fCacheName) == 0 && strcmp(fNativeName, other.fNativeName) == 0;
}

bool KNFlavor::operator!=(const KNFlavor& other) const { return !(*this == other); }

status_t KNFlavor::StudyFile() {
  status_t status = InitCheck();
  off_t size = 0;
  time_t modificationTime = 0;
  if (status == B_OK) {
    BEntry entry(GetSuggestedName(), true);
    status = entry.InitCheck();
    if (status == B_OK && !entry.Exists()) status = B_ENTRY_NOT_FOUND;
    if (status == B_OK) status = entry.GetSize(&size);
    if (status == B_OK) status = entry.GetModificationTime(&modificationTime);
  }
  if (status != B_OK) {
    SetNames(nullptr, nullptr);
    return status;
  }
  fSize = (int64)size;
  fModificationTime = (int32)modificationTime;
  return B_OK;
}

const char* KNFlavor::GetSuggestedName() const {
  if (InitCheck() != B_OK) return kInvalidName;
  return SupportsArchitecture(KNGetArchitectureBits()) ? fNativeName : fCacheName;
}

const char* KNFlavor::GetNativeName() const {
  return InitCheck() == B_OK ? fNativeName : kInvalidName;
}

const char* KNFlavor::GetCacheName() const {
  return InitCheck() == B_OK ? fCacheName : kInvalidName;
}

uint32 KNFlavor::GetArchitectureBits() const { return fArchitectureBits; }

int64 KNFlavor::GetSize() const { return fSize; }

int32 KNFlavor::GetModificationTime() const { return fModificationTime; }

bool KNFlavor::IsAddOn() const { return fIsAddOn; }

bool KNFlavor::SupportsArchitecture(uint32 bits) const {
  return (fArchitectureBits & bits) == bits;
}

status_t KNFlavor::InitCheck() const {
  return fCacheName != nullptr && fNativeName != nullptr ? B_OK : B_ERROR;
}

void KNFlavor::PrintToStream() const {
  printf("KNFlavor:  _arch=[%lx] _size=[%Li] _modTime=[%li] _cacheName=[%s] _nativeName=[%s]\n",
         (unsigned long)fArchitectureBits, (long long)fSize, (long)fModificationTime,
         GetCacheName(), GetNativeName());
}

bool KNFlavor::IsFixedSize() const { return false; }

type_code KNFlavor::TypeCode() const { return KN_FLAVOR_TYPE; }

ssize_t KNFlavor::FlattenedSize() const {
  if (InitCheck() != B_OK) return 0;
  return kFixedFieldsSize + (ssize_t)strlen(fCacheName) + 1 + (ssize_t)strlen(fNativeName) + 1;
}

status_t KNFlavor::Flatten(void* buffer, ssize_t size) const {
  if (InitCheck() != B_OK || buffer == nullptr || size < FlattenedSize()) return B_ERROR;
  uint8* out = static_cast<uint8*>(buffer);
  out[0] = fIsAddOn ? 1 : 0;
  knWriteBigEndian32(out + 1, fArchitectureBits);
  knWriteBigEndian64(out + 5, (uint64)fSize);
  knWriteBigEndian32(out + 13, (uint32)fModificationTime);
  size_t cacheBytes = strlen(fCacheName) + 1;
  memcpy(out + kFixedFieldsSize, fCacheName, cacheBytes);
  memcpy(out + kFixedFieldsSize + cacheBytes, fNativeName, strlen(fNativeName) + 1);
  return B_OK;
}

status_t KNFlavor::Unflatten(type_code code, const void* buffer, ssize_t size) {
  if (code != KN_FLAVOR_TYPE || buffer == nullptr || size < kFixedFieldsSize) return B_ERROR;
  const char* in = static_cast<const char*>(buffer);
  const char* cacheName = in + kFixedFieldsSize;
  const char* cacheEnd =
      static_cast<const char*>(memchr(cacheName, '\0', (size_t)(size - kFixedFieldsSize)));
  if (cacheEnd == nullptr) return B_ERROR;
  const char* nativeName = cacheEnd + 1;
  const char* nativeEnd =
      static_cast<const char*>(memchr(nativeName, '\0', (size_t)(in + size - nativeName)));
  if (nativeEnd == nullptr) return B_ERROR;

  const uint8* fixed = static_cast<const uint8*>(buffer);
  fIsAddOn = fixed[0] != 0;
  fArchitectureBits = knReadBigEndian32(fixed + 1);
  fSize = (int64)knReadBigEndian64(fixed + 5);
  fModificationTime = (int32)knReadBigEndian32(fixed + 13);
  SetNames(cacheName, nativeName);
  return B_OK;
}
