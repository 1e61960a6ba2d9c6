// The process's table of kits threads: threads made by spawn_thread, other
// threads adopted on their first kits call, and the main threads of processes
// made by load_image; and the interruptible wait every blocking kits call
// uses. Internal to the kits; every function may be called from any thread.
#ifndef KN_THREAD_TABLE_H
#define KN_THREAD_TABLE_H

#include <OS.h>
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

// Something a thread can block on: a mutex and a condition that is signalled
// whenever what the mutex guards changes.
struct knWaitable {
  std::mutex mutex;
  std::condition_variable changed;
};

// One thread-data block; the mailbox that holds it owns its bytes.
struct knDataBlock {
  int32 code = 0;
  thread_id sender = -1;
  std::unique_ptr<char[]> bytes;
  size_t size = 0;
};

enum class knThreadKind { kSpawned, kAdopted, kProcess };

struct knThreadEntry : knWaitable {
  knThreadEntry(thread_id id, knThreadKind kind) : id(id), kind(kind) {}
  ~knThreadEntry();  // closes a start-up pipe that is still open

  knThreadEntry(const knThreadEntry&) = delete;
  knThreadEntry& operator=(const knThreadEntry&) = delete;

  // Constant after creation.
  const thread_id id;
  const knThreadKind kind;
  thread_func func = nullptr;  // kSpawned: what the thread runs
  void* data = nullptr;
  pthread_t handle{};  // not kProcess: set before the entry is in the table

  // Touched only by the thread itself (exit_thread's status).
  bool exitCalled = false;
  status_t exitStatus = B_OK;

  // Guarded by mutex.
  pid_t tid = 0;  // the system's thread id once running; kProcess: the pid
  std::string name;
  int32 priority = B_NORMAL_PRIORITY;
  bool resumed = false;      // the gate is open (kSpawned), the process released (kProcess)
  bool suspended = false;    // suspend_thread seen, no resume_thread yet
  bool wakePending = false;  // a resume after a suspend that no snooze has taken yet
  bool finished = false;
  bool gone = false;         // out of the table: every call on it gives B_BAD_THREAD_ID
  int waiters = 0;           // wait_for_thread calls in progress
  bool joinClaimed = false;  // one waiter joins the pthread ...
  bool joined = false;       // ... and tells the others when it has
  status_t exitValue = B_OK;
  std::deque<knDataBlock> mailbox;  // one block, or the blocks a starter sent
  int pendingBlocks = 0;            // kProcess: blocks written to the start-up pipe
  bool reaped = false;              // kProcess: its pid may be reused, never signal it

  // kProcess: orders writes to the start-up pipe and guards its descriptor.
  // Taken before mutex, never while holding it.
  std::mutex pipeLock;
  int startupFd = -1;  // guarded by pipeLock; -1 once closed

  // Set by kill_thread, read by the thread at each wait.
  std::atomic<bool> killed{false};
  // What the thread is doing, for get_thread_info; written by the thread.
  std::atomic<thread_state> state{B_THREAD_RUNNING};

  // What the thread blocks on right now, so kill_thread can wake it.
  // Guarded by waitLock, a leaf lock (nothing is locked while holding it).
  std::mutex waitLock;
  std::shared_ptr<knWaitable> waitingOn;
};

using knThreadRef = std::shared_ptr<knThreadEntry>;

// A fresh id (never handed out before), or B_NO_MORE_THREADS.
thread_id knNextThreadId();
void knInsertThread(const knThreadRef& entry);
// Takes an entry out of the table (the last wait_for_thread on it does).
void knEraseThread(thread_id id);
// Null when the id is unknown or its thread has gone.
knThreadRef knLookupThread(thread_id id);
// The entry with the lowest id above `after`, or null.
knThreadRef knThreadAfter(thread_id after);
// How many entries the table holds, ended ones not yet taken out included
// (what its upkeep can be checked by).
size_t knCountThreadEntries();

// The calling thread's entry; a thread not made by spawn_thread is adopted on
// its first call and leaves the table when it ends.
knThreadRef knCurrentThread();
// Makes `entry` the calling thread's own (done by a spawned thread first).
void knSetCurrentThread(const knThreadRef& entry);

// Records that the thread or process has ended with `exitValue` and wakes
// everything that waits on it. With no wait_for_thread in progress the entry
// leaves the table at once (a spawned thread's pthread is detached);
// otherwise the last waiter takes it out. Must not be called with the
// entry's mutex held.
void knFinishThread(const knThreadRef& entry, status_t exitValue);

// Best-effort nice value for a kits priority on one system thread.
void knApplyPriority(pid_t tid, int32 priority);

// Blocks the calling thread `self` on `on`, whose mutex `lock` holds, until
// ready() is true (B_OK), system_time() reaches `deadline` (B_TIMED_OUT;
// B_INFINITE_TIMEOUT never does), or kill_thread marks `self` (B_INTERRUPTED).
// A call whose ready() already holds succeeds even for a killed thread.
template <class Ready>
status_t knWait(knThreadEntry& self, const std::shared_ptr<knWaitable>& on,
                std::unique_lock<std::mutex>& lock, bigtime_t deadline, Ready ready);

#include "knWait.inl"

#endif  // KN_THREAD_TABLE_H
