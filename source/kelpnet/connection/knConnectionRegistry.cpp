#include "knConnectionRegistry.h"

#include <List.h>
#include <Locker.h>
#include <Messenger.h>
#include <SupportDefs.h>

#include <cstdlib>
#include <vector>

#include "knConnectionLog.h"
#include "knSharedConnectionImp.h"

namespace {

// How long the exit hook lets connections flush their queues and close by
// themselves without any of them sending anything before it forces them: a
// slow peer, or a busy machine, delays the exit, only a peer that stops
// reading cuts it short.
const bigtime_t kExitGracePeriod = 2000000;

struct Registry {
  BLocker exitLock{"_exitLock"};
  // Guarded by exitLock.
  BList lingeringConnections{20};
  int32 threadCount = 0;
  sem_id wakeupExitWatcher = -1;
  bool exiting = false;
};

// Never destroyed: threads may still report in while static objects go away.
Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

knSharedConnectionImp* listedAt(Registry& r, int32 index) {
  return static_cast<knSharedConnectionImp*>(r.lingeringConnections.ItemAt(index));
}

}  // namespace

thread_id SpawnTrackedThread(thread_func entry, const char* name, int32 priority, void* argument,
                             knSharedConnectionImp* engine) {
  Registry& r = registry();
  r.exitLock.Lock();
  if (r.exiting) {
    r.exitLock.Unlock();
    return B_NOT_ALLOWED;
  }
  if (r.wakeupExitWatcher < 0) {
    r.wakeupExitWatcher = create_sem(0, "_wakeupExitWatcher");
    if (r.wakeupExitWatcher < 0)
      knConnectionPrint("ERROR:  Couldn't create _wakeupExitWatcher!!!\n");
    else
      std::atexit(waitForLingeringThreads);
  }
  const thread_id thread = spawn_thread(entry, name, priority, argument);
  if (thread >= 0) {
    r.threadCount++;
    if (engine != nullptr) r.lingeringConnections.AddItem(engine);
  }
  r.exitLock.Unlock();
  return thread;
}

void ForgetLingeringConnection(knSharedConnectionImp* engine) {
  Registry& r = registry();
  r.exitLock.Lock();
  r.lingeringConnections.RemoveItem(engine);
  r.exitLock.Unlock();
}

void TrackedThreadExiting() {
  Registry& r = registry();
  r.exitLock.Lock();
  r.threadCount--;
  if (r.wakeupExitWatcher >= 0) release_sem(r.wakeupExitWatcher);
  r.exitLock.Unlock();
}

void waitForLingeringThreads() {
  Registry& r = registry();
  std::vector<BMessenger> owners;
  r.exitLock.Lock();
  r.exiting = true;
  for (int32 i = 0; i < r.lingeringConnections.CountItems(); i++)
    owners.push_back(listedAt(r, i)->GetOwner());
  r.exitLock.Unlock();
  // A quit request queues behind what was posted to the looper, so that goes
  // out first. A looper that is gone has queued the stop marker already.
  for (const BMessenger& owner : owners) owner.SendMessage(B_QUIT_REQUESTED);

  bigtime_t graceEnds = system_time() + kExitGracePeriod;
  uint64 sentSoFar = 0;
  bool forced = false;
  for (;;) {
    r.exitLock.Lock();
    if (r.threadCount <= 0 || r.wakeupExitWatcher < 0) {
      r.exitLock.Unlock();
      return;
    }
    uint64 sent = 0;
    for (int32 i = 0; i < r.lingeringConnections.CountItems(); i++)
      sent += listedAt(r, i)->GetSentBytes();
    if (sent != sentSoFar) {
      sentSoFar = sent;
      graceEnds = system_time() + kExitGracePeriod;
    }
    const bigtime_t left = graceEnds - system_time();
    if (!forced && left <= 0) {
      for (int32 i = 0; i < r.lingeringConnections.CountItems(); i++)
        listedAt(r, i)->ShutDownForExit();
      forced = true;
    }
    const sem_id watcher = r.wakeupExitWatcher;
    r.exitLock.Unlock();
    if (forced)
      acquire_sem(watcher);
    else
      acquire_sem_etc(watcher, 1, B_RELATIVE_TIMEOUT, left);
  }
}
