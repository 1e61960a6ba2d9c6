#include "LooperWaitGraph.h"

#include <mutex>
#include <unordered_map>
#include <vector>

#include "LooperPort.h"

namespace kits {

namespace {

struct Graph {
  std::mutex mutex;
  std::unordered_map<uint64, LooperWait*> waits;  // by thread key; guarded by mutex
  size_t inboundWaits = 0;                        // of those; guarded by mutex
};

// Never destroyed: looper threads may still block while the process exits.
Graph& graph() {
  static Graph* g = new Graph;
  return *g;
}

thread_local bool inboundThread = false;

bool isRoomWait(const LooperWait* wait) {
  return wait->kind == LooperWait::kRoom || wait->kind == LooperWait::kOutboundRoom;
}

// The thread that must move for `wait` to end: the looper's thread for room
// or its end, the holder for a lock, the draining thread for room in an
// outbound queue. 0 when there is none.
uint64 blockerOf(const LooperWait* wait) {
  switch (wait->kind) {
    case LooperWait::kLock:
      return wait->port->LockOwnerKey();
    case LooperWait::kPlainLock:
      return wait->holder->load();
    case LooperWait::kOutboundRoom:
      return wait->outbound->DrainingThreadKey();
    default:
      return wait->port->LooperThreadKey();
  }
}

void forget(Graph& g, std::unordered_map<uint64, LooperWait*>::iterator it) {
  if (it->second->inbound) --g.inboundWaits;
  g.waits.erase(it);
}

// Lets a registered room wait go in over capacity. Its waiter cannot return
// (EndWait needs the graph lock, which the caller holds), so record and
// queue stay valid while we wake it.
void grant(Graph& g, LooperWait* wait) {
  forget(g, g.waits.find(wait->thread));
  wait->granted.store(true);
  if (wait->kind == LooperWait::kOutboundRoom)
    wait->outbound->WakePosters();
  else
    wait->port->WakePosters();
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
    if (isRoomWait(wait) && *roomWait == nullptr) *roomWait = wait;
    thread = blockerOf(wait);
  }
  return false;
}

// The first wait for room in an outbound queue on the chain of waits from
// thread `from`, or null.
LooperWait* outboundWaitFrom(Graph& g, uint64 from) {
  uint64 thread = from;
  for (size_t steps = 0; thread != 0 && steps <= g.waits.size(); ++steps) {
    auto it = g.waits.find(thread);
    if (it == g.waits.end()) return nullptr;
    if (it->second->kind == LooperWait::kOutboundRoom) return it->second;
    thread = blockerOf(it->second);
  }
  return nullptr;
}

bool reachesOutbound(Graph& g, uint64 from) { return outboundWaitFrom(g, from) != nullptr; }

// Grants every inbound wait whose chain passes through `thread`, which has
// just begun a wait that leads to an outbound queue.
void grantInboundWaitsThrough(Graph& g, uint64 thread) {
  std::vector<LooperWait*> granted;
  for (const auto& entry : g.waits) {
    LooperWait* wait = entry.second;
    LooperWait* unused = nullptr;
    if (wait->inbound && leadsTo(g, blockerOf(wait), thread, &unused)) granted.push_back(wait);
  }
  for (LooperWait* wait : granted) grant(g, wait);
}

// True when a registered lock wait's chain passes through `thread`.
bool lockWaitThrough(Graph& g, uint64 thread) {
  for (const auto& entry : g.waits) {
    LooperWait* unused = nullptr;
    if (entry.second->kind == LooperWait::kLock &&
        leadsTo(g, blockerOf(entry.second), thread, &unused))
      return true;
  }
  return false;
}

}  // namespace

uint64 CurrentThreadKey() {
  static std::atomic<uint64> next{1};
  thread_local uint64 key = next.fetch_add(1);
  return key;
}

void MarkThreadInbound() { inboundThread = true; }

bool BeginWait(LooperWait* wait) {
  Graph& g = graph();
  wait->thread = CurrentThreadKey();
  wait->inbound = inboundThread && wait->kind == LooperWait::kRoom;
  std::lock_guard<std::mutex> lock(g.mutex);
  if (wait->inbound && reachesOutbound(g, blockerOf(wait))) return false;
  // As a lock wait that begins later would grant it (below).
  if (wait->kind == LooperWait::kOutboundRoom && lockWaitThrough(g, wait->thread)) return false;
  LooperWait* roomWait = nullptr;
  if (leadsTo(g, blockerOf(wait), wait->thread, &roomWait)) {
    if (isRoomWait(wait)) return false;
    // The blocked post goes in over capacity and the cycle opens.
    if (roomWait != nullptr) grant(g, roomWait);
  } else if (wait->kind == LooperWait::kLock) {
    // What drains an outbound queue may never come (a peer that stopped
    // reading); the lock is wanted to quit a looper, so whoever holds it
    // waiting on such a queue is let through to finish its message.
    if (LooperWait* outbound = outboundWaitFrom(g, blockerOf(wait))) grant(g, outbound);
  }
  auto stale = g.waits.find(wait->thread);
  if (stale != g.waits.end()) forget(g, stale);
  g.waits[wait->thread] = wait;
  if (wait->inbound) ++g.inboundWaits;
  if (g.inboundWaits > 0 && reachesOutbound(g, wait->thread))
    grantInboundWaitsThrough(g, wait->thread);
  return true;
}

void EndWait(LooperWait* wait) {
  Graph& g = graph();
  std::lock_guard<std::mutex> lock(g.mutex);
  auto it = g.waits.find(wait->thread);
  if (it != g.waits.end() && it->second == wait) forget(g, it);
}

}  // namespace kits
