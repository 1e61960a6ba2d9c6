// BLocker: a re-entrant lock. The thread that holds it may lock it again and
// must unlock it as often. Any thread may call; Unlock only by the holder.
// A thread blocked here takes part in the loopers' wait-for graph (see
// Looper.h): a post to a full looper whose thread waits, however indirectly,
// for a lock the poster holds goes in over capacity instead of deadlocking.
#ifndef _LOCKER_H
#define _LOCKER_H

#include <SupportDefs.h>
#include <ThreadSafety.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

class KN_CAPABILITY("mutex") BLocker {
 public:
  BLocker();
  explicit BLocker(const char* name);
  virtual ~BLocker();

  BLocker(const BLocker&) = delete;
  BLocker& operator=(const BLocker&) = delete;

  // True once held.
  bool Lock() KN_ACQUIRE();
  // B_OK when held, B_TIMED_OUT when `timeout` µs passed first; a timeout of 0
  // succeeds only when the lock is free (or already the caller's), and
  // B_INFINITE_TIMEOUT waits as long as it takes.
  status_t LockWithTimeout(bigtime_t timeout);
  // By the holder only; a call from any other thread changes nothing.
  void Unlock() KN_RELEASE();

  bool IsLocked() const;     // held by the calling thread
  int32 CountLocks() const;  // the holder's nesting depth
  const char* Name() const;

 private:
  char fName[32];  // constant after construction

  mutable std::mutex fMutex;
  std::condition_variable fFree;
  // The holder's thread key (0: free); written under fMutex, read without it
  // by the wait-for graph.
  std::atomic<uint64> fOwner{0};
  int32 fCount = 0;  // guarded by fMutex
};

#endif  // _LOCKER_H
