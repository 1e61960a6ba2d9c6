// Flow control across processes: a worker in a node process slower than the
// application that feeds it, and a node process and the application flooding
// each other through their connection while both send queues are full. Small
// send queue bounds make the queues fill within a few hundred messages.
#include <KNNodeSpec.h>
#include <KelpnetDefs.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ServerTestProtocol.h"
#include "ServerTestSupport.h"

namespace {

using namespace kntest;

constexpr int32 kSmallQueueBytes = 16 * 1024;
// How long one post may wait for room before the test calls it a deadlock.
constexpr bigtime_t kPostPatience =
    std::chrono::duration_cast<std::chrono::microseconds>(kPatience).count();

// A server, and a tree whose root has the remote child "child" (send queue
// bound kSmallQueueBytes at the root's side) with the test worker in it.
class FlowControlTest : public ::testing::Test {
 protected:
  void AddChildWithWorker(int32 encoding) {
    BMessage parameters(KN_COMMAND_SETPARAMETERS);
    parameters.AddString(KN_NAME_TO, "");
    parameters.AddInt32(KN_NAME_TRANSMISSIONENCODING, encoding);
    tree.Send(parameters);
    BMessage add = AddCommand("");
    KNNodeSpec child = RemoteChild("child", server.Port());
    child.GetSpecMessage().AddInt32(KN_NAME_SENDQUEUELIMIT, kSmallQueueBytes);
    add.AddFlat(KN_NAME_CHILDREN, &child);
    tree.Send(add);
    ASSERT_EQ(tree.App().WaitFor(WithCode(kSuccess), 1).size(), 1u) << server.Output();
    add = AddCommand("child");
    BMessage worker = WorkerArchive("w");
    add.AddMessage(KN_NAME_WORKERS, &worker);
    tree.Send(add);
    ASSERT_EQ(tree.App().WaitFor(WithCode(kSuccess), 2).size(), 2u) << server.Output();
    tree.App().Forget();
  }

  static BMessage Ping(int32 seq, size_t payloadBytes) {
    BMessage ping(servertest::kPing);
    ping.AddString(KN_NAME_TO, "child");
    ping.AddInt32(servertest::kSeq, seq);
    const std::string payload(payloadBytes, 'p');
    ping.AddData(servertest::kPayload, B_RAW_TYPE, payload.data(),
                 static_cast<ssize_t>(payload.size()));
    return ping;
  }

  ServerProcess server;  // outlives the tree: its node processes end first
  TestTree tree;
};

struct SlowConsumerCase {
  const char* name;
  int32 encoding;
};

class SlowConsumerTest : public FlowControlTest,
                         public ::testing::WithParamInterface<SlowConsumerCase> {};

// The application posts much faster than the worker takes loads, so the
// root's send queue stays full and every post waits for room: each load still
// reaches the worker once, in the order it was sent.
TEST_P(SlowConsumerTest, EveryLoadArrivesOnceAndInOrder) {
  ASSERT_TRUE(server.Launch()) << server.Output();
  AddChildWithWorker(GetParam().encoding);
  constexpr int32 kLoads = 3000;
  const std::string payload(1024, 'l');
  for (int32 seq = 0; seq < kLoads; seq++) {
    BMessage load(servertest::kLoad);
    load.AddString(KN_NAME_TO, "child");
    load.AddInt32(servertest::kSeq, seq);
    load.AddInt32(servertest::kWork, 100);
    load.AddData(servertest::kPayload, B_RAW_TYPE, payload.data(),
                 static_cast<ssize_t>(payload.size()));
    ASSERT_EQ(tree.Send(load, kPostPatience), B_OK) << "load " << seq;
  }
  ASSERT_EQ(tree.Send(Ping(0, 0), kPostPatience), B_OK);
  const std::vector<BMessage> pongs = tree.App().WaitFor(WithCode(servertest::kPong), 1);
  ASSERT_EQ(pongs.size(), 1u) << server.Output();
  int32 loads = -1, misordered = -1;
  ASSERT_EQ(pongs[0].FindInt32(servertest::kLoads, &loads), B_OK);
  ASSERT_EQ(pongs[0].FindInt32(servertest::kMisordered, &misordered), B_OK);
  EXPECT_EQ(loads, kLoads);
  EXPECT_EQ(misordered, 0);
}

INSTANTIATE_TEST_SUITE_P(Encodings, SlowConsumerTest,
                         ::testing::Values(SlowConsumerCase{"none", KN_ENCODING_NONE},
                                           SlowConsumerCase{"batch", KN_ENCODING_BATCH}),
                         [](const ::testing::TestParamInfo<SlowConsumerCase>& info) {
                           return std::string(info.param.name);
                         });

// Pings go down and pongs as large come back up through the same connection
// while the application keeps sending: both processes' send queues fill and
// each side's receive thread has a target that waits for room on the
// connection. Neither may stop reading, or the two would wait for each other
// for ever; every pong comes back, in order.
TEST_F(FlowControlTest, AProcessAndItsNodeProcessFloodingEachOtherBothFinish) {
  ASSERT_TRUE(server.Launch(
      {std::string("policy=") + servertest::kPolicyAddOn,
       std::string(servertest::kSendQueueLimitParameter) + "=" + std::to_string(kSmallQueueBytes)}))
      << server.Output();
  AddChildWithWorker(KN_ENCODING_NONE);
  constexpr int32 kPings = 20000;
  for (int32 seq = 0; seq < kPings; seq++)
    ASSERT_EQ(tree.Send(Ping(seq, 2048), kPostPatience), B_OK) << "ping " << seq;
  const std::vector<BMessage> pongs = tree.App().WaitFor(WithCode(servertest::kPong), kPings);
  ASSERT_EQ(pongs.size(), static_cast<size_t>(kPings)) << server.Output();
  for (int32 seq = 0; seq < kPings; seq++) {
    int32 got = -1;
    pongs[static_cast<size_t>(seq)].FindInt32(servertest::kSeq, &got);
    ASSERT_EQ(got, seq);
  }
}

}  // namespace
