// The server against clients that misbehave, and over many sessions: a
// silent, slow or garbage-sending client costs only its own session; nothing
// secret reaches a node process's command line, environment or the output;
// sessions leave no process, zombie, thread or memory behind.
#include <KNNodeSpec.h>
#include <KelpnetDefs.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ServerTestSupport.h"
#include "ThreadCensus.h"

namespace {

using namespace kntest;

// A client that asks the server for a node process by hand and takes the
// node process's call-back itself, checking every step.
class RawClient {
 public:
  RawClient(int serverPort, const std::string& oneTimePassword,
            const char* serverPassword = nullptr)
      : serverPort(serverPort),
        oneTime(oneTimePassword),
        serverPassword(serverPassword != nullptr ? serverPassword : "") {}
  ~RawClient() { CloseSocket(node); }

  // Up to a live node process whose parent this client is. Each step's
  // failure is a test failure.
  void Connect() {
    const int session = ConnectTo(serverPort);
    ASSERT_GE(session, 0);
    BMessage callbackMessage;
    callbackMessage.AddString("password", oneTime.c_str());
    const KNNodeSpec callback("", "localhost", callbackListener.Port(), callbackMessage);
    BMessage identityMessage;
    if (!serverPassword.empty()) identityMessage.AddString("password", serverPassword.c_str());
    identityMessage.AddFlat(KN_NAME_CALLBACKSPEC, &callback);
    identityMessage.AddString("password", oneTime.c_str());
    ASSERT_TRUE(SendIdentity(session, KNNodeSpec("raw", "localhost", serverPort, identityMessage)));
    KNNodeSpec reply;
    ASSERT_TRUE(ReceiveIdentity(session, reply));
    BMessage notice;
    ASSERT_TRUE(ReceiveMessage(session, notice));
    EXPECT_EQ(notice.what, static_cast<uint32>(KN_INTERNAL_WILLCONNECTBACK));
    // The server is done with the session once it has told us.
    EXPECT_TRUE(WaitForClose(session));
    CloseSocket(session);

    node = callbackListener.Accept();
    ASSERT_GE(node, 0);
    KNNodeSpec nodeIdentity;
    ASSERT_TRUE(ReceiveIdentity(node, nodeIdentity));
    const char* password = nodeIdentity.GetSpecMessage().FindString("password");
    ASSERT_NE(password, nullptr);
    EXPECT_EQ(password, oneTime);
    ASSERT_TRUE(SendIdentity(node, KNNodeSpec()));
  }

  // Ends the node process's parent connection.
  void Disconnect() {
    CloseSocket(node);
    node = -1;
  }

 private:
  const int serverPort;
  const std::string oneTime;
  const std::string serverPassword;  // empty: none
  Listener callbackListener;
  int node = -1;
};

TEST(ServerRobustness, NothingSecretReachesTheNodeProcessOrTheOutput) {
  const char kServerPassword[] = "bluefinch-7731";
  const char kOneTime[] = "one-time-90210";
  ServerProcess server;
  ASSERT_TRUE(server.Launch({std::string("password=") + kServerPassword})) << server.Output();
  RawClient client(server.Port(), kOneTime, kServerPassword);
  ASSERT_NO_FATAL_FAILURE(client.Connect());
  const std::vector<ProcessInfo> nodes = ChildrenOf(server.Pid());
  ASSERT_EQ(nodes.size(), 1u);
  // One word: the server's own file, whatever name the server was started by.
  const std::string commandLine = ReadProcFile(nodes[0].pid, "cmdline");
  char* ownFile = realpath(kProgram, nullptr);
  ASSERT_NE(ownFile, nullptr);
  EXPECT_EQ(commandLine, std::string(ownFile) + '\0');
  std::free(ownFile);
  const std::string environment = ReadProcFile(nodes[0].pid, "environ");
  ASSERT_FALSE(environment.empty());
  for (const char* secret : {kServerPassword, kOneTime}) {
    EXPECT_EQ(environment.find(secret), std::string::npos) << secret;
    EXPECT_EQ(server.Output().find(secret), std::string::npos) << secret;
  }
  client.Disconnect();
  EXPECT_TRUE(WaitForChildren(server.Pid(), 0));
}

TEST(ServerRobustness, SilentSlowAndGarbageClientsCostOnlyTheirOwnSessions) {
  ServerProcess server;
  ASSERT_TRUE(server.Launch()) << server.Output();

  // A client that starts an identity and then sends one byte now and then,
  // never finishing it.
  std::atomic<bool> stop(false);
  const int slow = ConnectTo(server.Port());
  ASSERT_GE(slow, 0);
  const char header[] = {0, 0, 0x40, 0};  // a frame of 16 KiB is announced
  ASSERT_EQ(send(slow, header, 1, MSG_NOSIGNAL), 1);
  std::thread trickle([&] {
    for (size_t at = 1; !stop; at++) {
      const char byte = at < sizeof header ? header[at] : 'x';
      if (send(slow, &byte, 1, MSG_NOSIGNAL) != 1) break;
      for (int i = 0; i < 20 && !stop; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // A client that says nothing at all.
  const int silent = ConnectTo(server.Port());
  ASSERT_GE(silent, 0);
  // A client that sends garbage is sent away.
  const int garbage = ConnectTo(server.Port());
  ASSERT_GE(garbage, 0);
  const std::string junk(64, '\xee');
  ASSERT_EQ(send(garbage, junk.data(), junk.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(junk.size()));
  EXPECT_TRUE(WaitForClose(garbage));

  // Meanwhile a well-behaved client still gets its node process.
  RawClient client(server.Port(), "pass-1");
  EXPECT_NO_FATAL_FAILURE(client.Connect());

  stop = true;
  trickle.join();
  for (int socket : {slow, silent, garbage}) CloseSocket(socket);
  client.Disconnect();
  EXPECT_TRUE(WaitForChildren(server.Pid(), 0));
  EXPECT_EQ(server.WaitForExit(std::chrono::milliseconds(0)), -1) << "the server still runs";
}

// Descriptors open in process `pid` now.
size_t OpenDescriptors(pid_t pid) {
  size_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error);
       !error && entry != std::filesystem::directory_iterator(); entry.increment(error))
    count++;
  return count;
}

// Lets this process open at least `needed` descriptors; false when the
// system does not allow as many.
bool AllowDescriptors(rlim_t needed) {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < needed) return false;
  if (limit.rlim_cur >= needed) return true;
  limit.rlim_cur = limit.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST(ServerRobustness, AThousandSilentConnectionsAreHeldWithoutThreadsAndAClientStillGetsIn) {
  const size_t kSilent = 1000;
  // The server takes the same hard limit and keeps a quarter for itself.
  if (!AllowDescriptors(2 * kSilent)) GTEST_SKIP() << "fewer than 2,000 descriptors allowed";
  ServerProcess server;
  ASSERT_TRUE(server.Launch()) << server.Output();
  const size_t descriptors = OpenDescriptors(server.Pid());
  const long threads = ProcStatusValue(server.Pid(), "Threads");

  std::vector<int> silent;
  for (size_t i = 0; i < kSilent; i++) {
    silent.push_back(ConnectTo(server.Port()));
    ASSERT_GE(silent.back(), 0) << i;
  }
  // All taken in by the server, not waiting in its backlog.
  ASSERT_TRUE(Eventually([&] { return OpenDescriptors(server.Pid()) >= descriptors + kSilent; }))
      << OpenDescriptors(server.Pid()) << " descriptors";
  EXPECT_EQ(threads, ProcStatusValue(server.Pid(), "Threads"));

  RawClient client(server.Port(), "pass-beside-the-silent");
  EXPECT_NO_FATAL_FAILURE(client.Connect());
  client.Disconnect();

  size_t letGo = 0;
  for (int socket : silent) {
    pollfd entry = {socket, POLLIN, 0};
    if (poll(&entry, 1, 0) != 0) letGo++;
  }
  EXPECT_EQ(0u, letGo) << "silent connections closed before their time";
  for (int socket : silent) CloseSocket(socket);
  EXPECT_TRUE(WaitForChildren(server.Pid(), 0));
  // The thousand are let go (a descriptor or two of other kinds may come and
  // go meanwhile, such as the sanitizer's own).
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors(server.Pid()) < descriptors + 10; }))
      << OpenDescriptors(server.Pid()) << " descriptors, " << descriptors << " before";
}

TEST(ServerRobustness, ManySessionsLeaveNoProcessThreadOrMemoryBehind) {
  ServerProcess server;
  ASSERT_TRUE(server.Launch()) << server.Output();
  auto session = [&](int i) {
    RawClient client(server.Port(), "pass-" + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(client.Connect());
    client.Disconnect();
  };
  auto refusedSession = [&] {
    const int socket = ConnectTo(server.Port());
    ASSERT_GE(socket, 0);
    // An identity without a call-back location: admitted, then dropped.
    ASSERT_TRUE(SendIdentity(socket, KNNodeSpec("nobody")));
    EXPECT_TRUE(WaitForClose(socket));
    CloseSocket(socket);
  };
  auto settled = [&](long threads) {
    return Eventually([&] {
      return ChildrenOf(server.Pid()).empty() &&
             ProcStatusValue(server.Pid(), "Threads") == threads;
    });
  };

  // An idle server: its application thread, its accept thread and the
  // thread that waits for a stop signal.
  const long threads = ProcStatusValue(server.Pid(), "Threads");
  EXPECT_EQ(threads, 3 + testsupport::kRuntimeThreads);
  for (int i = 0; i < 20; i++) {
    ASSERT_NO_FATAL_FAILURE(session(i));
    ASSERT_NO_FATAL_FAILURE(refusedSession());
  }
  ASSERT_TRUE(settled(threads)) << "threads now " << ProcStatusValue(server.Pid(), "Threads");
  const long memory = ProcStatusValue(server.Pid(), "VmRSS");

  // 1,000 sessions: 300 that start a node process, 700 that are dropped.
  for (int i = 0; i < 1000; i++) {
    if (i % 10 < 3)
      ASSERT_NO_FATAL_FAILURE(session(i));
    else
      ASSERT_NO_FATAL_FAILURE(refusedSession());
  }
  EXPECT_TRUE(settled(threads)) << "threads now " << ProcStatusValue(server.Pid(), "Threads");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (Under the address sanitizer freed memory stays in quarantine, and the
  // thread sanitizer keeps state for every thread that ended, so the resident
  // size says nothing there.) A session that left 1 KiB behind would show
  // here.
  const long grown = ProcStatusValue(server.Pid(), "VmRSS") - memory;
  EXPECT_LT(grown, 600L) << "KiB more after 1,000 sessions";
#else
  (void)memory;
#endif
}

}  // namespace
