#include "knThreadTable.h"

#include <sys/resource.h>
#include <unistd.h>

#include <map>

namespace {

struct knThreadTable {
  std::mutex lock;
  std::map<thread_id, knThreadRef> entries;  // guarded by lock
  thread_id lastId = 0;                      // guarded by lock
};

// Never destroyed: threads still end, and leave the table, while the process
// runs its exit handlers.
knThreadTable& Table() {
  static knThreadTable* table = new knThreadTable;
  return *table;
}

// Holds the calling thread's entry. An adopted thread leaves the table when
// this is destroyed at its end; a spawned thread has left it already.
struct knCurrentHolder {
  knThreadRef entry;
  ~knCurrentHolder();
};

thread_local knCurrentHolder tCurrent;

// exit() destroys the main thread's thread-local objects before it runs the
// exit handlers, which may still call the kits: the main thread's entry then
// lives on here, never freed (a plain pointer outlives every destructor).
thread_local knThreadRef* tLeftover = nullptr;

knCurrentHolder::~knCurrentHolder() {
  if (entry && entry->kind == knThreadKind::kAdopted)
    knFinishThread(entry, entry->exitCalled ? entry->exitStatus : B_OK);
  if (gettid() == getpid()) tLeftover = new knThreadRef(std::move(entry));
}

}  // namespace

knThreadEntry::~knThreadEntry() {
  if (startupFd >= 0) close(startupFd);
}

thread_id knNextThreadId() {
  knThreadTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  if (table.lastId == INT32_MAX) return B_NO_MORE_THREADS;
  return ++table.lastId;
}

void knInsertThread(const knThreadRef& entry) {
  knThreadTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  table.entries.emplace(entry->id, entry);
}

void knEraseThread(thread_id id) {
  knThreadTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  table.entries.erase(id);
}

knThreadRef knLookupThread(thread_id id) {
  knThreadTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  auto found = table.entries.find(id);
  return found == table.entries.end() ? nullptr : found->second;
}

knThreadRef knThreadAfter(thread_id after) {
  knThreadTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  auto next = table.entries.upper_bound(after);
  return next == table.entries.end() ? nullptr : next->second;
}

size_t knCountThreadEntries() {
  knThreadTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  return table.entries.size();
}

knThreadRef knCurrentThread() {
  knThreadRef& current = tLeftover != nullptr ? *tLeftover : tCurrent.entry;
  if (current) return current;
  // Ids never run out in practice; if they did, an adopted thread would still
  // work on its own, only unknown to the table.
  auto entry = std::make_shared<knThreadEntry>(knNextThreadId(), knThreadKind::kAdopted);
  entry->handle = pthread_self();
  {
    std::lock_guard<std::mutex> guard(entry->mutex);
    entry->tid = gettid();
    char name[16] = "";
    pthread_getname_np(entry->handle, name, sizeof name);
    entry->name = name;
    entry->resumed = true;
  }
  if (entry->id > 0) knInsertThread(entry);
  current = entry;
  return entry;
}

void knSetCurrentThread(const knThreadRef& entry) { tCurrent.entry = entry; }

void knFinishThread(const knThreadRef& entry, status_t exitValue) {
  bool leave = false;
  {
    std::lock_guard<std::mutex> guard(entry->mutex);
    entry->finished = true;
    entry->exitValue = exitValue;
    entry->mailbox.clear();
    if (entry->waiters == 0) {
      leave = true;
      entry->gone = true;
      if (entry->kind == knThreadKind::kSpawned) pthread_detach(entry->handle);
    }
    entry->changed.notify_all();
  }
  if (leave) knEraseThread(entry->id);
}

void knApplyPriority(pid_t tid, int32 priority) {
  int nice;
  if (priority < B_NORMAL_PRIORITY)
    nice = (B_NORMAL_PRIORITY - priority) * 2;
  else
    nice = B_NORMAL_PRIORITY - priority;
  if (nice > 19) nice = 19;
  if (nice < -20) nice = -20;
  // A nice value the process may not take (lower than it has, without the
  // privilege) is simply not taken.
  setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
}
