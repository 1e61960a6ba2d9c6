#include "KNWorker.h"

#include <OS.h>
#include <knMessengerLock.h>

#include "knComponentHost.h"
#include "knWorkerLooper.h"

namespace {

// Quits the looper unless it has gone, and waits until its thread has ended
// (unless that is the calling thread), so that it never calls into a worker
// that is going away. Here as everywhere in this file the looper is locked
// through its messenger, so a looper that has gone is never touched.
void QuitLooper(const BMessenger& messenger, knWorkerLooper* looper) {
  if (knLockLooper(messenger, looper)) looper->QuitAndWait();
}

}  // namespace

KNWorker::KNWorker() : looper(nullptr), started(false) { MakeIdleLooper(); }

KNWorker::KNWorker(BMessage* archive) : KNComponent(archive), looper(nullptr), started(false) {
  MakeIdleLooper();
}

KNWorker::~KNWorker() {
  if (knNode* node = getNode(); node != nullptr && started)
    knHostDebugLine(
        node,
        "KNWorker::~KNWorker():  WARNING!! I *strongly* recommend that you\ncall Stop() as the first thing in all of your KNWorker subclass destructors!\nOtherwise, you will suffer crashes due to race conditions!\n");
  QuitLooper(messenger, looper);
}

status_t KNWorker::Archive(BMessage* into, bool deep) const {
  return KNComponent::Archive(into, deep);
}

void KNWorker::setNode(knNode* node) {
  KNComponent::setNode(node);
  knMessengerLock lock(messenger, looper);
  if (lock.IsLocked()) looper->setNode(node);
}

bool KNWorker::IsInterestedIn(BMessage*) { return true; }

void KNWorker::Start() {
  if (started) return;
  started = looper->Run() >= 0;
}

void KNWorker::Stop() {
  QuitLooper(messenger, looper);
  MakeIdleLooper();
  started = false;
}

BMessenger KNWorker::GetMessenger() const { return messenger; }

std::shared_ptr<knWorkerCounters> KNWorker::ShareCounters() {
  std::shared_ptr<knWorkerCounters> counters;
  {
    knMessengerLock lock(messenger, looper);
    if (lock.IsLocked()) counters = looper->getCounters();
  }
  // A looper that has gone counts nothing more.
  return counters != nullptr ? counters : std::make_shared<knWorkerCounters>();
}

void KNWorker::MakeIdleLooper() {
  looper = new knWorkerLooper(this, GetId());
  messenger = BMessenger(looper);
}

void KNWorker::_KNWorker1() {}
void KNWorker::_KNWorker2() {}
void KNWorker::_KNWorker3() {}
void KNWorker::_KNWorker4() {}
