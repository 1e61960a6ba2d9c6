/*
 * Counts the threads of the calling process from the entries of /proc/self/task, and polls that
 * count about every millisecond until it is low enough or kHangGuard has passed.
 */
#include "LooperTestSupport.h"

#include <OS.h>
#include <dirent.h>

namespace looper_test {

int CountProcessThreads() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

int WaitForThreadCountAtMost(int count) {
  const bigtime_t deadline =
      system_time() + std::chrono::duration_cast<std::chrono::microseconds>(kHangGuard).count();
  int seen = CountProcessThreads();
  while (seen > count && system_time() < deadline) {
    snooze(1000);
    seen = CountProcessThreads();
  }
  // Still above `count` after a timeout, so callers must compare the result themselves.
  return seen;
}

}  // namespace looper_test
