#include "knConnection.h"

#include <KelpnetDefs.h>
#include <OS.h>
#include <knStatsMessage.h>

#include "knConnectionLog.h"

namespace {

int32 sendQueueLimitOf(const KNNodeSpec& spec, int32 fallback) {
  int32 bytes = 0;
  if (spec.GetConstSpecMessage().FindInt32(KN_NAME_SENDQUEUELIMIT, &bytes) == B_OK && bytes > 0)
    return bytes;
  return fallback > 0 ? fallback : knDefaultSendQueueLimit;
}

}  // namespace

knConnection::knConnection(knSharedConnectionImp* engine, const BMessenger& target, int32 parentID,
                           int32 id, const BMessage& creationMsg, const KNNodeSpec& spec,
                           int32 threadPriority, int32 transmissionEncoding,
                           int32 sendQueueLimit)
    : knNodeMessageStream(target, parentID, id, creationMsg, spec, threadPriority),
      engine(engine),
      threadPriority(threadPriority),
      transmissionEncoding(transmissionEncoding) {
  engine->SetReplyTarget(target);
  engine->SetConnectionID(GetID());
  engine->SetNodeSpec(GetNodeSpec());
  engine->SetOwner(BMessenger(this));
  engine->SetSendQueueLimit(sendQueueLimitOf(spec, sendQueueLimit));
}

knConnection::~knConnection() {
  engine->PostNextMessage(nullptr);
  engine->Unref();
}

void knConnection::MessageReceived(BMessage* message) {
  BMessage* detached = DetachCurrentMessage();
  if (detached == message) {
    engine->PostNextMessage(detached);
    return;
  }
  knConnectionPrint("knConnection:  ERROR: DetachCurrentMessage returned wrong message???\n");
  delete detached;
}

status_t knConnection::SendCopy(BMessage* msg) { return SendOwned(new BMessage(*msg)); }

status_t knConnection::SendOwned(BMessage* msg) {
  engine->PostNextMessage(msg);
  return B_OK;
}

// The kits' Quit from another thread drops what the queue still holds; a
// quit request queues behind it instead. What is queued then goes to the
// engine without waiting for room, so a peer that stopped reading cannot
// keep the looper, or whoever quits it, from ending.
void knConnection::Quit() {
  if (Thread() < 0 || find_thread(nullptr) == Thread()) {
    knNodeMessageStream::Quit();
    return;
  }
  engine->StopWaitingForRoom();
  const BMessenger self(this);
  while (IsLocked()) Unlock();
  self.SendMessage(B_QUIT_REQUESTED);
}

std::string knConnection::QuitAndCollectUndelivered(BList& undelivered) {
  knSharedConnectionImp* const held = engine;
  if (!held->HasClosed()) {
    Quit();
    return "";
  }
  // The looper hands every message posted before the quit to the engine,
  // which keeps them unsent; its reference keeps the engine until they are
  // taken.
  held->Ref();
  QuitAndWait();
  held->TakeUnsentMessages(undelivered);
  const std::string reason = held->GetCloseReason();
  held->Unref();
  return reason;
}

bool knConnection::StartThreads() {
  return engine->StartThreads(threadPriority, transmissionEncoding);
}

void knConnection::SetTagMessage(const char* name, const BMessage& tag) {
  engine->SetTagMessage(name, tag);
}

void knConnection::SetReplyTarget(const BMessenger& target) {
  knNodeMessageStream::SetReplyTarget(target);
  engine->SetReplyTarget(target);
}

knSharedConnectionImp* knConnection::GetEngine() const { return engine; }

void knConnection::AddConnectionStats(BMessage& out) { knAddConnectionStats(out, *engine); }
