/*
 * Carries messages between a node and the loopers around it. Upward, a node stream stamps its id
 * on the message and counts it, then the base class picks a way under `replyLock`: the status
 * target, the reply inlet or the reply target's looper. Downward, SendCopy and SendOwned post to
 * the stream's own looper through a messenger made at construction. The remaining node stream
 * state has no lock and relies on being used by the owning node's thread.
 */
#include "knNodeMessageStream.h"

#include <Autolock.h>
#include <KelpnetDefs.h>
#include <knReplyMessages.h>

knStreamInlet::~knStreamInlet() {}

// SendOwned takes the copy only on B_OK; after any other status it still belongs here and is
// deleted, so nothing leaks.
status_t knStreamInlet::SendCopy(BMessage* msg) {
  BMessage* copy = new BMessage(*msg);
  const status_t status = SendOwned(copy);
  if (status != B_OK) delete copy;
  return status;
}

knMessageStream::knMessageStream(const BMessenger& replyTarget, int32 priority)
    : BLooper(nullptr, priority, 100),
      replyLock("knMessageStream reply"),
      replyTarget(replyTarget),
      hasStatusTarget(false) {}

knMessageStream::~knMessageStream() {}

// Both conditions are needed: until a status target has been set, status answers travel up like
// any other message.
bool knMessageStream::goesToStatus(const BMessage* msg) const {
  return hasStatusTarget && (msg->what == KN_CODE_STATUS_REPLY || msg->what == KN_CODE_STATUS_DONE);
}

const BMessenger& knMessageStream::targetFor(const BMessage* msg) const {
  return goesToStatus(msg) ? statusTarget : replyTarget;
}

// The lock stays held through the send, so the target and inlet cannot change midway. As the send
// has no time limit, a full target queue also holds up other posters and the setters. Status
// answers pass by the inlet even when one is set.
status_t knMessageStream::PostReplyMessage(BMessage* msg) {
  BAutolock lock(replyLock);
  return replyInlet != nullptr && !goesToStatus(msg)
             ? replyInlet->SendCopy(msg)
             : targetFor(msg).SendMessage(msg, nullptr, B_INFINITE_TIMEOUT);
}

status_t knMessageStream::PostOwnedReplyMessage(BMessage* msg) {
  BAutolock lock(replyLock);
  return replyInlet != nullptr && !goesToStatus(msg)
             ? replyInlet->SendOwned(msg)
             : targetFor(msg).SendOwnedMessage(msg, B_INFINITE_TIMEOUT);
}

void knMessageStream::SetStatusTarget(const BMessenger& target) {
  BAutolock lock(replyLock);
  statusTarget = target;
  hasStatusTarget = true;
}

void knMessageStream::SetReplyInlet(const std::shared_ptr<knStreamInlet>& inlet) {
  BAutolock lock(replyLock);
  replyInlet = inlet;
}

void knMessageStream::SetReplyTarget(const BMessenger& target) {
  BAutolock lock(replyLock);
  replyTarget = target;
}

knNodeMessageStream::knNodeMessageStream(const BMessenger& replyTarget, int32 parentID, int32 id,
                                         const BMessage& creationMsg, const KNNodeSpec& spec,
                                         int32 priority)
    : knMessageStream(replyTarget, priority),
      connectTagID(-1),
      id(id),
      parentID(parentID),
      startupMessage(creationMsg.what),
      messenger(this),
      nodeSpec(spec),
      flags(0),
      activated(false) {
  // `startupMessage` begins with the creation message's code alone; only the two reply lists are
  // added, so its other fields are not kept.
  copyFieldTo(KN_NAME_ONSUCCESS, B_MESSAGE_TYPE, creationMsg, startupMessage);
  copyFieldTo(KN_NAME_ONFAILURE, B_MESSAGE_TYPE, creationMsg, startupMessage);
}

knNodeMessageStream::~knNodeMessageStream() {}

// The message is counted before the post, so a failed post is in the count too. The stamp changes
// the caller's own message.
status_t knNodeMessageStream::PostReplyMessage(BMessage* msg) {
  StampCID(msg);
  counters.fromStream.Add();
  return knMessageStream::PostReplyMessage(msg);
}

// The base method is not virtual, so the stamp and the count happen only when the call is made
// through knNodeMessageStream.
status_t knNodeMessageStream::PostOwnedReplyMessage(BMessage* msg) {
  StampCID(msg);
  counters.fromStream.Add();
  return knMessageStream::PostOwnedReplyMessage(msg);
}

// Removing comes first because AddInt32 appends: a message that already carried an id would
// otherwise hold two, with the old one found first.
void knNodeMessageStream::StampCID(BMessage* msg) const {
  msg->RemoveName(KN_NAME_CID);
  if (id != -1) msg->AddInt32(KN_NAME_CID, id);
}

knStreamCounters& knNodeMessageStream::GetCounters() { return counters; }

void knNodeMessageStream::AddConnectionStats(BMessage&) {}

// Leaves `counters.toStream` alone; the post by itself is not counted here.
status_t knNodeMessageStream::SendCopy(BMessage* msg) { return messenger.SendMessage(msg); }

status_t knNodeMessageStream::SendOwned(BMessage* msg) { return messenger.SendOwnedMessage(msg); }

uint32 knNodeMessageStream::GetFlags() const { return flags; }

void knNodeMessageStream::AddFlag(uint32 flag) { flags |= flag; }

void knNodeMessageStream::RemoveFlag(uint32 flag) { flags &= ~flag; }

void knNodeMessageStream::SetActivated() { activated = true; }

// Reading clears the flag, so one SetActivated is reported once, however often this is called.
bool knNodeMessageStream::GetAndClearActivated() {
  const bool was = activated;
  activated = false;
  return was;
}

KNNodeSpec& knNodeMessageStream::GetNodeSpec() { return nodeSpec; }

int32 knNodeMessageStream::GetID() const { return id; }

int32 knNodeMessageStream::GetParentID() const { return parentID; }

const BMessage& knNodeMessageStream::GetStartupMessage() const { return startupMessage; }

void knNodeMessageStream::SetConnectTagID(int32 tagID) { connectTagID = tagID; }

// The id is handed out once; a second call gives -1 until another is set.
int32 knNodeMessageStream::GetAndClearConnectTagID() {
  const int32 tagID = connectTagID;
  connectTagID = -1;
  return tagID;
}

knOperationTagHolder& knNodeMessageStream::GetTagHolder() { return tagHolder; }

std::string knNodeMessageStream::QuitAndCollectUndelivered(BList&) {
  Quit();
  return "";
}

const BMessenger& knNodeMessageStream::GetMessenger() const { return messenger; }

void knQuitStream::operator()(knNodeMessageStream* stream) const {
  if (stream->Lock()) stream->Quit();
}

int32 GetNextConnectionID() {
  // Made on first use and gone at process exit.
  static BLocker connectCountLock("connectCountLock");
  static int32 count = 10;
  BAutolock lock(connectCountLock);
  // Reading and incrementing under one lock keeps two threads from getting the same id: one caller
  // gets 10, the next 11.
  return count++;
}
