// The process-wide wait-for graph of threads blocked on loopers: each thread
// waits at most for one thing: room in a queue, a looper lock, or the end of
// a looper's thread. Internal to
// the app kit; one lock guards the graph and is taken only by threads about
// to block or just woken, never on a path that does not wait.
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
  enum Kind { kRoom, kLock, kThreadEnd };

  LooperWait(LooperPort* port, Kind kind) : port(port), kind(kind) {}

  LooperPort* const port;  // kept alive by the waiter
  const Kind kind;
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
