/*
 * Runs Xvfb as a child process and learns its display number through a pipe. Start finds the
 * program on PATH, forks, and reads digits until a newline; the finished ":<number>" is what
 * Display returns. Stop signals the child, reaps it and clears both the pid and the name, so a
 * second Stop, such as the destructor's, does nothing. Call Stop before starting the same object
 * again, or the first child's pid is lost.
 */
#include "XvfbServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace interface_test {

namespace {

// Where the server writes its display number; any number above the few the
// test harness holds.
constexpr int kDisplayFd = 100;
constexpr int kStartTimeoutMs = 30000;

std::string FindProgram(const char* name) {
  const char* path = std::getenv("PATH");
  std::stringstream directories(path != nullptr ? path : "/usr/bin:/bin");
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    // An empty PATH entry means the current directory.
    const std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::string();
}

}  // namespace

XvfbServer::~XvfbServer() { Stop(); }

bool XvfbServer::Start(int width, int height, std::string* why) {
  const std::string program = FindProgram("Xvfb");
  if (program.empty()) {
    *why = "Xvfb is not installed (Debian package xvfb)";
    return false;
  }
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  const std::string displayFd = std::to_string(kDisplayFd);
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    *why = "no pipe for Xvfb";
    return false;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    dup2(pipeFds[1], kDisplayFd);  // dup2 leaves close-on-exec off
    execl(program.c_str(), "Xvfb", "-displayfd", displayFd.c_str(), "-screen", "0", screen.c_str(),
          "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's copy closed, a child that exits early ends the pipe, and the read below
  // returns 0 instead of waiting for the timeout.
  close(pipeFds[1]);
  if (pid < 0) {
    close(pipeFds[0]);
    *why = "cannot fork for Xvfb";
    return false;
  }
  fPid = pid;
  std::string number;
  for (;;) {
    pollfd ready = {pipeFds[0], POLLIN, 0};
    // The limit applies to each wait for a byte, not to the whole start.
    const int polled = poll(&ready, 1, kStartTimeoutMs);
    if (polled < 0 && errno == EINTR) continue;
    char c;
    if (polled <= 0 || read(pipeFds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(pipeFds[0]);
  if (number.empty()) {
    // Reaps the child, whether it already exited or still hangs.
    Stop(true);
    *why = "Xvfb did not start";
    return false;
  }
  fDisplay = ":" + number;
  return true;
}

void XvfbServer::Stop(bool abruptly) {
  if (fPid <= 0) return;
  kill(fPid, abruptly ? SIGKILL : SIGTERM);
  int status;
  while (waitpid(fPid, &status, 0) < 0 && errno == EINTR) {
  }
  fPid = -1;
  fDisplay.clear();
}

}  // namespace interface_test
