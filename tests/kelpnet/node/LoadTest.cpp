// Trees under load: a long burst through three levels with replies flowing
// back up and workers posting to their nodes, a thousand local nodes, and a
// worker removed while its node's queue is full.
#include <KNNodeSpec.h>
#include <KelpnetDefs.h>
#include <Message.h>
#include <OS.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "HeapUse.h"
#include "NodeTestSupport.h"

namespace nodetest {
namespace {

class LoadTest : public NodeTreeTest {};

TEST_F(LoadTest, ABurstThroughThreeLevelsLosesNothing) {
  constexpr int32 kMessages = 100000;
  log.CountOnly(kSuccess);
  log.CountOnly(kEcho);
  const size_t before = testsupport::HeapInUse();
  BuildTree({"a", "a/c"});
  AddWorkers("a/c", {"w"});
  SendAndWait(Addressed(kBurst, {"a/c"}));

  BMessage burst = Addressed(kBurst, {"a/c"});
  BMessage success = UpToTheApp(kSuccess, "burst");
  burst.AddMessage(KN_NAME_ONSUCCESS, &success);
  for (int32 i = 0; i < kMessages - 1; i++) ASSERT_EQ(B_OK, rootMessenger.SendMessage(&burst));
  BMessage done = UpToTheApp(kDone, "burst done");
  burst.AddMessage(KN_NAME_WHENDONE, &done);
  ASSERT_EQ(B_OK, rootMessenger.SendMessage(&burst));

  log.WaitFor(Labelled(kDone, "burst done"));
  EXPECT_TRUE(log.WaitForCount(kSuccess, kMessages)) << log.CountOf(kSuccess);
  EXPECT_TRUE(log.WaitForCount(kEcho, kMessages + 1)) << log.CountOf(kEcho);
  EXPECT_EQ(1u, TakeReplies(kDone, "burst done").size());

  BMessage count = Addressed(kCountQuery, {"a/c"});
  SendAndWait(count);
  std::vector<BMessage> counted = log.WaitFor([](const BMessage& m) { return m.what == kCount; });
  ASSERT_EQ(1u, counted.size());
  int32 received = 0;
  ASSERT_EQ(B_OK, counted[0].FindInt32(kCountField, &received));
  EXPECT_EQ(kMessages + 1, received);
  log.Take([](const BMessage& m) { return m.what == kCount; });

  // Once the tree has gone, so has everything the burst made: memory is
  // back where it was before the tree (the root included) was there, give or
  // take the allocator's bookkeeping.
  QuitTree();
  log.WaitFor([](const BMessage& m) { return m.what == kGone; });
  // Of the threads the test made, only the application's looper is left.
  ASSERT_TRUE(testThreads.WaitForAtMost(1)) << testThreads.Count() << " threads left";
  EXPECT_LT(testsupport::HeapInUse(), before + 64 * 1024) << "before " << before;
}

TEST_F(LoadTest, AThousandLocalNodesAnswerABroadcastAndQuit) {
  log.CountOnly(kSuccess);
  // 1 + 9 + 90 + 900 nodes.
  const struct {
    const char* parents;
    int32 children;
  } levels[] = {{"", 9}, {"*", 10}, {"*/*", 10}};
  for (const auto& level : levels) {
    BMessage add = Addressed(KN_COMMAND_ADDCOMPONENTS, {level.parents});
    for (int32 i = 0; i < level.children; i++) {
      KNNodeSpec spec(("n" + std::to_string(i)).c_str());
      add.AddFlat(KN_NAME_CHILDREN, &spec);
    }
    SendAndWait(add);
  }
  EXPECT_EQ(1000, census->started.load());

  BMessage broadcast(kUser);
  BMessage success = UpToTheApp(kSuccess, "everyone");
  broadcast.AddMessage(KN_NAME_ONSUCCESS, &success);
  SendAndWait(broadcast);
  // Every node answered before the completion came.
  EXPECT_EQ(1000, log.CountOf(kSuccess));

  QuitTree();
  EXPECT_EQ(1000, census->ended.load());
  EXPECT_TRUE(testThreads.WaitForAtMost(1)) << testThreads.Count() << " threads left";
}

TEST_F(LoadTest, ABusyWorkerIsRemovedWhileItsNodesQueueIsFull) {
  log.CountOnly(kSuccess);
  AddWorkers("", {"busy"});
  sem_id gate = create_sem(0, "gate");
  BMessage block(kBlock);
  block.AddInt32(kGate, gate);
  Post(block);
  log.WaitFor([](const BMessage& m) { return m.what == kBlocked; });

  // The root blocks in the removal until the worker is done; meanwhile a
  // flood fills its queue.
  BMessage remove = Addressed(KN_COMMAND_REMOVECOMPONENTS, {""});
  remove.AddString(KN_NAME_WORKERS, "busy");
  Post(remove);
  constexpr int32 kFlood = 1000;
  std::thread flood([this] {
    BMessage message = Addressed(kBoring, {""});
    BMessage success = UpToTheApp(kSuccess, "flood");
    message.AddMessage(KN_NAME_ONSUCCESS, &success);
    for (int32 i = 0; i < kFlood; i++) rootMessenger.SendMessage(&message);
  });
  EXPECT_TRUE(Eventually([this] { return root->CountMessages() >= root->Capacity(); }));
  release_sem(gate);
  flood.join();
  EXPECT_TRUE(log.WaitForCount(kSuccess, kFlood)) << log.CountOf(kSuccess);
  log.WaitFor([](const BMessage& m) { return m.what == kGone; });
  workerCount--;
  delete_sem(gate);
}

}  // namespace
}  // namespace nodetest
