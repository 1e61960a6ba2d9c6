// The commands on a real tree: adding and removing components, parameters
// set and read back, quitting, and the failures of each item.
#include <KNFileSpec.h>
#include <KNNodeSpec.h>
#include <KNRootNode.h>
#include <KelpnetDefs.h>
#include <Message.h>
#include <OS.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "NodeTestSupport.h"

namespace nodetest {
namespace {

// Tests compare replies as ordered labels and the nodes of the tree as a set of paths. A test that
// adds a worker through its own command, or removes one from a running tree, adjusts workerCount
// itself.
class CommandsTest : public NodeTreeTest {
 protected:
  // Order and repeats are kept, since the order of the replies shows the order in which a node
  // dealt with the items, and one pattern may answer more than once.
  static std::vector<std::string> Regarding(const std::vector<BMessage>& replies) {
    std::vector<std::string> regarding;
    for (const BMessage& reply : replies) regarding.push_back(RegardingOf(reply));
    return regarding;
  }

  // Who answers a user message sent to every node.
  std::set<std::string> Answering() {
    // Leaving out an address is what makes the message go to every node. The answers are taken out
    // of the log, so a second call in the same test counts only the nodes that answered it.
    BMessage ping(kUser);
    BMessage pong = UpToTheApp(kSuccess, "ping");
    ping.AddMessage(KN_NAME_ONSUCCESS, &pong);
    SendAndWait(ping);
    std::set<std::string> from;
    for (const BMessage& reply : TakeReplies(kSuccess, "ping"))
      from.insert(reply.FindString(KN_NAME_FROM));
    return from;
  }
};

TEST_F(CommandsTest, AddComponentsMakesSortersThenWorkersThenChildren) {
  BMessage add = Command(KN_COMMAND_ADDCOMPONENTS, "", "add");
  // The items are added in the reverse of the order expected in the replies, so the check shows
  // the node's own order and not that of the fields.
  KNNodeSpec child("kid");
  add.AddFlat(KN_NAME_CHILDREN, &child);
  BMessage worker = ComponentArchive("NodeTestWorker", "worker", app);
  add.AddMessage(KN_NAME_WORKERS, &worker);
  BMessage sorter = ComponentArchive("NodeTestSorter", "sorter", nullptr);
  add.AddMessage(KN_NAME_SORTERS, &sorter);
  SendAndWait(add);
  workerCount++;
  EXPECT_EQ(std::vector<std::string>({"sorter", "worker", "spec:kid"}),
            Regarding(TakeReplies(kSuccess, "add")));
  EXPECT_TRUE(TakeReplies(kFailure, "add").empty());
  EXPECT_EQ(std::set<std::string>({"/", "/kid"}), Answering());
}

TEST_F(CommandsTest, EachFailingItemAnswersAloneAndTheOthersGoOn) {
  BMessage add = Command(KN_COMMAND_ADDCOMPONENTS, "", "add");
  // A worker where a sorter belongs, a sorter where a worker belongs, an
  // object that is no component, an archive of a class nobody has, one that
  // names no add-on at all, and one good worker.
  BMessage worker = ComponentArchive("NodeTestWorker", "misplaced", app);
  add.AddMessage(KN_NAME_SORTERS, &worker);
  BMessage sorter = ComponentArchive("NodeTestSorter", "misplaced", nullptr);
  add.AddMessage(KN_NAME_WORKERS, &sorter);
  BMessage plain = ComponentArchive("NodeTestPlainObject", "plain", nullptr);
  add.AddMessage(KN_NAME_WORKERS, &plain);
  BMessage unknown = ComponentArchive("NoSuchClass", "unknown", nullptr);
  add.AddMessage(KN_NAME_WORKERS, &unknown);
  BMessage noAddOn;
  // With a class but no add-on there is no file spec to report, hence the (none) among the
  // failures below.
  noAddOn.AddString("class", "NodeTestWorker");
  add.AddMessage(KN_NAME_WORKERS, &noAddOn);
  BMessage good = ComponentArchive("NodeTestWorker", "good", app);
  add.AddMessage(KN_NAME_WORKERS, &good);
  for (const char* name : {".", "..", "", "has/slash"}) {
    KNNodeSpec child(name);
    add.AddFlat(KN_NAME_CHILDREN, &child);
  }
  // Debug is switched on, and waited for, before the capture begins, so the captured text belongs
  // to the add command.
  BMessage debug = Addressed(KN_COMMAND_SETPARAMETERS, {""});
  debug.AddInt32(KN_NAME_DEBUG, 1);
  SendAndWait(debug);
  testing::internal::CaptureStdout();
  SendAndWait(add);
  const std::string output = testing::internal::GetCapturedStdout();
  workerCount++;
  // Each refused child name is told of with the rule it broke.
  for (const char* name : {".", "..", "", "has/slash"}) {
    EXPECT_NE(std::string::npos,
              output.find(std::string("[/] Child [") + name +
                          "] not created: a node name is 1 to 511 bytes, not \".\" or \"..\", "
                          "with no \"/\".\n"))
        << name << "\n"
        << output;
  }

  EXPECT_EQ(std::vector<std::string>({"good"}), Regarding(TakeReplies(kSuccess, "add")));
  std::vector<BMessage> failures = TakeReplies(kFailure, "add");
  // Sorters are tried first, then workers, then children. That gives one file spec for the
  // misplaced worker, three for the misplaced sorter, the plain object and the unknown class, then
  // (none), then the four names in the order they were added.
  EXPECT_EQ(std::vector<std::string>({"file spec", "file spec", "file spec", "file spec", "(none)",
                                      "spec:.", "spec:..", "spec:", "spec:has/slash"}),
            Regarding(failures));
  // The add-on spec in a failure is the archive's, stripped to this machine.
  KNFileSpec regarding;
  ASSERT_EQ(B_OK, failures[0].FindFlat(KN_NAME_REGARDING, &regarding));
  ASSERT_EQ(1, regarding.CountFlavors());
  KNFlavor flavor;
  ASSERT_EQ(B_OK, regarding.GetFlavorAt(0, flavor));
  EXPECT_STREQ(kAddOnFile, flavor.GetSuggestedName());
  // Only the good worker is there, and no child was made.
  EXPECT_EQ(std::set<std::string>({"/"}), Answering());
  Flush();
}

TEST_F(CommandsTest, ThePolicyCanRefuseToMakeComponents) {
  census->allowInstantiation = false;
  BMessage add = Command(KN_COMMAND_ADDCOMPONENTS, "", "add");
  BMessage worker = ComponentArchive("NodeTestWorker", "refused", app);
  add.AddMessage(KN_NAME_WORKERS, &worker);
  SendAndWait(add);
  EXPECT_EQ(std::vector<std::string>({"file spec"}), Regarding(TakeReplies(kFailure, "add")));
  EXPECT_TRUE(TakeReplies(kSuccess, "add").empty());
}

TEST_F(CommandsTest, FilesToCacheAnswerByWhetherTheyAreHere) {
  const char* here = "node-test-cached-file";
  { std::ofstream(here) << "cached"; }
  // Both halves of the test use the label files; that works because taking replies removes them
  // from the log, so each count covers one command.
  BMessage add = Command(KN_COMMAND_ADDCOMPONENTS, "", "files");
  // The file on disk is the same for both specs; only the architecture decides that one succeeds
  // and the other fails.
  KNFileSpec present;
  present.AddFlavor(KNFlavor(here, KN_ARCHITECTURE_X86, false));
  add.AddFlat(KN_NAME_FILES, &present);
  KNFileSpec elsewhere;  // usable only on another architecture
  elsewhere.AddFlavor(KNFlavor(here, KN_ARCHITECTURE_PPC, false));
  add.AddFlat(KN_NAME_FILES, &elsewhere);
  SendAndWait(add);
  EXPECT_EQ(1u, TakeReplies(kSuccess, "files").size());
  EXPECT_EQ(1u, TakeReplies(kFailure, "files").size());

  BMessage remove = Command(KN_COMMAND_REMOVECOMPONENTS, "", "files");
  remove.AddFlat(KN_NAME_FILES, &present);
  SendAndWait(remove);
  EXPECT_EQ(1u, TakeReplies(kSuccess, "files").size());
  EXPECT_EQ(nullptr, std::fopen(here, "r")) << "the cached file should be gone";
  // After a pass there is nothing left to delete; this clears the file away when the check above
  // has failed.
  std::remove(here);
}

TEST_F(CommandsTest, RemoveComponentsByPattern) {
  // With these names a* has to take a and ab and leave b, just as drop* has to leave the worker
  // keep.
  BuildTree({"a", "b", "ab"});
  AddWorkers("", {"keep", "drop1", "drop2"});
  BMessage addSorters = Command(KN_COMMAND_ADDCOMPONENTS, "", "sorters");
  for (const char* name : {"s1", "s2"}) {
    BMessage sorter = ComponentArchive("NodeTestSorter", name, nullptr);
    addSorters.AddMessage(KN_NAME_SORTERS, &sorter);
  }
  SendAndWait(addSorters);
  TakeReplies(kSuccess, "sorters");

  BMessage remove = Command(KN_COMMAND_REMOVECOMPONENTS, "", "remove");
  remove.AddString(KN_NAME_SORTERS, "*");  // every sorter but the system sorter
  remove.AddString(KN_NAME_WORKERS, "drop*");
  remove.AddString(KN_NAME_CHILDREN, "a*");
  SendAndWait(remove);
  // A removed sorter or worker is reported by the pattern that caught it, once for each, so two
  // sorters give * twice; a removed child is reported by its spec.
  EXPECT_EQ(std::vector<std::string>({"*", "*", "drop*", "drop*", "spec:a", "spec:ab"}),
            Regarding(TakeReplies(kSuccess, "remove")));
  EXPECT_EQ(2u, log.WaitFor([](const BMessage& m) { return m.what == kGone; }, 2).size());
  workerCount -= 2;
  EXPECT_EQ(std::set<std::string>({"/", "/b"}), Answering());

  // The system sorter is still there, and still routes.
  BMessage get = Command(KN_COMMAND_GETPARAMETERS, "b", "get");
  get.AddString(KN_NAME_DEFAULTSORTER, "");
  SendAndWait(get);
  std::vector<BMessage> replies = TakeReplies(kSuccess, "get");
  ASSERT_EQ(1u, replies.size());
  EXPECT_STREQ("wildpath", replies[0].FindString(KN_NAME_DEFAULTSORTER));
  Flush();
  log.Take([](const BMessage& m) { return m.what == kGone; });
}

TEST_F(CommandsTest, ParametersAreSetAndReadBack) {
  BuildTree({"a"});
  BMessage set = Command(KN_COMMAND_SETPARAMETERS, "a", "set");
  set.AddString(KN_NAME_DEFAULTSORTER, "wildpath");
  set.AddInt32(KN_NAME_THREADPRIORITY, 15);
  set.AddInt32(KN_NAME_TRANSMISSIONENCODING, KN_ENCODING_ZLIBHEAVY);
  SendAndWait(set);
  std::vector<BMessage> setReplies = TakeReplies(kSuccess, "set");
  ASSERT_EQ(1u, setReplies.size());
  EXPECT_STREQ("wildpath", setReplies[0].FindString(KN_NAME_DEFAULTSORTER));
  EXPECT_TRUE(TakeReplies(kFailure, "set").empty());

  BMessage get = Command(KN_COMMAND_GETPARAMETERS, "a", "get");
  get.AddBool(KN_NAME_DEFAULTSORTER, true);  // any type asks
  get.AddInt32(KN_NAME_DEBUG, 0);
  get.AddInt32(KN_NAME_THREADPRIORITY, 0);
  get.AddInt32(KN_NAME_TRANSMISSIONENCODING, 0);
  SendAndWait(get);
  std::vector<BMessage> replies = TakeReplies(kSuccess, "get");
  ASSERT_EQ(1u, replies.size());
  const BMessage& values = replies[0];
  EXPECT_STREQ("/a", values.FindString(KN_NAME_FROM));
  EXPECT_STREQ("wildpath", values.FindString(KN_NAME_DEFAULTSORTER));
  // Starting at -1 keeps a missing debug value from passing as 0; for the later fields, which
  // reuse the variable, the B_OK checks guard against an old value.
  int32 value = -1;
  EXPECT_EQ(B_OK, values.FindInt32(KN_NAME_DEBUG, &value));
  EXPECT_EQ(0, value);
  EXPECT_EQ(B_OK, values.FindInt32(KN_NAME_THREADPRIORITY, &value));
  EXPECT_EQ(15, value);
  EXPECT_EQ(B_OK, values.FindInt32(KN_NAME_TRANSMISSIONENCODING, &value));
  EXPECT_EQ(static_cast<int32>(KN_ENCODING_ZLIBHEAVY), value);

  // Only what is asked for comes back; the root kept its own values.
  BMessage getOne = Command(KN_COMMAND_GETPARAMETERS, "", "one");
  getOne.AddInt32(KN_NAME_THREADPRIORITY, 0);
  SendAndWait(getOne);
  replies = TakeReplies(kSuccess, "one");
  ASSERT_EQ(1u, replies.size());
  EXPECT_EQ(B_OK, replies[0].FindInt32(KN_NAME_THREADPRIORITY, &value));
  EXPECT_EQ(B_NORMAL_PRIORITY, value);
  for (const char* field : {KN_NAME_DEBUG, KN_NAME_DEFAULTSORTER, KN_NAME_TRANSMISSIONENCODING})
    EXPECT_FALSE(replies[0].HasField(field)) << field;

  // Asking for nothing gets no reply.
  SendAndWait(Command(KN_COMMAND_GETPARAMETERS, "", "nothing"));
  EXPECT_TRUE(TakeReplies(kSuccess, "nothing").empty());
}

TEST_F(CommandsTest, AMissingDefaultSorterFailsWhileTheOtherParametersApply) {
  BMessage set = Command(KN_COMMAND_SETPARAMETERS, "", "set");
  set.AddString(KN_NAME_DEFAULTSORTER, "nosuch");
  set.AddInt32(KN_NAME_THREADPRIORITY, 7);
  SendAndWait(set);
  // One command is answered in two parts: the failure carries the sorter that could not be set and
  // the success what was applied, so the sorter's name must be missing there.
  std::vector<BMessage> failures = TakeReplies(kFailure, "set");
  std::vector<BMessage> successes = TakeReplies(kSuccess, "set");
  ASSERT_EQ(1u, failures.size());
  ASSERT_EQ(1u, successes.size());
  EXPECT_STREQ("nosuch", failures[0].FindString(KN_NAME_DEFAULTSORTER));
  EXPECT_FALSE(successes[0].HasField(KN_NAME_DEFAULTSORTER));

  BMessage get = Command(KN_COMMAND_GETPARAMETERS, "", "get");
  get.AddString(KN_NAME_DEFAULTSORTER, "");
  get.AddString(KN_NAME_THREADPRIORITY, "");
  SendAndWait(get);
  std::vector<BMessage> values = TakeReplies(kSuccess, "get");
  ASSERT_EQ(1u, values.size());
  EXPECT_STREQ("wildpath", values[0].FindString(KN_NAME_DEFAULTSORTER));
  int32 priority = 0;
  EXPECT_EQ(B_OK, values[0].FindInt32(KN_NAME_THREADPRIORITY, &priority));
  EXPECT_EQ(7, priority);
}

TEST_F(CommandsTest, ALocalChildGetsACopyOfTheBuiltInPolicy) {
  // A tree under the built-in policy, whose copies are made from its
  // archive.
  QuitTree();
  // Taken after the fixture's tree has quit and before the new app looper runs, so that the count
  // at the end covers the threads this test starts and no others.
  const ThreadCensus threads;
  MessageLog builtInLog;
  // The looper is made with new and not deleted here: once it runs, Quit destroys it.
  AppLooper* builtInApp = new AppLooper(builtInLog);
  ASSERT_GT(builtInApp->Run(), 0);
  // The 12 and the batch encoding given to the policy have to turn up in kid, which shows that the
  // copy carries the settings over.
  BLooper* builtInRoot = KNCreateRootNode(
      BMessenger(builtInApp), new KNDefaultAccessPolicy(2958, 0, nullptr, 12, KN_ENCODING_BATCH));
  ASSERT_NE(nullptr, builtInRoot);
  ASSERT_GT(builtInRoot->Run(), 0);
  BMessenger to(builtInRoot);

  BMessage add = Addressed(KN_COMMAND_ADDCOMPONENTS, {""});
  KNNodeSpec child("kid");
  add.AddFlat(KN_NAME_CHILDREN, &child);
  ASSERT_EQ(B_OK, to.SendMessage(&add));
  // The request is sent without waiting for the add to finish. The root takes its messages in
  // order, so kid exists by the time this one is passed on.
  BMessage get = Command(KN_COMMAND_GETPARAMETERS, "kid", "kid");
  get.AddInt32(KN_NAME_THREADPRIORITY, 0);
  get.AddInt32(KN_NAME_TRANSMISSIONENCODING, 0);
  get.AddInt32(KN_NAME_DEBUG, 0);
  ASSERT_EQ(B_OK, to.SendMessage(&get));
  std::vector<BMessage> replies = builtInLog.WaitFor(Labelled(kSuccess, "kid"));
  ASSERT_EQ(1u, replies.size());
  int32 value = 0;
  EXPECT_EQ(B_OK, replies[0].FindInt32(KN_NAME_THREADPRIORITY, &value));
  EXPECT_EQ(12, value);
  EXPECT_EQ(B_OK, replies[0].FindInt32(KN_NAME_TRANSMISSIONENCODING, &value));
  EXPECT_EQ(static_cast<int32>(KN_ENCODING_BATCH), value);
  EXPECT_EQ(B_OK, replies[0].FindInt32(KN_NAME_DEBUG, &value));
  EXPECT_EQ(0, value);

  BMessage quit(KN_COMMAND_QUIT);
  ASSERT_EQ(B_OK, to.SendMessage(&quit));
  // Of the threads made here, the app's looper is the one left.
  EXPECT_TRUE(threads.WaitForAtMost(1)) << threads.Count() << " threads left";
  if (builtInApp->Lock()) {
    // Quit needs the looper locked and destroys it, so the thread id is read first. The thread has
    // to be over before the test returns, because the looper was given builtInLog, a local.
    const thread_id thread = builtInApp->Thread();
    builtInApp->Quit();
    status_t exitValue;
    wait_for_thread(thread, &exitValue);
  }
}

TEST_F(CommandsTest, QuitReachesEveryNodeAndEndsTheTree) {
  BuildTree({"a", "b", "a/c"});
  AddWorkers("a/c", {"w"});
  // The root counts as well: root, a, b and a/c make 4. The number is read before the tree quits,
  // to be compared with the nodes that ended.
  const int32 nodes = census->started.load();
  EXPECT_EQ(4, nodes);
  QuitTree();
  EXPECT_EQ(nodes, census->ended.load());
  log.WaitFor([](const BMessage& m) { return m.what == kGone; });
}

TEST_F(CommandsTest, ALocalChildThatQuitsIsRemovedByItsParent) {
  BuildTree({"a", "a/c", "b"});
  // d is added by its own command so that the label can be recognised: the parent answers this
  // same command once more, with a failure, when d is lost.
  BMessage add = Command(KN_COMMAND_ADDCOMPONENTS, "a", "made d");
  KNNodeSpec spec("d");
  add.AddFlat(KN_NAME_CHILDREN, &spec);
  SendAndWait(add);
  TakeReplies(kSuccess, "made d");

  // d's command ends d alone; a's ends a and, with it, c.
  SendAndWait(Addressed(KN_COMMAND_QUIT, {"a/d"}));
  std::vector<BMessage> lost = TakeReplies(kFailure, "made d");
  ASSERT_EQ(1u, lost.size());
  EXPECT_STREQ("/a", lost[0].FindString(KN_NAME_FROM));
  EXPECT_EQ(std::set<std::string>({"/", "/a", "/a/c", "/b"}), Answering());
  SendAndWait(Addressed(KN_COMMAND_QUIT, {"a"}));
  EXPECT_EQ(std::set<std::string>({"/", "/b"}), Answering());
  // Those that ended are d, then a and c. A node may drop out of the answers before its end is
  // counted, hence the waiting.
  EXPECT_TRUE(Eventually([&] { return census->ended.load() == 3; }));
}

TEST_F(CommandsTest, AWorkerWhoseLooperQuitsIsRemovedByItsNode) {
  BuildTree({"a"});
  AddWorkers("a", {"quitter", "stayer"});
  BMessage quit = Addressed(kQuitYourself, {"a"});
  quit.AddString(KN_NAME_TOWORKERS, "quitter");
  SendAndWait(quit);
  std::vector<BMessage> gone = log.WaitFor([](const BMessage& m) { return m.what == kGone; });
  ASSERT_EQ(1u, gone.size());
  EXPECT_STREQ("quitter", gone[0].FindString(kWorker));
  // Waiting leaves the record in the log, so it is taken out here; otherwise the next wait could
  // be met by quitter's record instead of stayer's.
  log.Take([](const BMessage& m) { return m.what == kGone; });
  workerCount--;

  // Only the other worker is left to remove.
  BMessage remove = Command(KN_COMMAND_REMOVECOMPONENTS, "a", "remove");
  remove.AddString(KN_NAME_WORKERS, "*");
  SendAndWait(remove);
  EXPECT_EQ(1u, TakeReplies(kSuccess, "remove").size());
  gone = log.WaitFor([](const BMessage& m) { return m.what == kGone; });
  ASSERT_EQ(1u, gone.size());
  EXPECT_STREQ("stayer", gone[0].FindString(kWorker));
  workerCount--;
}

TEST_F(CommandsTest, RemovingABusyWorkerWaitsUntilItIsDone) {
  for (int round = 0; round < 10; round++) {
    AddWorkers("", {"busy"});
    // The gate starts at zero, so the worker stays inside its message until the release below.
    sem_id gate = create_sem(0, "gate");
    BMessage block(kBlock);
    block.AddInt32(kGate, gate);
    Post(block);
    // The worker must be known to be blocked before the removal is posted, or the removal could
    // find it idle and the test would show nothing.
    log.WaitFor([](const BMessage& m) { return m.what == kBlocked; });
    BMessage remove = Addressed(KN_COMMAND_REMOVECOMPONENTS, {""});
    remove.AddString(KN_NAME_WORKERS, "busy");
    // Posted without waiting: the removal cannot finish while the worker is blocked, and only this
    // thread opens the gate, so waiting here would hang.
    Post(remove);
    release_sem(gate);
    // The worker finished its message whole before it went.
    log.WaitFor([](const BMessage& m) { return m.what == kGone; });
    std::vector<BMessage> all = log.Take([](const BMessage& m) {
      return m.what == kBlocked || m.what == kUnblocked || m.what == kGone;
    });
    // The log keeps arrival order, and the entries are blocked, unblocked, gone; a worker removed
    // in the middle of its message would leave no unblocked entry before gone.
    ASSERT_EQ(3u, all.size()) << "round " << round;
    EXPECT_EQ(kUnblocked, all[1].what);
    EXPECT_EQ(kGone, all[2].what);
    workerCount--;
    // The gate can be deleted only now, when the worker that waits on it is gone.
    delete_sem(gate);
  }
}

}  // namespace
}  // namespace nodetest
