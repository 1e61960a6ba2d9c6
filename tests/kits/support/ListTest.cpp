/*
 * Checks BList, an ordered list of bare pointers, against vectors of numbers. ListOf fills a list
 * through AddItem, and Contents reads it back through CountItems and ItemAt, so one comparison
 * covers both length and order. The tests try indexes inside, at and beyond the ends, and several
 * follow a refused change with a look at the list to show that it stayed as it was. Copying,
 * self-assignment and self-appending are checked for items that are lost or shared.
 */
#include <List.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

// Fake items: the list never dereferences them.
void* Item(intptr_t n) { return reinterpret_cast<void*>(n); }

std::vector<intptr_t> Contents(const BList& list) {
  std::vector<intptr_t> items;
  // Bounded by the count, not by a null item: Item(0) is a null pointer and still a valid entry.
  for (int32 i = 0; i < list.CountItems(); i++)
    items.push_back(reinterpret_cast<intptr_t>(list.ItemAt(i)));
  return items;
}

BList ListOf(std::initializer_list<intptr_t> items) {
  BList list(20);
  for (intptr_t item : items) list.AddItem(Item(item));
  return list;
}

using Items = std::vector<intptr_t>;

TEST(ListTest, AddsAtTheEndAndInsertsBeforeAnIndex) {
  BList list = ListOf({1, 2, 3});
  EXPECT_TRUE(list.AddItem(Item(0), 0));
  // The insert at 0 made the count 4, so index 4 is the end.
  EXPECT_TRUE(list.AddItem(Item(9), 4));  // == count: appends
  EXPECT_TRUE(list.AddItem(Item(5), 2));
  EXPECT_EQ(Contents(list), (Items{0, 1, 5, 2, 3, 9}));
  EXPECT_FALSE(list.AddItem(Item(7), -1));
  // Six items are held, so 6 would still append and 7 is the first index refused.
  EXPECT_FALSE(list.AddItem(Item(7), 7));
  EXPECT_EQ(list.CountItems(), 6);
}

TEST(ListTest, ItemAccessOutOfRangeGivesNull) {
  BList list = ListOf({1, 2});
  EXPECT_EQ(list.ItemAt(-1), nullptr);
  EXPECT_EQ(list.ItemAt(2), nullptr);
  EXPECT_EQ(list.FirstItem(), Item(1));
  EXPECT_EQ(list.LastItem(), Item(2));
  BList empty;
  EXPECT_EQ(empty.FirstItem(), nullptr);
  EXPECT_EQ(empty.LastItem(), nullptr);
  EXPECT_TRUE(empty.IsEmpty());
}

TEST(ListTest, RemovesByIndexAndByItem) {
  BList list = ListOf({1, 2, 3, 2});
  // An int32 argument picks removal by index, a void pointer removal by value.
  EXPECT_EQ(list.RemoveItem(int32(1)), Item(2));
  EXPECT_EQ(Contents(list), (Items{1, 3, 2}));
  EXPECT_EQ(list.RemoveItem(int32(3)), nullptr);
  EXPECT_EQ(list.RemoveItem(int32(-1)), nullptr);
  EXPECT_TRUE(list.RemoveItem(Item(2)));   // the first occurrence
  EXPECT_FALSE(list.RemoveItem(Item(2)));  // none left
  EXPECT_EQ(Contents(list), (Items{1, 3}));
}

TEST(ListTest, RemovesRangesOnlyWhenInside) {
  struct Case {
    int32 index, count;
    bool ok;
    Items left;
  };
  // An empty range at the end, {5, 0}, is accepted, while {4, 2} reaches one past it and must
  // remove nothing, not even item 5. For {1, INT32_MAX} a 32-bit sum of index and count would
  // overflow, so the check must not depend on it.
  const Case cases[] = {
      {0, 2, true, {3, 4, 5}},         {3, 2, true, {1, 2, 3}},
      {1, 0, true, {1, 2, 3, 4, 5}},   {5, 0, true, {1, 2, 3, 4, 5}},
      {4, 2, false, {1, 2, 3, 4, 5}},  {-1, 1, false, {1, 2, 3, 4, 5}},
      {0, -1, false, {1, 2, 3, 4, 5}}, {1, INT32_MAX, false, {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    BList list = ListOf({1, 2, 3, 4, 5});
    EXPECT_EQ(list.RemoveItems(c.index, c.count), c.ok) << c.index << "," << c.count;
    EXPECT_EQ(Contents(list), c.left) << c.index << "," << c.count;
  }
}

TEST(ListTest, ReplacesOnlyExistingItems) {
  BList list = ListOf({1, 2});
  EXPECT_TRUE(list.ReplaceItem(1, Item(7)));
  EXPECT_FALSE(list.ReplaceItem(2, Item(8)));
  EXPECT_FALSE(list.ReplaceItem(-1, Item(8)));
  EXPECT_EQ(Contents(list), (Items{1, 7}));
}

TEST(ListTest, SearchesAndEmpties) {
  BList list = ListOf({4, 5, 6});
  EXPECT_EQ(list.IndexOf(Item(6)), 2);
  EXPECT_EQ(list.IndexOf(Item(7)), -1);
  EXPECT_TRUE(list.HasItem(Item(4)));
  list.MakeEmpty();
  EXPECT_EQ(list.CountItems(), 0);
  EXPECT_FALSE(list.HasItem(Item(4)));
  EXPECT_TRUE(list.AddItem(Item(1)));
  EXPECT_EQ(Contents(list), (Items{1}));
}

TEST(ListTest, CopiesAreIndependent) {
  BList original = ListOf({1, 2, 3});
  BList copy(original);
  copy.AddItem(Item(4));
  copy.ReplaceItem(0, Item(9));
  EXPECT_EQ(Contents(original), (Items{1, 2, 3}));
  EXPECT_EQ(Contents(copy), (Items{9, 2, 3, 4}));

  BList assigned = ListOf({7});
  assigned = original;
  original.RemoveItem(int32(0));
  EXPECT_EQ(Contents(assigned), (Items{1, 2, 3}));
  BList& alias = assigned;
  // Self-assignment through a reference: the items must not be cleared before they are copied.
  assigned = alias;
  EXPECT_EQ(Contents(assigned), (Items{1, 2, 3}));
}

TEST(ListTest, AppendsAnotherListOrItself) {
  BList list = ListOf({1, 2});
  BList other = ListOf({3});
  EXPECT_TRUE(list.AddList(&other));
  // The list holds 1, 2, 3 by now. It must add just those three, even if growing moves the storage
  // it is reading from.
  EXPECT_TRUE(list.AddList(&list));
  EXPECT_FALSE(list.AddList(nullptr));
  EXPECT_EQ(Contents(list), (Items{1, 2, 3, 1, 2, 3}));
}

TEST(ListTest, KeepsOrderWhileGrowingPastManyBlocks) {
  BList list(20);
  Items expected;
  for (intptr_t i = 0; i < 5000; i++) {
    // Alternate appends and inserts at the front.
    if (i % 2 == 0) {
      ASSERT_TRUE(list.AddItem(Item(i)));
      expected.push_back(i);
    } else {
      ASSERT_TRUE(list.AddItem(Item(i), 0));
      expected.insert(expected.begin(), i);
    }
  }
  EXPECT_EQ(Contents(list), expected);
  // The last insert at the front was 4999, so that is the first element of the raw array too.
  EXPECT_EQ(list.Items()[0], Item(expected[0]));
}

}  // namespace
