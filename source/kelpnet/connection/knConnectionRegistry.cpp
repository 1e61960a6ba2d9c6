#include "knConnectionRegistry.h"

#include <Autolock.h>
#include <Locker.h>
#include <Messenger.h>
#include <SupportDefs.h>
#include <knTypedList.h>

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
  knTypedList<knSharedConnectionImp> lingeringConnections KN_GUARDED_BY(exitLock);
  int32 threadCount KN_GUARDED_BY(exitLock) = 0;
  sem_id wakeupExitWatcher KN_GUARDED_BY(exitLock) = -1;
  bool exiting KN_GUARDED_BY(exitLock) = false;
};

// Never destroyed: threads may still report in while static objects go away.
Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

}  // namespace

thread_id SpawnTrackedThread(thread_func entry, const char* name, int32 priority, void* argument,
                             knSharedConnectionImp* engine) {
  Registry& r = registry();
  BAutolock lock(r.exitLock);
  if (r.exiting) return B_NOT_ALLOWED;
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
  return thread;
}

void ForgetLingeringConnection(knSharedConnectionImp* engine) {
  Registry& r = registry();
  BAutolock lock(r.exitLock);
  r.lingeringConnections.RemoveItem(engine);
}

void TrackedThreadExiting() {
  Registry& r = registry();
  BAutolock lock(r.exitLock);
  r.threadCount--;
  if (r.wakeupExitWatcher >= 0) release_sem(r.wakeupExitWatcher);
}

void waitForLingeringThreads() {
  Registry& r = registry();
  std::vector<BMessenger> owners;
  {
    BAutolock lock(r.exitLock);
    r.exiting = true;
    for (knSharedConnectionImp* engine : r.lingeringConnections)
      owners.push_back(engine->GetOwner());
  }
  // A quit request queues behind what was posted to the looper, so that goes
  // out first. A looper that is gone has queued the stop marker already.
  for (const BMessenger& owner : owners) owner.SendMessage(B_QUIT_REQUESTED);

  bigtime_t graceEnds = system_time() + kExitGracePeriod;
  uint64 sentSoFar = 0;
  bool forced = false;
  for (;;) {
    sem_id watcher;
    bigtime_t left;
    {
      BAutolock lock(r.exitLock);
      if (r.threadCount <= 0 || r.wakeupExitWatcher < 0) return;
      uint64 sent = 0;
      for (knSharedConnectionImp* engine : r.lingeringConnections) sent += engine->GetSentBytes();
      if (sent != sentSoFar) {
        sentSoFar = sent;
        graceEnds = system_time() + kExitGracePeriod;
      }
      left = graceEnds - system_time();
      if (!forced && left <= 0) {
        for (knSharedConnectionImp* engine : r.lingeringConnections) engine->ShutDownForExit();
        forced = true;
      }
      watcher = r.wakeupExitWatcher;
    }
    if (forced)
      acquire_sem(watcher);
    else
      acquire_sem_etc(watcher, 1, B_RELATIVE_TIMEOUT, left);
  }
}
