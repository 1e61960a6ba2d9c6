/*
 * Keeps an array of pointers that grows on demand and stays packed: inserting or removing shifts
 * the tail, so order holds and no gaps appear. Growth goes through one function, which may move
 * the array, and the count changes only after it succeeds, so a failed add leaves the list as it
 * was. Removing never gives capacity back.
 */
#include <List.h>

#include <cstdlib>
#include <cstring>

BList::BList(int32 blockSize)
    : fItems(nullptr), fCount(0), fCapacity(0), fBlockSize(blockSize > 0 ? blockSize : 20) {}

// Only construction takes over the other list's block size; plain assignment keeps the target's
// own.
BList::BList(const BList& other) : BList(other.fBlockSize) { *this = other; }

BList::~BList() { free(fItems); }

BList& BList::operator=(const BList& other) {
  if (this == &other) return *this;
  // Emptied first, so a failed allocation leaves an empty list, not the old items.
  fCount = 0;
  if (Reserve(other.fCount)) {
    if (other.fCount > 0) memcpy(fItems, other.fItems, other.fCount * sizeof(void*));
    fCount = other.fCount;
  }
  return *this;
}

// Capacity stays a multiple of the block size but grows by at least half, so
// long lists are not copied once per block.
bool BList::Reserve(int32 count) {
  if (count <= fCapacity) return true;
  int64 wanted = fCapacity + fCapacity / 2;
  if (wanted < count) wanted = count;
  // Rounds up to whole blocks. With blocks of 20 and a capacity of 20, asking for 21 gives 30,
  // rounded to 40.
  wanted = (wanted + fBlockSize - 1) / fBlockSize * fBlockSize;
  if (wanted > INT32_MAX / (int64)sizeof(void*)) return false;
  void** items = static_cast<void**>(realloc(fItems, wanted * sizeof(void*)));
  if (items == nullptr) return false;
  fItems = items;
  fCapacity = static_cast<int32>(wanted);
  return true;
}

bool BList::AddItem(void* item) { return AddItem(item, fCount); }

bool BList::AddItem(void* item, int32 index) {
  // The INT32_MAX test must come before fCount + 1, which would overflow.
  if (index < 0 || index > fCount || fCount == INT32_MAX || !Reserve(fCount + 1)) return false;
  memmove(fItems + index + 1, fItems + index, (fCount - index) * sizeof(void*));
  fItems[index] = item;
  fCount++;
  return true;
}

bool BList::AddList(const BList* list) {
  if (list == nullptr) return false;
  // Read before fCount changes, so a list appended to itself doubles exactly once.
  int32 added = list->fCount;
  if (added > INT32_MAX - fCount || !Reserve(fCount + added)) return false;
  // memmove: the list may be this one.
  if (added > 0) memmove(fItems + fCount, list->fItems, added * sizeof(void*));
  fCount += added;
  return true;
}

bool BList::RemoveItem(void* item) {
  int32 index = IndexOf(item);
  if (index < 0) return false;
  RemoveItem(index);
  return true;
}

void* BList::RemoveItem(int32 index) {
  if (index < 0 || index >= fCount) return nullptr;
  void* item = fItems[index];
  RemoveItems(index, 1);
  return item;
}

bool BList::RemoveItems(int32 index, int32 count) {
  // Compared by subtraction because index + count could overflow. A count of 0 succeeds, even at
  // the end.
  if (index < 0 || count < 0 || index > fCount || count > fCount - index) return false;
  memmove(fItems + index, fItems + index + count, (fCount - index - count) * sizeof(void*));
  fCount -= count;
  return true;
}

bool BList::ReplaceItem(int32 index, void* item) {
  if (index < 0 || index >= fCount) return false;
  fItems[index] = item;
  return true;
}

void BList::MakeEmpty() { fCount = 0; }

void* BList::ItemAt(int32 index) const {
  return index >= 0 && index < fCount ? fItems[index] : nullptr;
}

void* BList::FirstItem() const { return ItemAt(0); }

// An empty list asks for index -1 and gets null.
void* BList::LastItem() const { return ItemAt(fCount - 1); }

int32 BList::IndexOf(void* item) const {
  for (int32 i = 0; i < fCount; i++)
    if (fItems[i] == item) return i;
  return -1;
}

bool BList::HasItem(void* item) const { return IndexOf(item) >= 0; }

int32 BList::CountItems() const { return fCount; }

bool BList::IsEmpty() const { return fCount == 0; }

// Null before the first growth; a later add may move the array and leave this pointer stale.
void** BList::Items() const { return fItems; }
