/*
 * Turns a handler or looper pointer, once, into a share of the looper's port, then sends, locks
 * and compares through that share without touching the looper object. A null port means no target
 * was found at construction, while a closed port means the target went later. Copies share the
 * port, so a messenger can outlive its looper.
 */
#include <Looper.h>
#include <Message.h>
#include <Messenger.h>

#include <functional>
#include <new>

#include "internal/HandlerRegistry.h"
#include "internal/LooperPort.h"

BMessenger::BMessenger() : fHandler(nullptr) {}

BMessenger::BMessenger(const BHandler* handler, const BLooper* looper, status_t* result)
    : fHandler(nullptr) {
  // Both pointers are checked against the registry before anything else:
  // either may point at an object that is gone.
  status_t status = B_OK;
  if (handler != nullptr) {
    std::shared_ptr<kits::LooperPort> port;
    bool isLooper = false;
    if (!kits::HandlerRegistry::Find(handler, &port, &isLooper)) {
      status = B_BAD_HANDLER;
    } else if (port == nullptr ||
               (looper != nullptr && kits::HandlerRegistry::LooperPortOf(looper) != port)) {
      // A `looper` that is gone also ends here: its port lookup gives null, which differs from the
      // handler's port.
      status = B_MISMATCHED_VALUES;
    } else {
      fPort = std::move(port);
      // A looper passed as handler leaves fHandler null, so the result equals a messenger built
      // from the looper alone.
      if (!isLooper) fHandler = const_cast<BHandler*>(handler);
    }
  } else if (looper != nullptr) {
    fPort = kits::HandlerRegistry::LooperPortOf(looper);
    if (fPort == nullptr) status = B_BAD_HANDLER;
  } else {
    status = B_BAD_VALUE;
  }
  if (result != nullptr) *result = status;
}

BMessenger::BMessenger(const BMessenger& other) = default;

BMessenger& BMessenger::operator=(const BMessenger& other) = default;

BMessenger::~BMessenger() = default;

bool BMessenger::IsValid() const { return fPort != nullptr && !fPort->IsClosed(); }

BHandler* BMessenger::Target(BLooper** looper) const {
  BLooper* target = IsValid() ? fPort->Looper() : nullptr;
  if (looper != nullptr) *looper = target;
  // The looper may go between the validity check and the read, so the pointer itself is tested.
  if (target == nullptr) return nullptr;
  return fHandler != nullptr ? fHandler : target;
}

bool BMessenger::LockTarget() const { return LockTargetWithTimeout(B_INFINITE_TIMEOUT) == B_OK; }

status_t BMessenger::LockTargetWithTimeout(bigtime_t timeout) const {
  // A closed port still goes to Lock, because the looper's own thread may take the lock after the
  // looper is gone.
  if (fPort == nullptr) return B_BAD_VALUE;
  return fPort->Lock(timeout);
}

// The lock is taken through the messenger's share of the looper's queue,
// which the analysis cannot follow.
KN_NO_THREAD_SAFETY_ANALYSIS bool knLockLooper(const BMessenger& target, BLooper*) {
  return target.LockTarget();
}

status_t BMessenger::SendMessage(BMessage* message, BHandler*, bigtime_t timeout) const {
  if (message == nullptr) return B_BAD_VALUE;
  if (!IsValid()) return B_BAD_PORT_ID;
  BMessage* copy = new (std::nothrow) BMessage(*message);
  if (copy == nullptr) return B_NO_MEMORY;
  const status_t status = fPort->Post(copy, fHandler, timeout);
  // Post takes ownership only on B_OK; the port can close after the check above, and the copy is
  // then still ours.
  if (status != B_OK) delete copy;
  return status;
}

status_t BMessenger::SendMessage(uint32 what, BHandler*) const {
  if (!IsValid()) return B_BAD_PORT_ID;
  BMessage* message = new (std::nothrow) BMessage(what);
  if (message == nullptr) return B_NO_MEMORY;
  const status_t status = fPort->Post(message, fHandler, B_INFINITE_TIMEOUT);
  if (status != B_OK) delete message;
  return status;
}

status_t BMessenger::SendOwnedMessage(BMessage* message, bigtime_t timeout) const {
  if (fPort == nullptr) return B_BAD_PORT_ID;
  return fPort->Post(message, fHandler, timeout);
}

status_t BMessenger::SendOwnedMessages(BMessage* const* messages, int32 count, int32* sent,
                                       bigtime_t timeout) const {
  *sent = 0;
  if (fPort == nullptr) return B_BAD_PORT_ID;
  // With capacity 100, 98 queued, a running loop, `count` 5 and `timeout` 0, this returns
  // B_WOULD_BLOCK with *sent 2, and messages[2] to messages[4] stay the caller's.
  return fPort->PostMany(messages, count, fHandler, timeout, sent);
}

bool BMessenger::operator==(const BMessenger& other) const {
  return fPort == other.fPort && fHandler == other.fHandler;
}

bool BMessenger::operator!=(const BMessenger& other) const { return !(*this == other); }

bool BMessenger::operator<(const BMessenger& other) const {
  // std::less orders unrelated pointers consistently, which the built-in < does not promise.
  if (fPort != other.fPort) return std::less<kits::LooperPort*>()(fPort.get(), other.fPort.get());
  return std::less<BHandler*>()(fHandler, other.fHandler);
}
