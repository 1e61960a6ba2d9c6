// The process-wide wait-for graph of threads blocked on loopers: each thread
// waits at most for one thing: room in a queue, a looper lock, the end of a
// looper's thread, a plain lock (BLocker) or room in an outbound queue (a
// connection's send queue, below). Internal to the kits, except for outbound
// queues, which the framework's connections use; one lock guards the graph
// and is taken only by threads about to block or just woken, never on a path
// that does not wait.
#ifndef _LOOPER_WAIT_GRAPH_H
#define _LOOPER_WAIT_GRAPH_H

#include <SupportDefs.h>

#include <atomic>

namespace kits {

class LooperPort;

// A small number naming the calling thread, never 0; cheap to get.
uint64 CurrentThreadKey();

// A queue outside the app kit whose posters wait for room by the same rules
// as posters to a looper: one drained by a thread toward another process (a
// connection's send queue). What happens beyond that thread is invisible to
// this graph.
class OutboundQueue {
 public:
  // The thread that makes room, or 0 while there is none.
  virtual uint64 DrainingThreadKey() const = 0;
  // Wakes the waiting posters so that they look at their waits again; called
  // with the graph locked, so it must not wait on anything that waits on it.
  virtual void WakePosters() = 0;

 protected:
  ~OutboundQueue() = default;
};

// One blocked thread's wait; lives on that thread's stack while registered.
struct LooperWait {
  enum Kind { kRoom, kLock, kThreadEnd, kPlainLock, kOutboundRoom };

  LooperWait(LooperPort* port, Kind kind) : port(port), kind(kind) {}
  // A wait for a plain lock whose holder's thread key is in `*holder` (0 when
  // free); the lock outlives the wait.
  explicit LooperWait(const std::atomic<uint64>* holder) : kind(kPlainLock), holder(holder) {}
  explicit LooperWait(OutboundQueue* queue) : outbound(queue), kind(kOutboundRoom) {}

  LooperPort* const port = nullptr;         // kept alive by the waiter; looper waits only
  OutboundQueue* const outbound = nullptr;  // kOutboundRoom only; kept alive likewise
  const Kind kind;
  const std::atomic<uint64>* const holder = nullptr;
  uint64 thread = 0;
  // Set by BeginWait: the waiter delivers what another process sent.
  bool inbound = false;
  // Set (with the graph lock held) when a room wait may go over capacity.
  std::atomic<bool> granted{false};
};

// Marks the calling thread as one that delivers what another process sent (a
// connection's receive thread). A cycle through another process cannot be
// seen here, so such a thread never waits for room in a looper whose thread
// waits, transitively, for room in an outbound queue: its post goes in over
// capacity, also when the target starts waiting so only after the post did.
void MarkThreadInbound();

// Registers the calling thread's wait. A room wait (in a looper or an
// outbound queue) that would close a cycle (the target's thread waits,
// transitively, on the caller) is refused: the call returns false and the
// post goes in over capacity. A lock or thread-end wait is always registered;
// if it closes a cycle, a room wait in it is granted, and otherwise the first
// outbound room wait on its chain is (so an outbound room wait that a lock
// wait's chain already runs into is refused): what drains an outbound queue
// may never come, and a looper is locked to quit it. An inbound thread's room
// wait is refused, or granted later, as MarkThreadInbound says.
bool BeginWait(LooperWait* wait);
void EndWait(LooperWait* wait);

}  // namespace kits

#endif  // _LOOPER_WAIT_GRAPH_H
