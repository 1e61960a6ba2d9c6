// The process-wide wait-for graph of threads blocked on loopers: each thread
// waits at most for one thing: room in a queue, a looper lock, the end of a
// looper's thread, or a plain lock (BLocker). Internal to the kits; one lock
// guards the graph and is taken only by threads about to block or just
// woken, never on a path that does not wait.
#ifndef _LOOPER_WAIT_GRAPH_H
#define _LOOPER_WAIT_GRAPH_H

#include <SupportDefs.h>

#include <atomic>

namespace kits {

class LooperPort;

// A small number naming the calling thread, never 0; cheap to get.
uint64 CurrentThreadKey();

// One blocked thread's wait; lives on that thread's stack while registered.
struct LooperWait {
  enum Kind { kRoom, kLock, kThreadEnd, kPlainLock };

  LooperWait(LooperPort* port, Kind kind) : port(port), kind(kind) {}
  // A wait for a plain lock whose holder's thread key is in `*holder` (0 when
  // free); the lock outlives the wait.
  explicit LooperWait(const std::atomic<uint64>* holder)
      : port(nullptr), kind(kPlainLock), holder(holder) {}

  LooperPort* const port;  // kept alive by the waiter; null for a plain lock
  const Kind kind;
  const std::atomic<uint64>* const holder = nullptr;
  uint64 thread = 0;
  // Set (with the graph lock held) when a room wait may go over capacity.
  std::atomic<bool> granted{false};
};

// Registers the calling thread's wait. A room wait that would close a cycle
// (the target's thread waits, transitively, on the caller) is refused: the
// call returns false and the post goes in over capacity. A lock or thread-end
// wait is always registered; if it closes a cycle, a room wait in it is granted.
bool BeginWait(LooperWait* wait);
void EndWait(LooperWait* wait);

}  // namespace kits

#endif  // _LOOPER_WAIT_GRAPH_H
