// knMessengerLock: holds a looper locked for its own lifetime, locked through
// a messenger aimed at it (knLockLooper), so that a looper that has gone is
// never touched. IsLocked tells whether the lock was had; without it the
// looper must not be used, and nothing is unlocked. Belongs to the thread
// that made it.
#ifndef _KN_MESSENGER_LOCK_H
#define _KN_MESSENGER_LOCK_H

#include <Looper.h>
#include <Messenger.h>
#include <ThreadSafety.h>

class KN_SCOPED_CAPABILITY knMessengerLock {
 public:
  // Check IsLocked before touching the looper.
  KN_NO_THREAD_SAFETY_ANALYSIS knMessengerLock(const BMessenger& target, BLooper* looper)
      KN_ACQUIRE(looper)
      : locked(knLockLooper(target, looper) ? looper : nullptr) {}
  KN_NO_THREAD_SAFETY_ANALYSIS ~knMessengerLock() KN_RELEASE() {
    if (locked != nullptr) locked->Unlock();
  }

  knMessengerLock(const knMessengerLock&) = delete;
  knMessengerLock& operator=(const knMessengerLock&) = delete;

  bool IsLocked() const { return locked != nullptr; }

 private:
  BLooper* const locked;  // null: not had
};

#endif  // _KN_MESSENGER_LOCK_H
