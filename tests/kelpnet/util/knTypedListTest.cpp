#include <knTypedList.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Item {
  explicit Item(int value) : value(value) {}
  int value;
};

// What the owning list disposed of, in order.
std::vector<int> disposed;

void DisposeItem(Item* item) {
  disposed.push_back(item->value);
  delete item;
}

using OwningItems = knOwningList<Item, knDisposeWith<DisposeItem>>;

std::vector<int> Values(const knTypedList<Item>& list) {
  std::vector<int> values;
  for (Item* item : list) values.push_back(item->value);
  return values;
}

std::vector<int> Values(const OwningItems& list) {
  std::vector<int> values;
  for (Item* item : list) values.push_back(item->value);
  return values;
}

class OwningListTest : public ::testing::Test {
 protected:
  void SetUp() override { disposed.clear(); }
};

TEST(knTypedList, AddsRemovesAndFindsTypedItems) {
  Item a(1), b(2), c(3), absent(4);
  knTypedList<Item> list;
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_FALSE(list.begin() != list.end());

  ASSERT_TRUE(list.AddItem(&a));
  ASSERT_TRUE(list.AddItem(&c));
  ASSERT_TRUE(list.AddItem(&b, 1));
  EXPECT_EQ(std::vector<int>({1, 2, 3}), Values(list));
  EXPECT_EQ(3, list.CountItems());
  EXPECT_EQ(&b, list.ItemAt(1));
  EXPECT_EQ(nullptr, list.ItemAt(3));
  EXPECT_EQ(nullptr, list.ItemAt(-1));
  EXPECT_EQ(2, list.IndexOf(&c));
  EXPECT_EQ(-1, list.IndexOf(&absent));
  EXPECT_TRUE(list.HasItem(&a));
  EXPECT_FALSE(list.HasItem(&absent));

  EXPECT_EQ(&a, list.RemoveItem(int32(0)));
  EXPECT_EQ(nullptr, list.RemoveItem(int32(5)));
  EXPECT_TRUE(list.RemoveItem(&c));
  EXPECT_FALSE(list.RemoveItem(&c));
  EXPECT_EQ(std::vector<int>({2}), Values(list));

  list.MakeEmpty();
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_TRUE(Values(list).empty());
}

// Calls that take a BList see the typed list's items, and what they put in
// it is seen typed.
TEST(knTypedList, SharesItsItemsWithBListCalls) {
  Item a(1), b(2);
  knTypedList<Item> list;
  list.AddItem(&a);
  BList& untyped = list.AsBList();
  EXPECT_EQ(&a, untyped.ItemAt(0));
  untyped.AddItem(&b);
  EXPECT_EQ(std::vector<int>({1, 2}), Values(list));
  // Growing past a block moves the array; iteration follows it.
  std::vector<Item> many;
  many.reserve(50);
  for (int i = 0; i < 50; i++) many.emplace_back(10 + i);
  for (Item& item : many) list.AddItem(&item);
  const std::vector<int> values = Values(list);
  ASSERT_EQ(52u, values.size());
  EXPECT_EQ(59, values.back());
}

TEST_F(OwningListTest, DisposesOfWhatItStillHoldsLastToFirst) {
  {
    OwningItems list;
    for (int value : {1, 2, 3}) ASSERT_TRUE(list.AddItem(OwningItems::Pointer(new Item(value))));
    EXPECT_EQ(std::vector<int>({1, 2, 3}), Values(list));
    EXPECT_TRUE(disposed.empty());
  }
  EXPECT_EQ(std::vector<int>({3, 2, 1}), disposed);
}

TEST_F(OwningListTest, HandsItemsBackOrDisposesOfThem) {
  OwningItems list;
  for (int value : {1, 2, 3, 4}) list.AddItem(OwningItems::Pointer(new Item(value)));
  Item* second = list.ItemAt(1);
  EXPECT_EQ(1, list.IndexOf(second));
  EXPECT_TRUE(list.HasItem(second));

  // Taken: the caller owns it, the list forgets it.
  OwningItems::Pointer taken = list.TakeItem(1);
  ASSERT_EQ(second, taken.get());
  EXPECT_FALSE(list.HasItem(second));
  EXPECT_TRUE(disposed.empty());

  // Deleted: disposed of at once.
  EXPECT_TRUE(list.DeleteItem(0));
  EXPECT_EQ(std::vector<int>({1}), disposed);
  EXPECT_EQ(std::vector<int>({3, 4}), Values(list));

  // Out of range: nothing happens.
  EXPECT_FALSE(list.DeleteItem(2));
  EXPECT_FALSE(list.DeleteItem(-1));
  EXPECT_EQ(nullptr, list.TakeItem(7));
  EXPECT_EQ(nullptr, list.ItemAt(2));
  EXPECT_EQ(std::vector<int>({1}), disposed);

  list.MakeEmpty();
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(std::vector<int>({1, 4, 3}), disposed);

  // The taken item goes with its pointer, through the same disposal.
  taken.reset();
  EXPECT_EQ(std::vector<int>({1, 4, 3, 2}), disposed);
}

TEST_F(OwningListTest, RefusesNothingToOwn) {
  OwningItems list;
  EXPECT_FALSE(list.AddItem(nullptr));
  EXPECT_TRUE(list.IsEmpty());
}

// The default disposal is delete; the sanitizer build tells a leak or a
// double delete.
TEST(knOwningList, DeletesByDefault) {
  knOwningList<std::string> list;
  list.AddItem(std::make_unique<std::string>("kept until the end"));
  list.AddItem(std::make_unique<std::string>("deleted"));
  EXPECT_TRUE(list.DeleteItem(1));
  ASSERT_EQ(1, list.CountItems());
  EXPECT_EQ("kept until the end", *list.ItemAt(0));
}

}  // namespace
