#include <DataIO.h>
#include <Message.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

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

// Blobs that make a message large enough for its copies to share their
// bytes, kept on the heap or (the larger) mapped from the system.
const size_t kSharedBlob = 8192;
const size_t kMappedBlob = 5 << 20;

// A large message with a value in front of the blob, the blob itself, and a
// value behind it.
BMessage Large(uint32 what, size_t blobSize = kMappedBlob) {
  BMessage m(what);
  m.AddString("head", "first");
  std::string blob(blobSize, '\0');
  for (size_t i = 0; i < blob.size(); i++) blob[i] = static_cast<char>(i * 31 + (i >> 10));
  m.AddData("blob", B_RAW_TYPE, blob.data(), static_cast<ssize_t>(blob.size()));
  m.AddInt32("tail", 7);
  return m;
}

// Every kind of edit, made to one of two messages that share their bytes,
// leaves the other exactly as it was.
TEST(MessageCopyTest, LargeCopiesStayIndependentWhicheverSideChanges) {
  struct Edit {
    const char* label;
    std::function<void(BMessage&)> apply;
  };
  const Edit edits[] = {
      {"add a field", [](BMessage& m) { m.AddInt64("more", 1); }},
      {"add a value", [](BMessage& m) { m.AddInt32("tail", 8); }},
      {"replace in place", [](BMessage& m) { m.ReplaceInt32("tail", 9); }},
      {"replace, growing", [](BMessage& m) { m.ReplaceString("head", "a longer first value"); }},
      {"remove a field", [](BMessage& m) { m.RemoveName("blob"); }},
      {"remove a value",
       [](BMessage& m) {
         m.AddInt32("tail", 8);
         m.RemoveData("tail", 0);
       }},
      {"empty it", [](BMessage& m) { m.MakeEmpty(); }},
      {"assign another", [](BMessage& m) { m = Large('othr', 8192); }},
      {"change the code", [](BMessage& m) { m.what = 'chgd'; }},
  };
  for (size_t blob : {kSharedBlob, kMappedBlob}) {
    const Bytes expected = FlatBytes(Large('larg', blob));
    for (const Edit& edit : edits) {
      for (bool editTheCopy : {true, false}) {
        BMessage original = Large('larg', blob);
        BMessage copy(original);
        BMessage& changed = editTheCopy ? copy : original;
        const BMessage& kept = editTheCopy ? original : copy;
        edit.apply(changed);
        EXPECT_EQ(FlatBytes(kept), expected)
            << edit.label << ", " << blob << (editTheCopy ? ", copy" : ", original");
        EXPECT_NE(FlatBytes(changed), expected) << edit.label << ", " << blob;
        // The changed one goes on changing on its own.
        changed.AddString("later", "x");
        EXPECT_EQ(FlatBytes(kept), expected) << edit.label << ", " << blob;
      }
    }
  }
}

TEST(MessageCopyTest, ALargeNestedMessageFoundOutlivesAndIgnoresItsContainer) {
  const BMessage inner = Large('innr');
  const Bytes innerBytes = FlatBytes(inner);
  auto outer = std::make_unique<BMessage>('outr');
  outer->AddString("before", "b");
  outer->AddMessage("inner", &inner);
  outer->AddString("after", "a");
  const Bytes outerBytes = FlatBytes(*outer);

  BMessage found;
  ASSERT_EQ(outer->FindMessage("inner", &found), B_OK);
  EXPECT_EQ(found.what, uint32('innr'));
  EXPECT_EQ(FlatBytes(found), innerBytes);
  // Editing what was found leaves the container alone, and the other way
  // round.
  found.ReplaceInt32("tail", 70);
  EXPECT_EQ(FlatBytes(*outer), outerBytes);
  BMessage again;
  ASSERT_EQ(outer->FindMessage("inner", &again), B_OK);
  outer->RemoveName("inner");
  outer->AddInt32("grown", 1);
  EXPECT_EQ(FlatBytes(again), innerBytes);
  // What was found lives on without the container, and can be stored again.
  outer.reset();
  EXPECT_EQ(FlatBytes(again), innerBytes);
  BMessage holder('hold');
  ASSERT_EQ(holder.AddMessage("again", &again), B_OK);
  BMessage back;
  ASSERT_EQ(holder.FindMessage("again", &back), B_OK);
  EXPECT_EQ(FlatBytes(back), innerBytes);

  // A message can be replaced by one it holds.
  BMessage self('self');
  self.AddMessage("inner", &inner);
  ASSERT_EQ(self.FindMessage("inner", &self), B_OK);
  EXPECT_EQ(FlatBytes(self), innerBytes);
  // And it can hold a copy of itself.
  BMessage twice(inner);
  ASSERT_EQ(twice.AddMessage("me", &twice), B_OK);
  ASSERT_EQ(twice.FindMessage("me", &back), B_OK);
  EXPECT_EQ(FlatBytes(back), innerBytes);
}

// Copies of one large message edited and read on many threads at once: each
// sees only its own edits (the thread sanitizer checks the sharing).
TEST(MessageCopyTest, LargeCopiesOnManyThreadsShareSafely) {
  const BMessage original = Large('many');
  const Bytes expected = FlatBytes(original);
  const int kThreads = 8;
  std::vector<Bytes> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&seen, t, copy = BMessage(original)]() mutable {
      BMessage second(copy);
      if (t % 2 == 0) copy.ReplaceInt32("tail", t);
      second.AddInt32("thread", t);
      int32 tail = -1;
      copy.FindInt32("tail", &tail);
      seen[t] = tail == (t % 2 == 0 ? t : 7) ? FlatBytes(second) : Bytes();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(FlatBytes(original), expected);
  for (int t = 0; t < kThreads; t++) {
    BMessage back;
    ASSERT_EQ(UnflattenBytes(back, seen[t]), B_OK) << t;
    int32 thread = -1;
    EXPECT_EQ(back.FindInt32("thread", &thread), B_OK);
    EXPECT_EQ(thread, t);
    back.RemoveName("thread");
    EXPECT_EQ(FlatBytes(back), expected) << t;
  }
}

// A large message read from a stream takes the fields a receiver adds, and
// grows far beyond, with every byte kept.
TEST(MessageCopyTest, ALargeMessageReadFromAStreamGrowsIntact) {
  const BMessage sent = Large('strm');
  BMallocIO io;
  ASSERT_EQ(sent.Flatten(&io), B_OK);
  io.Seek(0, SEEK_SET);
  BMessage read;
  ASSERT_EQ(read.Unflatten(&io), B_OK);
  BMessage copy(read);
  read.AddInt32("stamp", 12);
  const std::string more(kMappedBlob, 'm');
  ASSERT_EQ(read.AddData("more", B_RAW_TYPE, more.data(), static_cast<ssize_t>(more.size())), B_OK);
  EXPECT_EQ(FlatBytes(copy), FlatBytes(sent));
  read.RemoveName("more");
  read.RemoveName("stamp");
  EXPECT_EQ(FlatBytes(read), FlatBytes(sent));
}

// A message unflattened from a buffer or from a stream keeps room for the
// field a receiver stamps on it: adding it moves none of the message's bytes.
TEST(MessageCopyTest, AnUnflattenedMessageTakesAStampInPlace) {
  for (const size_t blob : {size_t(100), kSharedBlob, size_t(1) << 20, kMappedBlob}) {
    for (const bool fromStream : {false, true}) {
      SCOPED_TRACE(testing::Message() << blob << " bytes, " << (fromStream ? "stream" : "buffer"));
      const BMessage sent = Large('stmp', blob);
      const Bytes flat = FlatBytes(sent);
      BMessage read;
      if (fromStream) {
        BMemoryIO io(flat.data(), flat.size());
        ASSERT_EQ(read.Unflatten(&io), B_OK);
      } else {
        ASSERT_EQ(UnflattenBytes(read, flat), B_OK);
      }
      const void* before = nullptr;
      ssize_t size = 0;
      ASSERT_EQ(read.FindData("blob", B_RAW_TYPE, &before, &size), B_OK);
      ASSERT_EQ(read.AddInt32("knCID", 12), B_OK);
      const void* after = nullptr;
      ASSERT_EQ(read.FindData("blob", B_RAW_TYPE, &after, &size), B_OK);
      EXPECT_EQ(before, after);
      read.RemoveName("knCID");
      EXPECT_EQ(FlatBytes(read), flat);
    }
  }
}

}  // namespace
