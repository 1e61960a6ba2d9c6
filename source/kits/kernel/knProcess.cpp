// Processes made by load_image, and the start-up gate that holds such a
// process before its main.
//
// The starter hands the new process the read end of a pipe, naming its
// descriptor in the environment variable below. The process's kits read that
// pipe from a static constructor, before main: framed thread-data blocks
// (kept in the main thread's mailbox), then a release record. The end of the
// pipe before the release (the starter died, or killed the process) makes
// the process exit without running main. A program that was not started this
// way finds no variable and the gate does nothing.
#include "internal/knProcess.h"

#include <OS.h>
#include <fcntl.h>
#include <image.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "internal/knSyscall.h"
#include "internal/knThreadTable.h"

namespace {

constexpr char kStartupVariable[] = "KITS_STARTUP_FD";

// One record on the start-up pipe: this header, then `size` bytes.
struct knStartupRecord {
  uint32 kind;
  int32 code;
  int32 sender;
  uint32 size;
};

constexpr uint32 kRecordData = 0x4b444154;     // a thread-data block
constexpr uint32 kRecordRelease = 0x4b52554e;  // run main now

// More than any block a starter hands over; a larger size means the pipe
// carries garbage.
constexpr uint32 kMaxBlockSize = 64u << 20;

// Leaf of the program path, the name the process's entry shows.
std::string LeafName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return std::string(slash ? slash + 1 : path).substr(0, B_OS_NAME_LENGTH - 1);
}

bool IsStartupVariable(const char* assignment) {
  const size_t length = sizeof kStartupVariable - 1;
  return std::strncmp(assignment, kStartupVariable, length) == 0 && assignment[length] == '=';
}

status_t WriteRecord(int fd, uint32 kind, int32 code, const void* bytes, size_t size) {
  knStartupRecord header = {kind, code, knCurrentThread()->id, static_cast<uint32>(size)};
  if (knWriteFully(fd, &header, sizeof header) < 0 ||
      (size > 0 && knWriteFully(fd, bytes, size) < 0))
    return errno == EPIPE ? B_BAD_THREAD_ID : b_status_from_errno(errno);
  return B_OK;
}

// Waits for the process to end, then reaps it and finishes its entry.
extern "C" void* knReapProcess(void* argument) {
  knThreadRef process = std::move(*static_cast<knThreadRef*>(argument));
  delete static_cast<knThreadRef*>(argument);
  pid_t pid;
  {
    std::lock_guard<std::mutex> guard(process->mutex);
    pid = process->tid;
  }
  // Until the zombie is reaped its pid cannot be reused: note first that it
  // must not be signalled any more, then reap it.
  siginfo_t info;
  knRetryOnEintr([&] { return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT); });
  {
    std::lock_guard<std::mutex> guard(process->mutex);
    process->reaped = true;
  }
  int status = 0;
  status_t exitValue = B_ERROR;
  if (knRetryOnEintr([&] { return waitpid(pid, &status, 0); }) == pid) {
    if (WIFEXITED(status))
      exitValue = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
      exitValue = 128 + WTERMSIG(status);
  }
  knFinishThread(process, exitValue);
  return nullptr;
}

// Starts the reaper of `process`: a plain detached thread, outside the table.
bool StartReaper(const knThreadRef& process) {
  auto* argument = new (std::nothrow) knThreadRef(process);
  if (argument == nullptr) return false;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t reaper;
  int error = pthread_create(&reaper, &attributes, knReapProcess, argument);
  pthread_attr_destroy(&attributes);
  if (error != 0) delete argument;
  return error == 0;
}

// Spawns argv[0] with the start-up pipe's read end as its only extra
// descriptor. Returns the pid or a negative status.
pid_t Spawn(const std::vector<char*>& argv, const std::vector<char*>& envp, int readEnd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Duplicating a descriptor onto itself clears its close-on-exec flag in
  // the child only, so no other child started meanwhile inherits it.
  posix_spawn_file_actions_adddup2(&actions, readEnd, readEnd);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : b_status_from_errno(error);
}

}  // namespace

thread_id load_image(int32 argc, const char** argv, const char** envp) {
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) return B_BAD_VALUE;
  for (int32 i = 0; i < argc; i++)
    if (argv[i] == nullptr) return B_BAD_VALUE;

  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return b_status_from_errno(errno);

  // posix_spawn takes char* arrays; it does not write through them.
  std::vector<char*> arguments;
  for (int32 i = 0; i < argc; i++) arguments.push_back(const_cast<char*>(argv[i]));
  arguments.push_back(nullptr);
  const std::string handOver = std::string(kStartupVariable) + "=" + std::to_string(pipeEnds[0]);
  std::vector<char*> environment;
  for (const char** at = envp; at != nullptr && *at != nullptr; at++)
    if (!IsStartupVariable(*at)) environment.push_back(const_cast<char*>(*at));
  environment.push_back(const_cast<char*>(handOver.c_str()));
  environment.push_back(nullptr);

  thread_id id = knNextThreadId();
  pid_t pid = id < 0 ? id : Spawn(arguments, environment, pipeEnds[0]);
  close(pipeEnds[0]);
  if (pid < 0) {
    close(pipeEnds[1]);
    return pid;
  }

  auto process = std::make_shared<knThreadEntry>(id, knThreadKind::kProcess);
  {
    std::lock_guard<std::mutex> guard(process->pipeLock);
    process->startupFd = pipeEnds[1];
  }
  {
    std::lock_guard<std::mutex> guard(process->mutex);
    process->tid = pid;
    process->name = LeafName(argv[0]);
  }
  knInsertThread(process);
  if (!StartReaper(process)) {
    // Without a reaper nobody would collect it: end it here.
    kill(pid, SIGKILL);
    knRetryOnEintr([&] { return waitpid(pid, nullptr, 0); });
    knFinishThread(process, B_ERROR);
    return B_NO_MORE_THREADS;
  }
  return id;
}

status_t knResumeProcess(const knThreadRef& process) {
  std::lock_guard<std::mutex> pipeGuard(process->pipeLock);
  {
    std::lock_guard<std::mutex> guard(process->mutex);
    if (process->finished) return B_BAD_THREAD_ID;
    if (process->resumed) return B_BAD_THREAD_STATE;
    process->resumed = true;
  }
  status_t result = WriteRecord(process->startupFd, kRecordRelease, 0, nullptr, 0);
  close(process->startupFd);
  process->startupFd = -1;
  return result;
}

status_t knKillProcess(const knThreadRef& process) {
  std::lock_guard<std::mutex> guard(process->mutex);
  if (process->reaped) return B_BAD_THREAD_ID;
  process->killed.store(true);
  return kill(process->tid, SIGKILL) == 0 ? B_OK : b_status_from_errno(errno);
}

status_t knSendToProcess(const knThreadRef& process, int32 code, const void* buffer, size_t size) {
  if (size > kMaxBlockSize) return B_BAD_VALUE;
  std::lock_guard<std::mutex> pipeGuard(process->pipeLock);
  {
    std::lock_guard<std::mutex> guard(process->mutex);
    if (process->finished) return B_BAD_THREAD_ID;
    if (process->resumed) return B_BAD_THREAD_STATE;
  }
  status_t result = WriteRecord(process->startupFd, kRecordData, code, buffer, size);
  if (result == B_OK) {
    std::lock_guard<std::mutex> guard(process->mutex);
    process->pendingBlocks++;
  }
  return result;
}

bool knProcessHasData(const knThreadRef& process) {
  std::lock_guard<std::mutex> guard(process->mutex);
  return !process->resumed && !process->finished && process->pendingBlocks > 0;
}

// --- The process's own side ------------------------------------------------

namespace {

// The descriptor named by the hand-over variable, or -1 when this process
// was not started by load_image. The variable is gone afterwards.
int TakeStartupDescriptor() {
  const char* value = getenv(kStartupVariable);
  if (value == nullptr) return -1;
  char* end = nullptr;
  errno = 0;
  long fd = std::strtol(value, &end, 10);
  const bool wellFormed = errno == 0 && end != value && *end == '\0' && fd >= 0 && fd < INT32_MAX;
  unsetenv(kStartupVariable);
  // Only the read end of a pipe can be a start-up pipe.
  struct stat info;
  if (!wellFormed || fstat(static_cast<int>(fd), &info) != 0 || !S_ISFIFO(info.st_mode) ||
      (fcntl(static_cast<int>(fd), F_GETFL) & O_ACCMODE) != O_RDONLY)
    return -1;
  // Nothing this process starts inherits the pipe.
  fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(fd);
}

// Holds the process until its starter releases it; the starter's blocks go
// to the main thread's mailbox. Exits when the pipe ends before the release.
void PassStartupGate() {
  const int fd = TakeStartupDescriptor();
  if (fd < 0) return;
  knThreadRef self = knCurrentThread();
  for (;;) {
    knStartupRecord header;
    if (knReadFully(fd, &header, sizeof header) != static_cast<ssize_t>(sizeof header)) _exit(1);
    if (header.kind == kRecordRelease) break;
    if (header.kind != kRecordData || header.size > kMaxBlockSize) _exit(1);
    knDataBlock block;
    block.code = header.code;
    block.sender = header.sender;
    block.size = header.size;
    if (header.size > 0) {
      block.bytes.reset(new (std::nothrow) char[header.size]);
      if (!block.bytes ||
          knReadFully(fd, block.bytes.get(), header.size) != static_cast<ssize_t>(header.size))
        _exit(1);
    }
    std::lock_guard<std::mutex> guard(self->mutex);
    self->mailbox.push_back(std::move(block));
  }
  close(fd);
}

struct knStartupGate {
  knStartupGate() { PassStartupGate(); }
} gStartupGate;

}  // namespace
