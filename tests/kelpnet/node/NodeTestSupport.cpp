/*
 * Runs the application side of a node tree and composes the messages that drive it. SetUp starts
 * the recording looper and then the root, whose policy counts node starts and ends in a census
 * shared with the children's policies. A test's message goes through Post to the root, and the
 * replies come back up from UpToTheApp templates into the log, where SendAndWait and TakeReplies
 * find them by code and label. Worker reports reach the same log in their own time, so Flush has
 * to come before DeliveredTo. TearDown quits the tree before the looper that receives its
 * messages.
 */
#include "NodeTestSupport.h"

#include <KNFileSpec.h>
#include <KNRootNode.h>
#include <OS.h>
#include <knNodeMessageStream.h>

#include <thread>

namespace nodetest {

// --- Census and policy -----------------------------------------------------------

bool NodeCensus::WaitUntilAllEnded() const {
  // True at once when no node has started, and blind to nodes that start later, so call it when
  // the tree has stopped growing.
  return Eventually([this] { return ended.load() >= started.load(); });
}

// The level is kept here as well as passed to the base, because MakeNodePolicy needs it for the
// next copy.
TestPolicy::TestPolicy(std::shared_ptr<NodeCensus> census, int32 debugLevel)
    : KNDefaultAccessPolicy(2958, debugLevel, nullptr, B_NORMAL_PRIORITY, KN_ENCODING_NONE),
      fCensus(std::move(census)),
      fDebugLevel(debugLevel) {}

void TestPolicy::OnNodeStartup() { fCensus->started++; }

void TestPolicy::OnNodeShutdown() { fCensus->ended++; }

bool TestPolicy::OkayToInstantiateObject(const BMessage&) {
  // The flag sits in the shared census, so changing it counts for every node's policy at once.
  return fCensus->allowInstantiation.load();
}

KNAccessPolicy* TestPolicy::MakeNodePolicy() { return new TestPolicy(fCensus, fDebugLevel); }

// --- Messages ----------------------------------------------------------------------

BMessage ComponentArchive(const char* className, const char* name, BLooper* reporter) {
  BMessage archive;
  archive.AddString("class", className);
  KNFileSpec spec;
  // The path is relative, so the tests have to run from the build directory.
  KNFlavor flavor(kAddOnFile, KN_ARCHITECTURE_X86, true);
  EXPECT_EQ(B_OK, flavor.InitCheck()) << kAddOnFile << " should exist";
  spec.AddFlavor(flavor);
  archive.AddFlat(KN_NAME_ADDONSPEC, &spec);
  archive.AddString(kName, name);
  if (reporter != nullptr) archive.AddPointer(kReporter, reporter);
  return archive;
}

BMessage Addressed(uint32 what, std::initializer_list<const char*> to) {
  BMessage message(what);
  for (const char* path : to) message.AddString(KN_NAME_TO, path);
  return message;
}

BMessage UpToTheApp(uint32 what, const char* label) {
  BMessage message = Addressed(what, {"/.."});
  // Whatever a node's default sorter is, its system sorter knows the way up.
  message.AddString(KN_NAME_WHICHSORTER, "wildpath");
  message.AddString(kLabel, label);
  return message;
}

std::string RegardingOf(const BMessage& reply) {
  const char* text = reply.FindString(KN_NAME_REGARDING);
  if (text != nullptr) return text;
  KNNodeSpec spec;
  // A string was ruled out above. What isn't a node spec either, but is present, is called a file
  // spec without being unpacked.
  if (reply.FindFlat(KN_NAME_REGARDING, &spec) == B_OK)
    return std::string("spec:") + spec.GetNodeName();
  return reply.HasField(KN_NAME_REGARDING) ? "file spec" : "(none)";
}

BMessage Command(uint32 what, const char* path, const char* label) {
  BMessage command = Addressed(what, {path});
  BMessage success = UpToTheApp(kSuccess, label);
  BMessage failure = UpToTheApp(kFailure, label);
  command.AddMessage(KN_NAME_ONSUCCESS, &success);
  command.AddMessage(KN_NAME_ONFAILURE, &failure);
  return command;
}

std::vector<std::string> StringsOf(const BMessage& message, const char* field) {
  std::vector<std::string> values;
  const char* value;
  for (int32 i = 0; message.FindString(field, i, &value) == B_OK; i++) values.push_back(value);
  return values;
}

MessagePredicate Labelled(uint32 what, const char* label) {
  // The predicate can outlive the caller's pointer, so it keeps its own copy of the label.
  const std::string wanted = label;
  return [what, wanted](const BMessage& message) {
    const char* found = message.FindString(kLabel);
    return message.what == what && found != nullptr && wanted == found;
  };
}

// --- NodeTreeTest ------------------------------------------------------------------

void NodeTreeTest::SetUp() {
  app = new AppLooper(log);
  ASSERT_GT(app->Run(), 0);
  // The root takes the next two connection ids: its own, then its parent's.
  rootID = GetNextConnectionID() + 1;
  // Nothing may take a connection id between the line above and this one, or rootID would be
  // wrong.
  root = KNCreateRootNode(BMessenger(app), new TestPolicy(census));
  ASSERT_NE(nullptr, root);
  rootMessenger = BMessenger(root);
  ASSERT_GT(root->Run(), 0);
}

void NodeTreeTest::TearDown() {
  if (!treeQuit) QuitTree();
  if (app->Lock()) {
    const thread_id thread = app->Thread();
    app->Quit();
    status_t exitValue;
    wait_for_thread(thread, &exitValue);
  }
}

std::string NodeTreeTest::Absolute(const char* path) { return std::string("/") + path; }

void NodeTreeTest::BuildTree(std::initializer_list<const char*> paths) {
  for (const char* path : paths) {
    const std::string full = path;
    // "a/c" splits into parent "a" and name "c"; "a" has no slash, so its parent is "", the root.
    const size_t slash = full.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : full.substr(0, slash);
    const std::string name = slash == std::string::npos ? full : full.substr(slash + 1);
    BMessage add = Addressed(KN_COMMAND_ADDCOMPONENTS, {parent.c_str()});
    KNNodeSpec spec(name.c_str());
    add.AddFlat(KN_NAME_CHILDREN, &spec);
    // Waiting after each node makes sure that "a" exists before "a/c" is sent to it.
    SendAndWait(add);
  }
}

void NodeTreeTest::AddWorkers(const char* path, std::initializer_list<const char*> names) {
  BMessage add = Addressed(KN_COMMAND_ADDCOMPONENTS, {path});
  for (const char* name : names) {
    BMessage archive = ComponentArchive("NodeTestWorker", name, app);
    add.AddMessage(KN_NAME_WORKERS, &archive);
    // Counts workers asked for, and Flush waits for that many reports. A test that removes a
    // worker must lower the count itself.
    workerCount++;
  }
  SendAndWait(add);
}

BMessage NodeTreeTest::SendAndWait(BMessage message) {
  // A fresh label for each call keeps an earlier completion from being taken for this one. If none
  // arrives, an empty message is returned.
  const std::string label = "done-" + std::to_string(nextLabel++);
  BMessage done = UpToTheApp(kDone, label.c_str());
  message.AddMessage(KN_NAME_WHENDONE, &done);
  Post(message);
  log.WaitFor(Labelled(kDone, label.c_str()));
  std::vector<BMessage> arrived = log.Take(Labelled(kDone, label.c_str()));
  return arrived.empty() ? BMessage() : arrived.front();
}

void NodeTreeTest::Post(const BMessage& message) {
  BMessage copy(message);
  EXPECT_EQ(B_OK, rootMessenger.SendMessage(&copy));
}

void NodeTreeTest::PostFromNode(const char* path, const char* worker, const BMessage& message) {
  BMessage forward = Addressed(kForward, {path});
  forward.AddString(KN_NAME_TOWORKERS, worker);
  forward.AddMessage(kMessage, &message);
  Post(forward);
}

void NodeTreeTest::Flush() {
  // Negative, so it can't match the positive serials of the tests. With nextLabel at 3 the serial
  // is -3, and SendAndWait then uses "done-4".
  const int32 serial = -(nextLabel++);
  BMessage flush(kFlush);
  flush.AddInt32(kSerial, serial);
  SendAndWait(flush);
  log.WaitFor(
      [serial](const BMessage& report) {
        int32 found;
        return report.what == kReport && report.FindInt32(kSerial, &found) == B_OK &&
               found == serial;
      },
      workerCount);
  // Takes the flush's own reports out again, so tests that go through the log don't meet them.
  log.Take([serial](const BMessage& report) {
    int32 found;
    return report.what == kReport && report.FindInt32(kSerial, &found) == B_OK && found == serial;
  });
}

std::set<std::string> NodeTreeTest::DeliveredTo(int32 serial) {
  // A set hides repeats: a worker that reported the same serial twice appears once. The reports
  // are taken, so a second call finds nothing.
  std::set<std::string> workers;
  for (const BMessage& report : log.Take([serial](const BMessage& message) {
         int32 found;
         return message.what == kReport && message.FindInt32(kSerial, &found) == B_OK &&
                found == serial;
       })) {
    const char* path = report.FindString(kNodePath);
    const char* worker = report.FindString(kWorker);
    workers.insert(std::string(path != nullptr ? path : "?") + ":" +
                   (worker != nullptr ? worker : "?"));
  }
  return workers;
}

std::vector<BMessage> NodeTreeTest::TakeReplies(uint32 what, const char* label) {
  return log.Take(Labelled(what, label));
}

void NodeTreeTest::QuitTree() {
  // Set before anything can fail, so TearDown doesn't try to quit the tree a second time.
  treeQuit = true;
  Post(BMessage(KN_COMMAND_QUIT));
  EXPECT_TRUE(census->WaitUntilAllEnded())
      << census->ended.load() << " of " << census->started.load() << " nodes ended";
}

}  // namespace nodetest
