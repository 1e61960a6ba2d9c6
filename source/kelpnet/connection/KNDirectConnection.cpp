/*
 * Wraps a knConnection looper whose engine decides how the session comes about: connecting out,
 * waiting for a peer, or using a ready socket. Each constructor builds the looper, aims a
 * messenger at it and runs it, with or without its threads. Later calls that touch the looper lock
 * it through that messenger and fall back to a plain result when the lock fails, while the id and
 * messenger are kept here and need no lock.
 */
#include "KNDirectConnection.h"

#include <Autolock.h>
#include <KNAccessPolicy.h>
#include <KelpnetDefs.h>
#include <OS.h>

#include "knAcceptConnection.h"
#include "knConnection.h"
#include "knRawConnection.h"
#include "knStraightConnection.h"

namespace {

// This helper and the next three run inside the accepting constructor's initializer list, where a
// null policy cannot be tested beforehand, so each supplies its own default.
KNNodeSpec listeningLocationOf(KNAccessPolicy* policy) {
  return policy != nullptr ? policy->GetListeningLocation() : KNNodeSpec();
}

int32 threadPriorityOf(KNAccessPolicy* policy) {
  return policy != nullptr ? policy->GetDefaultThreadPriority() : int32(B_NORMAL_PRIORITY);
}

int32 transmissionEncodingOf(KNAccessPolicy* policy) {
  return policy != nullptr ? policy->GetDefaultTransmissionEncoding() : int32(KN_ENCODING_NONE);
}

int32 sendQueueLimitOf(KNAccessPolicy* policy) {
  return policy != nullptr ? policy->GetDefaultSendQueueLimit() : knDefaultSendQueueLimit;
}

}  // namespace

// The messenger and id are initialized from the connection, which works because the class declares
// the connection first; keep that member order.
KNDirectConnection::KNDirectConnection(const BMessenger& target, const KNNodeSpec& peer,
                                       bool startNow, int32 threadPriority,
                                       int32 transmissionEncoding)
    : connection(new knConnection(new knStraightConnection, target, -1, GetNextIdNumber(),
                                  MakeDirectConnectionMessage(), peer, threadPriority,
                                  transmissionEncoding)),
      messenger(connection),
      id(connection->GetID()),
      started(false) {
  runLooper(startNow);
}

KNDirectConnection::KNDirectConnection(const BMessenger& target, KNAccessPolicy* policy,
                                       bool startNow)
    : connection(new knConnection(new knAcceptConnection(policy), target, -1, GetNextIdNumber(),
                                  MakeDirectConnectionMessage(), listeningLocationOf(policy),
                                  threadPriorityOf(policy), transmissionEncodingOf(policy),
                                  sendQueueLimitOf(policy))),
      messenger(connection),
      id(connection->GetID()),
      started(false) {
  runLooper(startNow);
}

// Here the caller chooses both ids, so the counter in GetNextIdNumber is not advanced.
KNDirectConnection::KNDirectConnection(const BMessenger& target, int socket, const KNNodeSpec& peer,
                                       bool startNow, int32 parentID, int32 id,
                                       int32 threadPriority, int32 transmissionEncoding)
    : connection(new knConnection(new knRawConnection(socket), target, parentID, id,
                                  MakeDirectConnectionMessage(), peer, threadPriority,
                                  transmissionEncoding)),
      messenger(connection),
      id(connection->GetID()),
      started(false) {
  runLooper(startNow);
}

KNDirectConnection::~KNDirectConnection() {
  // Quit needs the looper locked and ends with the looper deleting itself, hence no Unlock or
  // delete afterwards. A detached session skips this and leaves the looper running.
  if (connection != nullptr && knLockLooper(messenger, connection)) connection->Quit();
}

knConnection* KNDirectConnection::DetachConnection() {
  knConnection* detached = connection;
  connection = nullptr;
  return detached;
}

void KNDirectConnection::runLooper(bool startNow) {
  if (startNow) Start();
  // Runs even when the threads are not started, because the looper must be processing messages to
  // queue what is sent before Start.
  connection->Run();
}

bool KNDirectConnection::Start() {
  if (!knLockLooper(messenger, connection)) return false;
  if (!started) {
    // A failed attempt leaves the flag false, so a later Start tries again.
    started = connection->StartThreads();
    knAcceptConnection* listener = dynamic_cast<knAcceptConnection*>(connection->GetEngine());
    // Only a listening engine passes the cast; other sessions keep the peer's spec they were built
    // with.
    if (started && listener != nullptr) connection->GetNodeSpec() = listener->GetAcceptorSpec();
  }
  const bool result = started;
  connection->Unlock();
  return result;
}

bool KNDirectConnection::IsStarted() const {
  // When the looper is gone, the last recorded value is returned, so true does not prove that the
  // session is still alive.
  if (!knLockLooper(messenger, connection)) return started;
  const bool result = started;
  connection->Unlock();
  return result;
}

BMessage* KNDirectConnection::GetUserMessage() { return &userMessage; }

KNNodeSpec KNDirectConnection::GetNodeSpec() const {
  if (!knLockLooper(messenger, connection)) return KNNodeSpec();
  // Copied while locked, since the looper's own spec may change after Unlock.
  KNNodeSpec spec = connection->GetNodeSpec();
  connection->Unlock();
  return spec;
}

int32 KNDirectConnection::GetId() const { return id; }

BMessenger KNDirectConnection::GetMessenger() const { return messenger; }

void KNDirectConnection::SetTarget(const BMessenger& target) {
  if (!knLockLooper(messenger, connection)) return;
  connection->SetReplyTarget(target);
  connection->Unlock();
}

void KNDirectConnection::SetTagMessage(const char* name, const BMessage& tag) {
  if (!knLockLooper(messenger, connection)) return;
  connection->SetTagMessage(name, tag);
  connection->Unlock();
}

BMessage KNDirectConnection::MakeDirectConnectionMessage() {
  BMessage creation(1);
  BMessage opened(KN_CODE_CONNECTIONOPEN);
  BMessage closed(KN_CODE_CONNECTIONCLOSED);
  // AddMessage stores a copy of each event, so the locals may go out of scope.
  creation.AddMessage(KN_NAME_ONSUCCESS, &opened);
  creation.AddMessage(KN_NAME_ONFAILURE, &closed);
  return creation;
}

int32 KNDirectConnection::GetNextIdNumber() {
  // Allocated once and never deleted, so the lock stays usable even during static destruction at
  // exit.
  static BLocker* const idLock = new BLocker("KNDirectConnection ids");
  static int32 next = 0;
  BAutolock lock(idLock);
  // Reading and advancing under one lock keeps ids distinct between threads: the first call
  // returns 0 and leaves 1 for the next.
  return next++;
}
