/*
 * Locks in the constructor, keeps the outcome in fLocked, and on destruction unlocks whichever of
 * locker or looper was really locked.
 */
#include <Autolock.h>
#include <Looper.h>

BAutolock::BAutolock(BLocker& locker) : BAutolock(&locker) {}

BAutolock::BAutolock(BLocker* locker) : fLocker(locker), fLocked(locker->Lock()) {}

BAutolock::BAutolock(BLooper* looper) : fLooper(looper), fLocked(looper->Lock()) {}

BAutolock::~BAutolock() {
  if (!fLocked) return;
  if (fLocker != nullptr)
    fLocker->Unlock();
  else
    fLooper->Unlock();
}

bool BAutolock::IsLocked() const { return fLocked; }
