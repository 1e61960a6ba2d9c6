// KNFileSpec: the flavors of one file, as an ordered set of valid, pairwise
// unequal flavors. The spec owns its copies of the flavors it is given.
// A plain value: one thread at a time.
#ifndef _KN_FILE_SPEC_H
#define _KN_FILE_SPEC_H

#include <Flattenable.h>
#include <List.h>

#include "KNFlavor.h"
#include "KelpnetDefs.h"

class KNFileSpec : public BFlattenable {
 public:
  KNFileSpec();
  KNFileSpec(const KNFileSpec& other);
  virtual ~KNFileSpec();

  KNFileSpec& operator=(const KNFileSpec& other);

  // Appends a copy. B_BAD_VALUE for an invalid flavor; a flavor equal to one
  // already held is not added again (still B_OK).
  status_t AddFlavor(const KNFlavor& flavor);
  // B_NAME_NOT_FOUND when no equal flavor is held.
  status_t RemoveFlavor(const KNFlavor& flavor);
  // B_BAD_INDEX when there is no flavor at `index`.
  status_t RemoveFlavorAt(int32 index);
  // Copies the flavor at `index` into `out`; B_BAD_INDEX past the end.
  status_t GetFlavorAt(uint32 index, KNFlavor& out) const;
  int32 CountFlavors() const;
  // The index of the first equal flavor, or -1.
  int32 IndexOf(const KNFlavor& flavor) const;
  void MakeEmpty();

  // Drops every flavor that does not support all of `bits`.
  void Strip(uint32 bits);

  KNFileSpec& operator+=(const KNFileSpec& other);  // AddFlavor of each
  KNFileSpec& operator-=(const KNFileSpec& other);  // RemoveFlavor of each held
  KNFileSpec operator+(const KNFileSpec& other) const;
  KNFileSpec operator-(const KNFileSpec& other) const;

  // The same flavors, in any order.
  bool operator==(const KNFileSpec& other) const;
  bool operator!=(const KNFileSpec& other) const;

  void PrintToStream() const;

  bool IsFixedSize() const override;
  type_code TypeCode() const override;
  ssize_t FlattenedSize() const override;
  status_t Flatten(void* buffer, ssize_t size) const override;
  // Empties this file spec first; on an error the flavors read so far stay.
  status_t Unflatten(type_code code, const void* buffer, ssize_t size) override;

 private:
  KNFlavor* FlavorAt(int32 index) const;

  BList flavors;  // of KNFlavor*, owned
};

#endif  // _KN_FILE_SPEC_H
