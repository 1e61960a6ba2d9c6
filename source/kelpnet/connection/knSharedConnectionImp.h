// knSharedConnectionImp: the engine of one TCP connection. Its send thread
// sets the connection up (SetupConnection, per variant), then drains the queue
// of outgoing messages onto the socket; its receive thread reads messages off
// the socket and forwards them to the reply target. The owning looper and the
// two threads share the engine by reference count; whoever lets go last
// destroys it. Every public operation may be called from any thread.
#ifndef _KN_SHARED_CONNECTION_IMP_H
#define _KN_SHARED_CONNECTION_IMP_H

#include <KNNodeSpec.h>
#include <List.h>
#include <Locker.h>
#include <Message.h>
#include <Messenger.h>
#include <OS.h>
#include <knCounters.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "knSendQueue.h"
#include "knSendQueueRoom.h"

class knTLSCredentials;

// The send queue's bound when neither the stream's spec message
// ("knSendQueueLimit") nor its access policy gives one.
const int32 knDefaultSendQueueLimit = 8 * 1024 * 1024;

class knSharedConnectionImp : public BLocker {
 public:
  // One reference (the owner's), an empty queue, no threads, no socket.
  knSharedConnectionImp();

  knSharedConnectionImp(const knSharedConnectionImp&) = delete;
  knSharedConnectionImp& operator=(const knSharedConnectionImp&) = delete;

  void Ref();
  // Drops one reference; true when it was the last one and the engine has
  // destroyed itself. Nothing of the engine may be touched after a call that
  // could have been the last.
  bool Unref();

  // Queues `message` for sending; the engine owns it from now on. Null is the
  // stop marker: the send thread ends when it reaches it, and a set-up that
  // waits for a peer to come (a listening socket) is abandoned at once.
  // Messages queued before StartThreads go out once the connection is open.
  // While the send thread runs, a message waits here until the queue has
  // room for it (see SetSendQueueLimit); the stop marker never waits, and
  // once it is queued nothing does.
  virtual void PostNextMessage(BMessage* message);
  // Runs on the send thread: the connected socket, or a negative value after
  // printing why.
  virtual int SetupConnection() = 0;
  // Asked on the send thread for each message of a pass; false drops it. The
  // default removes "knCID" and says send.
  virtual bool OnMessageSend(BMessage& message);
  // Asked on the receive thread for each received message; false drops it.
  virtual bool OnMessageReceived(BMessage& message);
  // Forward KN_CODE_CONNECTIONOPEN / KN_CODE_CONNECTIONCLOSED to the target.
  virtual void OnConnectionOpened();
  virtual void OnConnectionClosed();
  // Every received message and event carries a copy of `tag` under `name`;
  // a null name stops that.
  virtual void SetTagMessage(const char* name, const BMessage& tag);
  virtual void SetReplyTarget(const BMessenger& target);
  // Starts the send thread at `threadPriority` (the receive thread follows
  // once the connection is open). True when it runs; false when it could not
  // start or the threads were started before.
  virtual bool StartThreads(int32 threadPriority, int32 transmissionEncoding);

  // Stamps "knCID" and the tag on `message` and delivers a copy to the reply
  // target; the platform's status of the delivery.
  status_t ForwardMessageToTarget(BMessage& message);

  // True once the send thread has finished: nothing more is written.
  bool HasClosed();
  // Once closed: moves every message that never reached the peer into `out`
  // (the caller owns them), oldest first and unpacked from their envelopes:
  // those still queued when it closed, those of the last pass that the socket
  // did not take whole, and those posted since. A message the socket took
  // whole counts as sent. False, taking nothing, while it is open.
  bool TakeUnsentMessages(BList& out);
  // Why the connection closed or could not start (the first cause noted: a
  // set-up failure, the peer's end, a failed write, this side's stop), or ""
  // while none was.
  std::string GetCloseReason();
  // Prints "<who>:  <text>\n", the detail after a failure's short line, and
  // notes the text as the cause of the close unless one was noted before.
  void Explain(const char* who, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // The bound of the send queue in flattened bytes (knDefaultSendQueueLimit
  // unless set): a message waits while the queue holds others and it would
  // take the queue past the bound, so one larger than the bound goes alone.
  // The send thread takes the whole queue at each pass, which frees its room.
  // Set by the owning looper before the threads start.
  void SetSendQueueLimit(int32 bytes);
  int32 GetSendQueueLimit() const;
  // The flattened bytes of the messages queued now.
  size_t GetQueuedBytes() const;
  // The flattened bytes the send thread has taken from the queue so far.
  uint64 GetSentBytes() const;
  // From now on no post waits for room (the owner is quitting: what it still
  // hands over is bounded by its own queue).
  void StopWaitingForRoom();

  // The traffic so far; any thread may read the counters, also through a
  // share that outlives the engine.
  const knConnectionCounters& GetCounters() const;
  std::shared_ptr<const knConnectionCounters> ShareCounters() const;
  // The peer's address and port ("" until connected), and the encoding
  // the connection sends with.
  std::string GetPeerAddress();
  int32 GetTransmissionEncoding() const;

  KNNodeSpec GetNodeSpec() const;
  // Set by the owning looper before the threads start.
  void SetNodeSpec(const KNNodeSpec& spec);
  void SetConnectionID(int32 id);

  // How long a peer may stay silent (no answer to keepalive probes, no
  // acknowledgement of data sent) before the connection counts as broken and
  // closes, in seconds; 0: never. Applied to the socket once it is connected,
  // or at once when it is already. KN_DEFAULT_KEEPALIVE_SECONDS until set.
  void SetKeepAlive(int32 seconds);

  // The credentials its set-up runs TLS with beneath the identity exchange
  // (showing them, and checking the peer against them); null: plain TCP.
  // Set by the owner before the threads start.
  void SetTLSCredentials(std::shared_ptr<const knTLSCredentials> credentials);
  const std::shared_ptr<const knTLSCredentials>& GetTLSCredentials() const;

  // Accepted for compatibility; the socket's transmission delay is never
  // changed.
  void setNaglesAlgorithmEnabled(bool enabled);

  // Prepares `socket` for listening at `address`: a given port is bound with
  // address reuse on; a port of 0 takes the first free port from 20000 to
  // 25000 (no other socket bound to it) and leaves it in `address`. 0, or -1
  // when nothing could be bound.
  static int HackBind(int socket, sockaddr* address, int addressLength);

  // Queued messages packed in place by the transmission encoding (the engine
  // then owns what it replaced), and a received envelope unpacked into `out`
  // (true) or recognised as an ordinary message (false). The send thread
  // writes exactly the bytes of this packing, but streams a batching pass
  // instead of building its envelopes (runs of at most 128 messages, each run
  // one envelope), gathers small messages into few sends and sends a large
  // one from its own bytes; the receive thread reads through a buffer and
  // unpacks batch envelopes where they lie.
  void BatchEncodeMessages(BList& messages);
  bool BatchDecodeMessage(BMessage* received, BList& out);

  // Sockets of the set-up. The send thread shows here each socket its set-up
  // may block on, so that another thread can wake it with shutdown(): the
  // process exit wakes every one, the stop marker those shown with
  // `abandonOnStop` (waits that only a peer could end). False, with nothing
  // shown, when that stop has come already. Such a socket is closed only with
  // CloseSetupSocket, or handed on with UnwatchSetupSocket, so a wake-up never
  // reaches a descriptor that was closed and reused.
  bool WatchSetupSocket(int socket, bool abandonOnStop);
  void UnwatchSetupSocket(int socket);
  void CloseSetupSocket(int socket);

  // The looper that owns the engine (set by it before the threads start).
  // At process exit it is asked to quit, so that the stop marker comes after
  // what was posted to it.
  void SetOwner(const BMessenger& owner);
  BMessenger GetOwner();
  // Process exit, last resort: the stop marker, and every socket of the
  // engine (set-up and connection) shut down, so that no thread of it stays
  // blocked on a silent peer.
  void ShutDownForExit();

 protected:
  // Only the last Unref destroys an engine. The variant's clean-up runs
  // first, then this: the tag, the socket, the queued messages.
  virtual ~knSharedConnectionImp();

 private:
  struct SetupSocket {
    int socket;
    bool abandonOnStop;
  };
  static const int kSetupSocketSlots = 2;

  static status_t sendLoopStub(void* engine);
  static status_t recvLoopStub(void* engine);
  void sendLoop();
  // The send thread's last act, also when the set-up failed.
  void sendEnded();
  void recvLoop();
  // Stamps every message of `messages` and gives them, in order, to the
  // reply target, which takes over those it accepts: they are released from
  // `messages`, and the rest stay the caller's. `scratch` is the caller's
  // to reuse.
  status_t forwardOwned(std::vector<std::unique_ptr<BMessage>>& messages,
                        std::vector<BMessage*>& scratch);
  // "knCID" and the tag on a message on its way to the reply target.
  void stampLocked(BMessage& message) KN_REQUIRES(this);
  void setSocket(int socket);
  // Link requests that leave the requester's process by this connection
  // learn from it the address where their requester can be reached.
  void nameLinkTargets(BList& messages, int connected);
  void noteCloseReason(const std::string& reason);
  // The end of the send thread: `unsent` (taken over) goes before whatever
  // was posted since, for the owner to take.
  void markClosed(BList& unsent);
  // Takes the queued messages out (unpacked) into `out`.
  void takeQueued(BList& out);

  // Guarded by the lock. refCount is also read without it (atomically) by
  // the receive thread's watch.
  int32 refCount KN_GUARDED_BY(this);
  char* tagName KN_GUARDED_BY(this);  // owned; null: no tag
  BMessage tagMessage KN_GUARDED_BY(this);
  BMessenger replyTarget KN_GUARDED_BY(this);
  BMessenger owner KN_GUARDED_BY(this);
  bool threadsStarted KN_GUARDED_BY(this);
  bool stopRequested KN_GUARDED_BY(this);
  // The receive side ended: what is queued stays unsent.
  bool peerGone KN_GUARDED_BY(this);
  bool closed KN_GUARDED_BY(this);  // the send thread has finished
  std::string closeReason KN_GUARDED_BY(this);
  SetupSocket setupSockets[kSetupSocketSlots] KN_GUARDED_BY(this);
  // Owned; -1 until the set-up succeeded. Written once, under the lock, by
  // the send thread before the receive thread starts.
  int socket;
  std::string peerAddress KN_GUARDED_BY(this);  // "" until the set-up succeeded
  int32 keepAliveSeconds KN_GUARDED_BY(this);
  int32 connectionID KN_GUARDED_BY(this);

  // Thread-safe on their own. Null entries of the queue are stop markers;
  // sendRoom counts the bytes of its messages.
  knSendQueue sendQueue;
  knSendQueueRoom sendRoom;
  // Written by the send and receive threads.
  const std::shared_ptr<knConnectionCounters> counters;

  // Set before the threads start (StartThreads, the owning looper), then
  // constant while they run.
  KNNodeSpec nodeSpec;
  int32 threadPriority;
  int32 transmissionEncoding;
  std::shared_ptr<const knTLSCredentials> tlsCredentials;
};

#endif  // _KN_SHARED_CONNECTION_IMP_H
