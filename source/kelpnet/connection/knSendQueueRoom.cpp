/*
 * Counts queued bytes under one mutex and lets posters sleep on one condition variable until their
 * bytes fit. Reserve adds to the count and Release subtracts from it, waking every sleeper to
 * check its own condition again. Until Drain has been called, Reserve counts without waiting.
 */
#include "knSendQueueRoom.h"

knSendQueueRoom::knSendQueueRoom(size_t limit) : limit(limit) {}

void knSendQueueRoom::SetLimit(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex);
  limit = bytes;
}

size_t knSendQueueRoom::Limit() const {
  std::lock_guard<std::mutex> lock(mutex);
  return limit;
}

size_t knSendQueueRoom::QueuedBytes() const {
  std::lock_guard<std::mutex> lock(mutex);
  return queued;
}

bool knSendQueueRoom::fitsLocked(size_t bytes) const {
  // Subtracting avoids overflow in a sum: with limit 100 and 70 queued, 30 fits and 31 does not.
  return queued == 0 || (bytes <= limit && queued <= limit - bytes);
}

bool knSendQueueRoom::mayWaitLocked() const { return draining && !stopped; }

uint64 knSendQueueRoom::ReleasedBytes() const {
  std::lock_guard<std::mutex> lock(mutex);
  return released;
}

void knSendQueueRoom::Reserve(size_t bytes) {
  std::unique_lock<std::mutex> lock(mutex);
  if (fitsLocked(bytes) || !mayWaitLocked()) {
    queued += bytes;
    return;
  }
  lock.unlock();
  // Registered before waiting, without our mutex: the graph may call
  // WakePosters while it holds its own lock.
  kits::LooperWait wait(this);
  const bool mayBlock = kits::BeginWait(&wait);
  lock.lock();
  if (mayBlock) {
    ++waiters;
    roomFreed.wait(lock,
                   [&] { return fitsLocked(bytes) || !mayWaitLocked() || wait.granted.load(); });
    --waiters;
  }
  // Also reached after a grant or a stop, so the count may pass the limit.
  queued += bytes;
  lock.unlock();
  if (mayBlock) kits::EndWait(&wait);
}

void knSendQueueRoom::Release(size_t bytes) {
  std::unique_lock<std::mutex> lock(mutex);
  // Stops at zero, since an unsigned count would wrap to a huge one.
  queued = bytes < queued ? queued - bytes : 0;
  released += bytes;
  const bool wake = waiters > 0;
  lock.unlock();
  if (wake) roomFreed.notify_all();
}

void knSendQueueRoom::Drain(uint64 threadKey) {
  std::lock_guard<std::mutex> lock(mutex);
  drainer.store(threadKey);
  draining = true;
}

void knSendQueueRoom::StopWaiting() {
  std::unique_lock<std::mutex> lock(mutex);
  stopped = true;
  drainer.store(0);
  lock.unlock();
  roomFreed.notify_all();
}

uint64 knSendQueueRoom::DrainingThreadKey() const { return drainer.load(); }

void knSendQueueRoom::WakePosters() {
  // Holding the mutex keeps the notify from falling between a poster's check of its grant and its
  // sleep.
  std::lock_guard<std::mutex> lock(mutex);
  roomFreed.notify_all();
}
