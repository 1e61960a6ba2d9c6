// The node's first dispatch: stream events apart from other messages,
// messages from unknown streams, christening, a child that has asked to be
// removed, connection ids, and the lines the node prints on the way.
#include <KNNodeSpec.h>
#include <KNRootNode.h>
#include <KelpnetDefs.h>
#include <Message.h>
#include <OS.h>
#include <gtest/gtest.h>
#include <knNode.h>

#include <set>
#include <string>
#include <vector>

#include "NodeTestSupport.h"

namespace nodetest {
namespace {

// Each test gets a fresh tree with only the root in it from NodeTreeTest. The helpers below play
// the network side by hand: a stream event is an ordinary message whose KN_NAME_CID field names
// the connection it came through.
class DispatchTest : public NodeTreeTest {
 protected:
  // A message that reaches nobody, waited for: everything posted before it
  // to the root has been handled when it returns.
  void Fence() { SendAndWait(Addressed(kUser, {"nobody"})); }

  // Posts `message` to the root as if it came through stream `cid`.
  void PostThrough(int32 cid, BMessage message) {
    // The message came in by value, so the id goes into a copy and the caller's message can be
    // used again without gathering ids.
    message.AddInt32(KN_NAME_CID, cid);
    Post(message);
  }

  // Returns after the node has completed the command, so a capture begun afterwards doesn't hold
  // the line about debugging being switched.
  void SetDebug(const char* path, int32 level) {
    BMessage set = Addressed(KN_COMMAND_SETPARAMETERS, {path});
    set.AddInt32(KN_NAME_DEBUG, level);
    SendAndWait(set);
  }

  static std::string Code(uint32 code) { return std::to_string(static_cast<int>(code)); }

  // SetUp leaves the root's id in rootID and its parent's follows. If GetNextConnectionID() gives
  // 7 there, the root has 8, the parent 9 and the first child 10.
  int32 ParentID() const { return rootID + 1; }
};

TEST_F(DispatchTest, StreamEventsAnswerForTheChildTheyConcern) {
  // The success and failure templates travel with the command that makes the child. The same two
  // templates are what the later stream events for that child send up again.
  BMessage add = Addressed(KN_COMMAND_ADDCOMPONENTS, {""});
  KNNodeSpec spec("a");
  add.AddFlat(KN_NAME_CHILDREN, &spec);
  BMessage opened = UpToTheApp(kSuccess, "a");
  BMessage closed = UpToTheApp(kFailure, "a");
  add.AddMessage(KN_NAME_ONSUCCESS, &opened);
  add.AddMessage(KN_NAME_ONFAILURE, &closed);
  SendAndWait(add);
  // Takes the reply for the creation itself out of the log, so the count after the reopening
  // starts from nothing.
  ASSERT_EQ(1u, TakeReplies(kSuccess, "a").size());
  const int32 childID = rootID + 2;  // the next id after the root's two

  SetDebug("", 1);
  testing::internal::CaptureStdout();
  // Opening a child's connection answers the command that made it again;
  // an event from the parent's side, or for nobody, changes nothing.
  PostThrough(childID, BMessage(KN_CODE_CONNECTIONOPEN));
  // The parent's id and 9999, which no connection here has, must both leave the child alone. Of
  // these three events only the opening for 9999 prints a line.
  PostThrough(ParentID(), BMessage(KN_CODE_CONNECTIONOPEN));
  PostThrough(9999, BMessage(KN_CODE_CONNECTIONOPEN));
  PostThrough(9999, BMessage(KN_CODE_CONNECTIONCLOSED));
  // PostThrough doesn't wait. The root handles its queue in order, so once the fence has
  // completed, the absence of further replies means something.
  Fence();
  std::vector<BMessage> reopened = TakeReplies(kSuccess, "a");
  ASSERT_EQ(1u, reopened.size());
  KNNodeSpec regarding;
  // The reply holds the child's flattened node spec, which ties it to "a" and not just to the
  // label.
  ASSERT_EQ(B_OK, reopened[0].FindFlat(KN_NAME_REGARDING, &regarding));
  EXPECT_STREQ("a", regarding.GetNodeName());
  EXPECT_TRUE(TakeReplies(kFailure, "a").empty());

  // Its connection closing removes it, with failure replies.
  PostThrough(childID, BMessage(KN_CODE_CONNECTIONCLOSED));
  Fence();
  EXPECT_EQ(1u, TakeReplies(kFailure, "a").size());
  // The child ends on its own thread, after the root has let go of it, so the count is polled. The
  // root is still running, hence 1 and not 2.
  EXPECT_TRUE(Eventually([&] { return census->ended.load() == 1; }));
  // Comparing the whole output also proves that the parent's opening and the closing for 9999
  // printed nothing.
  EXPECT_EQ(
      "[/] ERROR:  KN_INTERNAL_CONNECTION_OPEN couldn't find child OR incoming lnk object "
      "for cid=9999 (parentID = " +
          std::to_string(ParentID()) +
          ")\n"
          "[/] The connection for child cid=" +
          std::to_string(childID) + " has been severed, removing it.\n",
      testing::internal::GetCapturedStdout());
}

// The connection code alone doesn't make a stream event. Without a KN_NAME_CID field the message
// goes to the workers like any other.
TEST_F(DispatchTest, EventsWithoutAStreamAreUserMessages) {
  AddWorkers("", {"w"});
  BMessage open(KN_CODE_CONNECTIONOPEN);
  // The serial is what the worker copies into its report, and it lets DeliveredTo tell this
  // message from the stray one below.
  open.AddInt32(kSerial, 1);
  SendAndWait(open);
  // From an unknown stream, a message is still relayed and handled.
  BMessage stray(kUser);
  stray.AddInt32(kSerial, 2);
  BMessage handled = UpToTheApp(kSuccess, "stray");
  stray.AddMessage(KN_NAME_ONSUCCESS, &handled);
  PostThrough(4242, stray);
  Fence();
  // The fence covers the root's own handling. The worker reports from its own looper, so its
  // reports need a flush before they are counted.
  Flush();
  EXPECT_EQ(std::set<std::string>({"/:w"}), DeliveredTo(1));
  EXPECT_EQ(std::set<std::string>({"/:w"}), DeliveredTo(2));
  EXPECT_EQ(1u, TakeReplies(kSuccess, "stray").size());
}

// The root takes the loss of its parent's connection as its order to quit, with no KN_COMMAND_QUIT
// sent.
TEST_F(DispatchTest, TheParentsConnectionClosingEndsTheNode) {
  SetDebug("", 1);
  testing::internal::CaptureStdout();
  PostThrough(ParentID(), BMessage(KN_CODE_CONNECTIONCLOSED));
  EXPECT_TRUE(census->WaitUntilAllEnded());
  // Keeps TearDown from posting a quit command to a root that has gone, where the send would fail
  // the test.
  treeQuit = true;
  const std::string output = testing::internal::GetCapturedStdout();
  // Position 0 means that the farewell is the first thing printed. The other line contains a
  // thread id that differs from run to run, so it is matched in two pieces around it.
  EXPECT_EQ(0u, output.find("[/] Parent closed, so I'm quitting!  Bye bye...\n")) << output;
  EXPECT_NE(std::string::npos, output.find("[/] (Node thread ")) << output;
  EXPECT_NE(std::string::npos, output.find(") I am terminating.\n")) << output;
}

// Eight messages that the root can't fully carry out go into its queue in a row, and the output
// must list their lines in that same order.
TEST_F(DispatchTest, TheNodeTellsWhatItCannotDo) {
  SetDebug("", 1);
  testing::internal::CaptureStdout();
  // The root already has its path, so this second one is refused. The next message is the same
  // command without a path, which takes a different branch.
  BMessage christening = Addressed(KN_INTERNAL_NODEPATH, {""});
  christening.AddString(KN_NAME_PATH, "/elsewhere");
  Post(christening);
  Post(Addressed(KN_INTERNAL_NODEPATH, {""}));
  BMessage unref = Addressed(KN_INTERNAL_TAG_UNREF, {""});
  unref.AddInt32(KN_NAME_TAGUNREF, 3);
  PostThrough(777, unref);
  Post(Addressed(KN_INTERNAL_TAG_UNREF, {""}));
  PostThrough(778, Addressed(KN_INTERNAL_KILLME, {""}));
  Post(Addressed(KN_INTERNAL_REMOVEWORKER, {""}));
  // An id that no worker has is passed over quietly: its arrival line is the last of the expected
  // output, with no error after it.
  BMessage unknownWorker = Addressed(KN_INTERNAL_REMOVEWORKER, {""});
  unknownWorker.AddInt32(KN_NAME_WORKERID, 123456);
  Post(unknownWorker);
  // A sorter name that isn't known adds no line at this debug level; the sender learns of it
  // through the failure template.
  BMessage noSorter = Addressed(kUser, {""});
  noSorter.AddString(KN_NAME_WHICHSORTER, "nosuch");
  BMessage failed = UpToTheApp(kFailure, "sorter");
  noSorter.AddMessage(KN_NAME_ONFAILURE, &failed);
  Post(noSorter);
  Fence();
  // Messages posted without a KN_NAME_CID field are printed with cid -1, those from PostThrough
  // with the id they were given.
  const std::string me = "[/] Message for Me from cid=";
  EXPECT_EQ(me + "-1... [" + Code(KN_INTERNAL_NODEPATH) +
                "]:[KN_INTERNAL_NODEPATH]\n"
                "[/] CRITICAL ERROR: NODEPATH is getting set twice!!!\n" +
                me + "-1... [" + Code(KN_INTERNAL_NODEPATH) +
                "]:[KN_INTERNAL_NODEPATH]\n"
                "[/] Error, couldn't find my knPath!\n" +
                me + "777... [" + Code(KN_INTERNAL_TAG_UNREF) +
                "]:[KN_INTERNAL_TAG_UNREF]\n"
                "[/] CRITICAL ERROR:  Couldn't set tagFrom(cid=777)!\n" +
                me + "-1... [" + Code(KN_INTERNAL_TAG_UNREF) +
                "]:[KN_INTERNAL_TAG_UNREF]\n"
                "[/] Error, couldn't find the unref tag!\n" +
                me + "778... [" + Code(KN_INTERNAL_KILLME) +
                "]:[KN_INTERNAL_KILLME]\n"
                "[/] Warning2:  Couldn't find child to kill! (cid=778)!\n" +
                me + "-1... [" + Code(KN_INTERNAL_REMOVEWORKER) +
                "]:[KN_INTERNAL_REMOVEWORKER]\n"
                "[/] KN_INERNAL_REMOVEWORKER:  Couldn't find KN_NAME_WORKERID!\n" +
                me + "-1... [" + Code(KN_INTERNAL_REMOVEWORKER) + "]:[KN_INTERNAL_REMOVEWORKER]\n",
            testing::internal::GetCapturedStdout());
  // The path stayed, and the sorter nobody has answered with failure.
  std::vector<BMessage> failures = TakeReplies(kFailure, "sorter");
  ASSERT_EQ(1u, failures.size());
  // KN_NAME_FROM carries the path of the node that replied, so "/" shows that "/elsewhere" wasn't
  // adopted.
  EXPECT_STREQ("/", failures[0].FindString(KN_NAME_FROM));
}

// Debugging is on in "a" alone. The commands pass through the root on their way, yet every
// expected line starts with "[/a]".
TEST_F(DispatchTest, CommandLinesAreThoseOfTheNodeThatRunsThem) {
  BuildTree({"a"});
  // Here the capture starts before debugging does, so "Debugging output on." is part of the
  // output. No arrival line comes before it, because the node was still silent when that command
  // arrived.
  testing::internal::CaptureStdout();
  SetDebug("a", 1);
  BMessage get = Addressed(KN_COMMAND_GETPARAMETERS, {"a"});
  get.AddInt32(KN_NAME_THREADPRIORITY, 0);
  SendAndWait(get);
  BMessage set = Addressed(KN_COMMAND_SETPARAMETERS, {"a"});
  set.AddString(KN_NAME_DEFAULTSORTER, "wildpath");
  set.AddInt32(KN_NAME_THREADPRIORITY, 11);
  set.AddInt32(KN_NAME_TRANSMISSIONENCODING, KN_ENCODING_BATCH);
  SendAndWait(set);
  AddWorkers("a", {"w"});
  BMessage add = Addressed(KN_COMMAND_ADDCOMPONENTS, {"a"});
  KNNodeSpec child("d");
  add.AddFlat(KN_NAME_CHILDREN, &child);
  // A null reporter leaves the reporter field out of the archive.
  BMessage sorter = ComponentArchive("NodeTestSorter", "down", nullptr);
  add.AddMessage(KN_NAME_SORTERS, &sorter);
  SendAndWait(add);
  SetDebug("a", 0);
  // Sent after debugging has been switched off again: this command must leave no trace, so the
  // output ends with the line before it.
  BMessage silent = Addressed(KN_COMMAND_GETPARAMETERS, {"a"});
  silent.AddInt32(KN_NAME_DEBUG, 0);
  SendAndWait(silent);

  // The commands reach "a" from the root, so the root's id is the one printed, not the -1 of a
  // message posted directly.
  const std::string me = "[/a] Message for Me from cid=" + std::to_string(rootID) + "... [";
  // Each component's add-on is looked up in the node's cache first.
  const std::string upToDate =
      std::string("[/a] CacheFile:  Looks like local file [") + kAddOnFile + "] is up-to-date!\n";
  // The order is the node's, not the message's: the child was put into the last add command before
  // the sorter, but the sorter's lines come first.
  const std::string expected =
      "[/a] Debugging output on.\n" + me + Code(KN_COMMAND_GETPARAMETERS) +
      "]:[KN_COMMAND_GETPARAMETERS]\n" + me + Code(KN_COMMAND_SETPARAMETERS) +
      "]:[KN_COMMAND_SETPARAMETERS]\n"
      "[/a] Default sorter is now [wildpath]\n"
      "[/a] Changing thread priority to 11.  (Affects newly spawned threads only)\n"
      "[/a] Changing transmission encoding to " +
      std::to_string(KN_ENCODING_BATCH) + ".  (Affects newly spawned threads only)\n" + me +
      Code(KN_COMMAND_ADDCOMPONENTS) + "]:[KN_COMMAND_ADDCOMPONENTS]\n" + upToDate +
      "[/a] KN_COMMAND_ADDCOMPONENTS:  Successfully added worker [w]\n" + me +
      Code(KN_COMMAND_ADDCOMPONENTS) + "]:[KN_COMMAND_ADDCOMPONENTS]\n" + upToDate +
      "[/a] Successfully added sorter [down]\n"
      "[/a] Adding local child node: node=[d] host=[] port=[0]\n" +
      me + Code(KN_COMMAND_SETPARAMETERS) +
      "]:[KN_COMMAND_SETPARAMETERS]\n"
      "[/a] Debugging output off.\n";
  EXPECT_EQ(expected, testing::internal::GetCapturedStdout());
}

// SetUp gives the root's policy debug level 0, and MakeNodePolicy hands the same level to the
// children, so building, delivering and replying all have to stay quiet.
TEST_F(DispatchTest, ASilentTreePrintsNothing) {
  testing::internal::CaptureStdout();
  BuildTree({"a", "a/b"});
  AddWorkers("a/b", {"w"});
  BMessage everything(kUser);
  BMessage success = UpToTheApp(kSuccess, "quiet");
  everything.AddMessage(KN_NAME_ONSUCCESS, &success);
  SendAndWait(everything);
  Fence();
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

TEST(NodeNames, TypeToStringNamesTheFrameworksCodesOnly) {
  EXPECT_STREQ("KN_COMMAND_BASE", knNode::TypeToString(KN_COMMAND_BASE));
  EXPECT_STREQ("KN_INTERNAL_TAG_UNREF", knNode::TypeToString(KN_INTERNAL_TAG_UNREF));
  // These codes share one fallback string, KN_INTERNAL_STARTUP and 0 included. The code is
  // streamed out so that a failure tells which one it was.
  for (uint32 code : {static_cast<uint32>(KN_INTERNAL_STARTUP), 0u,
                      static_cast<uint32>(KN_FLAVOR_TYPE), static_cast<uint32>(kUser)})
    EXPECT_STREQ("User Message?", knNode::TypeToString(code)) << code;
}

// A node whose parent is a plain looper, which receives what the node sends
// up and never removes it.
class OrphanTest : public testing::Test {
 protected:
  // The parent has to be running before the node, which sends to it. The ids are fixed constants
  // here, since the node is built directly and not by KNCreateRootNode.
  void SetUp() override {
    parent = new AppLooper(parentLog);
    ASSERT_GT(parent->Run(), 0);
    // Once it runs, the node is a looper that deletes itself when it quits, so TearDown doesn't
    // touch it. A test has to end it, as both do with KN_CODE_CONNECTIONCLOSED under the parent's
    // id.
    node = new knNode(BMessenger(parent), kParentID, kID, BMessage(), KNNodeSpec("x"), false,
                      new TestPolicy(census));
    node->SetParentIsLocal();
    BMessage christening = Addressed(KN_INTERNAL_NODEPATH, {""});
    christening.AddString(KN_NAME_PATH, "/x");
    // Posted before Run, so the path is the first thing in the queue and the node has it before
    // any test message.
    ASSERT_EQ(B_OK, node->PostMessage(&christening));
    to = BMessenger(node);
    ASSERT_GT(node->Run(), 0);
  }

  void TearDown() override {
    if (parent->Lock()) {
      // Quit deletes the looper, so the thread id must be read first. Waiting for the thread keeps
      // it from using parentLog after the fixture is destroyed.
      const thread_id thread = parent->Thread();
      parent->Quit();
      status_t exitValue;
      wait_for_thread(thread, &exitValue);
    }
  }

  // The parent's id in KN_NAME_CID is all that marks a message as coming from the parent; without
  // it the message counts as sent from this process.
  void Send(BMessage message, bool fromParent) {
    if (fromParent) message.AddInt32(KN_NAME_CID, kParentID);
    ASSERT_EQ(B_OK, to.SendMessage(&message));
  }

  static constexpr int32 kParentID = 5000;
  static constexpr int32 kID = 5001;
  MessageLog parentLog;
  std::shared_ptr<NodeCensus> census = std::make_shared<NodeCensus>();
  AppLooper* parent = nullptr;
  knNode* node = nullptr;
  BMessenger to;
};

// KN_COMMAND_QUIT doesn't end this node at once. It asks its parent to remove it, and as this
// parent never does, the node stays in that waiting state for the test to probe.
TEST_F(OrphanTest, AChildThatAskedToBeRemovedHearsOnlyItsConnectionClosing) {
  Send(BMessage(KN_COMMAND_QUIT), true);
  std::vector<BMessage> killMe =
      parentLog.WaitFor([](const BMessage& m) { return m.what == KN_INTERNAL_KILLME; });
  ASSERT_EQ(1u, killMe.size());
  int32 cid = 0;
  EXPECT_EQ(B_OK, killMe[0].FindInt32(KN_NAME_CID, &cid));
  // The request carries the node's own id, which tells the parent which child to remove, and ""
  // addresses it to the parent itself.
  EXPECT_EQ(kID, cid);
  EXPECT_EQ(std::vector<std::string>({""}), StringsOf(killMe[0], KN_NAME_TO));
  EXPECT_STREQ("wildpath", killMe[0].FindString(KN_NAME_WHICHSORTER));

  // Commands and messages from the parent or from this process: dropped.
  for (bool fromParent : {true, false}) {
    // Both messages would show if they were handled: the first by a success reply, the second by
    // arriving at the parent as kUser. The last check of the test would find either code in the
    // log.
    BMessage get = Addressed(KN_COMMAND_GETPARAMETERS, {""});
    get.AddInt32(KN_NAME_DEBUG, 0);
    BMessage success = UpToTheApp(kSuccess, "get");
    get.AddMessage(KN_NAME_ONSUCCESS, &success);
    Send(get, fromParent);
    BMessage user = Addressed(kUser, {".."});
    Send(user, fromParent);
  }
  // Only the closing parent connection still counts, and ends the node.
  Send(BMessage(KN_CODE_CONNECTIONCLOSED), true);
  EXPECT_TRUE(census->WaitUntilAllEnded());
  for (const BMessage& m : parentLog.All()) EXPECT_EQ(KN_INTERNAL_KILLME, m.what) << m.what;
}

TEST_F(OrphanTest, MessagesForTheParentCarryThisNodesIDAndWaitForItsAnswer) {
  // Up to the parent, which answers nothing: the completion waits.
  BMessage up = Addressed(kUser, {".."});
  BMessage done = UpToTheApp(kDone, "up");
  up.AddMessage(KN_NAME_WHENDONE, &done);
  Send(up, false);
  std::vector<BMessage> arrived =
      parentLog.WaitFor([](const BMessage& m) { return m.what == kUser; });
  ASSERT_EQ(1u, arrived.size());
  int32 cid = 0, tagRef = -1;
  EXPECT_EQ(B_OK, arrived[0].FindInt32(KN_NAME_CID, &cid));
  EXPECT_EQ(kID, cid);
  // The tag is the node's receipt for the message. The parent has to return this same number
  // before the node counts the message as finished.
  ASSERT_EQ(B_OK, arrived[0].FindInt32(KN_NAME_TAGREF, &tagRef));

  // The parent's un-reference completes it.
  BMessage unref = Addressed(KN_INTERNAL_TAG_UNREF, {""});
  unref.AddInt32(KN_NAME_TAGUNREF, tagRef);
  // Sent under the parent's id, because the tag is held against that connection. An un-reference
  // under an id the node doesn't know is turned down, as with cid 777 in the test above.
  Send(unref, true);
  std::vector<BMessage> completed = parentLog.WaitFor(Labelled(kDone, "up"));
  ASSERT_EQ(1u, completed.size());
  // Takes every kDone there is, whatever its label, so a completion sent twice would fail here.
  EXPECT_EQ(1u, parentLog.Take([](const BMessage& m) { return m.what == kDone; }).size());

  // As an orphan it quits by itself on command.
  Send(BMessage(KN_CODE_CONNECTIONCLOSED), true);
  EXPECT_TRUE(census->WaitUntilAllEnded());
}

}  // namespace
}  // namespace nodetest
