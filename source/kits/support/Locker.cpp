#include <Locker.h>

#include <chrono>
#include <cstring>

#include "app/internal/LooperWaitGraph.h"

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
  const uint64 self = kits::CurrentThreadKey();
  std::unique_lock<std::mutex> guard(fMutex);
  if (fCount > 0 && fOwner.load() == self) {
    fCount++;
    return B_OK;
  }
  auto isFree = [this] { return fCount == 0; };
  if (!isFree()) {
    if (timeout <= 0) return B_TIMED_OUT;
    // Registered (and ended) under fMutex, so the lock outlives the record;
    // the graph never takes a BLocker's mutex, so the order is safe.
    kits::LooperWait wait(&fOwner);
    kits::BeginWait(&wait);
    bool freed = true;
    if (timeout >= kLongestFiniteWait) {
      fFree.wait(guard, isFree);
    } else {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeout);
      freed = fFree.wait_until(guard, deadline, isFree);
    }
    kits::EndWait(&wait);
    if (!freed) return B_TIMED_OUT;
  }
  fOwner.store(self);
  fCount = 1;
  return B_OK;
}

void BLocker::Unlock() {
  std::unique_lock<std::mutex> guard(fMutex);
  // Only the holder may unlock; anyone else's call changes nothing.
  if (fCount == 0 || fOwner.load() != kits::CurrentThreadKey()) return;
  if (--fCount > 0) return;
  fOwner.store(0);
  // Notified under the mutex: the next holder may destroy this lock at once
  // (a looper deleted by its quitting thread), so nothing may touch it after
  // the mutex is released.
  fFree.notify_one();
}

bool BLocker::IsLocked() const {
  std::lock_guard<std::mutex> guard(fMutex);
  return fCount > 0 && fOwner.load() == kits::CurrentThreadKey();
}

int32 BLocker::CountLocks() const {
  std::lock_guard<std::mutex> guard(fMutex);
  return fCount;
}

const char* BLocker::Name() const { return fName; }
