#include <Locker.h>

#include <chrono>
#include <cstring>

namespace {

// Beyond this a wait is as good as endless, and adding it to a clock would
// overflow.
const bigtime_t kLongestFiniteWait = (bigtime_t)1 << 50;

}  // namespace

BLocker::BLocker() : BLocker("BLocker") {}

BLocker::BLocker(const char* name) {
  strncpy(fName, name != nullptr ? name : "", sizeof(fName) - 1);
  fName[sizeof(fName) - 1] = '\0';
}

BLocker::~BLocker() = default;

bool BLocker::Lock() { return LockWithTimeout(B_INFINITE_TIMEOUT) == B_OK; }

status_t BLocker::LockWithTimeout(bigtime_t timeout) {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> guard(fMutex);
  if (fCount > 0 && fOwner == self) {
    fCount++;
    return B_OK;
  }
  auto isFree = [this] { return fCount == 0; };
  if (timeout >= kLongestFiniteWait) {
    fFree.wait(guard, isFree);
  } else if (!isFree()) {
    if (timeout <= 0) return B_TIMED_OUT;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeout);
    if (!fFree.wait_until(guard, deadline, isFree)) return B_TIMED_OUT;
  }
  fOwner = self;
  fCount = 1;
  return B_OK;
}

void BLocker::Unlock() {
  std::unique_lock<std::mutex> guard(fMutex);
  // Only the holder may unlock; anyone else's call changes nothing.
  if (fCount == 0 || fOwner != std::this_thread::get_id()) return;
  if (--fCount > 0) return;
  fOwner = std::thread::id();
  // Notified under the mutex: the next holder may destroy this lock at once
  // (a looper deleted by its quitting thread), so nothing may touch it after
  // the mutex is released.
  fFree.notify_one();
}

bool BLocker::IsLocked() const {
  std::lock_guard<std::mutex> guard(fMutex);
  return fCount > 0 && fOwner == std::this_thread::get_id();
}

int32 BLocker::CountLocks() const {
  std::lock_guard<std::mutex> guard(fMutex);
  return fCount;
}

const char* BLocker::Name() const { return fName; }
