#include <gtest/gtest.h>
#include <knSockIO.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "TransportTestSupport.h"

namespace {

// Far more than one socket buffer holds, so both ends move it in many pieces.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i++) bytes[i] = char(i * 7 + i / 251);
  return bytes;
}

TEST(SockIOTest, ZeroBytesNeverTouchTheSocket) {
  int word = 3;
  knSockIO plain(-1);
  knSockIO watching(-1, &word, 3, 1);
  char byte = 0;
  EXPECT_EQ(0, plain.Read(&byte, 0));
  EXPECT_EQ(0, plain.Write(&byte, 0));
  EXPECT_EQ(0, watching.Read(&byte, 0));
  // The same calls with a byte to move do reach the (invalid) socket.
  EXPECT_EQ(-1, plain.Read(&byte, 1));
  EXPECT_EQ(-1, plain.Write(&byte, 1));
}

TEST(SockIOTest, LargeBlocksMoveWhole) {
  LoopbackPair pair;
  const std::string sent = Pattern(8 << 20);
  std::thread writer([&] {
    knSockIO out(pair.Near());
    EXPECT_EQ(ssize_t(sent.size()), out.Write(sent.data(), sent.size()));
  });
  knSockIO in(pair.Far());
  std::string received(sent.size(), '\0');
  EXPECT_EQ(ssize_t(sent.size()), in.Read(&received[0], received.size()));
  writer.join();
  EXPECT_TRUE(received == sent);
}

TEST(SockIOTest, PeerClosingEndsReads) {
  LoopbackPair pair;
  RawWrite(pair.Near(), Pattern(50));
  pair.CloseNear();
  knSockIO in(pair.Far());
  char buffer[100];
  // Half of the block came before the close: the half is what Read gives.
  EXPECT_EQ(50, in.Read(buffer, sizeof(buffer)));
  EXPECT_EQ(Pattern(50), std::string(buffer, 50));
  // Nothing at all before the close: a failure.
  EXPECT_EQ(-1, in.Read(buffer, sizeof(buffer)));
}

TEST(SockIOTest, WatchingReadDeliversWhileTheWordHolds) {
  LoopbackPair pair;
  int word = 3;
  knSockIO in(pair.Far(), &word, 3, 1);
  RawWrite(pair.Near(), Pattern(100));
  char buffer[100];
  EXPECT_EQ(100, in.Read(buffer, sizeof(buffer)));
  EXPECT_EQ(Pattern(100), std::string(buffer, 100));
  pair.CloseNear();
  EXPECT_EQ(-1, in.Read(buffer, sizeof(buffer)));
}

TEST(SockIOTest, WatchingReadGivesUpWhenTheWordChanges) {
  LoopbackPair pair;
  int word = 3;
  knSockIO in(pair.Far(), &word, 3, 1);
  char buffer[16];
  {
    HangGuard guard(pair.Near());
    std::thread changer([&] { __atomic_store_n(&word, 2, __ATOMIC_RELAXED); });
    EXPECT_EQ(0, in.Read(buffer, sizeof(buffer)));
    changer.join();
    EXPECT_FALSE(guard.Fired());
  }
  // Once changed, a later Read gives up too, even with bytes waiting.
  RawWrite(pair.Near(), Pattern(16));
  HangGuard guard(pair.Near());
  EXPECT_EQ(0, in.Read(buffer, sizeof(buffer)));
  EXPECT_FALSE(guard.Fired());
}

TEST(SockIOTest, WritingToAClosedPeerFailsWithoutKillingTheProcess) {
  LoopbackPair pair;
  pair.CloseFar();
  knSockIO out(pair.Near());
  const std::string bytes = Pattern(16 << 20);
  EXPECT_EQ(-1, out.Write(bytes.data(), bytes.size()));
}

std::atomic<int> gInterruptions{0};
void CountInterruption(int) { gInterruptions++; }

// Signals arrive while a call waits; it carries on as if nothing had
// happened: a plain read, a watching read, and a write into a full socket.
enum class Blocked { kPlainRead, kWatchingRead, kWrite };

class InterruptedSockIOTest : public testing::TestWithParam<Blocked> {
 protected:
  void SetUp() override {
    struct sigaction action = {};
    action.sa_handler = CountInterruption;  // no SA_RESTART: calls fail with EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, &fPrevious));
  }
  void TearDown() override { sigaction(SIGUSR1, &fPrevious, nullptr); }

 private:
  struct sigaction fPrevious;
};

TEST_P(InterruptedSockIOTest, InterruptedCallsAreRepeated) {
  LoopbackPair pair;
  int word = 3;
  // Far more than the socket buffers hold, so the writer blocks too.
  const std::string sent = Pattern(32 << 20);
  std::string received(sent.size(), '\0');
  std::atomic<bool> done{false};
  ssize_t result = 0;
  const bool writing = GetParam() == Blocked::kWrite;
  std::thread blocked([&] {
    if (writing) {
      result = knSockIO(pair.Near()).Write(sent.data(), sent.size());
    } else if (GetParam() == Blocked::kWatchingRead) {
      result = knSockIO(pair.Far(), &word, 3, 1).Read(&received[0], received.size());
    } else {
      result = knSockIO(pair.Far()).Read(&received[0], received.size());
    }
    done = true;
  });
  gInterruptions = 0;
  for (int tries = 0; gInterruptions < 20 && tries < 100000; tries++) {
    pthread_kill(blocked.native_handle(), SIGUSR1);
    usleep(100);
  }
  // Now let the other side move, while the signals keep coming.
  std::thread other([&] {
    if (writing)
      received = RawReadToEnd(pair.Far());
    else
      RawWrite(pair.Near(), sent);
  });
  while (!done) {
    pthread_kill(blocked.native_handle(), SIGUSR1);
    usleep(100);
  }
  blocked.join();
  if (writing) pair.CloseNear();
  other.join();
  EXPECT_GE(gInterruptions.load(), 20);
  EXPECT_EQ(ssize_t(sent.size()), result);
  EXPECT_TRUE(received == sent);
}

INSTANTIATE_TEST_SUITE_P(Calls, InterruptedSockIOTest,
                         testing::Values(Blocked::kPlainRead, Blocked::kWatchingRead,
                                         Blocked::kWrite));

}  // namespace
