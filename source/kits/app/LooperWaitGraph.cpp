#include "LooperWaitGraph.h"

#include <mutex>
#include <unordered_map>

#include "LooperPort.h"

namespace kits {

namespace {

struct Graph {
  std::mutex mutex;
  std::unordered_map<uint64, LooperWait*> waits;  // by thread key; guarded by mutex
};

// Never destroyed: looper threads may still block while the process exits.
Graph& graph() {
  static Graph* g = new Graph;
  return *g;
}

// The thread that must move for `wait` to end: the looper's thread for room
// or its end, the holder for a lock. 0 when there is none.
uint64 blockerOf(const LooperWait* wait) {
  switch (wait->kind) {
    case LooperWait::kLock:
      return wait->port->LockOwnerKey();
    case LooperWait::kPlainLock:
      return wait->holder->load();
    default:
      return wait->port->LooperThreadKey();
  }
}

// Follows waits from thread `from`; true when the chain comes back to `me`.
// The first room wait met on the way goes to *roomWait. The step bound keeps
// a stale edge (a thread just woken) from looping.
bool leadsTo(Graph& g, uint64 from, uint64 me, LooperWait** roomWait) {
  uint64 thread = from;
  for (size_t steps = 0; thread != 0 && steps <= g.waits.size(); ++steps) {
    if (thread == me) return true;
    auto it = g.waits.find(thread);
    if (it == g.waits.end()) return false;
    LooperWait* wait = it->second;
    if (wait->kind == LooperWait::kRoom && *roomWait == nullptr) *roomWait = wait;
    thread = blockerOf(wait);
  }
  return false;
}

}  // namespace

uint64 CurrentThreadKey() {
  static std::atomic<uint64> next{1};
  thread_local uint64 key = next.fetch_add(1);
  return key;
}

bool BeginWait(LooperWait* wait) {
  Graph& g = graph();
  wait->thread = CurrentThreadKey();
  std::lock_guard<std::mutex> lock(g.mutex);
  LooperWait* roomWait = nullptr;
  if (leadsTo(g, blockerOf(wait), wait->thread, &roomWait)) {
    if (wait->kind == LooperWait::kRoom) return false;
    if (roomWait != nullptr) {
      // The blocked post goes in over capacity and the cycle opens. Its
      // waiter cannot return (EndWait needs our lock), so record and port
      // stay valid while we wake it.
      g.waits.erase(roomWait->thread);
      roomWait->granted.store(true);
      roomWait->port->WakePosters();
    }
  }
  g.waits[wait->thread] = wait;
  return true;
}

void EndWait(LooperWait* wait) {
  Graph& g = graph();
  std::lock_guard<std::mutex> lock(g.mutex);
  auto it = g.waits.find(wait->thread);
  if (it != g.waits.end() && it->second == wait) g.waits.erase(it);
}

}  // namespace kits
