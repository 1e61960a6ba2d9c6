// Workers: their own looper thread, stopping and starting, the message that
// asks the node to remove them, the destructor warning, and what a component
// knows of its node.
#include <KNDistributableObject.h>
#include <KNWorker.h>
#include <KelpnetDefs.h>
#include <Message.h>
#include <Messenger.h>
#include <OS.h>
#include <gtest/gtest.h>

#include <string>

#include "ComponentsTestSupport.h"
#include "TestAddOnSupport.h"
#include "addon/TestWorkerProtocol.h"

namespace {

constexpr uint32 kPing = B_MAKE_TYPE_CODE('p', 'i', 'n', 'g');
constexpr uint32 kSentinel = B_MAKE_TYPE_CODE('s', 'e', 'n', 't');
constexpr uint32 kFirst = B_MAKE_TYPE_CODE('o', 'n', 'e', '_');
constexpr uint32 kSecond = B_MAKE_TYPE_CODE('t', 'w', 'o', '_');
constexpr uint32 kToNode = B_MAKE_TYPE_CODE('t', 'o', 'N', 'd');
constexpr uint32 kJob = B_MAKE_TYPE_CODE('j', 'o', 'b', '_');

using kntest::MessageLog;
using kntest::RecordingNode;

// Logs every message it handles, with the thread that handled it.
class ProbeWorker : public KNWorker {
 public:
  // With `stopFirst` false the destructor leaves out Stop(), so that KNWorker's destructor meets a
  // looper that is still running.
  ProbeWorker(MessageLog& log, bool stopFirst = true) : fLog(log), fStopFirst(stopFirst) {}
  // Stop() has to come first here. Once this destructor is done, the override of MessageReceived()
  // and the log reference are gone, and a looper thread still at work would call into a
  // half-destroyed object.
  ~ProbeWorker() override {
    if (fStopFirst) Stop();
  }
  const char* GetName() const override { return "probe"; }
  void MessageReceived(BMessage* message) override {
    // The additions go into a copy, so the message being handled is left as it came.
    BMessage seen(*message);
    seen.AddInt32("thread", find_thread(nullptr));
    fLog.Add(seen);
  }

 private:
  // The log is only referred to and must outlive the worker.
  MessageLog& fLog;
  const bool fStopFirst;
};

// The thread in which the worker handles a message sent to it now.
thread_id HandlingThread(KNWorker& worker, MessageLog& log) {
  BMessage ping(kPing);
  if (worker.GetMessenger().SendMessage(&ping) != B_OK) return -1;
  // This takes the next unread entry, so earlier entries must have been read first; a leftover
  // with another code makes the function return -1.
  std::optional<BMessage> seen = log.Next();
  if (!seen || seen->what != kPing) return -1;
  int32 thread = -1;
  seen->FindInt32("thread", &thread);
  return thread;
}

// A christened node, not running yet, with one probe worker added.
struct NodeWithWorker {
  // The struct does not end its node. A test that ran the node must call QuitAndWait(), and one
  // that never ran it must delete it.
  explicit NodeWithWorker(int32 debugLevel = 0, bool stopFirst = true)
      : node(new RecordingNode(nodeLog, debugLevel)),
        worker(new ProbeWorker(workerLog, stopFirst)) {
    const BMessage christening = kntest::NodePathMessage("/");
    node->Christen(&christening);
    node->AddWorker(worker);
  }
  // Both logs are declared before the pointers, so they are constructed by the time the node and
  // the worker take references to them.
  MessageLog nodeLog;
  MessageLog workerLog;
  RecordingNode* node;
  ProbeWorker* worker;  // owned by the node
};

// The node's next message: after `sentinel` was posted last, anything else
// arrived in between.
void ExpectNothingBefore(MessageLog& log, knNode* node, uint32 sentinel) {
  // Messages reach the node in the order they were posted, so whatever came earlier is read first.
  // This proves something only if a looper that might still post has ended, which is why callers
  // wait for its thread.
  ASSERT_EQ(B_OK, BMessenger(node).SendMessage(sentinel));
  std::optional<BMessage> next = log.Next();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(sentinel, next->what);
}

void ExpectRemoveWorker(MessageLog& log, int32 workerId) {
  std::optional<BMessage> removal = log.Next();
  ASSERT_TRUE(removal.has_value());
  EXPECT_EQ(static_cast<uint32>(KN_INTERNAL_REMOVEWORKER), removal->what);
  int32 id = -1;
  EXPECT_EQ(B_OK, removal->FindInt32(KN_NAME_WORKERID, &id));
  EXPECT_EQ(workerId, id);
  EXPECT_STREQ("wildpath", removal->FindString(KN_NAME_WHICHSORTER));
  type_code type;
  int32 count = 0;
  // There must be exactly one target, the empty string, which keeps the request at the worker's
  // own node. Without the field the wild-path sorter would flood it to the nodes below.
  ASSERT_EQ(B_OK, removal->GetInfo(KN_NAME_TO, &type, &count));
  EXPECT_EQ(1, count);
  EXPECT_STREQ("", removal->FindString(KN_NAME_TO));
}

// The thread shows which looper handled the ping: a second Start() must leave it alone, while
// Stop() and Start() bring a new one. The worker's id belongs to the object and survives the
// change.
TEST(Worker, StartTwiceKeepsOneThreadAndRestartingGivesANewOne) {
  MessageLog log;
  ProbeWorker worker(log);
  const int32 id = worker.GetId();
  worker.Start();
  const thread_id first = HandlingThread(worker, log);
  worker.Start();
  EXPECT_EQ(first, HandlingThread(worker, log));
  EXPECT_GT(first, 0);
  EXPECT_NE(find_thread(nullptr), first);

  worker.Stop();
  worker.Start();
  const thread_id second = HandlingThread(worker, log);
  EXPECT_GT(second, 0);
  EXPECT_NE(first, second);
  EXPECT_EQ(id, worker.GetId());
}

// A messenger obtained before Stop() refers to the old looper and becomes invalid, so callers have
// to ask the worker for a new one.
TEST(Worker, StopBeforeStartReplacesTheIdleLooper) {
  MessageLog log;
  ProbeWorker worker(log);
  const BMessenger idle = worker.GetMessenger();
  EXPECT_TRUE(idle.IsValid());
  worker.Stop();
  EXPECT_FALSE(idle.IsValid());
  EXPECT_TRUE(worker.GetMessenger().IsValid());
  EXPECT_NE(idle, worker.GetMessenger());
  // The fresh looper works once started.
  worker.Start();
  EXPECT_GT(HandlingThread(worker, log), 0);
}

// The looper's queue takes messages before its thread runs; Start() only begins to work them off.
TEST(Worker, MessagesQueuedBeforeStartAreHandledInOrder) {
  MessageLog log;
  ProbeWorker worker(log);
  for (uint32 what : {kFirst, kSecond}) ASSERT_EQ(B_OK, worker.GetMessenger().SendMessage(what));
  worker.Start();
  for (uint32 what : {kFirst, kSecond}) {
    std::optional<BMessage> seen = log.Next();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(what, seen->what);
  }
}

TEST(Worker, LooperToldToQuitAsksItsNodeOnceToRemoveTheWorker) {
  NodeWithWorker tree;
  ASSERT_GT(tree.node->Run(), 0);
  const thread_id looper = HandlingThread(*tree.worker, tree.workerLog);
  ASSERT_GT(looper, 0);

  ASSERT_EQ(B_OK, tree.worker->GetMessenger().SendMessage(B_QUIT_REQUESTED));
  status_t exitValue;
  // Once the thread has ended, any request it made is already queued at the node, ahead of the
  // sentinel.
  wait_for_thread(looper, &exitValue);
  ExpectRemoveWorker(tree.nodeLog, tree.worker->GetId());
  ExpectNothingBefore(tree.nodeLog, tree.node, kSentinel);
  // The node's end deletes the worker, whose own Stop() finds the looper
  // gone; the idle looper that replaces it knows no node.
  kntest::QuitAndWait(tree.node);
}

// Stop() replaces the looper, and the replacement has no link to the node. The worker is used on
// after the first removal request, so the test relies on the recording node logging that request
// without acting on it.
TEST(Worker, StopEndsTheLooperThatKnewTheNodeAndTheFreshOneKnowsNone) {
  NodeWithWorker tree;
  ASSERT_GT(tree.node->Run(), 0);
  tree.worker->Stop();
  ExpectRemoveWorker(tree.nodeLog, tree.worker->GetId());

  tree.worker->Start();
  const thread_id fresh = HandlingThread(*tree.worker, tree.workerLog);
  ASSERT_GT(fresh, 0);
  ASSERT_EQ(B_OK, tree.worker->GetMessenger().SendMessage(B_QUIT_REQUESTED));
  // That looper has gone, destructor and all, before the node is looked at.
  status_t exitValue;
  wait_for_thread(fresh, &exitValue);
  ExpectNothingBefore(tree.nodeLog, tree.node, kSentinel);
  kntest::QuitAndWait(tree.node);
}

TEST(Worker, SetNodeReachesALooperThatIsAlreadyIdleAgain) {
  NodeWithWorker tree;
  ASSERT_GT(tree.node->Run(), 0);
  tree.worker->Stop();
  ExpectRemoveWorker(tree.nodeLog, tree.worker->GetId());
  // This links the idle replacement looper to the node again. The next Stop() ends that looper,
  // though it never ran, and must therefore produce a second request.
  tree.worker->setNode(tree.node);
  tree.worker->Stop();
  ExpectRemoveWorker(tree.nodeLog, tree.worker->GetId());
  kntest::QuitAndWait(tree.node);
}

// Whether destroying a started worker that skipped Stop() warns.
struct WarningCase {
  int32 debugLevel;
  bool warns;
};

class WorkerWarningTest : public ::testing::TestWithParam<WarningCase> {};

// The text is searched for as a whole, line breaks included, so a change to the library's wording
// must be repeated here.
const char kWarning[] =
    "[/] KNWorker::~KNWorker():  WARNING!! I *strongly* recommend that you\ncall Stop() as the "
    "first thing in all of your KNWorker subclass destructors!\nOtherwise, you will suffer "
    "crashes due to race conditions!\n";

TEST_P(WorkerWarningTest, WarnsOnlyWhileTheNodesDebugOutputIsOn) {
  NodeWithWorker tree(GetParam().debugLevel, /*stopFirst=*/false);
  // The node never runs and Start() is not called, yet the worker answers: AddWorker() has started
  // it. The ping makes sure its thread is at work before the worker is destroyed.
  ASSERT_GT(HandlingThread(*tree.worker, tree.workerLog), 0);
  testing::internal::CaptureStdout();
  // The removal destroys the worker, so the warning can only appear between the two capture calls,
  // and `tree.worker` must not be used afterwards.
  EXPECT_TRUE(tree.node->RemoveWorker(0));
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(GetParam().warns, output.find(kWarning) != std::string::npos) << output;
  delete tree.node;  // never run
}

INSTANTIATE_TEST_SUITE_P(DebugLevels, WorkerWarningTest,
                         ::testing::Values(WarningCase{0, false}, WarningCase{1, true}));

TEST(Worker, StoppedWorkerLeavingItsNodeDoesNotWarn) {
  // Debug output is on, so silence here comes from the worker's own Stop() and not from a low
  // debug level.
  NodeWithWorker tree(1);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(tree.node->RemoveWorker(0));
  EXPECT_EQ(std::string::npos, testing::internal::GetCapturedStdout().find("WARNING"));
  delete tree.node;
}

// The path and name are null rather than empty, so a component that may run without a node has to
// check for null, as the add-on's worker does.
TEST(Component, KnowsNothingOfANodeBeforeJoiningOne) {
  MessageLog log;
  ProbeWorker worker(log);
  EXPECT_EQ(nullptr, worker.GetNodePath());
  EXPECT_EQ(nullptr, worker.GetNodeName());
  EXPECT_FALSE(worker.GetNodeMessenger().IsValid());
}

TEST(Component, SeesItsNodesPathNameAndLooper) {
  struct {
    const char* path;
    // The name is the last component of the path, and the root's is empty.
    const char* name;
  } const cases[] = {{"/", ""}, {"/a", "a"}, {"/a/bc", "bc"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    MessageLog nodeLog;
    MessageLog workerLog;
    RecordingNode* node = new RecordingNode(nodeLog, 0);
    const BMessage christening = kntest::NodePathMessage(c.path);
    node->Christen(&christening);
    ProbeWorker* worker = new ProbeWorker(workerLog);
    node->AddWorker(worker);
    EXPECT_STREQ(c.path, worker->GetNodePath());
    EXPECT_STREQ(c.name, worker->GetNodeName());
    ASSERT_GT(node->Run(), 0);
    ASSERT_EQ(B_OK, worker->GetNodeMessenger().SendMessage(kToNode));
    std::optional<BMessage> arrived = nodeLog.Next();
    ASSERT_TRUE(arrived.has_value());
    EXPECT_EQ(kToNode, arrived->what);
    // The node must be gone, together with the worker it owns, before the logs leave scope at the
    // end of this round.
    kntest::QuitAndWait(node);
  }
}

TEST(Worker, FromAnAddOnRunsInItsNodeAndGoesWithIt) {
  // The counter adds up over the whole process, so other tests may already have raised it; only
  // the difference counts.
  const int unloadsBefore = knTestAddOnUnloads;
  BMessage archive = kntest::AddOnArchive("TestWorker");
  archive.AddString("testName", "w1");
  KNDistributableObject* object = KNCreateDistributableObject(archive);
  KNWorker* worker = dynamic_cast<KNWorker*>(object);
  ASSERT_NE(nullptr, worker);
  EXPECT_STREQ("w1", worker->GetName());

  MessageLog nodeLog;
  RecordingNode* node = new RecordingNode(nodeLog, 0);
  const BMessage christening = kntest::NodePathMessage("/");
  node->Christen(&christening);
  node->AddWorker(worker);
  ASSERT_GT(node->Run(), 0);

  MessageLog replies;
  kntest::RecordingLooper* replyTo = new kntest::RecordingLooper(replies);
  ASSERT_GT(replyTo->Run(), 0);
  BMessage job(kJob);
  // The looper travels as a bare address, so it must stay alive until the echo has arrived.
  job.AddPointer(testworker::kReplyTo, replyTo);
  ASSERT_EQ(B_OK, worker->GetMessenger().SendMessage(&job));
  std::optional<BMessage> echo = replies.Next();
  ASSERT_TRUE(echo.has_value());
  EXPECT_STREQ("w1", echo->FindString("worker"));
  EXPECT_STREQ("/", echo->FindString("nodePath"));
  int32 id = -1;
  EXPECT_EQ(B_OK, echo->FindInt32("id", &id));
  EXPECT_EQ(worker->GetId(), id);

  // These direct calls have to come before the node quits, because the worker is destroyed with
  // it.
  BMessage boring(testworker::kBoring);
  EXPECT_FALSE(worker->IsInterestedIn(&boring));
  EXPECT_TRUE(worker->IsInterestedIn(&job));

  // Ending the node deletes the last object from the add-on, which unloads the image. Waiting for
  // that makes the counter final before it is compared.
  kntest::QuitAndWait(node);
  EXPECT_EQ(unloadsBefore + 1, knTestAddOnUnloads);
  kntest::QuitAndWait(replyTo);
}

}  // namespace
