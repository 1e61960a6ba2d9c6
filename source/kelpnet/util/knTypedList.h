// Typed lists over BList for the framework's own use, so that what a list
// holds, and whether it owns it, is said by its type rather than by a comment
// and a cast at every use.
//
// knTypedList<T> holds T* it does not own. knOwningList<T, Deleter> owns its
// items: they come in and go out as unique_ptr<T, Deleter>, and whatever is
// still in the list when it is emptied or destroyed is disposed of, last to
// first, by the deleter (delete, unless another is named, such as
// knDisposeWith<KNDeleteDistributableObject> for components). Neither is synchronised: one thread
// at a time, like BList.
#ifndef _KN_TYPED_LIST_H
#define _KN_TYPED_LIST_H

#include <List.h>

#include <memory>

// Iterates a list's items as T*, in order; adding or removing items ends
// every iteration of the list (use an index for a loop that removes).
template <typename T>
class knListIterator {
 public:
  explicit knListIterator(void* const* at) : at(at) {}
  T* operator*() const { return static_cast<T*>(*at); }
  knListIterator& operator++() {
    ++at;
    return *this;
  }
  bool operator!=(const knListIterator& other) const { return at != other.at; }

 private:
  void* const* at;
};

template <typename T>
class knTypedList {
 public:
  explicit knTypedList(int32 blockSize = 20) : list(blockSize) {}

  bool AddItem(T* item) { return list.AddItem(item); }
  bool AddItem(T* item, int32 index) { return list.AddItem(item, index); }
  // The item, or null when out of range.
  T* RemoveItem(int32 index) { return static_cast<T*>(list.RemoveItem(index)); }
  // The first occurrence; false when absent.
  bool RemoveItem(T* item) { return list.RemoveItem(item); }
  void MakeEmpty() { list.MakeEmpty(); }

  // Null when out of range.
  T* ItemAt(int32 index) const { return static_cast<T*>(list.ItemAt(index)); }
  int32 IndexOf(const T* item) const { return list.IndexOf(const_cast<T*>(item)); }
  bool HasItem(const T* item) const { return IndexOf(item) >= 0; }
  int32 CountItems() const { return list.CountItems(); }
  bool IsEmpty() const { return list.IsEmpty(); }

  knListIterator<T> begin() const { return knListIterator<T>(list.Items()); }
  knListIterator<T> end() const { return knListIterator<T>(list.Items() + list.CountItems()); }

  // The list itself, for the calls that take a BList of T*.
  BList& AsBList() { return list; }
  const BList& AsBList() const { return list; }

 private:
  BList list;
};

// A deleter that disposes of an item with a function, for the objects that
// go by one rather than by delete.
template <auto Dispose>
struct knDisposeWith {
  template <typename T>
  void operator()(T* item) const {
    Dispose(item);
  }
};

template <typename T, typename Deleter = std::default_delete<T>>
class knOwningList {
 public:
  using Pointer = std::unique_ptr<T, Deleter>;

  explicit knOwningList(int32 blockSize = 20) : items(blockSize) {}
  ~knOwningList() { MakeEmpty(); }

  knOwningList(const knOwningList&) = delete;
  knOwningList& operator=(const knOwningList&) = delete;

  // Takes the item; when there is no room for it, it is disposed of and the
  // answer is false.
  bool AddItem(Pointer item) {
    if (item == nullptr || !items.AddItem(item.get())) return false;
    item.release();
    return true;
  }
  // Hands the item at `index` back to the caller; null when out of range.
  Pointer TakeItem(int32 index) { return Pointer(items.RemoveItem(index)); }
  // Removes the item at `index` and disposes of it; false when out of range.
  bool DeleteItem(int32 index) { return TakeItem(index) != nullptr; }
  // Disposes of every item, last to first.
  void MakeEmpty() {
    while (!items.IsEmpty()) DeleteItem(items.CountItems() - 1);
  }

  // Null when out of range; the list keeps it.
  T* ItemAt(int32 index) const { return items.ItemAt(index); }
  int32 IndexOf(const T* item) const { return items.IndexOf(item); }
  bool HasItem(const T* item) const { return items.HasItem(item); }
  int32 CountItems() const { return items.CountItems(); }
  bool IsEmpty() const { return items.IsEmpty(); }

  knListIterator<T> begin() const { return items.begin(); }
  knListIterator<T> end() const { return items.end(); }

 private:
  knTypedList<T> items;
};

#endif  // _KN_TYPED_LIST_H
