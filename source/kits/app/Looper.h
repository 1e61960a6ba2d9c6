// BLooper: a message queue with a thread of its own that hands each message
// to MessageReceived, one at a time, with the looper locked. Messages given
// to it are copied, except through the owned-post calls, which take them.
// Any thread may post to a live looper (a BMessenger also to one that may
// have gone) and may Lock, LockWithTimeout and IsLocked through any pointer,
// even one to a looper that is gone. The rest is for the looper thread or the
// lock holder.
//
// Queues are bounded, yet loopers that post to each other never deadlock: a
// post that would wait for room while the target's thread waits (for room or
// for a lock, transitively) on the poster goes in over capacity instead, and a
// lock wait (on a looper or a BLocker) that would close such a cycle lets the
// blocked post in.
#ifndef _LOOPER_H
#define _LOOPER_H

#include <Handler.h>
#include <OS.h>
#include <ThreadSafety.h>

#include <memory>
#include <vector>

class BMessage;
class BMessenger;

namespace kits {
class LooperPort;
}

enum { B_LOOPER_PORT_DEFAULT_CAPACITY = 100 };

class KN_CAPABILITY("looper") BLooper : public BHandler {
 public:
  // A looper with no thread yet; Run starts it. `capacity` is how many
  // messages the queue holds before posters wait (default when <= 0).
  explicit BLooper(const char* name = nullptr, int32 priority = B_NORMAL_PRIORITY,
                   int32 capacity = B_LOOPER_PORT_DEFAULT_CAPACITY);
  // Loopers end by Quit; delete only one that was never Run (or a
  // BApplication after its Run returned).
  ~BLooper() override;

  // --- Posting (any thread) --------------------------------------------------
  // Queue a copy (or a new message of `what`) for this looper's own handling,
  // waiting for room when the queue is full (a looper not yet Run takes every
  // post: nothing could make room). B_BAD_PORT_ID once it is quitting.
  status_t PostMessage(uint32 what);
  status_t PostMessage(BMessage* message);
  // As above, for `handler`, which must belong to this looper.
  status_t PostMessage(BMessage* message, BHandler* handler);
  // Moves `message` into the queue: on B_OK the looper owns it, otherwise the
  // caller still does. `timeout` in µs: B_INFINITE_TIMEOUT waits for room, 0
  // gives B_WOULD_BLOCK and any other value B_TIMED_OUT when it stays full.
  status_t PostOwnedMessage(BMessage* message, BHandler* handler = nullptr,
                            bigtime_t timeout = B_INFINITE_TIMEOUT);

  // --- The looper thread -----------------------------------------------------
  // Spawns the thread (a kits thread: wait_for_thread works on it) and
  // returns its id, or an error (B_ALREADY_RUNNING when running already).
  virtual thread_id Run();
  // From the looper thread: ends the loop after the current message, then
  // the thread deletes the looper. From another thread, with the lock held:
  // from then on Lock is false and posts (messengers' too) give
  // B_BAD_PORT_ID; the caller's lock is dropped and the call returns at once;
  // the looper thread ends and deletes the looper once the message in hand
  // is done. A looper never Run is deleted here. The caller never touches
  // the looper afterwards. Queued messages are deleted.
  virtual void Quit() KN_RELEASE();
  // Quit, and from another thread also wait until the looper's thread has
  // ended (with the lock held, as for Quit): for owners that free what the
  // looper's handlers use. While it waits, the looper's posts to the caller's
  // own looper never wait for room. B_OK, or the error of the wait.
  status_t QuitAndWait() KN_RELEASE();
  // Asked on B_QUIT_REQUESTED; the looper quits when it returns true.
  virtual bool QuitRequested();
  // Handles one message: B_QUIT_REQUESTED for the looper itself asks
  // QuitRequested, everything else goes to the handler's MessageReceived.
  virtual void DispatchMessage(BMessage* message, BHandler* handler);
  void MessageReceived(BMessage* message) override;

  // The message being dispatched (owned by the looper), or null.
  BMessage* CurrentMessage() const;
  // Takes the current message away: the caller owns and deletes it.
  BMessage* DetachCurrentMessage();

  thread_id Thread() const;  // B_ERROR before Run
  int32 Capacity() const;
  int32 CountMessages() const;  // queued, not counting the batch in hand
  bool IsMessageWaiting() const;

  // --- Locking (any thread, even once the looper is gone) --------------------
  // Re-entrant. False once the looper has gone or is quitting (also inside
  // its own destructor); never touches the memory of a looper that is gone.
  bool Lock() KN_TRY_ACQUIRE(true);
  // B_OK, B_TIMED_OUT (0: only when free or already the caller's), or
  // B_BAD_VALUE when the looper is gone.
  status_t LockWithTimeout(bigtime_t timeout);
  void Unlock() KN_RELEASE();  // by the holder
  bool IsLocked() const;       // held by the calling thread
  int32 CountLocks() const;    // the holder's nesting depth

  // --- Handlers (lock held) --------------------------------------------------
  void AddHandler(BHandler* handler);
  bool RemoveHandler(BHandler* handler);
  int32 CountHandlers() const;  // the looper itself included
  BHandler* HandlerAt(int32 index) const;

 private:
  friend class BApplication;  // runs the same loop in the thread that calls Run

  static status_t threadEntry(void* looper);
  // Dispatches until quit; returns with the lock held by the calling thread.
  void runLoop();
  // Lock fails from now on; the looper leaves the registry.
  void unregister();
  // Makes the looper unreachable: Lock fails, posts fail, queue emptied.
  void closeDown();
  // Quit from a thread other than the looper's.
  void quitFromOutside();
  bool isLooperThread() const;
  bool ownsHandler(const BHandler* handler) const;

  // Constant after construction; shared with messengers aimed at us.
  const std::shared_ptr<kits::LooperPort> fPort;
  const int32 fPriority;
  // Set by Run, then constant.
  thread_id fThread;
  // Owned by the looper thread.
  BMessage* fCurrentMessage;
  bool fTerminating;
  // Guarded by the looper lock.
  std::vector<BHandler*> fHandlers;
};

#endif  // _LOOPER_H
