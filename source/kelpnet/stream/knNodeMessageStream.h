// knMessageStream and knNodeMessageStream: the looper base of every node and
// connection looper. A stream knows where its parent-direction messages go
// (the reply target, guarded by its own lock so that any thread may post
// replies) and, for a node stream, the identity and connection ids of its far
// end. Apart from the reply target, stream state belongs to the thread of the
// node that owns the stream.
#ifndef _KN_NODE_MESSAGE_STREAM_H
#define _KN_NODE_MESSAGE_STREAM_H

#include <KNNodeSpec.h>
#include <Locker.h>
#include <Looper.h>
#include <Message.h>
#include <Messenger.h>
#include <knCounters.h>
#include <knOperationTagHolder.h>

#include <memory>
#include <string>

// A way into a stream that bypasses its looper, for a stream whose looper
// only passes messages on. It stays safe to use after the stream has gone:
// posts then fail.
class knStreamInlet {
 public:
  virtual ~knStreamInlet();
  // Takes a copy of `msg` (which stays the caller's), in order with the
  // caller's other posts: the status of the post.
  status_t SendCopy(BMessage* msg);
  // As SendCopy, taking `msg` itself: on B_OK the inlet owns it, otherwise
  // the caller still does.
  virtual status_t SendOwned(BMessage* msg) = 0;
};

class knMessageStream : public BLooper {
 public:
  // An unnamed looper with the given thread priority and room for 100
  // messages; the reply target is copied.
  knMessageStream(const BMessenger& replyTarget, int32 priority);
  virtual ~knMessageStream();

  // Sends `msg` (which stays the caller's) to the reply target, without a
  // time limit. Any thread may call.
  virtual status_t PostReplyMessage(BMessage* msg);
  // As PostReplyMessage, handing `msg` itself over: on B_OK the reply target
  // owns it, otherwise the caller still does.
  status_t PostOwnedReplyMessage(BMessage* msg);
  void SetReplyTarget(const BMessenger& replyTarget);
  // Where the answers to status queries go instead of the reply target (a
  // status listener's looper); once one was set, such answers never go up,
  // even when it has gone. Any thread may call.
  void SetStatusTarget(const BMessenger& statusTarget);
  // From now on replies go into `inlet` (the reply target's own way in)
  // rather than through the reply target's looper; null: through it again.
  void SetReplyInlet(const std::shared_ptr<knStreamInlet>& inlet);

 private:
  // Whether `msg` answers a status query and a status target was set. The
  // caller holds replyLock.
  bool goesToStatus(const BMessage* msg) const KN_REQUIRES(replyLock);
  // The status target for the answers to status queries once one was set,
  // the reply target for everything else. The caller holds replyLock.
  const BMessenger& targetFor(const BMessage* msg) const KN_REQUIRES(replyLock);

  BLocker replyLock;
  BMessenger replyTarget KN_GUARDED_BY(replyLock);
  BMessenger statusTarget KN_GUARDED_BY(replyLock);
  bool hasStatusTarget KN_GUARDED_BY(replyLock);  // once set, answers never go up
  std::shared_ptr<knStreamInlet> replyInlet KN_GUARDED_BY(replyLock);
};

class knNodeMessageStream : public knMessageStream {
 public:
  // `creationMsg` is the message that made the stream: its code and its
  // reply lists ("knOnSuccess", "knOnFailure") are kept to answer it later.
  knNodeMessageStream(const BMessenger& replyTarget, int32 parentID, int32 id,
                      const BMessage& creationMsg, const KNNodeSpec& spec, int32 priority);
  virtual ~knNodeMessageStream();

  // Stamps "knCID" with this stream's id (none when it is -1) first.
  status_t PostReplyMessage(BMessage* msg) override;
  // Stamps likewise, then hands `msg` over (knMessageStream's).
  status_t PostOwnedReplyMessage(BMessage* msg);

  uint32 GetFlags() const;
  void AddFlag(uint32 flag);
  void RemoveFlag(uint32 flag);

  void SetActivated();
  bool GetAndClearActivated();

  KNNodeSpec& GetNodeSpec();
  int32 GetID() const;
  int32 GetParentID() const;
  const BMessage& GetStartupMessage() const;

  void SetConnectTagID(int32 tagID);
  int32 GetAndClearConnectTagID();

  knOperationTagHolder& GetTagHolder();

  // Messages into the stream and up from it; any thread may read them.
  knStreamCounters& GetCounters();
  // Adds what the stream knows of its connection to `out`: the peer's
  // address, the encoding and the traffic. Nothing for a stream within this
  // process. Called on the owning node's thread.
  virtual void AddConnectionStats(BMessage& out);

  // Ends the stream's looper; the caller holds its lock, which this drops,
  // and never touches the stream again. When the far end has gone, it first
  // waits until the looper has handed on everything posted to it, moves what
  // never reached the far end into `undelivered` (the caller owns those
  // messages) and returns why the far end went; otherwise "", and what was
  // posted still goes out. Here: a plain Quit.
  virtual std::string QuitAndCollectUndelivered(BList& undelivered) KN_RELEASE();

  // Hands a copy of `msg` (which stays the caller's) to the stream, as a
  // post to its looper does: the status of the post. A stream whose looper
  // only passes messages on takes it without the looper's hand-off.
  virtual status_t SendCopy(BMessage* msg);
  // As SendCopy, handing `msg` itself over: on B_OK the stream owns it,
  // otherwise the caller still does.
  virtual status_t SendOwned(BMessage* msg);

  // Aimed at this stream's own looper; made once, so that posting to a stream
  // needs no look-up. Any thread may copy it.
  const BMessenger& GetMessenger() const;

 private:
  void StampCID(BMessage* msg) const;

  knStreamCounters counters;

  // Owned by the thread of the node that owns this stream.
  knOperationTagHolder tagHolder;
  int32 connectTagID;  // -1: none

  // Constant after construction.
  const int32 id;
  const int32 parentID;
  BMessage startupMessage;
  BMessenger messenger;  // aimed at this looper

  // Owned by the thread of the node that owns this stream.
  KNNodeSpec nodeSpec;
  uint32 flags;
  bool activated;
};

// Ends a stream its owner holds: locks its looper and quits it, which deletes
// the stream. A stream whose looper has gone cannot be locked and is left
// alone. Called on the owner's thread.
struct knQuitStream {
  void operator()(knNodeMessageStream* stream) const;
};
// A stream that its owner ends by quitting it.
using knOwnedStream = std::unique_ptr<knNodeMessageStream, knQuitStream>;

// The next process-wide connection id (10 first); safe from any thread.
int32 GetNextConnectionID();

#endif  // _KN_NODE_MESSAGE_STREAM_H
