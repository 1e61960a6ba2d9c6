// BMessenger: a handle that sends messages to a handler in a looper. It
// holds a share of the target's queue, so it stays safe to use after the
// target has gone (sends then fail at once). A value type: copy it freely;
// each copy belongs to one thread at a time, and every call is thread-safe.
#ifndef _MESSENGER_H
#define _MESSENGER_H

#include <SupportDefs.h>
#include <ThreadSafety.h>

#include <memory>

class BHandler;
class BLooper;
class BMessage;

namespace kits {
class LooperPort;
}

class BMessenger {
 public:
  BMessenger();  // invalid
  // Aimed at `handler` (a looper is its own handler), which must belong to a
  // looper and, when `looper` is given, to that one; or, with no handler, at
  // `looper`. Pointers to objects that are gone are detected, not touched.
  // *result: B_OK, B_BAD_VALUE (no target), B_BAD_HANDLER (gone) or
  // B_MISMATCHED_VALUES (the handler belongs to no looper or another one).
  BMessenger(const BHandler* handler, const BLooper* looper = nullptr, status_t* result = nullptr);
  BMessenger(const BMessenger& other);
  BMessenger& operator=(const BMessenger& other);
  ~BMessenger();

  // Whether the target looper still exists.
  bool IsValid() const;
  // The handler and (in *looper) its looper, or null once gone. The pointers
  // are only safe while the looper is locked.
  BHandler* Target(BLooper** looper) const;
  bool LockTarget() const;
  status_t LockTargetWithTimeout(bigtime_t timeout) const;

  // Deliver a copy. B_BAD_PORT_ID when the target has gone (also while
  // waiting for room); with a finite `timeout` (µs) B_TIMED_OUT when the queue
  // stays full, B_WOULD_BLOCK for 0. A post that would deadlock goes in over
  // capacity instead (see Looper.h). Messages here carry no return address,
  // so `replyTo` is accepted and not used.
  status_t SendMessage(BMessage* message, BHandler* replyTo = nullptr,
                       bigtime_t timeout = B_INFINITE_TIMEOUT) const;
  status_t SendMessage(uint32 what, BHandler* replyTo = nullptr) const;
  // As SendMessage, moving `message` instead of copying it: on B_OK the
  // target owns it, on failure the caller still does.
  status_t SendOwnedMessage(BMessage* message, bigtime_t timeout = B_INFINITE_TIMEOUT) const;
  // As SendOwnedMessage for `count` messages, in order: the target's queue
  // takes as many as it has room for at once, and the sender waits only for
  // room for the rest (`timeout` bounds the whole call). *sent: how many the
  // target owns; those from *sent on still belong to the caller.
  status_t SendOwnedMessages(BMessage* const* messages, int32 count, int32* sent,
                             bigtime_t timeout = B_INFINITE_TIMEOUT) const;

  // Same target (handler and looper incarnation); an arbitrary strict order.
  bool operator==(const BMessenger& other) const;
  bool operator!=(const BMessenger& other) const;
  bool operator<(const BMessenger& other) const;

 private:
  std::shared_ptr<kits::LooperPort> fPort;
  // Null for the looper's own handling.
  BHandler* fHandler;
};

// Locks `looper` through `target`, a messenger aimed at it, which knows
// whether that looper is still there: one that has gone (or another made
// since at its address) is never touched. True when locked; the caller then
// unlocks or quits the looper. The thread-safety analysis counts the looper
// as held when this returns true.
bool knLockLooper(const BMessenger& target, BLooper* looper) KN_TRY_ACQUIRE(true, looper);

#endif  // _MESSENGER_H
