#include "knWorkerLooper.h"

#include <KelpnetDefs.h>
#include <Message.h>
#include <knNode.h>

#include <cstdio>

#include "KNWorker.h"

knWorkerLooper::knWorkerLooper(KNWorker* worker, int32 workerId)
    : BLooper(nullptr, B_NORMAL_PRIORITY, 100),
      fWorker(worker),
      fWorkerId(workerId),
      fNode(nullptr) {}

knWorkerLooper::~knWorkerLooper() {
  if (fNode == nullptr) return;
  BMessage deleteMe(KN_INTERNAL_REMOVEWORKER);
  deleteMe.AddInt32(KN_NAME_WORKERID, fWorkerId);
  deleteMe.AddString(KN_NAME_WHICHSORTER, fSystemSorterName.c_str());
  deleteMe.AddString(KN_NAME_TO, "");  // the node itself
  if (fNodeMessenger.SendMessage(&deleteMe) != B_OK)
    printf("knWorkerLooper::~knWorkerLooper() : Warning, couldn't send delete-me message!\n");
}

void knWorkerLooper::MessageReceived(BMessage* message) { fWorker->MessageReceived(message); }

knNode* knWorkerLooper::getNode() const { return fNode; }

void knWorkerLooper::setNode(knNode* node) {
  fNode = node;
  fNodeMessenger = node != nullptr ? BMessenger(node) : BMessenger();
  fSystemSorterName = node != nullptr ? node->GetSystemSorterName() : "";
}
