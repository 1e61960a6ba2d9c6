// Thread life: spawning behind a gate, resuming, killing, waiting, naming
// and priorities.
#include <OS.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "internal/knProcess.h"
#include "internal/knThreadTable.h"

namespace {

constexpr size_t kSystemNameLength = 15;  // what pthread_setname_np takes

std::string ClipName(const char* name) {
  return std::string(name ? name : "").substr(0, B_OS_NAME_LENGTH - 1);
}

int32 ClampPriority(int32 priority) {
  if (priority < B_IDLE_PRIORITY) return B_IDLE_PRIORITY;
  if (priority > B_REAL_TIME_PRIORITY) return B_REAL_TIME_PRIORITY;
  return priority;
}

// Gives the system the first characters of the name. REQUIRES: `thread` has
// not ended (its entry's mutex held, not finished).
void ShowName(pthread_t thread, const std::string& name) {
  pthread_setname_np(thread, name.substr(0, kSystemNameLength).c_str());
}

// Ends a spawned thread's table life when its function returns or the thread
// calls exit_thread (which unwinds through here).
class knThreadEnd {
 public:
  explicit knThreadEnd(knThreadRef entry) : fEntry(std::move(entry)) {}
  ~knThreadEnd() { knFinishThread(fEntry, fEntry->exitCalled ? fEntry->exitStatus : fResult); }
  void SetResult(status_t result) { fResult = result; }

 private:
  knThreadRef fEntry;
  status_t fResult = B_INTERRUPTED;  // a thread killed at its gate
};

extern "C" void* knThreadStart(void* argument) {
  knThreadRef entry = std::move(*static_cast<knThreadRef*>(argument));
  delete static_cast<knThreadRef*>(argument);
  knSetCurrentThread(entry);
  knThreadEnd end(entry);
  {
    std::unique_lock<std::mutex> lock(entry->mutex);
    entry->tid = gettid();
    ShowName(pthread_self(), entry->name);
    knApplyPriority(entry->tid, entry->priority);
    entry->changed.wait(lock, [&] { return entry->resumed || entry->killed.load(); });
    if (!entry->resumed) return nullptr;
  }
  end.SetResult(entry->func(entry->data));
  return nullptr;
}

// Lets `entry` run; REQUIRES its mutex held, kind kSpawned, not resumed.
status_t OpenGate(knThreadEntry& entry) {
  if (entry.killed.load()) return B_BAD_THREAD_ID;
  entry.resumed = true;
  entry.changed.notify_all();
  return B_OK;
}

}  // namespace

thread_id spawn_thread(thread_func func, const char* name, int32 priority, void* data) {
  if (func == nullptr) return B_BAD_VALUE;
  thread_id id = knNextThreadId();
  if (id < 0) return id;
  auto entry = std::make_shared<knThreadEntry>(id, knThreadKind::kSpawned);
  entry->func = func;
  entry->data = data;
  entry->name = ClipName(name);
  entry->priority = ClampPriority(priority);

  auto* argument = new (std::nothrow) knThreadRef(entry);
  if (argument == nullptr) return B_NO_MEMORY;
  pthread_t handle;
  int error = pthread_create(&handle, nullptr, knThreadStart, argument);
  if (error != 0) {
    delete argument;
    return error == EAGAIN ? B_NO_MORE_THREADS : b_status_from_errno(error);
  }
  {
    std::lock_guard<std::mutex> guard(entry->mutex);
    entry->handle = handle;
  }
  knInsertThread(entry);
  return id;
}

status_t resume_thread(thread_id thread) {
  knThreadRef entry = knLookupThread(thread);
  if (!entry) return B_BAD_THREAD_ID;
  if (entry->kind == knThreadKind::kProcess) return knResumeProcess(entry);
  std::lock_guard<std::mutex> guard(entry->mutex);
  if (entry->finished) return B_BAD_THREAD_ID;
  if (!entry->resumed) return OpenGate(*entry);
  if (!entry->suspended) return B_BAD_THREAD_STATE;
  entry->suspended = false;
  entry->wakePending = true;
  entry->changed.notify_all();
  return B_OK;
}

status_t suspend_thread(thread_id thread) {
  knThreadRef entry = knLookupThread(thread);
  if (!entry) return B_BAD_THREAD_ID;
  if (entry->kind == knThreadKind::kProcess) return B_UNSUPPORTED;
  std::lock_guard<std::mutex> guard(entry->mutex);
  if (entry->finished) return B_BAD_THREAD_ID;
  // A thread still at its gate is suspended already.
  if (entry->resumed) entry->suspended = true;
  return B_OK;
}

status_t kill_thread(thread_id thread) {
  knThreadRef entry = knLookupThread(thread);
  if (!entry) return B_BAD_THREAD_ID;
  if (entry->kind == knThreadKind::kProcess) return knKillProcess(entry);
  // Marked before any lock is taken: a waiter checks the mark under the lock
  // of what it waits on, so it either sees it or is woken below.
  entry->killed.store(true);
  {
    std::lock_guard<std::mutex> guard(entry->mutex);
    if (entry->finished) return B_BAD_THREAD_ID;
    entry->changed.notify_all();
  }
  std::shared_ptr<knWaitable> target;
  {
    std::lock_guard<std::mutex> guard(entry->waitLock);
    target = entry->waitingOn;
  }
  if (target) {
    std::lock_guard<std::mutex> guard(target->mutex);
    target->changed.notify_all();
  }
  return B_OK;
}

status_t wait_for_thread(thread_id thread, status_t* exitValue) {
  knThreadRef entry = knLookupThread(thread);
  if (!entry) return B_BAD_THREAD_ID;
  knThreadRef self = knCurrentThread();
  if (entry == self) return B_DONT_DO_THAT;

  std::unique_lock<std::mutex> lock(entry->mutex);
  if (entry->gone) return B_BAD_THREAD_ID;
  if (entry->kind == knThreadKind::kSpawned && !entry->resumed) OpenGate(*entry);
  ++entry->waiters;
  if (entry->kind == knThreadKind::kProcess && !entry->resumed) {
    // Released only once we wait: a process that ends at once stays in the
    // table for us instead of leaving it unwatched. The pipe's lock comes
    // before the entry's.
    lock.unlock();
    knResumeProcess(entry);
    lock.lock();
  }
  self->state = B_THREAD_WAITING;
  entry->changed.wait(lock, [&] { return entry->finished; });
  if (entry->kind == knThreadKind::kSpawned) {
    if (!entry->joinClaimed) {
      entry->joinClaimed = true;
      lock.unlock();
      pthread_join(entry->handle, nullptr);
      lock.lock();
      entry->joined = true;
      entry->changed.notify_all();
    } else {
      entry->changed.wait(lock, [&] { return entry->joined; });
    }
  }
  self->state = B_THREAD_RUNNING;
  if (exitValue != nullptr) *exitValue = entry->exitValue;
  bool last = --entry->waiters == 0;
  if (last) entry->gone = true;
  lock.unlock();
  if (last) knEraseThread(entry->id);
  return B_OK;
}

void exit_thread(status_t status) {
  knThreadRef self = knCurrentThread();
  self->exitCalled = true;
  self->exitStatus = status;
  self.reset();
  pthread_exit(nullptr);
}

thread_id find_thread(const char* name) {
  if (name == nullptr) return knCurrentThread()->id;
  for (knThreadRef entry = knThreadAfter(0); entry; entry = knThreadAfter(entry->id)) {
    if (entry->kind == knThreadKind::kProcess) continue;
    std::lock_guard<std::mutex> guard(entry->mutex);
    if (!entry->finished && entry->name == name) return entry->id;
  }
  return B_NAME_NOT_FOUND;
}

status_t rename_thread(thread_id thread, const char* newName) {
  if (newName == nullptr) return B_BAD_VALUE;
  knThreadRef entry = knLookupThread(thread);
  if (!entry) return B_BAD_THREAD_ID;
  std::lock_guard<std::mutex> guard(entry->mutex);
  if (entry->finished) return B_BAD_THREAD_ID;
  entry->name = ClipName(newName);
  // A spawned thread that has not reached its start yet shows the name then.
  if (entry->kind != knThreadKind::kProcess && entry->tid != 0)
    ShowName(entry->handle, entry->name);
  return B_OK;
}

status_t set_thread_priority(thread_id thread, int32 newPriority) {
  knThreadRef entry = knLookupThread(thread);
  if (!entry) return B_BAD_THREAD_ID;
  std::lock_guard<std::mutex> guard(entry->mutex);
  if (entry->finished) return B_BAD_THREAD_ID;
  entry->priority = ClampPriority(newPriority);
  // Before its start a spawned thread has no system id; it applies the
  // priority itself then.
  if (entry->tid != 0) knApplyPriority(entry->tid, entry->priority);
  return B_OK;
}

namespace {

status_t FillInfo(knThreadEntry& entry, thread_info* info) {
  std::lock_guard<std::mutex> guard(entry.mutex);
  if (entry.finished) return B_BAD_THREAD_ID;
  info->thread = entry.id;
  info->team = entry.kind == knThreadKind::kProcess ? entry.tid : getpid();
  std::strncpy(info->name, entry.name.c_str(), B_OS_NAME_LENGTH - 1);
  info->name[B_OS_NAME_LENGTH - 1] = '\0';
  info->state = !entry.resumed || entry.suspended ? B_THREAD_SUSPENDED : entry.state.load();
  info->priority = entry.priority;
  return B_OK;
}

}  // namespace

status_t get_thread_info(thread_id thread, thread_info* info) {
  if (info == nullptr) return B_BAD_VALUE;
  knThreadRef entry = knLookupThread(thread);
  if (!entry) return B_BAD_THREAD_ID;
  return FillInfo(*entry, info);
}

status_t get_next_thread_info(team_id team, int32* cookie, thread_info* info) {
  if (cookie == nullptr || info == nullptr) return B_BAD_VALUE;
  const pid_t self = getpid();
  if (team == 0) team = self;
  for (knThreadRef entry = knThreadAfter(*cookie); entry; entry = knThreadAfter(entry->id)) {
    const bool isProcess = entry->kind == knThreadKind::kProcess;
    if (!isProcess && team != self) continue;
    if (FillInfo(*entry, info) != B_OK || info->team != team) continue;
    *cookie = entry->id;
    return B_OK;
  }
  return B_BAD_VALUE;
}
