// knConnection: the looper through which the rest of the system uses a TCP
// connection, a stream like any other. Every message it handles (anything but
// the quit request) is handed to its engine and sent; what arrives goes to
// the reply target. It owns one reference of its engine. Posting is open to
// any thread; the other operations to whoever holds the looper (its lock or
// its thread).
#ifndef _KN_CONNECTION_H
#define _KN_CONNECTION_H

#include <knNodeMessageStream.h>

#include <memory>

#include "knSharedConnectionImp.h"

class knConnection : public knNodeMessageStream {
 public:
  // Takes over `engine` with the reference it was created with, and aims it
  // at `target` with this stream's id and a copy of `spec`. The send queue
  // holds at most the bytes that the int32 "knSendQueueLimit" of the node spec's
  // message gives, or else `sendQueueLimit` (the creator's policy's
  // default); a value that is not positive counts as none.
  knConnection(knSharedConnectionImp* engine, const BMessenger& target, int32 parentID, int32 id,
               const BMessage& creationMsg, const KNNodeSpec& spec, int32 threadPriority,
               int32 transmissionEncoding, int32 sendQueueLimit = knDefaultSendQueueLimit);
  // Queues the stop marker (what was handed over before it still goes out)
  // and lets go of the engine.
  ~knConnection() override;

  void MessageReceived(BMessage* message) override;
  // Straight into the engine's send queue, in order with what this looper
  // hands over (each poster's own posts keep their order).
  status_t SendCopy(BMessage* msg) override;
  status_t SendOwned(BMessage* msg) override;
  // From another thread (with the lock held, which it drops) the looper
  // quits after handling what was posted before, so those messages are still
  // sent; from its own thread it quits as any looper does.
  void Quit() override KN_RELEASE();
  // Once the connection has closed: Quit, a wait for the looper's end, and
  // the messages the engine never sent; until then a plain Quit.
  std::string QuitAndCollectUndelivered(BList& undelivered) override KN_RELEASE();

  // Straight into the engine's send queue, as SendCopy; once this looper has
  // gone its posts fail with B_BAD_PORT_ID. Any thread may use it.
  std::shared_ptr<knStreamInlet> GetInlet() const;

  // The engine's StartThreads with this looper's priority and encoding.
  virtual bool StartThreads();

  void SetTagMessage(const char* name, const BMessage& tag);
  // Where received messages and connection events go (the engine's target,
  // and this stream's own reply target).
  void SetReplyTarget(const BMessenger& target);

  // Valid while this looper lives.
  knSharedConnectionImp* GetEngine() const;
  // The engine's peer address, encoding and counters.
  void AddConnectionStats(BMessage& out) override;

 private:
  // Constant after construction.
  knSharedConnectionImp* const engine;  // one reference
  const int32 threadPriority;
  const int32 transmissionEncoding;
  class Inlet;
  const std::shared_ptr<Inlet> inlet;
};

#endif  // _KN_CONNECTION_H
