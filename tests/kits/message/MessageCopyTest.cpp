#include <Message.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "MessageTestSupport.h"

namespace {

BMessage Filled(uint32 what) {
  BMessage m(what);
  m.AddInt32("count", 3);
  m.AddString("name", "original");
  BMessage inner('innr');
  inner.AddBool("flag", true);
  m.AddMessage("inner", &inner);
  return m;
}

TEST(MessageCopyTest, CopiesAreIndependent) {
  BMessage original = Filled('orig');
  const Bytes before = FlatBytes(original);
  BMessage copy(original);
  EXPECT_EQ(FlatBytes(copy), before);
  copy.what = 'copy';
  copy.ReplaceString("name", "changed");
  copy.AddInt32("count", 4);
  copy.RemoveName("inner");
  EXPECT_EQ(FlatBytes(original), before);
  EXPECT_STREQ(copy.FindString("name"), "changed");

  original.ReplaceInt32("count", 9);
  int32 count = 0;
  copy.FindInt32("count", &count);
  EXPECT_EQ(count, 3);
}

TEST(MessageCopyTest, AssignmentReplacesEverything) {
  const BMessage source = Filled('srce');
  struct Case {
    const char* label;
    BMessage target;
  };
  BMessage big('big ');
  big.AddData("blob", B_RAW_TYPE, std::string(5000, 'b').data(), 5000);
  BMessage small('smal');
  small.AddInt8("x", 1);
  // Copies hold exactly their bytes: "cramped" has less room than the source.
  Case cases[] = {{"empty", BMessage()}, {"roomy", big}, {"cramped", BMessage(small)}};
  for (Case& c : cases) {
    c.target = source;
    EXPECT_EQ(FlatBytes(c.target), FlatBytes(source)) << c.label;
    EXPECT_FALSE(c.target.HasData("blob", B_RAW_TYPE)) << c.label;
    // Both can change on their own afterwards.
    c.target.AddString("name", "more");
    int32 count;
    ASSERT_EQ(source.GetInfo("name", nullptr, &count), B_OK);
    EXPECT_EQ(count, 1) << c.label;
  }
  BMessage empty('mt  ');
  cases[1].target = empty;
  EXPECT_TRUE(cases[1].target.IsEmpty());
  EXPECT_EQ(cases[1].target.what, uint32('mt  '));

  BMessage self = Filled('self');
  BMessage& alias = self;
  self = alias;
  EXPECT_EQ(FlatBytes(self), FlatBytes(Filled('self')));
}

TEST(MessageCopyTest, MovingTakesTheFieldsAndLeavesTheSourceEmpty) {
  static_assert(std::is_nothrow_move_constructible<BMessage>::value, "cheap hand-over");
  static_assert(std::is_nothrow_move_assignable<BMessage>::value, "cheap hand-over");
  BMessage source = Filled('move');
  const Bytes expected = FlatBytes(source);
  const char* name = source.FindString("name");
  BMessage moved(std::move(source));
  EXPECT_EQ(FlatBytes(moved), expected);
  // The same storage changed hands: nothing was copied.
  EXPECT_EQ(moved.FindString("name"), name);
  EXPECT_TRUE(source.IsEmpty());  // NOLINT(bugprone-use-after-move): moved-from state is defined
  source.AddInt32("reused", 1);
  EXPECT_TRUE(source.HasInt32("reused"));

  BMessage target = Filled('old ');
  target = std::move(moved);
  EXPECT_EQ(FlatBytes(target), expected);
  EXPECT_EQ(target.what, uint32('move'));
  EXPECT_TRUE(moved.IsEmpty());  // NOLINT(bugprone-use-after-move)
}

TEST(MessageCopyTest, AMessageHandedToAnotherThreadIsReadThere) {
  BMessage message = Filled('hand');
  const Bytes expected = FlatBytes(message);
  Bytes seen;
  std::thread reader([&seen, m = std::move(message)]() mutable {
    m.AddString("name", "read there");
    seen = FlatBytes(m);
  });
  reader.join();
  BMessage back;
  ASSERT_EQ(UnflattenBytes(back, seen), B_OK);
  EXPECT_STREQ(back.FindString("name", 1), "read there");
  EXPECT_GT(seen.size(), expected.size());
}

}  // namespace
