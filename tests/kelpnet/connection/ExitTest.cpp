/*
 * Checks that a process which returns from main with a connection open still gets its queued
 * messages out, yet ends in bounded time when the peer never answers, stops reading or never
 * connects. Each test starts the probe program as a child process so that a real exit can be
 * observed, plays the peer through a TestListener where one is needed, and expects status 0 from
 * WaitForExit.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ConnectionTestSupport.h"

extern char** environ;

namespace {

// A run of the probe program: started at once, waited for with a bound.
class Probe {
 public:
  explicit Probe(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    fArguments = arguments;
    // A relative path, so the tests must run in the directory that holds the probe. It also fills
    // the child's argv[0].
    fArguments.insert(fArguments.begin(), "./connection_exit_probe");
    // These pointers lead into the strings of fArguments, which must not change before the spawn
    // below.
    for (std::string& argument : fArguments) argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    if (posix_spawn(&fPid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) fPid = -1;
  }
  ~Probe() {
    // A probe that outlived its test is killed and then reaped, so no zombie stays. After a reaped
    // exit the pid may belong to another process, hence fReaped.
    if (fPid > 0 && !fReaped) {
      kill(fPid, SIGKILL);
      waitpid(fPid, nullptr, 0);
    }
  }
  bool Started() const { return fPid > 0; }
  // The exit status, or -1 when it was still running after `seconds`.
  int WaitForExit(int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      int status;
      const pid_t done = waitpid(fPid, &status, WNOHANG);
      if (done == fPid) {
        fReaped = true;
        // Death by a signal maps to 128 plus its number, for example 139 for signal 11, so a crash
        // never looks like status 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  std::vector<std::string> fArguments;
  pid_t fPid = -1;
  bool fReaped = false;
};

TEST(ExitTest, ExitWaitsUntilEveryQueuedMessageHasGoneOut) {
  TestListener listener;
  const int kCount = 20000;
  Probe probe({"send", std::to_string(listener.Port()), std::to_string(kCount)});
  ASSERT_TRUE(probe.Started());
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  KNNodeSpec identity;
  ASSERT_TRUE(ReadIdentity(peer, &identity));
  ASSERT_TRUE(SendReplySpec(peer));
  int received = 0;
  BMessage message;
  while (ReadMessage(peer, &message)) {
    int32 index = -1;
    message.FindInt32("index", &index);
    // Indexes must arrive as 0, 1, 2 and so on; a lost, repeated or reordered message stops the
    // test here.
    ASSERT_EQ(received, index);
    received++;
  }
  EXPECT_EQ(kCount, received);
  EXPECT_EQ(0, probe.WaitForExit(kHangSeconds));
  CloseSocket(peer);
}

TEST(ExitTest, ExitDoesNotHangOnAPeerThatNeverAnswers) {
  TestListener listener;
  Probe probe({"send", std::to_string(listener.Port()), "10"});
  ASSERT_TRUE(probe.Started());
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  EXPECT_EQ(0, probe.WaitForExit(kHangSeconds));
  CloseSocket(peer);
}

TEST(ExitTest, ExitDoesNotHangOnAPeerThatStopsReading) {
  TestListener listener;
  // Far more than the socket buffers hold, so the send thread blocks writing.
  Probe probe({"send", std::to_string(listener.Port()), "200000"});
  ASSERT_TRUE(probe.Started());
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  KNNodeSpec identity;
  ASSERT_TRUE(ReadIdentity(peer, &identity));
  ASSERT_TRUE(SendReplySpec(peer));
  // Nothing is read from here on, and the socket stays open until the wait is over, so the probe
  // cannot end merely because its peer closed.
  EXPECT_EQ(0, probe.WaitForExit(kHangSeconds));
  CloseSocket(peer);
}

TEST(ExitTest, ExitDoesNotHangOnAListenerNobodyConnectsTo) {
  Probe probe({"listen"});
  ASSERT_TRUE(probe.Started());
  EXPECT_EQ(0, probe.WaitForExit(kHangSeconds));
}

}  // namespace
