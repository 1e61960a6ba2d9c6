// KNFlavor: one variant of a shared file (the add-on of a worker's class, as
// a rule): the names under which it is kept and used, the architectures it
// runs on, its size and modification time, and whether it is an add-on.
// Owns private copies of both names. A plain value: one thread at a time.
#ifndef _KN_FLAVOR_H
#define _KN_FLAVOR_H

#include <Flattenable.h>

#include "KelpnetDefs.h"

// Architecture bits of a flavor.
enum : uint32 {
  KN_ARCHITECTURE_PPC = 0x1,
  KN_ARCHITECTURE_X86 = 0x2,
  KN_ARCHITECTURE_ANY = 0xFFFFFF,
};

class KNFlavor : public BFlattenable {
 public:
  // Both names null: an invalid flavor until it is assigned or unflattened.
  KNFlavor();
  // The constructors without a size and time study the file under the
  // suggested name and are invalid when it cannot be read. A null name
  // leaves that name null.
  explicit KNFlavor(const char* fileName);  // any architecture, not an add-on
  KNFlavor(const char* fileName, uint32 architectureBits, bool isAddOn);
  KNFlavor(const char* cacheName, const char* nativeName, uint32 architectureBits, bool isAddOn);
  KNFlavor(const char* fileName, uint32 architectureBits, uint64 size, uint32 modificationTime,
           bool isAddOn);
  KNFlavor(const char* cacheName, const char* nativeName, uint32 architectureBits, uint64 size,
           uint32 modificationTime, bool isAddOn);
  KNFlavor(const KNFlavor& other);
  virtual ~KNFlavor();

  KNFlavor& operator=(const KNFlavor& other);

  // Two invalid flavors are equal; two valid ones when bits, size, time and
  // both names are. The add-on flag is not compared.
  bool operator==(const KNFlavor& other) const;
  bool operator!=(const KNFlavor& other) const;

  // Takes size and modification time from the file under the suggested name
  // (following links). When it cannot, both names are freed and the flavor
  // becomes invalid; the result is then the storage kit's error.
  status_t StudyFile();

  // The name under which this machine reads, writes, loads or deletes the
  // file: the native name where the flavor runs, else the cache name.
  const char* GetSuggestedName() const;
  const char* GetNativeName() const;
  const char* GetCacheName() const;
  uint32 GetArchitectureBits() const;
  int64 GetSize() const;
  int32 GetModificationTime() const;
  bool IsAddOn() const;

  // True when every bit of `bits` is among the flavor's own.
  bool SupportsArchitecture(uint32 bits) const;

  // B_OK when both names are set, else B_ERROR.
  status_t InitCheck() const;

  void PrintToStream() const;

  bool IsFixedSize() const override;
  type_code TypeCode() const override;
  ssize_t FlattenedSize() const override;  // 0 for an invalid flavor
  status_t Flatten(void* buffer, ssize_t size) const override;
  // B_ERROR for a wrong code, a buffer without the fixed fields, or a name
  // without its zero byte inside the buffer; the flavor must then be
  // discarded.
  status_t Unflatten(type_code code, const void* buffer, ssize_t size) override;

 private:
  void SetNames(const char* cacheName, const char* nativeName);

  char* cacheFileName;   // malloc'ed copy or null
  char* nativeFileName;  // malloc'ed copy or null
  uint32 architectures;
  int64 fileSize;
  int32 modifiedTime;
  bool addOn;
};

#endif  // _KN_FLAVOR_H
