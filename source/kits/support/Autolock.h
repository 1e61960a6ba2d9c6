// BAutolock: holds a BLocker or a looper locked for its own lifetime: it
// locks on construction and unlocks on destruction, on every way out of the
// scope. A BLocker's lock is always had. A looper's fails once the looper has
// gone or is quitting (see Looper.h), which IsLocked tells; the guard then
// unlocks nothing. Belongs to the thread that made it.
#ifndef _AUTOLOCK_H
#define _AUTOLOCK_H

#include <Locker.h>
#include <ThreadSafety.h>

class BLooper;

class KN_SCOPED_CAPABILITY BAutolock {
 public:
  explicit BAutolock(BLocker& locker) KN_ACQUIRE(locker);
  explicit BAutolock(BLocker* locker) KN_ACQUIRE(locker);
  // Check IsLocked before touching the looper.
  explicit BAutolock(BLooper* looper) KN_ACQUIRE(looper);
  ~BAutolock() KN_RELEASE();

  BAutolock(const BAutolock&) = delete;
  BAutolock& operator=(const BAutolock&) = delete;

  bool IsLocked() const;

 private:
  BLocker* fLocker = nullptr;
  BLooper* fLooper = nullptr;
  bool fLocked = false;
};

#endif  // _AUTOLOCK_H
