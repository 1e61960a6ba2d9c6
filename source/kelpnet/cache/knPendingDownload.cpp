/*
 * Runs the work that waited for ordered files once the last awaited one is answered. A download
 * keeps its callbacks in the order they were added, and when it finishes each gets either
 * DoCallback or PostFailureMessage. The base callback sends the replies listed in the message that
 * caused the wait; the derived ones release an operation, name a child to receive the file, or
 * build a sorter or worker. Callbacks reach the node through their owner, so they must be added to
 * a download before they run.
 */
#include "knPendingDownload.h"

#include <KNAccessPolicy.h>
#include <KNComponent.h>
#include <KNDistributableObject.h>
#include <KNSorter.h>
#include <KNWorker.h>
#include <KelpnetDefs.h>
#include <knNode.h>
#include <knOperationTag.h>
#include <knOperationTagHolder.h>
#include <knReplyMessages.h>

#include "knNodeCache.h"

// --- knPendingDownload ----------------------------------------------------------

knPendingDownload::knPendingDownload(knNode* node, const KNFileSpec& spec)
    : node(node), fileSpec(spec), modifiedFileSpec(spec) {}

knPendingDownload::~knPendingDownload() = default;

void knPendingDownload::AddCallback(std::unique_ptr<knPendingDownloadCallback> callback) {
  // Set before the move, which leaves `callback` null.
  callback->owner = this;
  callbacks.AddItem(std::move(callback));
}

void knPendingDownload::DoCallbacks(BMessage* hereIsFile) {
  for (knPendingDownloadCallback* callback : callbacks) {
    const int32 cid = callback->DoCallback();
    // ForwardFile picks its targets by node name, so the id is translated here. Callbacks that
    // return -1, 4 and -1 add a single entry, the name of child 4.
    if (cid != -1) hereIsFile->AddString(KN_NAME_TO, node->GetChildNodeNameByCID(cid));
  }
}

void knPendingDownload::PostFailures() {
  for (knPendingDownloadCallback* callback : callbacks) callback->PostFailureMessage();
}

knNode* knPendingDownload::GetNode() const { return node; }

// Stays whole while the other spec shrinks, so replies can still name the files after the last
// awaited flavor has been taken out.
const KNFileSpec& knPendingDownload::GetFileSpec() const { return fileSpec; }

KNFileSpec& knPendingDownload::GetModifiedFileSpec() { return modifiedFileSpec; }

// --- knPendingDownloadCallback --------------------------------------------------

knPendingDownloadCallback::knPendingDownloadCallback(const BMessage& cause)
    : owner(nullptr), message(cause.what) {
  copyFieldTo(KN_NAME_ONSUCCESS, B_MESSAGE_TYPE, cause, message);
  copyFieldTo(KN_NAME_ONFAILURE, B_MESSAGE_TYPE, cause, message);
}

knPendingDownloadCallback::~knPendingDownloadCallback() = default;

int32 knPendingDownloadCallback::DoCallback() {
  PostSuccessMessage();
  return -1;
}

KNFileSpec knRegardingFileSpec(const KNFileSpec& spec) {
  // Strip changes the spec it is called on, hence the copy. On an x86 machine, a spec with x86 and
  // ppc flavors is cut to the x86 one, while a spec with only ppc comes back whole.
  KNFileSpec local(spec);
  local.Strip(KNGetArchitectureBits());
  return local.CountFlavors() > 0 ? local : spec;
}

void knPendingDownloadCallback::PostSuccessMessage() {
  const KNFileSpec regarding = knRegardingFileSpec(owner->GetFileSpec());
  // The 1 stands for success; PostFailureMessage passes 0.
  GetNode()->PostSystemReplyMessages(&message, 1, &regarding);
}

void knPendingDownloadCallback::PostFailureMessage() {
  const KNFileSpec regarding = knRegardingFileSpec(owner->GetFileSpec());
  GetNode()->PostSystemReplyMessages(&message, 0, &regarding);
}

knNode* knPendingDownloadCallback::GetNode() const { return owner->GetNode(); }

const BMessage& knPendingDownloadCallback::GetMessage() const { return message; }

const KNFileSpec& knPendingDownloadCallback::GetDownloadSpec() const {
  return owner->GetFileSpec();
}

// --- knOpTagCallback ------------------------------------------------------------

knOpTagCallback::knOpTagCallback(const BMessage& cause, knOperationTagHolder* holder,
                                 knOperationTag* tag)
    : knPendingDownloadCallback(cause), tagID(tag->GetTagID()), holder(holder) {
  // The id was read before the tag is handed over, and the release goes by id, so the callback
  // keeps no pointer to the tag.
  holder->AddOperationTag(tag);
}

int32 knOpTagCallback::DoCallback() {
  // Replaces the base's replies: ending the hold on the operation is all this callback does.
  Release();
  return -1;
}

void knOpTagCallback::PostFailureMessage() { Release(); }

void knOpTagCallback::Release() { holder->RemoveOperationTag(tagID, GetNode()); }

// --- knForwardOnDownloadCallback ------------------------------------------------

knForwardOnDownloadCallback::knForwardOnDownloadCallback(const BMessage& cause, int32 cid)
    : knPendingDownloadCallback(cause), cid(cid) {}

// Sends nothing itself. The returned id makes DoCallbacks list the child as a target, and the file
// goes out once all the callbacks have run.
int32 knForwardOnDownloadCallback::DoCallback() { return cid; }

void knForwardOnDownloadCallback::PostFailureMessage() {
  GetNode()->GetCache().FileUnavailable(cid, GetDownloadSpec());
}

// --- knInstantiateOnDownloadCallback --------------------------------------------

namespace {

// Kept whole on one line so that the texts can be found as they are printed.
// clang-format off
constexpr char kNotAComponent[] = "knInstantiateOnDownloadCallback:  Error, the KNDistributableObject wasn't an KNComponent!\n";
constexpr char kNeitherKind[] = "knInstantiateOnDownloadCallback:  Error casting (KNComponent *) to (KNSorter *) or (KNWorker *)\n";
// clang-format on

}  // namespace

knInstantiateOnDownloadCallback::knInstantiateOnDownloadCallback(const BMessage& cause,
                                                                 const BMessage& archive)
    : knPendingDownloadCallback(cause), archive(archive) {}

int32 knInstantiateOnDownloadCallback::DoCallback() {
  knNode* node = GetNode();
  KNDistributableObject* object = nullptr;
  // The policy is asked first because making the object loads its add-on. A refusal leaves the
  // object null and ends in the failure reply below.
  if (node->GetPolicy()->OkayToInstantiateObject(archive)) {
    object = node->GetCache().CreateCachedObject(archive);
    if (object == nullptr)
      node->printf(
          "knInstantiateOnDownloadCallback:  Error, couldn't reconstitute KNDistributableObject\n");
  }
  if (object != nullptr) {
    KNComponent* component = dynamic_cast<KNComponent*>(object);
    if (component == nullptr) {
      node->printf("%s", kNotAComponent);
    } else if (KNSorter* sorter = dynamic_cast<KNSorter*>(component)) {
      PostSuccessMessageWithString(sorter->GetName());
      node->AddSorter(sorter);
      node->printf("knInstantiateOnDownloadCallback:  Successfully added sorter [%s]\n",
                   sorter->GetName());
      // The node has the sorter now, so this return must skip the delete below; the worker branch
      // does the same.
      return -1;
    } else if (KNWorker* worker = dynamic_cast<KNWorker*>(component)) {
      PostSuccessMessageWithString(worker->GetName());
      node->AddWorker(worker);
      node->printf("knInstantiateOnDownloadCallback:  Successfully added worker [%s]\n",
                   worker->GetName());
      return -1;
    } else {
      node->printf("%s", kNeitherKind);
    }
    // Reached only by an object that was not given to the node, so it is deleted here.
    KNDeleteDistributableObject(object);
  }
  // Refusal by the policy, failed creation and an object of the wrong kind all meet here. The
  // return value is -1 in each case, as no child waits on this callback.
  PostFailureMessage();
  return -1;
}

void knInstantiateOnDownloadCallback::PostSuccessMessageWithString(const char* regarding) {
  // The reply names the new component instead of the file spec the base would send.
  GetNode()->PostSystemReplyMessagesWithString(&GetMessage(), 1, regarding);
}
