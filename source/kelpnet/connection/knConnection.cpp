#include "knConnection.h"

#include <KelpnetDefs.h>
#include <OS.h>
#include <knStatsMessage.h>

#include <mutex>

#include "knConnectionLog.h"

namespace {

int32 sendQueueLimitOf(const KNNodeSpec& spec, int32 fallback) {
  int32 bytes = 0;
  if (spec.GetConstSpecMessage().FindInt32(KN_NAME_SENDQUEUELIMIT, &bytes) == B_OK && bytes > 0)
    return bytes;
  return fallback > 0 ? fallback : knDefaultSendQueueLimit;
}

}  // namespace

// Holds no reference of the engine (the receive thread reads while exactly
// the looper's and the two threads' are held): the looper lets it go before
// its own reference.
class knConnection::Inlet : public knStreamInlet {
 public:
  explicit Inlet(knSharedConnectionImp* engine) : engine(engine) {}

  status_t SendOwned(BMessage* msg) override {
    std::lock_guard<std::mutex> hold(lock);
    if (engine == nullptr) return B_BAD_PORT_ID;
    engine->PostNextMessage(msg);
    return B_OK;
  }

  // Once the stop marker is queued no post waits for room, so this never
  // waits long for a poster.
  void Close() {
    std::lock_guard<std::mutex> hold(lock);
    engine = nullptr;
  }

 private:
  std::mutex lock;
  knSharedConnectionImp* engine;  // guarded by lock; null once closed
};

knConnection::knConnection(knSharedConnectionImp* engine, const BMessenger& target, int32 parentID,
                           int32 id, const BMessage& creationMsg, const KNNodeSpec& spec,
                           int32 threadPriority, int32 transmissionEncoding, int32 sendQueueLimit)
    : knNodeMessageStream(target, parentID, id, creationMsg, spec, threadPriority),
      engine(engine),
      threadPriority(threadPriority),
      transmissionEncoding(transmissionEncoding),
      inlet(std::make_shared<Inlet>(engine)) {
  engine->SetReplyTarget(target);
  engine->SetConnectionID(GetID());
  engine->SetNodeSpec(GetNodeSpec());
  engine->SetOwner(BMessenger(this));
  engine->SetSendQueueLimit(sendQueueLimitOf(spec, sendQueueLimit));
}

knConnection::~knConnection() {
  engine->PostNextMessage(nullptr);
  inlet->Close();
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

status_t knConnection::SendCopy(BMessage* msg) { return inlet->SendCopy(msg); }

status_t knConnection::SendOwned(BMessage* msg) { return inlet->SendOwned(msg); }

std::shared_ptr<knStreamInlet> knConnection::GetInlet() const { return inlet; }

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
