// The parts of the node that components rely on: its path and name, its
// debug output, its sorter and worker lists, and its stream identity.
#include <KNSorter.h>
#include <KNWorker.h>
#include <KelpnetDefs.h>
#include <Message.h>
#include <gtest/gtest.h>
#include <knNode.h>
#include <knNodeMessageStream.h>

#include <string>

#include "ComponentsTestSupport.h"

namespace {

using kntest::MessageLog;
using kntest::RecordingNode;

// Christens the node and returns what it printed. gtest allows one stdout capture at a time, so
// this must not be called while another capture is open.
std::string ChristenAndCapture(knNode& node, const BMessage& christening) {
  testing::internal::CaptureStdout();
  node.Christen(&christening);
  return testing::internal::GetCapturedStdout();
}

// Walks one node through three attempts. A message without a path is reported and leaves the node
// unchristened, so the next attempt can still succeed; once a path is set, a further one is
// refused and the old path stays.
TEST(NodeCore, ChristeningSetsThePathOnce) {
  MessageLog log;
  RecordingNode node(log, 1);
  EXPECT_EQ(nullptr, node.GetNodePath());
  EXPECT_EQ(nullptr, node.GetNodeName());

  // The placeholder in brackets stands where the path will be, since the node has none yet.
  EXPECT_EQ("[(not christened)] Error, couldn't find my knPath!\n",
            ChristenAndCapture(node, BMessage(KN_INTERNAL_NODEPATH)));
  EXPECT_EQ(nullptr, node.GetNodePath());

  EXPECT_EQ("[/a/b] I have been Christened!\n",
            ChristenAndCapture(node, kntest::NodePathMessage("/a/b")));
  EXPECT_STREQ("/a/b", node.GetNodePath());
  EXPECT_STREQ("b", node.GetNodeName());

  EXPECT_EQ("[/a/b] CRITICAL ERROR: NODEPATH is getting set twice!!!\n",
            ChristenAndCapture(node, kntest::NodePathMessage("/x")));
  EXPECT_STREQ("/a/b", node.GetNodePath());
}

TEST(NodeCore, NameIsTheLastComponentOfThePath) {
  struct {
    const char* path;
    // For "/" nothing follows the last slash, so the name is an empty string, not null as it is
    // before christening.
    const char* name;
  } const cases[] = {{"/", ""}, {"/a", "a"}, {"/a/c", "c"}, {"/top/mid/leaf", "leaf"}};
  for (const auto& c : cases) {
    MessageLog log;
    // A new node for each case, because a node accepts a path just once. At debug level 0 the
    // christening line is not printed.
    RecordingNode node(log, 0);
    ChristenAndCapture(node, kntest::NodePathMessage(c.path));
    EXPECT_STREQ(c.name, node.GetNodeName()) << c.path;
  }
}

TEST(NodeCore, DebugOutputIsPrefixedAndSilentAtLevelZero) {
  MessageLog log;
  RecordingNode node(log, 0);
  ChristenAndCapture(node, kntest::NodePathMessage("/a"));
  testing::internal::CaptureStdout();
  node.printf("value %d\n", 7);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());

  // The level is read at each call, so raising it affects a node that already exists. The
  // bracketed prefix is added to every printed line.
  node.SetDebugLevel(2);
  testing::internal::CaptureStdout();
  node.printf("value %d\n", 7);
  node.printf("%s and %s\n", "this", "that");
  EXPECT_EQ("[/a] value 7\n[/a] this and that\n", testing::internal::GetCapturedStdout());
}

TEST(NodeCore, DebugLevelComesFromThePolicy) {
  MessageLog log;
  // The level handed to RecordingNode goes into the access policy it creates, and the node reports
  // it back without having been christened.
  EXPECT_EQ(0, RecordingNode(log, 0).GetDebugLevel());
  EXPECT_EQ(3, RecordingNode(log, 3).GetDebugLevel());
}

// A sorter that declines every message. It exists to occupy a place in the node's list under a
// name other than the system sorter's.
class NamedSorter : public KNSorter {
 public:
  const char* GetName() const override { return "named"; }
  bool DoesMessageGoToNode(BMessage&, const KNNodeSpec&, uint32) override { return false; }
  bool DoesMessageDistributeLocally(BMessage&) override { return false; }
};

// Position 0 holds the built-in "wildpath" sorter, which cannot be removed by request; sorters
// added later start at position 1.
TEST(NodeCore, SystemSorterStaysUntilTheNodeGoes) {
  MessageLog log;
  RecordingNode node(log, 1);
  ChristenAndCapture(node, kntest::NodePathMessage("/"));
  EXPECT_STREQ("wildpath", node.GetSystemSorterName());

  testing::internal::CaptureStdout();
  // Both calls fail, but for different reasons: position 0 is protected, while position 1 is still
  // empty.
  EXPECT_FALSE(node.RemoveSorter(0, false));
  EXPECT_FALSE(node.RemoveSorter(1, false));
  EXPECT_EQ("[/] ERROR, ATTEMPTED TO DELETE SYSTEM SORTER!\n[/] ERROR, no sorter at position 1!\n",
            testing::internal::GetCapturedStdout());
  EXPECT_STREQ("wildpath", node.GetSystemSorterName());

  NamedSorter* added = new NamedSorter;
  node.AddSorter(added);
  // The node was christened before the sorter was added, so AddSorter() has to pass the path on
  // itself.
  EXPECT_STREQ("/", added->GetNodePath());
  EXPECT_TRUE(node.RemoveSorter(1, false));
  testing::internal::CaptureStdout();
  // Repeating the successful removal shows that the position is really vacant. `added` is not used
  // after it has been removed.
  EXPECT_FALSE(node.RemoveSorter(1, false));
  EXPECT_EQ("[/] ERROR, no sorter at position 1!\n", testing::internal::GetCapturedStdout());
}

TEST(NodeCore, RemovingAMissingWorkerReportsIt) {
  MessageLog log;
  RecordingNode node(log, 1);
  ChristenAndCapture(node, kntest::NodePathMessage("/w"));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(node.RemoveWorker(0));
  EXPECT_EQ("[/w] RemoveWorker: ERROR, no worker at position 0!\n",
            testing::internal::GetCapturedStdout());
}

TEST(NodeStream, RepliesCarryTheStreamsOwnConnectionId) {
  MessageLog replies;
  kntest::RecordingLooper* target = new kntest::RecordingLooper(replies);
  ASSERT_GT(target->Run(), 0);
  // With id 42 the reply, which starts out with the ids 1 and 2, must arrive with the single value
  // 42. With -1 the stream has no id to give, so the field must be missing altogether; the old
  // values may not slip through in either case.
  for (int32 id : {42, -1}) {
    knNodeMessageStream stream(BMessenger(target), 7, id, BMessage(), KNNodeSpec("s"),
                               B_NORMAL_PRIORITY);
    BMessage reply(KN_MAKE_CODE(0x01));
    reply.AddInt32(KN_NAME_CID, 1);
    reply.AddInt32(KN_NAME_CID, 2);
    ASSERT_EQ(B_OK, stream.PostReplyMessage(&reply));
    std::optional<BMessage> arrived = replies.Next();
    ASSERT_TRUE(arrived.has_value());
    type_code type;
    int32 count = 0;
    if (id == -1) {
      EXPECT_FALSE(arrived->HasInt32(KN_NAME_CID));
    } else {
      ASSERT_EQ(B_OK, arrived->GetInfo(KN_NAME_CID, &type, &count));
      EXPECT_EQ(1, count);
      int32 cid = 0;
      EXPECT_EQ(B_OK, arrived->FindInt32(KN_NAME_CID, &cid));
      EXPECT_EQ(id, cid);
    }
  }
  // The looper records into `replies`, a local variable, so its thread must have ended before the
  // test returns.
  kntest::QuitAndWait(target);
}

TEST(NodeStream, StartupMessageKeepsTheCodeAndTheReplyListsOnly) {
  BMessage creation(KN_COMMAND_ADDCOMPONENTS);
  BMessage success(KN_MAKE_CODE(0x02));
  success.AddString("note", "ok");
  BMessage failure(KN_MAKE_CODE(0x03));
  creation.AddMessage(KN_NAME_ONSUCCESS, &success);
  // A second value in the same field checks that the whole list is kept and in order: index 0 is
  // recognised by its note, index 1 by its code.
  creation.AddMessage(KN_NAME_ONSUCCESS, &failure);
  creation.AddMessage(KN_NAME_ONFAILURE, &failure);
  creation.AddString(KN_NAME_TO, "a");
  creation.AddMessage(KN_NAME_WHENDONE, &success);

  // The parent's id comes before the stream's own, so 3 is the parent and 4 the stream.
  knNodeMessageStream stream(BMessenger(), 3, 4, creation, KNNodeSpec("far"), B_NORMAL_PRIORITY);
  const BMessage& startup = stream.GetStartupMessage();
  EXPECT_EQ(static_cast<uint32>(KN_COMMAND_ADDCOMPONENTS), startup.what);
  BMessage found;
  ASSERT_EQ(B_OK, startup.FindMessage(KN_NAME_ONSUCCESS, 0, &found));
  EXPECT_STREQ("ok", found.FindString("note"));
  ASSERT_EQ(B_OK, startup.FindMessage(KN_NAME_ONSUCCESS, 1, &found));
  EXPECT_EQ(failure.what, found.what);
  ASSERT_EQ(B_OK, startup.FindMessage(KN_NAME_ONFAILURE, 0, &found));
  EXPECT_EQ(failure.what, found.what);
  EXPECT_FALSE(startup.HasString(KN_NAME_TO));
  EXPECT_FALSE(startup.HasMessage(KN_NAME_WHENDONE));
  EXPECT_EQ(4, stream.GetID());
  EXPECT_EQ(3, stream.GetParentID());
  EXPECT_STREQ("far", stream.GetNodeSpec().GetNodeName());
}

TEST(NodeStream, FlagsMarksAndConnectTags) {
  knNodeMessageStream stream(BMessenger(), 1, 2, BMessage(), KNNodeSpec("s"), B_NORMAL_PRIORITY);
  EXPECT_EQ(0u, stream.GetFlags());
  stream.AddFlag(KN_STREAM_FLAG_LOCAL);
  stream.AddFlag(KN_STREAM_FLAG_SYMLINK);
  // Removing one flag must leave the other set, which shows that they are separate bits.
  stream.RemoveFlag(KN_STREAM_FLAG_LOCAL);
  EXPECT_EQ(static_cast<uint32>(KN_STREAM_FLAG_SYMLINK), stream.GetFlags());

  EXPECT_FALSE(stream.GetAndClearActivated());
  stream.SetActivated();
  EXPECT_TRUE(stream.GetAndClearActivated());
  // Reading resets the mark, so a second read without a new SetActivated() gives false. The
  // connect tag works the same way, with -1 meaning that none is set.
  EXPECT_FALSE(stream.GetAndClearActivated());

  EXPECT_EQ(-1, stream.GetAndClearConnectTagID());
  stream.SetConnectTagID(5);
  EXPECT_EQ(5, stream.GetAndClearConnectTagID());
  EXPECT_EQ(-1, stream.GetAndClearConnectTagID());
}

TEST(NodeStream, ConnectionIdsCountUpByOne) {
  // The counter is shared by the process, so the first value depends on earlier calls. Just its
  // lower bound of 10 and the steps after it are fixed.
  const int32 first = GetNextConnectionID();
  EXPECT_GE(first, 10);
  EXPECT_EQ(first + 1, GetNextConnectionID());
  EXPECT_EQ(first + 2, GetNextConnectionID());
}

}  // namespace
