// Operation tags: reference counting, completion posted exactly once and in
// order to the looper given, holders that drop and warn, and the tag set-up
// of a message entering a node.
#include <KelpnetDefs.h>
#include <Message.h>
#include <OS.h>
#include <gtest/gtest.h>
#include <knOperationTag.h>
#include <knOperationTagHolder.h>

#include <string>
#include <vector>

#include "TagTestSupport.h"

using tagtest::Labelled;
using tagtest::Labels;
using tagtest::RunningCollector;

namespace {

// Drives the tag classes through their public calls while a collector looper stands in for the
// node and receives what is posted. A tag starts with one reference held by its creator, a holder
// adds one per entry, and the release that reaches zero posts the stored completions to the looper
// passed in that call. The tests count references by hand and then look at the collector. Reading
// the collector also empties it, so a later check sees just what came since. The last group covers
// the function that turns a message's completion fields into such a tag.
const uint32 kUserCode = B_MAKE_TYPE_CODE('u', 's', 'e', 'r');
const uint32 kDoneCode = B_MAKE_TYPE_CODE('d', 'o', 'n', 'e');

// A message as an application sends it: its own code, a payload field and
// the given completion messages.
BMessage Operation(const std::vector<const char*>& completions) {
  BMessage message(kUserCode);
  message.AddString("payload", "p");
  for (const char* label : completions) {
    BMessage done = Labelled(kDoneCode, label);
    // Repeated adds under one name make successive items of one field, which is what gives the
    // completions their order. AddMessage stores a copy, so the local may go at the end of the
    // pass.
    message.AddMessage(KN_NAME_WHENDONE, &done);
  }
  return message;
}

// The creator's reference plus two increments make three, so the first two releases return false
// and the third returns true, meaning that the count has reached zero.
TEST(knOperationTagTest, LastReferencePostsEveryCompletionOnceInOrder) {
  RunningCollector node;
  knOperationTag* tag = new knOperationTag(7, Operation({"first", "second", "third"}));
  EXPECT_EQ(7, tag->GetTagID());
  tag->IncReferenceCount();
  tag->IncReferenceCount();
  EXPECT_FALSE(tag->DecReferenceCount(node.get()));
  EXPECT_FALSE(tag->DecReferenceCount(node.get()));
  EXPECT_TRUE(node->Collected().empty()) << "completion posted before the count reached zero";

  EXPECT_TRUE(tag->DecReferenceCount(node.get()));
  std::vector<BMessage> posted = node->Collected();
  EXPECT_EQ((std::vector<std::string>{"first", "second", "third"}), Labels(posted));
  for (const BMessage& done : posted) {
    EXPECT_EQ(kDoneCode, done.what);
    // What arrives is the nested completion and not the operation it was attached to, so the
    // operation's payload must be absent.
    EXPECT_FALSE(done.HasField("payload"));
  }
}

// The release still has to report that the count reached zero when there is nothing to post.
TEST(knOperationTagTest, ATagWithoutCompletionsPostsNothing) {
  RunningCollector node;
  knOperationTag* tag = new knOperationTag(0, Operation({}));
  EXPECT_TRUE(tag->DecReferenceCount(node.get()));
  EXPECT_TRUE(node->Collected().empty());
}

// A null looper means that nobody is to be told. Unlike a failed send, it must print no error line
// for the undelivered completion.
TEST(knOperationTagTest, WithoutATargetTheTagIsDroppedSilently) {
  RunningCollector node;
  knOperationTag* tag = new knOperationTag(3, Operation({"lost"}));
  testing::internal::CaptureStdout();
  EXPECT_TRUE(tag->DecReferenceCount(nullptr));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_TRUE(node->Collected().empty());
}

// The target belongs to the release and not to the tag. The first release leaves the count at one,
// so its looper hears nothing.
TEST(knOperationTagTest, CompletionsGoOnlyToTheLooperOfTheLastRelease) {
  RunningCollector first;
  RunningCollector second;
  knOperationTag* tag = new knOperationTag(1, Operation({"done"}));
  tag->IncReferenceCount();
  EXPECT_FALSE(tag->DecReferenceCount(first.get()));
  EXPECT_TRUE(tag->DecReferenceCount(second.get()));
  EXPECT_TRUE(first->Collected().empty());
  EXPECT_EQ(std::vector<std::string>{"done"}, Labels(second->Collected()));
}

TEST(knOperationTagTest, ALooperThatIsGoneGetsNothingAndEachLossIsReported) {
  tagtest::Collector* gone = new tagtest::Collector;
  // The thread id is kept because the looper object cannot be asked for it once it has quit.
  thread_id thread = gone->Run();
  ASSERT_GT(thread, 0);
  // Quit must be called with the looper locked. No unlock follows, as Quit ends the looper
  // together with its lock.
  ASSERT_TRUE(gone->Lock());
  gone->Quit();
  status_t exitValue;
  wait_for_thread(thread, &exitValue);  // the looper has deleted itself now

  knOperationTag* tag = new knOperationTag(2, Operation({"a", "b"}));
  testing::internal::CaptureStdout();
  // Two completions fail to send, hence two lines. The release still returns true: a failed
  // delivery does not keep a reference.
  EXPECT_TRUE(tag->DecReferenceCount(gone));
  EXPECT_EQ(
      "knOperationTag::DecReferenceCount:  Error sending message!\n"
      "knOperationTag::DecReferenceCount:  Error sending message!\n",
      testing::internal::GetCapturedStdout());
}

TEST(knOperationTagTest, CompletionKeepsTheTemplatesFields) {
  RunningCollector node;
  BMessage source(kUserCode);
  BMessage done(kDoneCode);
  done.AddString(KN_NAME_TO, "/app");
  done.AddInt32("count", 42);
  BMessage nested(B_MAKE_TYPE_CODE('n', 'e', 's', 't'));
  done.AddMessage("inner", &nested);
  source.AddMessage(KN_NAME_WHENDONE, &done);
  knOperationTag* tag = new knOperationTag(1, source);
  ASSERT_TRUE(tag->DecReferenceCount(node.get()));
  std::vector<BMessage> posted = node->Collected();
  // posted[0] is read below, so a wrong count has to stop the test here.
  ASSERT_EQ(1u, posted.size());
  EXPECT_STREQ("/app", posted[0].FindString(KN_NAME_TO));
  int32 count = 0;
  EXPECT_EQ(B_OK, posted[0].FindInt32("count", &count));
  EXPECT_EQ(42, count);
  BMessage inner;
  ASSERT_EQ(B_OK, posted[0].FindMessage("inner", &inner));
  EXPECT_EQ((B_MAKE_TYPE_CODE('n', 'e', 's', 't')), inner.what);
}

TEST(knOperationTagHolderTest, CompletionWaitsForEveryDirection) {
  // The node's own reference plus one per direction the message went; the
  // releases may come in any order, completion comes after the last only.
  const std::vector<std::vector<int>> releaseOrders = {
      {0, 1, 2, 3}, {3, 2, 1, 0}, {1, 3, 0, 2}, {2, 0, 3, 1}};
  // The numbers name the four references: 0 is the creator's, 1 to 3 are those of the holders, as
  // in the switch below. A fresh tag and collector per order keep the counts apart.
  for (const std::vector<int>& order : releaseOrders) {
    RunningCollector node;
    knOperationTagHolder parentTags;
    knOperationTagHolder childA;
    knOperationTagHolder childB;
    knOperationTag* tag = new knOperationTag(5, Operation({"done"}));
    parentTags.AddOperationTag(tag);
    childA.AddOperationTag(tag);
    childB.AddOperationTag(tag);
    for (size_t step = 0; step < order.size(); step++) {
      switch (order[step]) {
        case 0:
          tag->DecReferenceCount(node.get());
          break;  // the node's own
        case 1:
          parentTags.RemoveOperationTag(5, node.get());
          break;
        case 2:
          childA.RemoveOperationTag(5, node.get());
          break;
        case 3:
          childB.RemoveOperationTag(5, node.get());
          break;
      }
      // With four releases this is 0 after steps 0, 1 and 2, and 1 after step 3. Collected()
      // empties the collector, so each check counts what that one release posted.
      size_t expected = step + 1 == order.size() ? 1 : 0;
      EXPECT_EQ(expected, node->Collected().size()) << "after release " << step;
    }
  }
}

TEST(knOperationTagHolderTest, RemovingAnUnknownIdChangesNothing) {
  RunningCollector node;
  knOperationTagHolder holder;
  knOperationTag* tag = new knOperationTag(4, Operation({"done"}));
  holder.AddOperationTag(tag);
  // False, because the holder took a reference of its own when the tag was added. From here on its
  // entry is the last one.
  EXPECT_FALSE(tag->DecReferenceCount(node.get()));
  // Neither 5 nor -1 is in the list, so both calls must leave the count at one; a release here
  // would post the completion early.
  holder.RemoveOperationTag(5, node.get());
  holder.RemoveOperationTag(-1, node.get());
  EXPECT_TRUE(node->Collected().empty());
  holder.RemoveOperationTag(4, node.get());
  EXPECT_EQ(1u, node->Collected().size());
  // The entry is gone: a second release of the same id finds nothing.
  holder.RemoveOperationTag(4, node.get());
  EXPECT_TRUE(node->Collected().empty());
}

TEST(knOperationTagHolderTest, EachEntryIsOneReference) {
  // One direction may hold a tag twice (two streams to the same holder);
  // each removal drops the first matching entry only.
  RunningCollector node;
  knOperationTagHolder holder;
  knOperationTag* tag = new knOperationTag(9, Operation({"done"}));
  // Two entries raise the count from one to three. The creator's release leaves two, the first
  // removal one, and the second removal zero, which posts the completion.
  holder.AddOperationTag(tag);
  holder.AddOperationTag(tag);
  EXPECT_FALSE(tag->DecReferenceCount(node.get()));
  holder.RemoveOperationTag(9, node.get());
  EXPECT_TRUE(node->Collected().empty());
  holder.RemoveOperationTag(9, node.get());
  EXPECT_EQ(1u, node->Collected().size());
}

TEST(knOperationTagHolderTest, RemoveFindsTheRightTagAmongSeveral) {
  RunningCollector node;
  knOperationTagHolder holder;
  knOperationTag* tags[3];
  const char* labels[3] = {"zero", "one", "two"};
  for (int i = 0; i < 3; i++) {
    // Ids equal the array index. Giving up the creator's reference below leaves the holder's entry
    // as the last, so each removal posts at once.
    tags[i] = new knOperationTag(i, Operation({labels[i]}));
    holder.AddOperationTag(tags[i]);
    EXPECT_FALSE(tags[i]->DecReferenceCount(node.get()));
  }
  // The middle entry goes first, so a lookup that merely took the head of the list would post the
  // wrong label.
  holder.RemoveOperationTag(1, node.get());
  EXPECT_EQ(std::vector<std::string>{"one"}, Labels(node->Collected()));
  holder.RemoveOperationTag(2, node.get());
  holder.RemoveOperationTag(0, node.get());
  EXPECT_EQ((std::vector<std::string>{"two", "zero"}), Labels(node->Collected()));
}

TEST(knOperationTagHolderTest, RemoveAllReleasesEveryEntryInListOrder) {
  RunningCollector node;
  knOperationTagHolder holder;
  knOperationTag* kept = new knOperationTag(1, Operation({"kept"}));
  knOperationTag* twice = new knOperationTag(2, Operation({"twice"}));
  knOperationTag* last = new knOperationTag(3, Operation({"last-a", "last-b"}));
  holder.AddOperationTag(kept);
  holder.AddOperationTag(twice);
  holder.AddOperationTag(last);
  holder.AddOperationTag(twice);
  // After these two releases `kept` stands at 2, `twice` at 2 and `last` at 1.
  EXPECT_FALSE(twice->DecReferenceCount(node.get()));
  EXPECT_FALSE(last->DecReferenceCount(node.get()));
  // `kept` keeps its creator's reference, so it survives the removal.
  holder.RemoveAllOperationTags(node.get());
  EXPECT_EQ((std::vector<std::string>{"last-a", "last-b", "twice"}), Labels(node->Collected()));
  // The list is empty now.
  holder.RemoveAllOperationTags(node.get());
  EXPECT_TRUE(node->Collected().empty());
  EXPECT_TRUE(kept->DecReferenceCount(node.get()));
  EXPECT_EQ(std::vector<std::string>{"kept"}, Labels(node->Collected()));
}

TEST(knOperationTagHolderTest, RemoveAllWithoutATargetDropsCompletions) {
  RunningCollector node;
  knOperationTagHolder holder;
  knOperationTag* tag = new knOperationTag(1, Operation({"lost"}));
  holder.AddOperationTag(tag);
  EXPECT_FALSE(tag->DecReferenceCount(node.get()));
  // This is the tag's last reference, and the target of the last release decides. That the
  // creator's release named a looper does not save the completion.
  holder.RemoveAllOperationTags(nullptr);
  EXPECT_TRUE(node->Collected().empty());
}

TEST(knOperationTagHolderTest, DestroyingAHolderWithEntriesWarnsAndDropsThem) {
  RunningCollector node;
  knOperationTag* shared = new knOperationTag(1, Operation({"shared"}));
  knOperationTag* only = new knOperationTag(2, Operation({"only"}));
  testing::internal::CaptureStdout();
  {
    // The inner block makes the holder's destructor run before the captured output is read.
    knOperationTagHolder holder;
    holder.AddOperationTag(shared);
    holder.AddOperationTag(only);
    holder.AddOperationTag(only);
    // `only` now lives on the holder's two entries. With the one for `shared` that makes the 3 of
    // the warning, which counts entries and not distinct tags.
    EXPECT_FALSE(only->DecReferenceCount(node.get()));
  }
  EXPECT_EQ(
      "WARNING:  knOperationTagHolder: there are still 3 tags in the tagList, dropping them!\n",
      testing::internal::GetCapturedStdout());
  EXPECT_TRUE(node->Collected().empty()) << "a dropped holder must not post completions";
  // Exactly the holder's reference went: the creator's is still there.
  EXPECT_TRUE(shared->DecReferenceCount(node.get()));
  EXPECT_EQ(std::vector<std::string>{"shared"}, Labels(node->Collected()));
}

TEST(knOperationTagHolderTest, AnEmptyHolderGoesQuietly) {
  testing::internal::CaptureStdout();
  {
    knOperationTagHolder holder;
    // A null tag must not become an entry, or the destructor would warn about one tag.
    holder.AddOperationTag(nullptr);
    holder.RemoveOperationTag(0, nullptr);
  }
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

// --- Tag set-up of a message entering a node -----------------------------

TEST(knSetUpOperationTagTest, FromThisProcessWithCompletions) {
  RunningCollector node;
  BMessage msg = Operation({"a", "b"});
  msg.AddInt32(KN_NAME_TAGREF, 99);  // stale: must not survive
  int32 nextTagID = 4;
  // A connection id of -1 stands for a message from this process, whose completions move into the
  // tag. The tag takes the counter's value 4 and leaves 5 for the next one.
  knOperationTag* tag = knSetUpOperationTag(&msg, -1, &nextTagID, "system");
  ASSERT_NE(nullptr, tag);
  EXPECT_EQ(4, tag->GetTagID());
  EXPECT_EQ(5, nextTagID);
  EXPECT_FALSE(msg.HasField(KN_NAME_WHENDONE));
  type_code type = 0;
  int32 count = 0;
  ASSERT_EQ(B_OK, msg.GetInfo(KN_NAME_TAGREF, &type, &count));
  EXPECT_EQ(B_INT32_TYPE, type);
  // Catches the new reference being appended next to the stale 99 instead of replacing it.
  EXPECT_EQ(1, count);
  int32 tagRef = -1;
  msg.FindInt32(KN_NAME_TAGREF, &tagRef);
  EXPECT_EQ(4, tagRef);
  EXPECT_STREQ("p", msg.FindString("payload"));
  EXPECT_EQ(kUserCode, msg.what);

  EXPECT_TRUE(tag->DecReferenceCount(node.get()));
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), Labels(node->Collected()));
}

TEST(knSetUpOperationTagTest, FromAStreamWithATagRef) {
  RunningCollector node;
  BMessage msg = Operation({});
  msg.AddInt32(KN_NAME_TAGREF, 17);
  int32 nextTagID = 0;
  // The reference 17 belongs to the peer on connection 12. The message gets the local id 0 in its
  // place, and the tag keeps 17 so that its completion can send it back to that connection.
  knOperationTag* tag = knSetUpOperationTag(&msg, 12, &nextTagID, "wildpath");
  ASSERT_NE(nullptr, tag);
  EXPECT_EQ(0, tag->GetTagID());
  EXPECT_EQ(1, nextTagID);
  int32 tagRef = -1;
  EXPECT_EQ(B_OK, msg.FindInt32(KN_NAME_TAGREF, &tagRef));
  EXPECT_EQ(0, tagRef);
  // Index 1 would be a second item: the peer's reference must be gone, not pushed behind the local
  // one.
  EXPECT_FALSE(msg.HasInt32(KN_NAME_TAGREF, 1));

  ASSERT_TRUE(tag->DecReferenceCount(node.get()));
  std::vector<BMessage> posted = node->Collected();
  ASSERT_EQ(1u, posted.size());
  const BMessage& unref = posted[0];
  EXPECT_EQ(static_cast<uint32>(KN_INTERNAL_TAG_UNREF), unref.what);
  type_code type = 0;
  int32 count = 0;
  ASSERT_EQ(B_OK, unref.GetInfo(KN_NAME_TO, &type, &count));
  EXPECT_EQ(1, count);
  EXPECT_STREQ("", unref.FindString(KN_NAME_TO));
  int32 value = 0;
  EXPECT_EQ(B_OK, unref.FindInt32(KN_NAME_TOCID, &value));
  EXPECT_EQ(12, value);
  EXPECT_STREQ("wildpath", unref.FindString(KN_NAME_WHICHSORTER));
  EXPECT_EQ(B_OK, unref.FindInt32(KN_NAME_TAGUNREF, &value));
  EXPECT_EQ(17, value);
  // Address, connection, sorter and reference are the four fields checked above; a fifth would
  // fail here.
  EXPECT_EQ(4, unref.CountNames(B_ANY_TYPE));
}

TEST(knSetUpOperationTagTest, NoTagWhenNothingAsksForOne) {
  struct Case {
    const char* what;
    int32 cid;
    bool whenDone;
    bool int32TagRef;
    bool stringTagRef;
  };
  // The flags add, in order, a completion, an int32 tag reference and a string one. A message from
  // this process is judged by its completions and one from a stream by its int32 reference, so the
  // other field alone gives no tag.
  const Case cases[] = {
      {"from this process, no completions", -1, false, false, false},
      {"from this process, only a tag ref", -1, false, true, false},
      {"from a stream, no tag ref", 12, false, false, false},
      {"from a stream, completions but no tag ref", 12, true, false, false},
      {"from a stream, a tag ref that is not an int32", 12, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BMessage msg =
        Operation(c.whenDone ? std::vector<const char*>{"x"} : std::vector<const char*>{});
    if (c.int32TagRef) msg.AddInt32(KN_NAME_TAGREF, 3);
    if (c.stringTagRef) msg.AddString(KN_NAME_TAGREF, "3");
    // The call edits the message in place when it makes a tag, so the comparison needs a copy made
    // beforehand.
    BMessage before = msg;
    int32 nextTagID = 8;
    EXPECT_EQ(nullptr, knSetUpOperationTag(&msg, c.cid, &nextTagID, "system"));
    EXPECT_EQ(8, nextTagID);
    EXPECT_EQ(before.CountNames(B_ANY_TYPE), msg.CountNames(B_ANY_TYPE));
    EXPECT_EQ(before.HasField(KN_NAME_WHENDONE), msg.HasField(KN_NAME_WHENDONE));
    EXPECT_EQ(before.HasField(KN_NAME_TAGREF), msg.HasField(KN_NAME_TAGREF));
  }
}

TEST(knSetUpOperationTagTest, TagIdsGrowAndAreNeverReused) {
  int32 nextTagID = 0;
  std::vector<int32> ids;
  for (int i = 0; i < 3; i++) {
    BMessage msg = Operation({"x"});
    knOperationTag* tag = knSetUpOperationTag(&msg, -1, &nextTagID, "system");
    ASSERT_NE(nullptr, tag);
    ids.push_back(tag->GetTagID());
    // The tag is released before the next one is made, yet its id must not come round again.
    tag->DecReferenceCount(nullptr);
  }
  BMessage relayed = Operation({});
  // The peer's reference 0 equals an id already given out here. The two number ranges are
  // separate, so the new tag takes 3.
  relayed.AddInt32(KN_NAME_TAGREF, 0);
  knOperationTag* tag = knSetUpOperationTag(&relayed, 10, &nextTagID, "system");
  ASSERT_NE(nullptr, tag);
  ids.push_back(tag->GetTagID());
  tag->DecReferenceCount(nullptr);
  EXPECT_EQ((std::vector<int32>{0, 1, 2, 3}), ids);
  EXPECT_EQ(4, nextTagID);
}

TEST(knSetUpOperationTagTest, BadArgumentsMakeNoTag) {
  BMessage msg = Operation({"x"});
  int32 nextTagID = 0;
  // With a null message or a null counter, the argument that is valid must be left alone: the
  // completions stay in the message and the counter stays at 0.
  EXPECT_EQ(nullptr, knSetUpOperationTag(nullptr, -1, &nextTagID, "system"));
  EXPECT_EQ(nullptr, knSetUpOperationTag(&msg, -1, nullptr, "system"));
  EXPECT_TRUE(msg.HasField(KN_NAME_WHENDONE));
  EXPECT_EQ(0, nextTagID);
}

}  // namespace
