// knMutex: a plain, non-re-entrant lock that the thread-safety analysis
// knows (std::mutex carries no annotations), for the framework's short
// critical sections that want neither BLocker's re-entrance nor its place in
// the loopers' wait-for graph: a registry looked up on every call, state
// shared with a condition variable. knMutexLock holds one for its lifetime.
// A condition wait takes the knMutex itself with std::condition_variable_any
// (it unlocks and locks it again before the wait returns):
//
//   knMutexLock lock(mutex);
//   arrived.wait(mutex, [&] { return ready; });
#ifndef _KN_MUTEX_H
#define _KN_MUTEX_H

#include <ThreadSafety.h>

#include <mutex>

class KN_CAPABILITY("mutex") knMutex {
 public:
  knMutex() = default;
  knMutex(const knMutex&) = delete;
  knMutex& operator=(const knMutex&) = delete;

  // Lower case, so that standard waits and guards can take it.
  void lock() KN_ACQUIRE() { mutex.lock(); }
  void unlock() KN_RELEASE() { mutex.unlock(); }

 private:
  std::mutex mutex;
};

class KN_SCOPED_CAPABILITY knMutexLock {
 public:
  explicit knMutexLock(knMutex& held) KN_ACQUIRE(held) : mutex(held) { held.lock(); }
  ~knMutexLock() KN_RELEASE() { mutex.unlock(); }

  knMutexLock(const knMutexLock&) = delete;
  knMutexLock& operator=(const knMutexLock&) = delete;

 private:
  knMutex& mutex;
};

#endif  // _KN_MUTEX_H
