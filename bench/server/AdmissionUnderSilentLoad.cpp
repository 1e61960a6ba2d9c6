// How a server admits clients while many silent connections from one address
// are held open: the time for a correct client to be admitted (identity to
// reply) and to get its remote child (ADDCOMPONENTS to the success reply,
// node process and call-back included), p50 and max over the tries; and the
// server's resident memory and threads, idle and while the connections are
// held. A plain program: bench_admission [silent-connections] [tries].
#include <KelpnetDefs.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ServerTestSupport.h"

namespace {

using namespace kntest;
using Clock = std::chrono::steady_clock;

const char kPassword[] = "bench-password";

// Counts the entries of /proc/<pid>/fd. The error_code overloads keep a vanished or unreadable
// process from throwing: the loop ends and the count so far is returned, 0 if the directory could
// not be opened.
size_t OpenDescriptors(pid_t pid) {
  size_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error);
       !error && entry != std::filesystem::directory_iterator(); entry.increment(error))
    count++;
  return count;
}

double Milliseconds(Clock::duration elapsed) {
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

// Takes its own copy because sorting reorders it. p50 is the upper middle value: of 20 times,
// index 10, the eleventh smallest.
void PrintFigure(const char* what, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  std::printf("%-28s p50 %8.2f ms   max %8.2f ms   (%zu tries)\n", what, times[times.size() / 2],
              times.back(), times.size());
}

void PrintServer(const char* when, pid_t pid) {
  std::printf("server %-22s VmRSS %6ld KiB   threads %3ld   descriptors %5zu\n", when,
              ProcStatusValue(pid, "VmRSS"), ProcStatusValue(pid, "Threads"), OpenDescriptors(pid));
}

}  // namespace

int main(int argc, char** argv) {
  const size_t silentCount = argc > 1 ? size_t(std::atol(argv[1])) : 1000;
  const int tries = argc > 2 ? std::atoi(argv[2]) : 20;
  rlimit limit;
  // Each silent connection costs a descriptor here and another in the server, so the soft limit
  // goes up to the hard one before the launch; child processes inherit it. If raising it fails,
  // the run goes on with the old limit.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }

  ServerProcess server;
  if (!server.Launch({std::string("password=") + kPassword})) {
    std::fprintf(stderr, "the server did not start:\n%s", server.Output().c_str());
    return 1;
  }
  PrintServer("idle", server.Pid());

  const size_t before = OpenDescriptors(server.Pid());
  std::vector<int> silent;
  for (size_t i = 0; i < silentCount; i++) {
    const int socket = ConnectTo(server.Port());
    if (socket < 0) {
      std::fprintf(stderr, "connection %zu failed\n", i);
      return 1;
    }
    silent.push_back(socket);
  }
  // A connect can succeed before the server accepts, so the server's own descriptor count decides:
  // from a baseline of 12, 1000 connections need 1012. A shortfall is only reported.
  if (!Eventually([&] { return OpenDescriptors(server.Pid()) >= before + silentCount; }))
    std::fprintf(stderr, "the server does not hold all %zu connections\n", silentCount);
  std::printf("%zu silent connections from 127.0.0.1 held\n", silentCount);
  PrintServer("holding them", server.Pid());

  std::vector<double> admissions;
  for (int i = 0; i < tries; i++) {
    // Started before the connect, so the figure includes setting up the TCP connection. A failed
    // try is recorded too, with the time until it failed.
    const Clock::time_point start = Clock::now();
    const int socket = ConnectTo(server.Port());
    BMessage specMessage;
    specMessage.AddString("password", kPassword);
    KNNodeSpec reply;
    const bool admitted = socket >= 0 &&
                          SendIdentity(socket, KNNodeSpec("client", "", 0, specMessage)) &&
                          ReceiveIdentity(socket, reply);
    admissions.push_back(Milliseconds(Clock::now() - start));
    CloseSocket(socket);
    if (!admitted) std::fprintf(stderr, "try %d: not admitted\n", i);
  }

  // Declared after the server and so destroyed before it. No try removes its child, so each needs
  // a name of its own and later ones join those already there.
  TestTree tree;
  std::vector<double> children;
  for (int i = 0; i < tries; i++) {
    BMessage add = AddCommand("");
    const KNNodeSpec child =
        RemoteChild(("child" + std::to_string(i)).c_str(), server.Port(), kPassword);
    add.AddFlat(KN_NAME_CHILDREN, &child);
    const Clock::time_point start = Clock::now();
    tree.Send(add);
    const bool added = tree.App().WaitFor(WithCode(kSuccess), 1).size() == 1;
    children.push_back(Milliseconds(Clock::now() - start));
    // Clears the success just counted, which could otherwise satisfy the next try's wait at once.
    tree.App().Forget();
    if (!added) std::fprintf(stderr, "try %d: no remote child\n", i);
  }
  PrintServer("after the tries", server.Pid());

  PrintFigure("admitted (identity->reply)", admissions);
  PrintFigure("remote child (add->reply)", children);
  size_t letGo = 0;
  for (int socket : silent) {
    pollfd entry = {socket, POLLIN, 0};
    // With a zero timeout poll only looks. A close by the peer makes the socket readable, so the
    // count relies on the server sending nothing to a silent client.
    if (poll(&entry, 1, 0) != 0) letGo++;
  }
  std::printf("silent connections closed by the server meanwhile: %zu\n", letGo);
  for (int socket : silent) CloseSocket(socket);
  return 0;
}
