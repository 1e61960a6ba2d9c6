// Threads counted from the kits' own thread table, not from /proc: a thread
// leaves the table when its function is done, and thread ids are never
// handed out twice, so a test can tell its own threads from those of an
// earlier test that are still ending. Also the system's count, for threads
// the kits do not make.
#ifndef KN_TEST_THREAD_CENSUS_H
#define KN_TEST_THREAD_CENSUS_H

#include <OS.h>

namespace testsupport {

// Living kits threads of this process whose names begin with `prefix` (all
// of them for ""); the calling thread counts too.
int32 CountKitsThreads(const char* prefix = "");

// The kits threads made since the census began (spawned, or adopted on their
// first kits call).
class ThreadCensus {
 public:
  ThreadCensus();
  // How many of them live now (names beginning with `prefix`).
  int32 Count(const char* prefix = "") const;
  // Waits until at most `count` of them live; false after the hang guard.
  bool WaitForAtMost(int32 count, const char* prefix = "") const;

 private:
  thread_id fMark;  // every thread made later has a higher id
};

// Threads a sanitizer runtime adds to a process once it has started a
// thread: ThreadSanitizer's background thread.
#if defined(__SANITIZE_THREAD__)
constexpr int kRuntimeThreads = 1;
#else
constexpr int kRuntimeThreads = 0;
#endif

// Makes the threads a runtime starts along with a process's first thread,
// so that counts taken from now on all include them.
void StartRuntimeThreads();

// Every system thread of this process (from /proc/self/task), for threads
// the kits do not make; the runtime's threads are started first.
int CountSystemThreads();

}  // namespace testsupport

#endif  // KN_TEST_THREAD_CENSUS_H
