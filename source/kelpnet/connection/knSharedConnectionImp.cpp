#include "knSharedConnectionImp.h"

#include <KelpnetDefs.h>
#include <arpa/inet.h>
#include <knEncoding.h>
#include <knMessageReader.h>
#include <knSockIO.h>
#include <knTLSCredentials.h>
#include <knWireWriter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "knConnectSocket.h"
#include "knConnectionLog.h"
#include "knConnectionRegistry.h"

namespace {

// The receive thread reads while the looper, the send thread and itself hold
// their references; it stops within kWatchPollSeconds of any of them letting
// go.
const int kWatchValue = 3;
const int kWatchPollSeconds = 1;

const uint16 kFirstSearchPort = 20000;
const uint16 kLastSearchPort = 25000;

void deleteMessages(BList& messages) {
  for (int32 i = 0; i < messages.CountItems(); i++)
    delete static_cast<BMessage*>(messages.ItemAt(i));
  messages.MakeEmpty();
}

}  // namespace

knSharedConnectionImp::knSharedConnectionImp()
    : BLocker("knSharedConnectionImp"),
      refCount(1),
      sendQueue(new BList(20)),
      queuedBytes(0),
      tagName(nullptr),
      stopRequested(false),
      peerGone(false),
      closed(false),
      socket(-1),
      keepAliveSeconds(KN_DEFAULT_KEEPALIVE_SECONDS),
      sendRoom(knDefaultSendQueueLimit),
      counters(std::make_shared<knConnectionCounters>()),
      sendSem(-1),
      connectionID(-1),
      threadPriority(B_NORMAL_PRIORITY),
      transmissionEncoding(KN_ENCODING_NONE) {
  for (SetupSocket& slot : setupSockets) slot = {-1, false};
}

knSharedConnectionImp::~knSharedConnectionImp() {
  std::free(tagName);
  if (sendSem >= 0) delete_sem(sendSem);
  knSocketClose(socket);
  BList unsent(20);
  takeQueued(unsent);
  if (!unsent.IsEmpty())
    knConnectionPrint(
        "knSharedConnectionImp:  %i messages for [%s] port %i were never sent (%s), dropping them.\n",
        static_cast<int>(unsent.CountItems()), nodeSpec.GetHostName(),
        static_cast<int>(nodeSpec.GetPortNumber()),
        closeReason.empty() ? "the connection never started" : closeReason.c_str());
  deleteMessages(unsent);
  delete sendQueue;
}

void knSharedConnectionImp::Ref() {
  Lock();
  __atomic_add_fetch(&refCount, 1, __ATOMIC_RELAXED);
  Unlock();
}

bool knSharedConnectionImp::Unref() {
  Lock();
  const int32 left = __atomic_sub_fetch(&refCount, 1, __ATOMIC_RELAXED);
  Unlock();
  if (left > 0) return false;
  delete this;
  return true;
}

void knSharedConnectionImp::PostNextMessage(BMessage* message) {
  const size_t bytes = message != nullptr ? size_t(message->FlattenedSize()) : 0;
  if (message != nullptr) sendRoom.Reserve(bytes);
  Lock();
  // The send thread is woken once per pass: a queue that already holds
  // something has a wake-up on its way, or the thread is about to take it.
  const bool wasEmpty = sendQueue->IsEmpty();
  sendQueue->AddItem(message);
  queuedBytes += bytes;
  if (message == nullptr) {
    stopRequested = true;
    for (SetupSocket& slot : setupSockets) {
      if (slot.abandonOnStop) knSocketShutdown(slot.socket, SHUT_RDWR);
    }
  }
  const sem_id wake = wasEmpty ? sendSem : -1;
  Unlock();
  // Whatever comes after the stop marker is never sent: nobody waits for it.
  if (message == nullptr) StopWaitingForRoom();
  if (wake >= 0) release_sem(wake);
}

bool knSharedConnectionImp::OnMessageSend(BMessage& message) {
  message.RemoveName(KN_NAME_CID);
  return true;
}

bool knSharedConnectionImp::OnMessageReceived(BMessage&) { return true; }

void knSharedConnectionImp::OnConnectionOpened() {
  BMessage event(KN_CODE_CONNECTIONOPEN);
  ForwardMessageToTarget(event);
}

void knSharedConnectionImp::OnConnectionClosed() {
  BMessage event(KN_CODE_CONNECTIONCLOSED);
  ForwardMessageToTarget(event);
}

void knSharedConnectionImp::SetTagMessage(const char* name, const BMessage& tag) {
  Lock();
  std::free(tagName);
  tagName = name != nullptr ? strdup(name) : nullptr;
  tagMessage = tag;
  Unlock();
}

void knSharedConnectionImp::SetReplyTarget(const BMessenger& target) {
  Lock();
  replyTarget = target;
  Unlock();
}

bool knSharedConnectionImp::StartThreads(int32 priority, int32 encoding) {
  Lock();
  if (sendSem >= 0) {
    Unlock();
    return false;
  }
  threadPriority = priority;
  transmissionEncoding = encoding;
  // Messages queued before the start go out in the first pass.
  sendSem = create_sem(sendQueue->IsEmpty() ? 0 : 1, "Kelpnet send queue");
  const bool haveSem = sendSem >= 0;
  Unlock();
  if (!haveSem) {
    knConnectionPrint("knConnection: ERROR, couldn't allocate _sendSem!\n");
    noteCloseReason("no semaphore for the send queue could be made");
    return false;
  }
  const thread_id thread =
      SpawnTrackedThread(sendLoopStub, "Kelpnet TCP Send", priority, this, this);
  if (thread < 0) {
    knConnectionPrint("knConnection:  ERROR spawning send thread!\n");
    noteCloseReason("no send thread could be started");
    return false;
  }
  Ref();
  // Posters wait for room from now on, though the thread that makes it is
  // not known until it runs.
  sendRoom.Drain(0);
  if (resume_thread(thread) != B_OK) {
    StopWaitingForRoom();
    knConnectionPrint("knConnection:  ERROR resuming send thread!\n");
    noteCloseReason("no send thread could be started");
    kill_thread(thread);
    ForgetLingeringConnection(this);
    TrackedThreadExiting();
    Unref();
    return false;
  }
  return true;
}

BMessenger knSharedConnectionImp::stampForTarget(BMessage& message) {
  // A message that carries one int32 "knCID" already (as those packed in an
  // envelope do) has it replaced in place: nothing of the message moves.
  type_code type = 0;
  int32 count = 0;
  const bool carries = message.GetInfo(KN_NAME_CID, &type, &count) == B_OK;
  Lock();
  if (carries && connectionID != -1 && type == B_INT32_TYPE && count == 1) {
    message.ReplaceInt32(KN_NAME_CID, connectionID);
  } else {
    if (carries) message.RemoveName(KN_NAME_CID);
    if (connectionID != -1) message.AddInt32(KN_NAME_CID, connectionID);
  }
  if (tagName != nullptr) message.AddMessage(tagName, &tagMessage);
  BMessenger target = replyTarget;
  Unlock();
  return target;
}

status_t knSharedConnectionImp::ForwardMessageToTarget(BMessage& message) {
  const BMessenger target = stampForTarget(message);
  return target.SendMessage(&message, nullptr, B_INFINITE_TIMEOUT);
}

status_t knSharedConnectionImp::forwardOwned(BMessage* message) {
  counters->received.Add();
  const BMessenger target = stampForTarget(*message);
  return target.SendOwnedMessage(message, B_INFINITE_TIMEOUT);
}

bool knSharedConnectionImp::HasClosed() {
  Lock();
  const bool result = closed;
  Unlock();
  return result;
}

bool knSharedConnectionImp::TakeUnsentMessages(BList& out) {
  if (!HasClosed()) return false;
  takeQueued(out);
  return true;
}

void knSharedConnectionImp::takeQueued(BList& out) {
  Lock();
  BList queued(*sendQueue);
  sendQueue->MakeEmpty();
  Unlock();
  for (int32 i = 0; i < queued.CountItems(); i++) {
    BMessage* message = static_cast<BMessage*>(queued.ItemAt(i));
    if (message == nullptr) continue;
    // A pass packed into envelopes goes back as the messages it held.
    if (::BatchDecodeMessage(message, out))
      delete message;
    else
      out.AddItem(message);
  }
}

std::string knSharedConnectionImp::GetCloseReason() {
  Lock();
  const std::string reason = closeReason;
  Unlock();
  return reason;
}

void knSharedConnectionImp::noteCloseReason(const std::string& reason) {
  Lock();
  if (closeReason.empty()) closeReason = reason;
  Unlock();
}

void knSharedConnectionImp::Explain(const char* who, const char* format, ...) {
  char text[1024];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  knConnectionPrint("%s:  %s\n", who, text);
  noteCloseReason(text);
}

void knSharedConnectionImp::markClosed(BList& unsent) {
  Lock();
  for (int32 i = 0; i < unsent.CountItems(); i++) sendQueue->AddItem(unsent.ItemAt(i), i);
  unsent.MakeEmpty();
  closed = true;
  if (closeReason.empty()) closeReason = "the connection could not be set up";
  Unlock();
}

void knSharedConnectionImp::SetSendQueueLimit(int32 bytes) {
  sendRoom.SetLimit(bytes > 0 ? size_t(bytes) : 0);
}

int32 knSharedConnectionImp::GetSendQueueLimit() const { return int32(sendRoom.Limit()); }

size_t knSharedConnectionImp::GetQueuedBytes() const { return sendRoom.QueuedBytes(); }

uint64 knSharedConnectionImp::GetSentBytes() const { return sendRoom.ReleasedBytes(); }

void knSharedConnectionImp::StopWaitingForRoom() { sendRoom.StopWaiting(); }

const knConnectionCounters& knSharedConnectionImp::GetCounters() const { return *counters; }

std::shared_ptr<const knConnectionCounters> knSharedConnectionImp::ShareCounters() const {
  return counters;
}

std::string knSharedConnectionImp::GetPeerAddress() {
  Lock();
  const std::string address = peerAddress;
  Unlock();
  return address;
}

int32 knSharedConnectionImp::GetTransmissionEncoding() const { return transmissionEncoding; }

KNNodeSpec knSharedConnectionImp::GetNodeSpec() const { return nodeSpec; }

void knSharedConnectionImp::SetNodeSpec(const KNNodeSpec& spec) { nodeSpec = spec; }

void knSharedConnectionImp::SetConnectionID(int32 id) {
  Lock();
  connectionID = id;
  Unlock();
}

void knSharedConnectionImp::SetKeepAlive(int32 seconds) {
  Lock();
  keepAliveSeconds = seconds > 0 ? seconds : 0;
  if (socket >= 0) knSocketSetKeepAlive(socket, keepAliveSeconds);
  Unlock();
}

void knSharedConnectionImp::SetTLSCredentials(std::shared_ptr<const knTLSCredentials> credentials) {
  tlsCredentials = std::move(credentials);
}

const std::shared_ptr<const knTLSCredentials>& knSharedConnectionImp::GetTLSCredentials() const {
  return tlsCredentials;
}

// Nagle's algorithm is always off (see sendLoop); the request is ignored.
void knSharedConnectionImp::setNaglesAlgorithmEnabled(bool) {}

int knSharedConnectionImp::HackBind(int socket, sockaddr* address, int addressLength) {
  if (address == nullptr || addressLength < int(sizeof(sockaddr_in)) ||
      address->sa_family != AF_INET)
    return -1;
  sockaddr_in* internet = reinterpret_cast<sockaddr_in*>(address);
  if (internet->sin_port != 0) {
    knSocketSetReuseAddress(socket);
    return knSocketBind(socket, address, sizeof(sockaddr_in)) == 0 ? 0 : -1;
  }
  // The search binds without address reuse: with it, two sockets may bind
  // the same port as long as neither listens yet, so two processes searching
  // at once could both take a port and one of them then fail to listen.
  for (uint32 port = kFirstSearchPort; port <= kLastSearchPort; port++) {
    internet->sin_port = htons(uint16(port));
    if (knSocketBind(socket, address, sizeof(sockaddr_in)) == 0) return 0;
  }
  internet->sin_port = 0;
  knConnectionPrint("Couldn't hackBind a port!\n");
  return -1;
}

void knSharedConnectionImp::BatchEncodeMessages(BList& messages) {
  ::BatchEncodeMessages(messages, transmissionEncoding);
}

bool knSharedConnectionImp::BatchDecodeMessage(BMessage* received, BList& out) {
  return ::BatchDecodeMessage(received, out);
}

bool knSharedConnectionImp::WatchSetupSocket(int setupSocket, bool abandonOnStop) {
  Lock();
  bool shown = false;
  if (!(abandonOnStop && stopRequested)) {
    for (SetupSocket& slot : setupSockets) {
      if (slot.socket < 0) {
        slot = {setupSocket, abandonOnStop};
        shown = true;
        break;
      }
    }
  }
  Unlock();
  return shown;
}

void knSharedConnectionImp::UnwatchSetupSocket(int setupSocket) {
  Lock();
  for (SetupSocket& slot : setupSockets) {
    if (slot.socket == setupSocket) slot = {-1, false};
  }
  Unlock();
}

void knSharedConnectionImp::CloseSetupSocket(int setupSocket) {
  Lock();
  UnwatchSetupSocket(setupSocket);
  knSocketClose(setupSocket);
  Unlock();
}

void knSharedConnectionImp::SetOwner(const BMessenger& looper) {
  Lock();
  owner = looper;
  Unlock();
}

BMessenger knSharedConnectionImp::GetOwner() {
  Lock();
  const BMessenger looper = owner;
  Unlock();
  return looper;
}

void knSharedConnectionImp::ShutDownForExit() {
  PostNextMessage(nullptr);
  Lock();
  for (SetupSocket& slot : setupSockets) knSocketShutdown(slot.socket, SHUT_RDWR);
  knSocketShutdown(socket, SHUT_RDWR);
  Unlock();
}

void knSharedConnectionImp::setSocket(int connected) {
  sockaddr_in peer;
  socklen_t peerLength = sizeof peer;
  const bool named = getpeername(connected, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
                     peer.sin_family == AF_INET;
  Lock();
  socket = connected;
  char dotted[INET_ADDRSTRLEN];
  if (named && inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted) != nullptr)
    peerAddress = std::string(dotted) + ":" + std::to_string(ntohs(peer.sin_port));
  knSocketSetKeepAlive(connected, keepAliveSeconds);
  Unlock();
}

void knSharedConnectionImp::nameLinkTargets(BList& messages, int connected) {
  for (int32 i = 0; i < messages.CountItems(); i++) {
    BMessage* message = static_cast<BMessage*>(messages.ItemAt(i));
    if (message == nullptr || message->what != KN_INTERNAL_LINKREQUEST) continue;
    KNNodeSpec target;
    if (message->FindFlat(KN_NAME_LINKTARGET, &target) != B_OK ||
        !target.GetConstSpecMessage().HasBool(KN_NAME_HOSTBYROUTE))
      continue;
    sockaddr_in local;
    if (!knSocketLocalAddress(connected, &local)) continue;
    target.SetHostName(knReachableName(local).c_str());
    target.GetSpecMessage().RemoveName(KN_NAME_HOSTBYROUTE);
    message->ReplaceFlat(KN_NAME_LINKTARGET, &target);
  }
}

status_t knSharedConnectionImp::sendLoopStub(void* argument) {
  knSharedConnectionImp* engine = static_cast<knSharedConnectionImp*>(argument);
  engine->sendLoop();
  ForgetLingeringConnection(engine);
  engine->Unref();
  TrackedThreadExiting();
  return B_OK;
}

status_t knSharedConnectionImp::recvLoopStub(void* argument) {
  knSharedConnectionImp* engine = static_cast<knSharedConnectionImp*>(argument);
  engine->recvLoop();
  engine->Unref();
  TrackedThreadExiting();
  return B_OK;
}

void knSharedConnectionImp::sendEnded() {
  // Nothing drains the queue any more: posters no longer wait for room.
  StopWaitingForRoom();
  OnConnectionClosed();
}

void knSharedConnectionImp::sendLoop() {
  sendRoom.Drain(kits::CurrentThreadKey());
  BList unsent(20);  // what never reached the peer, in order
  const int connected = SetupConnection();
  if (connected < 0) {
    knConnectionPrint("knSharedConnectionImp:  SetupConnection failed!\n");
    markClosed(unsent);
    sendEnded();
    return;
  }
  // Each pass already leaves in one write, so there are no small writes for
  // Nagle's algorithm to gather; left on, it holds the last write of every
  // burst until the peer's delayed acknowledgement (about 40 ms on Linux).
  const int noDelay = 1;
  setsockopt(connected, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  setSocket(connected);
  const thread_id receiver =
      SpawnTrackedThread(recvLoopStub, "Kelpnet TCP Recv", threadPriority, this, nullptr);
  if (receiver < 0) {
    knConnectionPrint("knSharedConnectionImp:  couldn't spawn receive thread!\n");
    noteCloseReason("no receive thread could be started");
    markClosed(unsent);
    sendEnded();
    return;
  }
  Ref();
  if (resume_thread(receiver) != B_OK) {
    kill_thread(receiver);
    TrackedThreadExiting();
    Unref();
    knConnectionPrint("knSharedConnectionImp:  couldn't start receive thread!\n");
    noteCloseReason("no receive thread could be started");
    markClosed(unsent);
    sendEnded();
    return;
  }
  OnConnectionOpened();

  knSockIO stream(connected);
  knWireWriter writer(stream);
  BList* taken = new BList(20);
  std::vector<std::unique_ptr<BMessage>> batch;  // the envelope being filled
  uint64 batchBytes = 0;
  bool stop = false;
  bool broken = false;  // a write or a flattening failed
  // After a failed write or flattening: why, and the pass's messages from
  // the first that did not leave go back unsent.
  auto failed = [&]() {
    broken = true;
    noteCloseReason(writer.FlattenFailed()
                        ? std::string("a message could not be flattened")
                        : std::string("sending failed: ") + std::strerror(writer.LastError()));
    stop = true;
    for (std::unique_ptr<BMessage>& message : batch) writer.AddMessage(std::move(message));
    batch.clear();
    writer.TakeUnsent(unsent);
  };
  auto sendBatch = [&]() {
    if (batch.empty()) return true;
    batchBytes = 0;
    // The envelope is what the hook sees; the messages inside keep their
    // fields.
    BMessage envelope(KN_ENCODING_BATCH);
    if (!OnMessageSend(envelope)) {
      batch.clear();
      return true;
    }
    return writer.AddBatch(batch);
  };
  while (!stop) {
    if (acquire_sem(sendSem) != B_OK) break;
    Lock();
    std::swap(sendQueue, taken);
    const bool abandon = peerGone;
    const size_t takenBytes = queuedBytes;
    queuedBytes = 0;
    Unlock();
    sendRoom.Release(takenBytes);
    // A batching pass is packed as it is written; the compressing encodings
    // pack the list first (as does an unknown one, which only says so).
    // Packed as the list packing would: a pass of more than one entry (stop
    // markers count) is enveloped.
    const bool batching =
        transmissionEncoding == int32(KN_ENCODING_BATCH) && taken->CountItems() > 1;
    // Once the peer has gone nothing is written: what is queued goes back to
    // the owner, which answers it.
    if (!abandon) {
      counters->sent.Add(uint64(taken->CountItems()));
      counters->bytesBeforeEncoding.Add(takenBytes);
      nameLinkTargets(*taken, connected);
      if (transmissionEncoding != int32(KN_ENCODING_BATCH)) BatchEncodeMessages(*taken);
    }
    for (int32 i = 0; i < taken->CountItems(); i++) {
      std::unique_ptr<BMessage> message(static_cast<BMessage*>(taken->ItemAt(i)));
      if (message == nullptr) {
        if (!stop) noteCloseReason("closed by this side");
        stop = true;
        continue;
      }
      if (stop || abandon) {
        stop = true;
        unsent.AddItem(message.release());
        continue;
      }
      if (batching) {
        const uint64 size = uint64(message->FlattenedSize());
        if (batch.size() == size_t(knMaxBatchCount) ||
            (!batch.empty() &&
             knWireWriter::BatchEnvelopeSize(batchBytes + size, int32(batch.size()) + 1) >
                 knMaxEnvelopeSize)) {
          if (!sendBatch()) {
            failed();
            unsent.AddItem(message.release());
            continue;
          }
        }
        batch.push_back(std::move(message));
        batchBytes += size;
        continue;
      }
      if (!OnMessageSend(*message)) continue;
      if (message->what == KN_INTERNAL_STOPSENDING) {
        noteCloseReason("told to stop sending");
        stop = true;
      } else if (!writer.AddMessage(std::move(message))) {
        failed();
      }
    }
    taken->MakeEmpty();
    if (!broken && (!sendBatch() || !writer.Flush())) failed();
    counters->bytesSent.Set(writer.BytesTaken());
  }
  delete taken;
  // The peer learns at once that nothing more comes, and the receive thread
  // stops reading now rather than at its next look at the watched count.
  knSocketShutdown(connected, SHUT_RDWR);
  markClosed(unsent);
  sendEnded();
}

void knSharedConnectionImp::recvLoop() {
  // A target that waits for room on a connection may be waiting, through
  // other processes, for this thread to read on.
  kits::MarkThreadInbound();
  knSockIO stream(socket, &refCount, kWatchValue, kWatchPollSeconds);
  knMessageReader reader(stream, counters.get());
  std::vector<std::unique_ptr<BMessage>> received;
  std::string ended;  // why the peer's side ended, when it did
  for (;;) {
    received.clear();
    if (!reader.Read(received)) {
      // A read that gave up because this side let go says nothing of the
      // peer.
      if (__atomic_load_n(&refCount, __ATOMIC_RELAXED) == kWatchValue) {
        if (stream.PeerClosed())
          ended = "the peer closed the connection";
        else if (stream.LastError() != 0)
          ended = std::string("receiving failed: ") + std::strerror(stream.LastError());
        else
          ended = "the peer sent something that is not a message";
      }
      break;
    }
    bool failed = false;
    for (std::unique_ptr<BMessage>& message : received) {
      if (failed || !OnMessageReceived(*message)) continue;
      if (forwardOwned(message.get()) == B_OK)
        message.release();
      else
        failed = true;
    }
    if (failed) {
      noteCloseReason("the receiver of its messages has gone");
      break;
    }
  }
  if (!ended.empty()) {
    noteCloseReason(ended);
    Lock();
    peerGone = true;
    Unlock();
  }
  PostNextMessage(nullptr);
}
