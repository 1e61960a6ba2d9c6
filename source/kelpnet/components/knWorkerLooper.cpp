#include "knWorkerLooper.h"

#include <KelpnetDefs.h>
#include <Message.h>

#include <cstdio>

#include "KNWorker.h"
#include "knComponentHost.h"

knWorkerLooper::knWorkerLooper(KNWorker* worker, int32 workerId)
    : BLooper(nullptr, B_NORMAL_PRIORITY, 100),
      fWorker(worker),
      fWorkerId(workerId),
      fCounters(std::make_shared<knWorkerCounters>()),
      fNode(nullptr) {}

knWorkerLooper::~knWorkerLooper() {
  if (fNode == nullptr) return;
  BMessage deleteMe(KN_INTERNAL_REMOVEWORKER);
  deleteMe.AddInt32(KN_NAME_WORKERID, fWorkerId);
  deleteMe.AddString(KN_NAME_WHICHSORTER, fSystemSorterName.c_str());
  deleteMe.AddString(KN_NAME_TO, "");  // the node itself
  // B_BAD_PORT_ID: the node is quitting, and removes its workers itself.
  const status_t status = fNodeMessenger.SendMessage(&deleteMe);
  if (status != B_OK && status != B_BAD_PORT_ID)
    printf("knWorkerLooper::~knWorkerLooper() : Warning, couldn't send delete-me message!\n");
}

void knWorkerLooper::MessageReceived(BMessage* message) {
  fWorker->MessageReceived(message);
  fCounters->handled.Add();
}

std::shared_ptr<knWorkerCounters> knWorkerLooper::getCounters() const { return fCounters; }

knNode* knWorkerLooper::getNode() const { return fNode; }

void knWorkerLooper::setNode(knNode* node) {
  fNode = node;
  fNodeMessenger = node != nullptr ? knHostMessenger(node) : BMessenger();
  fSystemSorterName = node != nullptr ? knHostSystemSorterName(node) : "";
}
