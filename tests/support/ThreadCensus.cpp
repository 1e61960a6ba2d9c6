#include "ThreadCensus.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "Waiting.h"

namespace testsupport {
namespace {

status_t Nothing(void*) { return B_OK; }

int32 CountAbove(thread_id mark, const char* prefix) {
  // The caller is in the table from its first kits call on.
  find_thread(nullptr);
  const size_t length = std::min(std::strlen(prefix), size_t(B_OS_NAME_LENGTH - 1));
  int32 cookie = 0;
  int32 count = 0;
  thread_info info;
  while (get_next_thread_info(0, &cookie, &info) == B_OK)
    if (info.thread > mark && std::strncmp(info.name, prefix, length) == 0) count++;
  return count;
}

}  // namespace

int32 CountKitsThreads(const char* prefix) { return CountAbove(0, prefix); }

ThreadCensus::ThreadCensus() {
  // The id of a thread made and ended here is above every id handed out so
  // far, the calling thread's included.
  find_thread(nullptr);
  fMark = spawn_thread(Nothing, "thread census mark", B_NORMAL_PRIORITY, nullptr);
  status_t exitValue;
  if (fMark < 0)
    ADD_FAILURE() << "no thread to mark the census with: " << fMark;
  else
    wait_for_thread(fMark, &exitValue);
}

int32 ThreadCensus::Count(const char* prefix) const { return CountAbove(fMark, prefix); }

bool ThreadCensus::WaitForAtMost(int32 count, const char* prefix) const {
  const std::string wanted = prefix;
  return Eventually([&] { return Count(wanted.c_str()) <= count; });
}

void StartRuntimeThreads() {
  static std::once_flag started;
  std::call_once(started, [] { std::thread([] {}).join(); });
}

int CountSystemThreads() {
  StartRuntimeThreads();
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(tasks))
    if (entry->d_name[0] != '.') count++;
  closedir(tasks);
  return count;
}

}  // namespace testsupport
