// Helpers shared by the kernel kit tests: bounded polling (a hang guard, not
// a timing assertion) and what /proc tells about threads and processes.
#ifndef KERNEL_TEST_SUPPORT_H
#define KERNEL_TEST_SUPPORT_H

#include <OS.h>
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Waiting.h"

namespace kernel_test {

// Polls until `condition` holds; false after `limit` µs (which only a hang
// reaches).
inline bool WaitUntil(const std::function<bool()>& condition,
                      bigtime_t limit = testsupport::kHangGuardMicros) {
  const bigtime_t end = system_time() + limit;
  while (!condition()) {
    if (system_time() > end) return false;
    usleep(500);
  }
  return true;
}

// Acquires `sem` unless that takes longer than a hang would.
inline status_t AcquireWithin(sem_id sem, bigtime_t limit = testsupport::kHangGuardMicros) {
  return acquire_sem_etc(sem, 1, B_RELATIVE_TIMEOUT, limit);
}

// Waits until a resumed thread has ended. Whether wait_for_thread still
// found it depends on who came first, so both answers count.
inline bool Ended(thread_id thread) {
  const status_t waited = wait_for_thread(thread, nullptr);
  return waited == B_OK || waited == B_BAD_THREAD_ID;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The system ids of this process's threads.
inline std::vector<pid_t> Tasks() {
  std::vector<pid_t> tasks;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') tasks.push_back(static_cast<pid_t>(std::stol(entry->d_name)));
    closedir(dir);
  }
  return tasks;
}

// The thread of this process whose system name is `name`, or 0.
inline pid_t FindTask(const std::string& name) {
  for (pid_t task : Tasks()) {
    std::string comm = ReadFile("/proc/self/task/" + std::to_string(task) + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) return task;
  }
  return 0;
}

// The number of the system call `task` (of process `pid`) is blocked in, or
// -1 when it runs, has gone or the system does not tell.
inline long BlockedSyscall(pid_t pid, pid_t task) {
  std::string text =
      ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(task) + "/syscall");
  if (text.empty() || !isdigit(static_cast<unsigned char>(text[0]))) return -1;
  return std::stol(text);
}

// Whether this system shows the blocking system call of a thread.
inline bool SyscallsVisible() { return !ReadFile("/proc/self/syscall").empty(); }

// Waits until `task` of `pid` blocks in system call `number` (true) or has
// gone (false). Where the system does not tell, waits for nothing (true).
inline bool WaitUntilBlockedIn(pid_t pid, pid_t task, long number) {
  if (!SyscallsVisible()) return true;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(task);
  WaitUntil([&] { return !Exists(dir) || BlockedSyscall(pid, task) == number; });
  return Exists(dir) && BlockedSyscall(pid, task) == number;
}

// Kits threads of this process that the table still holds.
inline int CountTableThreads() {
  int32 cookie = 0;
  thread_info info;
  int count = 0;
  while (get_next_thread_info(0, &cookie, &info) == B_OK) count++;
  return count;
}

inline thread_state StateOf(thread_id thread) {
  thread_info info;
  return get_thread_info(thread, &info) == B_OK ? info.state : thread_state(0);
}

}  // namespace kernel_test

#endif  // KERNEL_TEST_SUPPORT_H
