// The relay of every message a node handles, and the hand-over of user
// messages to the node's own workers.
#include <KNSorter.h>
#include <KNWildPathSorter.h>
#include <KNWorker.h>
#include <KelpnetDefs.h>
#include <knOperationTag.h>

#include <cstring>

#include "knNode.h"

namespace {

void SetCID(BMessage* msg, int32 cid) {
  if (msg->ReplaceInt32(KN_NAME_CID, cid) != B_OK) msg->AddInt32(KN_NAME_CID, cid);
}

}  // namespace

KNSorter* knNode::RelayMessage(BMessage* msg, knOperationTag* tag, knSystemFields& fields) {
  int32 toCID;
  if (fields.MayHave(knSystemFields::kToCID) && msg->FindInt32(KN_NAME_TOCID, &toCID) == B_OK)
    return RelayToCID(msg, toCID);

  const char* sorterName = nullptr;
  KNSorter* sorter = fields.MayHave(knSystemFields::kWhichSorter) &&
                             msg->FindString(KN_NAME_WHICHSORTER, &sorterName) == B_OK
                         ? FindSorter(sorterName)
                         : defaultSorter;
  if (sorter == nullptr) {
    counters.Drop(kDropNoSorter);
    PostSystemReplyMessages(msg, 0, nullptr);
    return nullptr;
  }
  // The system sorter edits only the target paths; any other may edit what
  // it likes.
  if (sorter != systemSorter) fields.Forget();

  // The system sorter sends a message for this node alone nowhere and
  // distributes it here, its paths all consumed: a node with many children
  // need not ask about each (replies and un-references come by the thousand).
  const bool staysHere =
      sorter == systemSorter && static_cast<KNWildPathSorter*>(sorter)->AddressesOnlyThisNode(*msg);
  bool toParent = false;
  bool local = true;
  int32 lastChild = -1;
  const int32 childCount = staysHere ? 0 : children.CountItems();
  if (staysHere) {
    msg->RemoveName(KN_NAME_TO);
  } else {
    // Every decision is taken on the message as it arrived; the rewrite for
    // the next hop then serves all recipients alike.
    const uint32 parentFlags =
        KN_STREAM_FLAG_PARENT | (parentIsLocal ? static_cast<uint32>(KN_STREAM_FLAG_LOCAL) : 0u);
    toParent = sorter->DoesMessageGoToNode(*msg, GetNodeSpec(), parentFlags);
    for (int32 i = 0; i < childCount; i++) {
      knNodeMessageStream* child = static_cast<knNodeMessageStream*>(children.ItemAt(i));
      if (sorter->DoesMessageGoToNode(*msg, child->GetNodeSpec(), child->GetFlags())) {
        child->SetActivated();
        lastChild = i;
      }
    }
    local = sorter->DoesMessageDistributeLocally(*msg);
    sorter->BeforeMessageRelay(*msg);
  }
  // Not handled here: the last place it goes gets the message itself.
  const bool goesOn = toParent || lastChild >= 0;
  BMessage* own = !local && goesOn ? TakeForRelay(msg) : nullptr;

  if (toParent) {
    counters.out.Add();
    RelayToParent(msg, lastChild < 0 ? own : nullptr);
    // The application above the root never answers with an un-reference.
    if (tag != nullptr && !IsRoot()) parentTags.AddOperationTag(tag);
    if (own != nullptr && lastChild < 0) return nullptr;  // it has gone
    SetCID(msg, GetParentID());
  } else {
    msg->AddInt32(KN_NAME_CID, GetParentID());
  }
  fields.Added(knSystemFields::kCID);

  for (int32 i = 0; i < childCount; i++) {
    knNodeMessageStream* child = static_cast<knNodeMessageStream*>(children.ItemAt(i));
    if (!child->GetAndClearActivated()) continue;
    if (SendMessageToChild(msg, child, i == lastChild ? own : nullptr) != B_OK)
      printf("knNode::RelayMessage: Error sending message to child %i\n", static_cast<int>(i));
    if (tag != nullptr) child->GetTagHolder().AddOperationTag(tag);
  }
  return local ? sorter : nullptr;
}

KNSorter* knNode::RelayToCID(BMessage* msg, int32 toCID) {
  msg->RemoveName(KN_NAME_TOCID);
  if (toCID == GetParentID()) {
    counters.out.Add();
    RelayToParent(msg, TakeForRelay(msg));
    return nullptr;
  }
  knNodeMessageStream* stream = GetChildByCID(toCID);
  if (stream == nullptr) stream = GetIncomingLinkByCID(toCID);
  if (stream == nullptr) {
    counters.Drop(kDropNoStream);
    return nullptr;
  }
  if (SendMessageToChild(msg, stream, TakeForRelay(msg)) != B_OK)
    printf("knNode::RelayMessage: Error posting onlycid=%i msg!\n", static_cast<int>(toCID));
  return nullptr;
}

BMessage* knNode::TakeForRelay(BMessage* msg) {
  return msg == CurrentMessage() ? DetachCurrentMessage() : nullptr;
}

status_t knNode::SendMessageToChild(BMessage* msg, knNodeMessageStream* child) {
  return SendMessageToChild(msg, child, nullptr);
}

status_t knNode::SendMessageToChild(BMessage* msg, knNodeMessageStream* child, BMessage* own) {
  if (child->GetFlags() & KN_STREAM_FLAG_LOCAL) SetCID(msg, GetID());
  const status_t status = own == nullptr ? child->SendCopy(msg) : child->SendOwned(own);
  if (status != B_OK) {
    delete own;
    counters.Drop(kDropSendFailed);
    return status;
  }
  counters.out.Add();
  child->GetCounters().toStream.Add();
  return B_OK;
}

status_t knNode::RelayToParent(BMessage* msg, BMessage* own) {
  if (own == nullptr) return PostReplyMessage(msg);
  const status_t status = PostOwnedReplyMessage(own);
  if (status != B_OK) delete own;
  return status;
}

KNSorter* knNode::FindSorter(const char* name) const {
  const int32 count = sorters.CountItems();
  for (int32 i = 0; i < count; i++) {
    KNSorter* sorter = static_cast<KNSorter*>(sorters.ItemAt(i));
    if (strcmp(sorter->GetName(), name) == 0) return sorter;
  }
  return nullptr;
}

void knNode::DistributeLocally(BMessage* msg, KNSorter* sorter, const knSystemFields& fields) {
  sorter->BeforeLocalMessageDistribute(*msg);
  // The node needs its own message after the workers only to answer its
  // success templates; without any, the last worker in the list takes it
  // instead of a copy.
  const bool replies =
      fields.MayHave(knSystemFields::kOnSuccess) && msg->HasMessage(KN_NAME_ONSUCCESS);
  // The system sorter gives a message that names no workers to all of them.
  const bool toEveryWorker = sorter == systemSorter && !fields.MayHave(knSystemFields::kToWorkers);
  const int32 count = workers.CountItems();
  for (int32 i = 0; i < count; i++) {
    KNWorker* worker = static_cast<KNWorker*>(workers.ItemAt(i));
    if (!worker->IsInterestedIn(msg) ||
        (!toEveryWorker && !sorter->DoesMessageGoToWorker(*msg, worker->GetName())))
      continue;
    const bool last = i == count - 1 && !replies && msg == CurrentMessage();
    BMessage* own = last ? DetachCurrentMessage() : nullptr;
    const status_t status = own == nullptr ? worker->GetMessenger().SendMessage(msg)
                                           : worker->GetMessenger().SendOwnedMessage(own);
    if (status != B_OK) {
      delete own;
      counters.Drop(kDropSendFailed);
    } else {
      counters.toWorkers.Add();
      workerCounters[size_t(i)]->delivered.Add();
    }
    if (last) return;
  }
  if (replies) PostSystemReplyMessages(msg, 1, nullptr);
}
