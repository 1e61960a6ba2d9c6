/*
 * Runs a worker's message handling on its own looper thread, counting each message, and on
 * destruction tells the node to drop the worker. setNode copies the node's messenger and sorter
 * name up front, so the destructor uses only those copies and never reaches into the node.
 */
#include "knWorkerLooper.h"

#include <KelpnetDefs.h>
#include <Message.h>

#include <cstdio>

#include "KNWorker.h"
#include "knComponentHost.h"

knWorkerLooper::knWorkerLooper(KNWorker* worker, int32 workerId)
    : BLooper(nullptr, B_NORMAL_PRIORITY, 100),
      owner(worker),
      ownerId(workerId),
      counters(std::make_shared<knWorkerCounters>()),
      attachedNode(nullptr) {}

knWorkerLooper::~knWorkerLooper() {
  // Without a node, or after setNode(nullptr), there is nobody to notify.
  if (attachedNode == nullptr) return;
  BMessage deleteMe(KN_INTERNAL_REMOVEWORKER);
  deleteMe.AddInt32(KN_NAME_WORKERID, ownerId);
  deleteMe.AddString(KN_NAME_WHICHSORTER, systemSorterName.c_str());
  deleteMe.AddString(KN_NAME_TO, "");  // the node itself
  // B_BAD_PORT_ID: the node is quitting, and removes its workers itself.
  const status_t status = nodeMessenger.SendMessage(&deleteMe);
  if (status != B_OK && status != B_BAD_PORT_ID)
    printf("knWorkerLooper::~knWorkerLooper() : Warning, couldn't send delete-me message!\n");
}

void knWorkerLooper::MessageReceived(BMessage* message) {
  owner->MessageReceived(message);
  // Counted once the worker has returned, so a message still in progress is not included yet.
  counters->handled.Add();
}

std::shared_ptr<knWorkerCounters> knWorkerLooper::getCounters() const { return counters; }

knNode* knWorkerLooper::getNode() const { return attachedNode; }

void knWorkerLooper::setNode(knNode* node) {
  attachedNode = node;
  nodeMessenger = node != nullptr ? knHostMessenger(node) : BMessenger();
  systemSorterName = node != nullptr ? knHostSystemSorterName(node) : "";
}
