// Helpers for the node tests: the application side of a tree (a looper that
// keeps everything the root sends up, and the reports of the test workers),
// a policy that counts the nodes it lives in, archives of the test add-on's
// components, and a fixture that builds a tree and reads like the tests'
// sentences: BuildTree("a", "b", "a/c"), AddWorkers("a", {"w"}), Send(...),
// DeliveredTo(serial).
#ifndef _KN_NODE_TEST_SUPPORT_H
#define _KN_NODE_TEST_SUPPORT_H

#include <KNDefaultAccessPolicy.h>
#include <KNNodeSpec.h>
#include <KelpnetDefs.h>
#include <Looper.h>
#include <Message.h>
#include <Messenger.h>
#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "MessageLog.h"
#include "NodeTestProtocol.h"
#include "ThreadCensus.h"
#include "Waiting.h"

namespace nodetest {

using testsupport::Eventually;
using testsupport::MessageLog;
using testsupport::MessagePredicate;
using testsupport::ThreadCensus;
constexpr auto kPatience = testsupport::kHangGuard;

// Codes of the messages the tests compose for the tree to post back.
constexpr uint32 kSuccess = B_MAKE_TYPE_CODE('t', 's', 'u', 'c');
constexpr uint32 kFailure = B_MAKE_TYPE_CODE('t', 'f', 'a', 'i');
constexpr uint32 kDone = B_MAKE_TYPE_CODE('t', 'd', 'o', 'n');
constexpr uint32 kUser = B_MAKE_TYPE_CODE('t', 'u', 's', 'r');
constexpr uint32 kFlush = B_MAKE_TYPE_CODE('t', 'f', 'l', 's');
// Field of those messages naming what they answer.
constexpr char kLabel[] = "label";

// The application side: records everything it handles.
using AppLooper = testsupport::RecordingLooper;

// How many nodes a family of TestPolicy copies lives in.
struct NodeCensus {
  std::atomic<int32> started{0};
  std::atomic<int32> ended{0};
  std::atomic<bool> allowInstantiation{true};
  // Waits until every node started so far has ended; false after kPatience.
  bool WaitUntilAllEnded() const;
};

// A default policy that counts node starts and ends in its census, and
// hands each new local child a copy of itself.
class TestPolicy : public KNDefaultAccessPolicy {
 public:
  TestPolicy(std::shared_ptr<NodeCensus> census, int32 debugLevel = 0);
  void OnNodeStartup() override;
  void OnNodeShutdown() override;
  bool OkayToInstantiateObject(const BMessage& archive) override;
  KNAccessPolicy* MakeNodePolicy() override;

 private:
  const std::shared_ptr<NodeCensus> fCensus;
  const int32 fDebugLevel;
};

// An archive of the add-on class `className`, named `name`, reporting to
// `reporter`.
BMessage ComponentArchive(const char* className, const char* name, BLooper* reporter);
// A message `what` whose "knTo" holds `to` (no field for an empty list).
BMessage Addressed(uint32 what, std::initializer_list<const char*> to);
// A reply or completion template: code `what`, label `label`, addressed to
// the application above the root by the system sorter.
BMessage UpToTheApp(uint32 what, const char* label);
// A command `what` addressed to `path` whose success and failure replies come
// up to the application labelled `label`.
BMessage Command(uint32 what, const char* path, const char* label);
// What a reply is about: its string, "spec:" and a node name, "file spec",
// or "(none)".
std::string RegardingOf(const BMessage& reply);

std::vector<std::string> StringsOf(const BMessage& message, const char* field);
// Matches messages of code `what` whose label is `label`.
MessagePredicate Labelled(uint32 what, const char* label);

// A running tree: the root (made with KNCreateRootNode under a TestPolicy),
// the application looper it reports to, and what the tree has been given.
class NodeTreeTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Adds each path's node (its last component) under the node its first
  // components name, in the order given: BuildTree({"a", "b", "a/c"}).
  void BuildTree(std::initializer_list<const char*> paths);
  // Adds workers of the given names to the node at `path` ("" is the root).
  void AddWorkers(const char* path, std::initializer_list<const char*> names);
  // Posts `message` to the root with a completion request, waits for the
  // completion and returns it.
  BMessage SendAndWait(BMessage message);
  // Posts `message` to the root as it stands.
  void Post(const BMessage& message);
  // Has the worker `worker` at node `path` post `message` to its own node.
  void PostFromNode(const char* path, const char* worker, const BMessage& message);
  // Waits until every worker has handled everything it was sent before.
  void Flush();
  // "nodePath:worker" of every worker that reported the message `serial`
  // (after a Flush).
  std::set<std::string> DeliveredTo(int32 serial);
  // Replies of code `what` with label `label` that have arrived, taken.
  std::vector<BMessage> TakeReplies(uint32 what, const char* label);
  // Sends KN_COMMAND_QUIT to the whole tree and waits until every node ended.
  void QuitTree();

  // The path the node tests use for a tree path ("a/c" -> "/a/c", "" -> "/").
  static std::string Absolute(const char* path);

  // Begun before the application looper and the root were made.
  ThreadCensus testThreads;
  MessageLog log;
  std::shared_ptr<NodeCensus> census = std::make_shared<NodeCensus>();
  AppLooper* app = nullptr;
  BLooper* root = nullptr;
  BMessenger rootMessenger;
  int32 rootID = -1;  // the root's connection id
  int32 workerCount = 0;
  bool treeQuit = false;

 private:
  int32 nextLabel = 0;
};

}  // namespace nodetest

#endif  // _KN_NODE_TEST_SUPPORT_H
