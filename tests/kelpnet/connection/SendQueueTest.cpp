// The send queue's bound: posters are slowed once it is full and lose
// nothing, one message larger than the bound still travels whole, where the
// bound comes from, and a connection whose peer stopped reading still quits.
#include <KNDefaultAccessPolicy.h>
#include <KelpnetDefs.h>
#include <Messenger.h>
#include <OS.h>
#include <gtest/gtest.h>
#include <knConnection.h>
#include <knRawConnection.h>
#include <knSharedConnectionImp.h>

#include <optional>
#include <thread>
#include <vector>

#include "ConnectionTestSupport.h"

namespace {

constexpr int32 kLimit = 16 * 1024;
constexpr size_t kPadding = 1000;
// 64 MB of posts: far more than the socket buffers of a loopback connection
// hold, so a poster that is never slowed down shows.
constexpr int32 kMaxPosts = 64 * 1024;
constexpr bigtime_t kHangMicros = bigtime_t(kHangSeconds) * 1000000;

int32 IndexOf(const BMessage& message) {
  int32 index = -1;
  message.FindInt32("index", &index);
  return index;
}

// A connection with the bound kLimit whose peer does not read yet.
class SendQueueTest : public testing::Test {
 protected:
  SendQueueTest() : connection(sink.Messenger(), 5, KN_ENCODING_NONE, false) {
    Engine()->SetSendQueueLimit(kLimit);
    EXPECT_TRUE(connection.Start());
  }

  knSharedConnectionImp* Engine() { return connection.Looper()->GetEngine(); }

  // Posts numbered messages without waiting until the connection is stuck:
  // its looper's queue full, the send queue too full for one more message
  // and the send thread blocked on the socket, so that the looper's thread
  // waits for room in the send queue. The number posted. The send queue
  // never holds more than the bound.
  int32 PostUntilStuck() {
    const BMessenger messenger(connection.Looper());
    const size_t messageBytes = size_t(TestMessage(0, kPadding).FlattenedSize());
    const auto stuck = [&] {
      return Engine()->GetQueuedBytes() + messageBytes > size_t(kLimit) &&
             WaitForSleepingThread("Kelpnet TCP Sen", 0);
    };
    int32 posted = 0;
    while (posted < kMaxPosts) {
      BMessage message = TestMessage(posted, kPadding);
      const status_t status = messenger.SendMessage(&message, nullptr, 0);
      EXPECT_LE(Engine()->GetQueuedBytes(), size_t(kLimit));
      if (status == B_OK) {
        posted++;
        continue;
      }
      EXPECT_EQ(B_WOULD_BLOCK, status);
      // The looper may only be behind for a moment.
      const bool looperTookOne = Eventually([&] {
        return connection.Looper()->CountMessages() < connection.Looper()->Capacity() || stuck();
      });
      if (!looperTookOne || stuck()) break;
    }
    return posted;
  }

  // Reads `count` messages at the peer on a thread of its own (each read
  // time-limited); their indices.
  std::thread ReadAtPeer(int32 count, std::vector<int32>* indices) {
    return std::thread([this, count, indices] {
      for (int32 i = 0; i < count; i++) {
        BMessage message;
        if (!ReadMessage(connection.Peer(), &message)) return;
        indices->push_back(IndexOf(message));
      }
    });
  }

  MessageSink sink;
  RawConnection connection;
};

TEST_F(SendQueueTest, APosterIsSlowedOnceTheQueueIsFullAndEveryMessageArrivesInOrder) {
  const int32 posted = PostUntilStuck();
  ASSERT_LT(posted, kMaxPosts) << "the poster was never slowed down";

  const int32 total = posted + 500;
  std::vector<int32> indices;
  std::thread reader = ReadAtPeer(total, &indices);
  const BMessenger messenger(connection.Looper());
  for (int32 index = posted; index < total; index++) {
    BMessage message = TestMessage(index, kPadding);
    ASSERT_EQ(B_OK, messenger.SendMessage(&message, nullptr, kHangMicros)) << index;
    EXPECT_LE(Engine()->GetQueuedBytes(), size_t(kLimit));
  }
  reader.join();
  ASSERT_EQ(size_t(total), indices.size());
  for (int32 i = 0; i < total; i++) ASSERT_EQ(i, indices[size_t(i)]);
}

TEST_F(SendQueueTest, AMessageLargerThanTheBoundTravelsWholeAndTheNextFollowsIt) {
  constexpr size_t kLarge = 16 * 1024 * 1024;
  const BMessage large = TestMessage(1, kLarge);
  ASSERT_EQ(B_OK, connection.Post(large));
  ASSERT_EQ(B_OK, connection.Post(TestMessage(2, kPadding)));
  BMessage first, second;
  ASSERT_TRUE(ReadMessage(connection.Peer(), &first));
  EXPECT_EQ(FlatBytes(large), FlatBytes(first));
  ASSERT_TRUE(ReadMessage(connection.Peer(), &second));
  EXPECT_EQ(2, IndexOf(second));
}

TEST_F(SendQueueTest, QuittingWhileThePeerDoesNotReadEndsTheLooperAtOnce) {
  ASSERT_LT(PostUntilStuck(), kMaxPosts);
  knConnection* looper = connection.Looper();
  const BMessenger messenger(looper);
  // The looper's thread is waiting for room in the send queue, with the
  // looper locked: the lock is still had, and the quit is not held up.
  ASSERT_EQ(B_OK, looper->LockWithTimeout(kHangMicros));
  connection.Quit();
  EXPECT_TRUE(Eventually([&] { return !messenger.IsValid(); }));
  // The send thread still writes what was queued; it ends once the peer
  // goes away.
  CloseSocket(connection.Peer());
  EXPECT_TRUE(sink.WaitFor(KN_CODE_CONNECTIONCLOSED));
}

struct LimitCase {
  const char* name;
  std::optional<int32> inSpec;  // "knSendQueueLimit" of the node spec's message
  int32 fallback;               // the creator's policy's answer
  int32 expected;
};

class SendQueueLimitTest : public testing::TestWithParam<LimitCase> {};

TEST_P(SendQueueLimitTest, TheSpecMessageFirstThenThePolicyThenEightMebibytes) {
  const LimitCase& c = GetParam();
  BMessage specMessage;
  if (c.inSpec) specMessage.AddInt32(KN_NAME_SENDQUEUELIMIT, *c.inSpec);
  knConnection* looper = new knConnection(new knRawConnection(-1), BMessenger(), -1, 5, BMessage(0),
                                          KNNodeSpec("raw", specMessage), B_NORMAL_PRIORITY,
                                          KN_ENCODING_NONE, c.fallback);
  EXPECT_EQ(c.expected, looper->GetEngine()->GetSendQueueLimit());
  // Never run, so it is deleted rather than told to quit.
  delete looper;
}

INSTANTIATE_TEST_SUITE_P(
    Sources, SendQueueLimitTest,
    testing::Values(LimitCase{"SpecMessage", 4096, 100000, 4096},
                    LimitCase{"Policy", std::nullopt, 100000, 100000},
                    LimitCase{"ZeroInSpecMeansNone", 0, 100000, 100000},
                    LimitCase{"NegativeInSpecMeansNone", -5, 100000, 100000},
                    LimitCase{"NeitherGivesOne", std::nullopt, 0, 8 * 1024 * 1024}),
    [](const testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

TEST(SendQueuePolicy, TheDefaultPolicyAnswersEightMebibytes) {
  KNDefaultAccessPolicy policy(2958, 0, nullptr, B_NORMAL_PRIORITY, KN_ENCODING_NONE);
  EXPECT_EQ(8 * 1024 * 1024, policy.GetDefaultSendQueueLimit());
}

}  // namespace
