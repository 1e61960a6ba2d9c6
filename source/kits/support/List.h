// BList: an ordered list of untyped pointers that grows in blocks. Owns only
// its array, never the items. Not synchronised: one thread at a time.
#ifndef _LIST_H
#define _LIST_H

#include <SupportDefs.h>

class BList {
 public:
  explicit BList(int32 blockSize = 20);
  BList(const BList& other);
  virtual ~BList();
  BList& operator=(const BList& other);

  bool AddItem(void* item);               // appends
  bool AddItem(void* item, int32 index);  // inserts before index (0..count)
  bool AddList(const BList* list);
  bool RemoveItem(void* item);    // the first occurrence
  void* RemoveItem(int32 index);  // the item, or null when out of range
  bool RemoveItems(int32 index, int32 count);
  bool ReplaceItem(int32 index, void* item);
  void MakeEmpty();

  void* ItemAt(int32 index) const;  // null when out of range
  void* FirstItem() const;
  void* LastItem() const;
  int32 IndexOf(void* item) const;  // -1 when absent
  bool HasItem(void* item) const;
  int32 CountItems() const;
  bool IsEmpty() const;
  void** Items() const;

 private:
  bool Reserve(int32 count);

  void** fItems;
  int32 fCount;
  int32 fCapacity;
  int32 fBlockSize;
};

#endif  // _LIST_H
