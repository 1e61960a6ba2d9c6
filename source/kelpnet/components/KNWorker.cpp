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

KNWorker::KNWorker() : fLooper(nullptr), fStarted(false) { MakeIdleLooper(); }

KNWorker::KNWorker(BMessage* archive) : KNComponent(archive), fLooper(nullptr), fStarted(false) {
  MakeIdleLooper();
}

KNWorker::~KNWorker() {
  if (knNode* node = getNode(); node != nullptr && fStarted)
    knHostDebugLine(
        node,
        "KNWorker::~KNWorker():  WARNING!! I *strongly* recommend that you\ncall Stop() as the first thing in all of your KNWorker subclass destructors!\nOtherwise, you will suffer crashes due to race conditions!\n");
  QuitLooper(fMessenger, fLooper);
}

status_t KNWorker::Archive(BMessage* into, bool deep) const {
  return KNComponent::Archive(into, deep);
}

void KNWorker::setNode(knNode* node) {
  KNComponent::setNode(node);
  knMessengerLock lock(fMessenger, fLooper);
  if (lock.IsLocked()) fLooper->setNode(node);
}

bool KNWorker::IsInterestedIn(BMessage*) { return true; }

void KNWorker::Start() {
  if (fStarted) return;
  fStarted = fLooper->Run() >= 0;
}

void KNWorker::Stop() {
  QuitLooper(fMessenger, fLooper);
  MakeIdleLooper();
  fStarted = false;
}

BMessenger KNWorker::GetMessenger() const { return fMessenger; }

std::shared_ptr<knWorkerCounters> KNWorker::ShareCounters() {
  std::shared_ptr<knWorkerCounters> counters;
  {
    knMessengerLock lock(fMessenger, fLooper);
    if (lock.IsLocked()) counters = fLooper->getCounters();
  }
  // A looper that has gone counts nothing more.
  return counters != nullptr ? counters : std::make_shared<knWorkerCounters>();
}

void KNWorker::MakeIdleLooper() {
  fLooper = new knWorkerLooper(this, GetId());
  fMessenger = BMessenger(fLooper);
}

void KNWorker::_KNWorker1() {}
void KNWorker::_KNWorker2() {}
void KNWorker::_KNWorker3() {}
void KNWorker::_KNWorker4() {}
