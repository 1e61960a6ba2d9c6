#include "LooperPort.h"

#include <Message.h>

#include <algorithm>
#include <chrono>

#include "LooperWaitGraph.h"

namespace kits {

namespace {

// A looper woken this soon after it fell asleep is taken to be fed a stream
// of messages: it watches its queue for a while before it sleeps again.
constexpr std::chrono::microseconds kStreamGap(1000);

// Longer waits count as infinite: the clock arithmetic would overflow.
constexpr bigtime_t kLongestTimedWait = 1000000LL * 3600 * 24 * 365 * 100;

// Waits on `cv` until `ready` holds or `timeout` µs pass; B_INFINITE_TIMEOUT
// never expires. True when `ready` holds.
template <typename Ready>
bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, bigtime_t timeout,
             Ready ready) {
  if (timeout >= kLongestTimedWait) {
    cv.wait(lock, ready);
    return true;
  }
  return cv.wait_for(lock, std::chrono::microseconds(timeout), ready);
}

void deleteMessages(std::vector<QueuedMessage>& entries) {
  for (QueuedMessage& entry : entries) delete entry.message;
  entries.clear();
}

}  // namespace

LooperPort::LooperPort(BLooper* looper, int32 capacity)
    : fCapacity(capacity > 0 ? capacity : 100), fLooper(looper) {
  fQueue.reserve(fCapacity);
}

LooperPort::~LooperPort() { deleteMessages(fQueue); }

// --- Queue -------------------------------------------------------------------

bool LooperPort::pushLocked(BMessage* const* messages, int32 count, int32 room, BHandler* handler,
                            int32* posted) {
  const int32 take = std::min(count - *posted, std::max<int32>(room, 0));
  for (int32 i = 0; i < take; i++) fQueue.push_back(QueuedMessage{messages[(*posted)++], handler});
  fQueued.store(static_cast<int32>(fQueue.size()), std::memory_order_release);
  if (take == 0 || !fLooperWaiting) return false;
  fLooperWaiting = false;
  return true;
}

status_t LooperPort::Post(BMessage* message, BHandler* handler, bigtime_t timeout) {
  int32 posted;
  return PostMany(&message, 1, handler, timeout, &posted);
}

status_t LooperPort::PostMany(BMessage* const* messages, int32 count, BHandler* handler,
                              bigtime_t timeout, int32* posted) {
  *posted = 0;
  for (int32 i = 0; i < count; i++)
    if (messages[i] == nullptr) return B_BAD_VALUE;
  if (count <= 0) return B_OK;
  const bool infinite = timeout >= kLongestTimedWait;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::microseconds(infinite ? 0 : std::max<bigtime_t>(timeout, 0));
  {
    std::unique_lock<std::mutex> lock(fQueueMutex);
    if (fClosed.load()) return B_BAD_PORT_ID;
    // A looper with no thread yet cannot make room; whoever will Run it may
    // well be the poster.
    const bool unbounded = fLooperThread.load() == 0 || fLoopEnded;
    const int32 room = unbounded ? count : fCapacity - static_cast<int32>(fQueue.size());
    if (pushLocked(messages, count, room, handler, posted)) {
      // Woken after the unlock, so that it does not wake into our mutex;
      // the share keeps the port alive should the looper quit meanwhile.
      const std::shared_ptr<LooperPort> keep = shared_from_this();
      lock.unlock();
      fNotEmpty.Wake();
    }
    if (*posted == count) return B_OK;
    if (timeout <= 0) return B_WOULD_BLOCK;
  }

  // A waiter keeps the port alive: the looper may quit and drop it meanwhile.
  const std::shared_ptr<LooperPort> keep = shared_from_this();
  BlockedPoster me(messages, count, posted, handler);
  LooperWait wait(this, LooperWait::kRoom);
  const bool mayBlock = BeginWait(&wait);
  status_t status = B_OK;
  {
    std::unique_lock<std::mutex> lock(fQueueMutex);
    if (mayBlock) {
      bigtime_t left = timeout;
      if (!infinite) {
        left = std::chrono::duration_cast<std::chrono::microseconds>(
                   deadline - std::chrono::steady_clock::now())
                   .count();
        if (left < 0) left = 0;
      }
      // Closed meanwhile: the queue is gone for good and takes nothing more.
      if (!fClosed.load() &&
          pushLocked(messages, count, fCapacity - static_cast<int32>(fQueue.size()), handler,
                     posted))
        fNotEmpty.Wake();
      if (*posted < count && !fClosed.load() && !fLoopEnded) {
        // The looper moves the rest in itself as it makes room (Take).
        fBlocked.push_back(&me);
        const bool ready = waitFor(me.wake, lock, left, [&] {
          return me.taken || fClosed.load() || fLoopEnded || wait.granted.load();
        });
        if (me.taken) {
          // All in: wait for the turn to leave, which the poster before
          // hands on (Take), then hand it to the next one.
          me.wake.wait(lock, [&] { return me.released; });
          if (me.next != nullptr) releaseLocked(me.next);
        } else {
          fBlocked.erase(std::find(fBlocked.begin(), fBlocked.end(), &me));
          if (!ready) status = B_TIMED_OUT;
        }
      }
    }
    if (status == B_OK && *posted < count) {
      // A poster still waiting when the loop ended would never be handled.
      if (fClosed.load() || (fLoopEnded && !wait.granted.load())) {
        status = B_BAD_PORT_ID;
      } else if (pushLocked(messages, count, count, handler, posted)) {
        // A refused or granted wait closes a cycle: the rest goes in over
        // capacity.
        fNotEmpty.Wake();
      }
    }
  }
  if (mayBlock) EndWait(&wait);
  return status;
}

bool LooperPort::watchWhileEmpty() const {
  // About ten microseconds: longer than a busy poster takes between two
  // messages, shorter than falling asleep and being woken.
  constexpr int kChecks = 200;
  for (int i = 0; i < kChecks; i++) {
    if (fQueued.load(std::memory_order_acquire) > 0 || fQuitRequested.load()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return false;
}

bool LooperPort::Take(std::vector<QueuedMessage>& batch) {
  // Only a looper whose messages come in a stream watches: one woken now
  // and then would spend the time for nothing.
  if (fWatching && fQueued.load(std::memory_order_acquire) == 0) fWatching = watchWhileEmpty();
  std::unique_lock<std::mutex> lock(fQueueMutex);
  if (fQueue.empty() && !fQuitRequested.load()) {
    const auto asleep = std::chrono::steady_clock::now();
    do {
      fLooperWaiting = true;
      const uint32 noted = fNotEmpty.Note();
      lock.unlock();
      fNotEmpty.Sleep(noted);
      lock.lock();
    } while (fQueue.empty() && !fQuitRequested.load());
    fWatching = std::chrono::steady_clock::now() - asleep < kStreamGap;
  }
  fLooperWaiting = false;
  if (fQuitRequested.load()) return false;
  fQueue.swap(batch);
  fQueued.store(0, std::memory_order_release);
  // The room just made goes to the posters waiting longest: their messages
  // move in now, so that the looper need not wait for those threads to run,
  // and only those whose messages are all in are woken.
  int32 room = fCapacity;
  BlockedPoster* first = nullptr;
  BlockedPoster** last = &first;
  while (room > 0 && !fBlocked.empty()) {
    BlockedPoster* poster = fBlocked.front();
    const int32 before = *poster->posted;
    pushLocked(poster->messages, poster->count, room, poster->handler, poster->posted);
    room -= *poster->posted - before;
    if (*poster->posted < poster->count) break;
    fBlocked.pop_front();
    poster->taken = true;
    *last = poster;
    last = &poster->next;
  }
  // Each of them wakes the next as it leaves: one wake-up here, not one per
  // poster.
  if (first != nullptr) releaseLocked(first);
  return true;
}

void LooperPort::RequestQuit() {
  std::lock_guard<std::mutex> lock(fQueueMutex);
  fQuitRequested.store(true);
  fNotEmpty.Wake();
}

void LooperPort::EndLoop() {
  std::lock_guard<std::mutex> lock(fQueueMutex);
  fLoopEnded = true;
  wakeBlockedLocked();
}

bool LooperPort::QuitRequested() const { return fQuitRequested.load(); }

void LooperPort::Close() {
  std::vector<QueuedMessage> left;
  {
    std::lock_guard<std::mutex> lock(fQueueMutex);
    if (fClosed.load()) return;
    fClosed.store(true);
    left.swap(fQueue);
    fQueued.store(0, std::memory_order_release);
    wakeBlockedLocked();
    fNotEmpty.Wake();
  }
  deleteMessages(left);
}

bool LooperPort::IsClosed() const { return fClosed.load(); }

int32 LooperPort::CountMessages() const {
  std::lock_guard<std::mutex> lock(fQueueMutex);
  return static_cast<int32>(fQueue.size());
}

void LooperPort::WakePosters() {
  std::lock_guard<std::mutex> lock(fQueueMutex);
  wakeBlockedLocked();
}

void LooperPort::releaseLocked(BlockedPoster* poster) {
  poster->released = true;
  // Under the lock: the record goes as soon as its poster returns.
  poster->wake.notify_one();
}

void LooperPort::wakeBlockedLocked() {
  for (BlockedPoster* poster : fBlocked) poster->wake.notify_one();
}

void LooperPort::SetLooperThread(uint64 threadKey) { fLooperThread.store(threadKey); }

// --- Lock --------------------------------------------------------------------

status_t LooperPort::Lock(bigtime_t timeout) {
  const uint64 me = CurrentThreadKey();
  // The looper's own thread still takes the lock once the looper is gone:
  // it ends its loop, and runs the destructors, with the lock held.
  const bool refused = me != fLooperThread.load();
  {
    std::lock_guard<std::mutex> lock(fLockMutex);
    if (fOwner.load() == me) {
      ++fCount;
      return B_OK;
    }
    if (fGone && refused) return B_BAD_VALUE;
    if (fOwner.load() == 0 && !fReserved) {
      fOwner.store(me);
      fCount = 1;
      return B_OK;
    }
    if (timeout <= 0) return B_TIMED_OUT;
  }

  const std::shared_ptr<LooperPort> keep = shared_from_this();
  LooperWait wait(this, LooperWait::kLock);
  BeginWait(&wait);
  status_t status;
  {
    std::unique_lock<std::mutex> lock(fLockMutex);
    ++fLockWaiters;
    waitFor(fLockFree, lock, timeout, [&] { return (fGone && refused) || fOwner.load() == 0; });
    --fLockWaiters;
    if (fGone && refused) {
      status = B_BAD_VALUE;
    } else if (fOwner.load() == 0) {
      fOwner.store(me);
      fCount = 1;
      fReserved = false;
      status = B_OK;
    } else {
      status = B_TIMED_OUT;
    }
  }
  EndWait(&wait);
  return status;
}

void LooperPort::Unlock() {
  std::lock_guard<std::mutex> lock(fLockMutex);
  if (fOwner.load() != CurrentThreadKey() || --fCount > 0) return;
  fOwner.store(0);
  fReserved = fLockWaiters > 0;
  notifyLockFree();
}

void LooperPort::UnlockAll() {
  std::lock_guard<std::mutex> lock(fLockMutex);
  if (fOwner.load() != CurrentThreadKey()) return;
  fCount = 0;
  fOwner.store(0);
  fReserved = fLockWaiters > 0;
  notifyLockFree();
}

bool LooperPort::IsLockedByCaller() const { return fOwner.load() == CurrentThreadKey(); }

int32 LooperPort::CountLocks() const {
  std::lock_guard<std::mutex> lock(fLockMutex);
  return fOwner.load() == CurrentThreadKey() ? fCount : 0;
}

void LooperPort::notifyLockFree() {
  if (!fReserved) return;
  // Once gone, the one waiter left to take it is the looper thread, and
  // notify_one might pick a refused waiter that has not left yet.
  if (fGone)
    fLockFree.notify_all();
  else
    fLockFree.notify_one();
}

void LooperPort::MarkGone() {
  std::lock_guard<std::mutex> lock(fLockMutex);
  fGone = true;
  fLockFree.notify_all();
}

}  // namespace kits
