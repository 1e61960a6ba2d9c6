// Counting semaphores behind a table of ids.
#include <OS.h>

#include <map>
#include <memory>
#include <string>

#include "internal/knThreadTable.h"

namespace {

// Blocked acquirers sleep on the inherited changed under the inherited mutex. Shared references
// keep the object alive for them after its id has left the table.
struct knSemaphore : knWaitable {
  explicit knSemaphore(int32 count, const char* name) : count(count), name(name ? name : "") {}

  // Guarded by mutex.
  int32 count;
  // 64 bits wide because the int32 counts of several waiters can add up past INT32_MAX.
  int64 demand = 0;  // what blocked acquirers wait for, in total
  bool deleted = false;

  const std::string name;  // constant after creation
};

using knSemRef = std::shared_ptr<knSemaphore>;

struct knSemTable {
  std::mutex lock;
  std::map<sem_id, knSemRef> sems;  // guarded by lock
  sem_id lastId = 0;                // guarded by lock
};

// Never destroyed, like the thread table.
knSemTable& Table() {
  static knSemTable* table = new knSemTable;
  return *table;
}

// The table lock is dropped on return, before the caller takes the semaphore's mutex. A delete can
// slip in between, so callers check deleted again under that mutex.
knSemRef Lookup(sem_id id) {
  knSemTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  auto found = table.sems.find(id);
  return found == table.sems.end() ? nullptr : found->second;
}

// An absolute timeout wins over a relative one, and neither flag means wait forever. With now at
// 1000, a relative 500 gives 1500; a sum that would reach or pass B_INFINITE_TIMEOUT becomes it,
// so the addition cannot overflow.
bigtime_t DeadlineOf(uint32 flags, bigtime_t timeout) {
  if (flags & B_ABSOLUTE_TIMEOUT) return timeout;
  if (!(flags & B_RELATIVE_TIMEOUT)) return B_INFINITE_TIMEOUT;
  const bigtime_t now = system_time();
  return timeout >= B_INFINITE_TIMEOUT - now ? B_INFINITE_TIMEOUT : now + timeout;
}

}  // namespace

sem_id create_sem(int32 count, const char* name) {
  if (count < 0) return B_BAD_VALUE;
  auto sem = std::make_shared<knSemaphore>(count, name);
  knSemTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  if (table.lastId == INT32_MAX) return B_NO_MORE_SEMS;
  sem_id id = ++table.lastId;
  table.sems.emplace(id, std::move(sem));
  return id;
}

status_t delete_sem(sem_id id) {
  knSemRef sem;
  {
    knSemTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.sems.find(id);
    if (found == table.sems.end()) return B_BAD_SEM_ID;
    sem = std::move(found->second);
    table.sems.erase(found);
  }
  // The id is already gone, so no new caller finds the semaphore; those that hold a reference
  // wake, see the mark and return B_BAD_SEM_ID.
  std::lock_guard<std::mutex> guard(sem->mutex);
  sem->deleted = true;
  sem->changed.notify_all();
  return B_OK;
}

status_t acquire_sem(sem_id id) { return acquire_sem_etc(id, 1, 0, 0); }

status_t acquire_sem_etc(sem_id id, int32 count, uint32 flags, bigtime_t timeout) {
  if (count < 1) return B_BAD_VALUE;
  knSemRef sem = Lookup(id);
  if (!sem) return B_BAD_SEM_ID;
  const bool tryOnly =
      (flags & B_RELATIVE_TIMEOUT) && !(flags & B_ABSOLUTE_TIMEOUT) && timeout <= 0;
  const bigtime_t deadline = DeadlineOf(flags, timeout);
  knThreadRef self = knCurrentThread();

  std::unique_lock<std::mutex> lock(sem->mutex);
  auto ready = [&] { return sem->deleted || sem->count >= count; };
  status_t result = B_OK;
  if (!ready()) {
    if (tryOnly) return B_WOULD_BLOCK;
    // Counted only while blocked, and taken back whatever the wait returns, so get_sem_count stays
    // right after a timeout.
    sem->demand += count;
    self->state = B_THREAD_WAITING;
    result = knWait(*self, sem, lock, deadline, ready);
    self->state = B_THREAD_RUNNING;
    sem->demand -= count;
  }
  // Deletion is reported ahead of any wait result.
  if (sem->deleted) return B_BAD_SEM_ID;
  if (result != B_OK) return result;
  // Taken all at once: with a count of 2, a request for 3 takes nothing and waits.
  sem->count -= count;
  return B_OK;
}

status_t release_sem(sem_id id) { return release_sem_etc(id, 1, 0); }

status_t release_sem_etc(sem_id id, int32 count, uint32 /*flags*/) {
  if (count < 0) return B_BAD_VALUE;
  knSemRef sem = Lookup(id);
  if (!sem) return B_BAD_SEM_ID;
  std::lock_guard<std::mutex> guard(sem->mutex);
  if (sem->deleted) return B_BAD_SEM_ID;
  // Compared by subtraction, since adding first could overflow.
  if (count > INT32_MAX - sem->count) return B_BAD_VALUE;
  sem->count += count;
  // Wakes all, as waiters may want different amounts and a single wake could reach one that still
  // cannot go on.
  sem->changed.notify_all();
  return B_OK;
}

status_t get_sem_count(sem_id id, int32* threadCount) {
  if (threadCount == nullptr) return B_BAD_VALUE;
  knSemRef sem = Lookup(id);
  if (!sem) return B_BAD_SEM_ID;
  std::lock_guard<std::mutex> guard(sem->mutex);
  // Negative while demand exceeds the count: a count of 2 with one waiter for 5 gives -3.
  const int64 net = sem->count - sem->demand;
  *threadCount = net < INT32_MIN ? INT32_MIN : static_cast<int32>(net);
  return B_OK;
}
