// knSendQueueRoom: the byte bound of a connection's send queue. Posters wait
// for room as posters to a full looper do, under the same wait-for rules: a
// wait that would close a cycle goes in over capacity instead, and one that
// another wait's cycle runs through is let in. One message larger than the
// bound still goes in once the queue is empty. Nobody waits while no send
// thread drains the queue, nor once the connection is stopping. Every call
// is thread-safe.
#ifndef _KN_SEND_QUEUE_ROOM_H
#define _KN_SEND_QUEUE_ROOM_H

#include <SupportDefs.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "app/internal/LooperWaitGraph.h"

class knSendQueueRoom : public kits::OutboundQueue {
 public:
  explicit knSendQueueRoom(size_t limit);
  knSendQueueRoom(const knSendQueueRoom&) = delete;
  knSendQueueRoom& operator=(const knSendQueueRoom&) = delete;

  void SetLimit(size_t limit);
  size_t Limit() const;
  size_t QueuedBytes() const;
  // Every byte that has left the queue so far: grows while the send thread
  // gets anywhere.
  uint64 ReleasedBytes() const;

  // A poster: returns once `bytes` may join the queue, and counts them in.
  void Reserve(size_t bytes);
  // The send thread: `bytes` have left the queue.
  void Release(size_t bytes);
  // From now on posters wait for room, which the thread `threadKey` makes
  // (0 while it is not known yet).
  void Drain(uint64 threadKey);
  // From now on nobody waits; waiting posters go in at once.
  void StopWaiting();

  uint64 DrainingThreadKey() const override;
  void WakePosters() override;

 private:
  bool fitsLocked(size_t bytes) const;
  bool mayWaitLocked() const;

  mutable std::mutex mutex;
  std::condition_variable roomFreed;
  // Guarded by mutex.
  size_t limit;
  size_t queued = 0;
  uint64 released = 0;
  int32 waiters = 0;
  bool draining = false;
  bool stopped = false;
  std::atomic<uint64> drainer{0};  // read by the wait-for graph without the mutex
};

#endif  // _KN_SEND_QUEUE_ROOM_H
