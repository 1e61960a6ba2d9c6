// LooperPort: the part of a looper that outlives it, shared (shared_ptr) by
// the looper, its messengers and whoever is posting or locking: the bounded
// message queue and the looper lock. Internal to the app kit; every call is
// thread-safe. Once closed and gone it refuses posts and locks.
#ifndef _LOOPER_PORT_H
#define _LOOPER_PORT_H

#include <SupportDefs.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "WakeWord.h"

class BHandler;
class BLooper;
class BMessage;

namespace kits {

struct QueuedMessage {
  BMessage* message;  // owned by whoever holds the entry
  BHandler* handler;  // null: the looper itself
};

class LooperPort : public std::enable_shared_from_this<LooperPort> {
 public:
  LooperPort(BLooper* looper, int32 capacity);
  ~LooperPort();  // deletes messages still queued

  LooperPort(const LooperPort&) = delete;
  LooperPort& operator=(const LooperPort&) = delete;

  // --- Queue -----------------------------------------------------------------
  // Moves `message` in; on B_OK the queue owns it, otherwise the caller does.
  // B_BAD_PORT_ID when closed (also while waiting), B_WOULD_BLOCK / B_TIMED_OUT
  // when full and `timeout` (µs) runs out. Posts that would deadlock, and
  // posts to a looper with no thread yet, go in over capacity.
  status_t Post(BMessage* message, BHandler* handler, bigtime_t timeout);
  // Moves `count` messages in, in order, taking as many as there is room for
  // under one lock and waiting only for room for the rest; the waits follow
  // Post's rules, and a batch that may go over capacity goes in whole.
  // `timeout` bounds the whole call. *posted tells how many the queue took:
  // those it owns, the others (from *posted on) still belong to the caller;
  // the status is Post's for the first one not taken (B_BAD_VALUE, with none
  // taken, when any message is null).
  status_t PostMany(BMessage* const* messages, int32 count, BHandler* handler, bigtime_t timeout,
                    int32* posted);
  // Looper thread: waits for messages and swaps the whole queue into `batch`
  // (which must be empty). False, with `batch` empty, once quit is requested.
  // While messages come in a stream, a queue found empty is watched for a
  // few microseconds before the thread sleeps: a looper kept busy finds its
  // next message there, and its posters need not wake it.
  bool Take(std::vector<QueuedMessage>& batch);
  void RequestQuit();
  // The loop has ended but the looper is still being destroyed: new posts are
  // taken without waiting for room (and deleted by Close) until then, as a
  // port takes them until it is deleted; posters that were waiting for room
  // get B_BAD_PORT_ID.
  void EndLoop();
  bool QuitRequested() const;
  // Refuses later posts, wakes blocked posters, deletes what is queued.
  void Close();
  bool IsClosed() const;
  int32 CountMessages() const;
  int32 Capacity() const { return fCapacity; }
  // Wakes posters blocked on a full queue so they look again.
  void WakePosters();

  // --- Looper lock (re-entrant; fair to waiters over a relocking holder) -----
  // B_OK, B_TIMED_OUT, or B_BAD_VALUE once gone (for others than the holder
  // and the looper thread).
  status_t Lock(bigtime_t timeout);
  void Unlock();
  // Drops every hold of the calling thread.
  void UnlockAll();
  bool IsLockedByCaller() const;
  // Whether a thread waits for the lock now.
  bool HasLockWaiters() const { return fLockWaiters.load() > 0; }
  int32 CountLocks() const;
  // Locks of threads other than the looper thread fail from now on; their
  // waits end.
  void MarkGone();

  // --- For the wait-for graph (read without locks) ---------------------------
  void SetLooperThread(uint64 threadKey);
  uint64 LooperThreadKey() const { return fLooperThread.load(); }
  uint64 LockOwnerKey() const { return fOwner.load(); }

  // The looper, or null once it is gone.
  BLooper* Looper() const { return fLooper.load(); }
  void ForgetLooper() { fLooper.store(nullptr); }

 private:
  // REQUIRES: fQueueMutex. Appends messages[*posted..count), at most `room`
  // of them; true when the looper must be woken.
  bool pushLocked(BMessage* const* messages, int32 count, int32 room, BHandler* handler,
                  int32* posted);
  // A poster waiting for room, on its own stack while it waits.
  struct BlockedPoster {
    BlockedPoster(BMessage* const* messages, int32 count, int32* posted, BHandler* handler)
        : messages(messages), count(count), posted(posted), handler(handler) {}
    BMessage* const* messages;
    int32 count;
    int32* posted;  // how many are queued so far
    BHandler* handler;
    std::condition_variable wake;
    bool taken = false;             // all its messages are in; out of fBlocked
    bool released = false;          // may return
    BlockedPoster* next = nullptr;  // taken with it, released by it
  };
  // REQUIRES: fQueueMutex. Lets a taken poster return.
  void releaseLocked(BlockedPoster* poster);
  // REQUIRES: fQueueMutex. Wakes every blocked poster to look again.
  void wakeBlockedLocked();
  // Returns true once a message may be queued, false after a short while.
  bool watchWhileEmpty() const;
  // REQUIRES: fLockMutex. Wakes the waiter the lock was released to.
  void notifyLockFree();

  // Constant after construction.
  const int32 fCapacity;
  std::atomic<BLooper*> fLooper;
  std::atomic<uint64> fLooperThread{0};

  // Queue state, guarded by fQueueMutex.
  mutable std::mutex fQueueMutex;
  WakeWord fNotEmpty;  // the looper thread sleeps here on an empty queue
  std::vector<QueuedMessage> fQueue;
  std::atomic<int32> fQueued{0};        // fQueue's size, for watchWhileEmpty
  std::deque<BlockedPoster*> fBlocked;  // oldest first
  bool fLooperWaiting = false;
  std::atomic<bool> fClosed{false};         // written under fQueueMutex
  std::atomic<bool> fQuitRequested{false};  // written under fQueueMutex
  bool fLoopEnded = false;
  bool fWatching = false;  // looper thread only

  // Lock state, guarded by fLockMutex.
  mutable std::mutex fLockMutex;
  std::condition_variable fLockFree;
  std::atomic<uint64> fOwner{0};  // written under fLockMutex
  int32 fCount = 0;
  std::atomic<int32> fLockWaiters{0};  // written under fLockMutex
  bool fReserved = false;              // released to a waiter; non-waiters may not barge
  bool fGone = false;
};

}  // namespace kits

#endif  // _LOOPER_PORT_H
