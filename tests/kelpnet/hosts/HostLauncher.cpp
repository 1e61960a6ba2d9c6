// Starts a program as if on another machine: inside a named network
// namespace, with a host name of its own, and bound to die with whoever
// started it, so that a test process that dies takes its hosts' servers
// with it.
//
//   kn-host-launcher <namespace> <host name> <program> [arguments...]
//
// The program replaces the launcher (same process). Exit status 127 when it
// could not be started.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int Fail(const char* what) {
  std::fprintf(stderr, "kn-host-launcher: %s: %s\n", what, std::strerror(errno));
  return 127;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: kn-host-launcher <namespace> <host name> <program> [args...]\n");
    return 127;
  }
  const pid_t starter = getppid();
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return Fail("prctl");
  // The starter may have died before the request took effect.
  if (getppid() != starter) return 127;
  const std::string path = std::string("/run/netns/") + argv[1];
  const int space = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (space < 0) return Fail(path.c_str());
  if (setns(space, CLONE_NEWNET) != 0) return Fail("setns");
  close(space);
  if (unshare(CLONE_NEWUTS) != 0) return Fail("unshare");
  if (sethostname(argv[2], std::strlen(argv[2])) != 0) return Fail("sethostname");
  execv(argv[3], argv + 3);
  return Fail(argv[3]);
}
