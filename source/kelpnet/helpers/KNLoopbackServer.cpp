/*
 * Runs the framework library as a child process and learns its port by reading what it prints.
 * Start forks, hands the read end of a pipe to a reader thread and sleeps on a condition variable
 * until that thread announces a port or the end of the output. Stop reverses this: it ends and
 * reaps the process, then the reader, then removes the directory if it was made here. The mutex
 * guards the announced port; the other fields belong to the calling thread.
 */
#include "KNLoopbackServer.h"

#include <KNRootNode.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "kernel/internal/knSyscall.h"

namespace {

// The file this process's framework library was loaded from: also the
// server program.
std::string LibraryFile() {
  // dladdr names the loaded object that holds the address of KNCreateRootNode.
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&KNCreateRootNode), &info) == 0 || info.dli_fname == nullptr)
    return "";
  std::error_code error;
  // The path must be absolute, because the child changes directory before execv and a relative one
  // would be looked up from there.
  const std::filesystem::path path = std::filesystem::canonical(info.dli_fname, error);
  return error ? "" : path.string();
}

std::string MadeUpPassword() {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  unsigned char bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) return "";
  std::string password;
  for (unsigned char byte : bytes) password += kDigits[byte % 36];
  return password;
}

std::string MadeDirectory() {
  std::error_code error;
  std::string pattern = std::filesystem::temp_directory_path(error) / "kelpnet-server.XXXXXX";
  if (error) return "";
  // mkdtemp replaces the X's in the string itself, so pattern then holds the real name.
  return mkdtemp(pattern.data()) != nullptr ? pattern : "";
}

}  // namespace

KNLoopbackServer::KNLoopbackServer(std::function<void(const std::string&)> output)
    : lineOutput(std::move(output)) {}

KNLoopbackServer::~KNLoopbackServer() { Stop(); }

status_t KNLoopbackServer::Start(const std::string& directory, bigtime_t timeout) {
  if (serverPid > 0) return B_ERROR;
  const std::string program = LibraryFile();
  serverPassword = MadeUpPassword();
  if (program.empty() || serverPassword.empty()) {
    std::printf("KNLoopbackServer:  ERROR, couldn't find the server program or make a password!\n");
    return B_ERROR;
  }
  ownsDirectory = directory.empty();
  workingDirectory = ownsDirectory ? MadeDirectory() : directory;
  if (workingDirectory.empty()) {
    std::printf("KNLoopbackServer:  ERROR, couldn't make a directory for the server!\n");
    return B_ERROR;
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return B_ERROR;
  // Built before the fork, since the child of a threaded process should not allocate memory before
  // it execs.
  const std::string password = "password=" + serverPassword;
  // An earlier Stop leaves the flag set and the old port announced. No reader runs at this point,
  // so the port needs no lock.
  stopRequested.store(false);
  announcedPort = 0;
  serverPid = fork();
  if (serverPid == 0) {
    // The server must not outlive the program, even one that crashed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The copies made by dup2 do not carry close-on-exec, so the server keeps its two outputs
    // while both original pipe ends close at execv.
    dup2(ends[1], STDOUT_FILENO);
    dup2(ends[1], STDERR_FILENO);
    // A fresh start for signals: the program's blocked set is its own.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir(workingDirectory.c_str()) != 0) _exit(126);
    const char* argv[] = {program.c_str(), "port=0", password.c_str(), nullptr};
    execv(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  // While this process held a write end, the reader would never see end of file, even with the
  // server gone.
  close(ends[1]);
  if (serverPid < 0) {
    close(ends[0]);
    Stop();
    return B_ERROR;
  }
  outputReader = std::thread(&KNLoopbackServer::ReadOutput, this, ends[0]);
  {
    std::unique_lock<std::mutex> lock(mutex);
    announced.wait_for(lock, std::chrono::microseconds(timeout),
                       [this] { return announcedPort != 0; });
    // Still 0 after a timeout and -1 when the output ended first; both fall through to the failure
    // path below.
    serverPort = announcedPort;
  }
  if (serverPort > 0) return B_OK;
  std::printf("KNLoopbackServer:  ERROR, the server [%s] did not start listening!\n",
              program.c_str());
  Stop();
  return B_ERROR;
}

void KNLoopbackServer::ReadOutput(int fd) {
  std::string pending;
  char buffer[4096];
  bool open = true;
  // Node processes share this pipe and may hold it after the server ends;
  // once told to stop, the reader takes what is there and no more.
  while (open) {
    // Sampled before the poll, so a stop that arrives during it brings one more pass with a zero
    // timeout, which drains what is already in the pipe.
    const bool stopping = stopRequested.load();
    pollfd polled = {fd, POLLIN, 0};
    const int ready = poll(&polled, 1, stopping ? 0 : 100);
    if ((ready < 0 && errno != EINTR) || (ready == 0 && stopping)) break;
    if (ready <= 0) continue;
    const ssize_t got = knRetryOnEintr([&] { return read(fd, buffer, sizeof buffer); });
    open = got > 0;
    if (open) pending.append(buffer, size_t(got));
    // A read may end in the middle of a line; the rest stays in pending until its newline comes.
    size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      if (lineOutput) lineOutput(line);
      long port;
      if (std::sscanf(line.c_str(), "Kelpnet server is listening on port %ld", &port) == 1)
        Announce(int(port));
    }
  }
  // Wakes a Start still waiting when the server ended without listening. After a port was
  // announced this changes nothing.
  Announce(-1);
  close(fd);
}

void KNLoopbackServer::Announce(int port) {
  std::lock_guard<std::mutex> lock(mutex);
  if (announcedPort != 0) return;
  announcedPort = port;
  announced.notify_all();
}

void KNLoopbackServer::Stop() {
  // The server is reaped before the reader is told to stop, so its last lines are already in the
  // pipe and still get delivered.
  if (serverPid > 0) {
    kill(serverPid, SIGTERM);
    knRetryOnEintr([&] { return waitpid(serverPid, nullptr, 0); });
    serverPid = -1;
  }
  stopRequested.store(true);
  if (outputReader.joinable()) outputReader.join();
  serverPort = -1;
  // A directory given by the caller is left alone.
  if (ownsDirectory && !workingDirectory.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(workingDirectory, ignored);
    workingDirectory.clear();
  }
  ownsDirectory = false;
}

KNNodeSpec KNLoopbackServer::ChildSpec(const char* nodeName) const {
  BMessage login;
  login.AddString("password", serverPassword.c_str());
  return KNNodeSpec(nodeName, "127.0.0.1", serverPort, login);
}
