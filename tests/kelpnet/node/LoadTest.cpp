// Trees under load: a long burst through three levels with replies flowing
// back up and workers posting to their nodes, a thousand local nodes, and a
// worker removed while its node's queue is full.
#include <KNNodeSpec.h>
#include <KelpnetDefs.h>
#include <Message.h>
#include <OS.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
  // A thread that has left the table may still be giving back what it held.
  const bool returned = Eventually([&] { return testsupport::HeapInUse() < before + 64 * 1024; });
  EXPECT_TRUE(returned) << testsupport::HeapInUse() << " bytes in use, " << before
                        << " before the tree; the log keeps " << log.All().size() << " messages";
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

// Producers on several threads post to a worker that first holds its thread
// and then handles each message in turn: the producers wait for room all the
// way up to the root, and every message reaches the worker once, each
// producer's in the order it posted them.
TEST_F(LoadTest, FastProducersIntoASlowLocalWorkerLoseNothingAndKeepTheirOrder) {
  constexpr int32 kProducers = 4;
  constexpr int32 kPerProducer = 2000;
  constexpr int32 kSerialsPerProducer = 100000;
  const bigtime_t postPatience =
      std::chrono::duration_cast<std::chrono::microseconds>(kPatience).count();
  BuildTree({"a"});
  AddWorkers("a", {"slow"});
  sem_id gate = create_sem(0, "gate");
  BMessage block(kBlock);
  block.AddInt32(kGate, gate);
  block.AddString(KN_NAME_TO, "a");
  Post(block);
  log.WaitFor([](const BMessage& m) { return m.what == kBlocked; });

  std::atomic<int32> failedPosts{0};
  std::vector<std::thread> producers;
  for (int32 p = 0; p < kProducers; p++) {
    producers.emplace_back([&, p] {
      BMessage message = Addressed(kUser, {"a"});
      for (int32 i = 0; i < kPerProducer; i++) {
        message.RemoveName(kSerial);
        message.AddInt32(kSerial, p * kSerialsPerProducer + i);
        if (rootMessenger.SendMessage(&message, nullptr, postPatience) != B_OK) failedPosts++;
      }
    });
  }
  EXPECT_TRUE(Eventually([this] { return root->CountMessages() >= root->Capacity(); }));
  release_sem(gate);
  for (std::thread& producer : producers) producer.join();
  EXPECT_EQ(0, failedPosts.load());
  Flush();

  std::vector<int32> next(kProducers, 0);
  int32 delivered = 0;
  for (const BMessage& report : log.Take([](const BMessage& m) {
         int32 code = 0;
         return m.what == kReport && m.FindInt32(kCode, &code) == B_OK && uint32(code) == kUser;
       })) {
    int32 serial = -1;
    ASSERT_EQ(B_OK, report.FindInt32(kSerial, &serial));
    const int32 p = serial / kSerialsPerProducer;
    ASSERT_TRUE(p >= 0 && p < kProducers) << serial;
    EXPECT_EQ(next[size_t(p)]++, serial % kSerialsPerProducer) << "producer " << p;
    delivered++;
  }
  EXPECT_EQ(kProducers * kPerProducer, delivered);
  delete_sem(gate);
}

}  // namespace
}  // namespace nodetest
