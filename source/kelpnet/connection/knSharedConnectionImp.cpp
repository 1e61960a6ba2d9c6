#include "knSharedConnectionImp.h"

#include <Autolock.h>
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

// The receive thread hands at most this many messages to its target at a
// time: enough to take one lock per batch, few enough that the target starts
// on the first ones while the rest are still being unpacked.
const size_t kForwardBatch = 64;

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
      tagName(nullptr),
      threadsStarted(false),
      stopRequested(false),
      peerGone(false),
      closed(false),
      socket(-1),
      keepAliveSeconds(KN_DEFAULT_KEEPALIVE_SECONDS),
      connectionID(-1),
      sendRoom(knDefaultSendQueueLimit),
      counters(std::make_shared<knConnectionCounters>()),
      threadPriority(B_NORMAL_PRIORITY),
      transmissionEncoding(KN_ENCODING_NONE) {
  for (SetupSocket& slot : setupSockets) slot = {-1, false};
}

knSharedConnectionImp::~knSharedConnectionImp() {
  std::free(tagName);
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
}

void knSharedConnectionImp::Ref() {
  BAutolock lock(this);
  __atomic_add_fetch(&refCount, 1, __ATOMIC_RELAXED);
}

bool knSharedConnectionImp::Unref() {
  int32 left;
  {
    BAutolock lock(this);
    left = __atomic_sub_fetch(&refCount, 1, __ATOMIC_RELAXED);
  }
  if (left > 0) return false;
  delete this;
  return true;
}

void knSharedConnectionImp::PostNextMessage(BMessage* message) {
  if (message == nullptr) {
    BAutolock lock(this);
    stopRequested = true;
    for (SetupSocket& slot : setupSockets) {
      if (slot.abandonOnStop) knSocketShutdown(slot.socket, SHUT_RDWR);
    }
  }
  const size_t bytes = message != nullptr ? size_t(message->FlattenedSize()) : 0;
  if (message != nullptr) sendRoom.Reserve(bytes);
  sendQueue.Push(message, bytes);
  // Whatever comes after the stop marker is never sent: nobody waits for it.
  if (message == nullptr) StopWaitingForRoom();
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
  BAutolock lock(this);
  std::free(tagName);
  tagName = name != nullptr ? strdup(name) : nullptr;
  tagMessage = tag;
}

void knSharedConnectionImp::SetReplyTarget(const BMessenger& target) {
  BAutolock lock(this);
  replyTarget = target;
}

bool knSharedConnectionImp::StartThreads(int32 priority, int32 encoding) {
  {
    BAutolock lock(this);
    if (threadsStarted) return false;
    threadsStarted = true;
    threadPriority = priority;
    transmissionEncoding = encoding;
  }
  // Messages queued before the start go out in the send thread's first pass.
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

void knSharedConnectionImp::stampLocked(BMessage& message) {
  // A message that carries one int32 "knCID" already (as those packed in an
  // envelope do) has it replaced in place: nothing of the message moves.
  // Received messages keep room for the stamp, so adding it moves nothing
  // either.
  type_code type = 0;
  int32 count = 0;
  const bool carries = message.GetInfo(KN_NAME_CID, &type, &count) == B_OK;
  if (carries && connectionID != -1 && type == B_INT32_TYPE && count == 1) {
    message.ReplaceInt32(KN_NAME_CID, connectionID);
  } else {
    if (carries) message.RemoveName(KN_NAME_CID);
    if (connectionID != -1) message.AddInt32(KN_NAME_CID, connectionID);
  }
  if (tagName != nullptr) message.AddMessage(tagName, &tagMessage);
}

status_t knSharedConnectionImp::ForwardMessageToTarget(BMessage& message) {
  BMessenger target;
  {
    BAutolock lock(this);
    stampLocked(message);
    target = replyTarget;
  }
  return target.SendMessage(&message, nullptr, B_INFINITE_TIMEOUT);
}

status_t knSharedConnectionImp::forwardOwned(std::vector<std::unique_ptr<BMessage>>& messages,
                                             std::vector<BMessage*>& scratch) {
  if (messages.empty()) return B_OK;
  counters->received.Add(uint64(messages.size()));
  scratch.clear();
  BMessenger target;
  {
    // One lock for the whole batch: a tag or target change lands between
    // two batches, never inside one.
    BAutolock lock(this);
    for (std::unique_ptr<BMessage>& message : messages) {
      stampLocked(*message);
      scratch.push_back(message.get());
    }
    target = replyTarget;
  }
  // The target's queue takes them under one lock of its own, and the
  // receive thread waits only while it has no room (reading nothing then).
  int32 delivered = 0;
  const status_t status =
      target.SendOwnedMessages(scratch.data(), int32(scratch.size()), &delivered);
  for (int32 i = 0; i < delivered; i++) messages[size_t(i)].release();
  return status;
}

bool knSharedConnectionImp::HasClosed() {
  BAutolock lock(this);
  return closed;
}

bool knSharedConnectionImp::TakeUnsentMessages(BList& out) {
  if (!HasClosed()) return false;
  takeQueued(out);
  return true;
}

void knSharedConnectionImp::takeQueued(BList& out) {
  BList queued(20);
  sendQueue.TakeAll(queued);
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
  BAutolock lock(this);
  return closeReason;
}

void knSharedConnectionImp::noteCloseReason(const std::string& reason) {
  BAutolock lock(this);
  if (closeReason.empty()) closeReason = reason;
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
  // Back in the queue before the close shows, so that whoever sees it
  // closed takes them.
  sendQueue.PushFront(unsent);
  BAutolock lock(this);
  closed = true;
  if (closeReason.empty()) closeReason = "the connection could not be set up";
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
  BAutolock lock(this);
  return peerAddress;
}

int32 knSharedConnectionImp::GetTransmissionEncoding() const { return transmissionEncoding; }

KNNodeSpec knSharedConnectionImp::GetNodeSpec() const { return nodeSpec; }

void knSharedConnectionImp::SetNodeSpec(const KNNodeSpec& spec) { nodeSpec = spec; }

void knSharedConnectionImp::SetConnectionID(int32 id) {
  BAutolock lock(this);
  connectionID = id;
}

void knSharedConnectionImp::SetKeepAlive(int32 seconds) {
  BAutolock lock(this);
  keepAliveSeconds = seconds > 0 ? seconds : 0;
  if (socket >= 0) knSocketSetKeepAlive(socket, keepAliveSeconds);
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
  BAutolock lock(this);
  if (abandonOnStop && stopRequested) return false;
  for (SetupSocket& slot : setupSockets) {
    if (slot.socket < 0) {
      slot = {setupSocket, abandonOnStop};
      return true;
    }
  }
  return false;
}

void knSharedConnectionImp::UnwatchSetupSocket(int setupSocket) {
  BAutolock lock(this);
  for (SetupSocket& slot : setupSockets) {
    if (slot.socket == setupSocket) slot = {-1, false};
  }
}

void knSharedConnectionImp::CloseSetupSocket(int setupSocket) {
  // Closed under the lock, so that no shutdown() from another thread can
  // reach the number once the system hands it out again.
  BAutolock lock(this);
  UnwatchSetupSocket(setupSocket);
  knSocketClose(setupSocket);
}

void knSharedConnectionImp::SetOwner(const BMessenger& looper) {
  BAutolock lock(this);
  owner = looper;
}

BMessenger knSharedConnectionImp::GetOwner() {
  BAutolock lock(this);
  return owner;
}

void knSharedConnectionImp::ShutDownForExit() {
  PostNextMessage(nullptr);
  BAutolock lock(this);
  for (SetupSocket& slot : setupSockets) knSocketShutdown(slot.socket, SHUT_RDWR);
  knSocketShutdown(socket, SHUT_RDWR);
}

void knSharedConnectionImp::setSocket(int connected) {
  sockaddr_in peer;
  socklen_t peerLength = sizeof peer;
  const bool named = getpeername(connected, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
                     peer.sin_family == AF_INET;
  BAutolock lock(this);
  socket = connected;
  char dotted[INET_ADDRSTRLEN];
  if (named && inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted) != nullptr)
    peerAddress = std::string(dotted) + ":" + std::to_string(ntohs(peer.sin_port));
  knSocketSetKeepAlive(connected, keepAliveSeconds);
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
    const size_t takenBytes = sendQueue.Take(taken);
    bool abandon;
    {
      BAutolock lock(this);
      abandon = peerGone;
    }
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
  std::vector<BMessage*> scratch;
  std::string ended;  // why the peer's side ended, when it did
  for (;;) {
    received.clear();
    if (!reader.Read(received, kForwardBatch)) {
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
    // Those the hook drops are deleted here; the others go to the target
    // in one hand-over.
    size_t kept = 0;
    for (size_t i = 0; i < received.size(); i++) {
      if (!OnMessageReceived(*received[i])) continue;
      if (kept != i) received[kept] = std::move(received[i]);
      kept++;
    }
    received.resize(kept);
    if (forwardOwned(received, scratch) != B_OK) {
      noteCloseReason("the receiver of its messages has gone");
      break;
    }
  }
  if (!ended.empty()) {
    noteCloseReason(ended);
    BAutolock lock(this);
    peerGone = true;
  }
  PostNextMessage(nullptr);
}
