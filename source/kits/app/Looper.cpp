#include <Looper.h>
#include <Message.h>

#include <algorithm>
#include <new>

#include "internal/HandlerRegistry.h"
#include "internal/LooperPort.h"
#include "internal/LooperWaitGraph.h"

namespace {

// Marks a looper between Run and its thread's start: posters wait for room
// as usual, and the wait-for graph finds no thread behind it.
constexpr uint64 kThreadStarting = ~static_cast<uint64>(0);

}  // namespace

BLooper::BLooper(const char* name, int32 priority, int32 capacity)
    : BHandler(name),
      fPort(std::make_shared<kits::LooperPort>(this, capacity)),
      fPriority(priority),
      fThread(B_ERROR),
      fCurrentMessage(nullptr),
      fTerminating(false) {
  BHandler::fLooper = this;
  fHandlers.push_back(this);
  kits::HandlerRegistry::SetPort(this, fPort, true);
}

BLooper::~BLooper() {
  closeDown();
  for (BHandler* handler : fHandlers) {
    if (handler == this) continue;
    handler->fLooper = nullptr;
    kits::HandlerRegistry::SetPort(handler, nullptr, false);
  }
  delete fCurrentMessage;
  fPort->ForgetLooper();
  fPort->UnlockAll();
}

// --- Posting -------------------------------------------------------------------

status_t BLooper::PostMessage(uint32 what) {
  BMessage* message = new (std::nothrow) BMessage(what);
  if (message == nullptr) return B_NO_MEMORY;
  const status_t status = fPort->Post(message, nullptr, B_INFINITE_TIMEOUT);
  if (status != B_OK) delete message;
  return status;
}

status_t BLooper::PostMessage(BMessage* message) { return PostMessage(message, nullptr); }

status_t BLooper::PostMessage(BMessage* message, BHandler* handler) {
  if (message == nullptr) return B_BAD_VALUE;
  if (fPort->IsClosed()) return B_BAD_PORT_ID;
  BMessage* copy = new (std::nothrow) BMessage(*message);
  if (copy == nullptr) return B_NO_MEMORY;
  const status_t status = PostOwnedMessage(copy, handler, B_INFINITE_TIMEOUT);
  if (status != B_OK) delete copy;
  return status;
}

status_t BLooper::PostOwnedMessage(BMessage* message, BHandler* handler, bigtime_t timeout) {
  if (handler == this) handler = nullptr;
  if (handler != nullptr && handler->Looper() != this) return B_MISMATCHED_VALUES;
  return fPort->Post(message, handler, timeout);
}

// --- The looper thread ---------------------------------------------------------

thread_id BLooper::Run() {
  if (fThread >= 0) return B_ALREADY_RUNNING;
  if (fPort->IsClosed()) return B_BAD_PORT_ID;
  const char* name = Name() != nullptr ? Name() : "looper";
  const thread_id thread = spawn_thread(threadEntry, name, fPriority, this);
  if (thread < 0) return thread;
  fThread = thread;
  fPort->SetLooperThread(kThreadStarting);
  // From here on the looper may run, quit and be deleted at any moment.
  const status_t status = resume_thread(thread);
  if (status != B_OK) {
    kill_thread(thread);
    fThread = B_ERROR;
    fPort->SetLooperThread(0);
    return status;
  }
  return thread;
}

status_t BLooper::threadEntry(void* data) {
  BLooper* looper = static_cast<BLooper*>(data);
  looper->runLoop();
  // Locks fail from here on, but posts are still taken, without waiting for
  // room, until the destructors have run: a subclass's destructor may stop
  // objects that post to it on their way out.
  looper->unregister();
  looper->fPort->EndLoop();
  delete looper;
  return B_OK;
}

void BLooper::runLoop() {
  fPort->SetLooperThread(kits::CurrentThreadKey());
  std::vector<kits::QueuedMessage> batch;
  bool locked = false;
  while (!fTerminating && fPort->Take(batch)) {
    size_t next = 0;
    while (next < batch.size()) {
      kits::QueuedMessage entry = batch[next];
      batch[next++].message = nullptr;
      if (!fPort->IsLockedByCaller()) fPort->Lock(B_INFINITE_TIMEOUT);
      if (fPort->QuitRequested()) {
        delete entry.message;
        locked = true;
        break;
      }
      BHandler* handler = entry.handler != nullptr ? entry.handler : this;
      if (handler == this || ownsHandler(handler)) {
        fCurrentMessage = entry.message;
        DispatchMessage(entry.message, handler);
        delete fCurrentMessage;  // unless the handler detached it
        fCurrentMessage = nullptr;
      } else {
        delete entry.message;  // its handler left this looper
      }
      if (fTerminating) {
        locked = true;
        break;
      }
      // Within a batch the lock is given up between messages only to a
      // thread that waits for it.
      if (next == batch.size() || fPort->HasLockWaiters()) fPort->Unlock();
    }
    for (; next < batch.size(); ++next) delete batch[next].message;
    batch.clear();
    // A burst that went in over capacity leaves this vector (and, swapped,
    // the queue's) as large as the burst was: it goes back to what a full
    // queue needs, or a looper that once took a flood would keep its memory.
    if (batch.capacity() > 2 * static_cast<size_t>(fPort->Capacity())) {
      std::vector<kits::QueuedMessage> fresh;
      fresh.reserve(fPort->Capacity());
      batch.swap(fresh);
    }
    if (locked) break;
  }
  if (!locked) fPort->Lock(B_INFINITE_TIMEOUT);
}

void BLooper::unregister() {
  kits::HandlerRegistry::Remove(this);
  fPort->MarkGone();
}

void BLooper::closeDown() {
  unregister();
  fPort->Close();
}

bool BLooper::isLooperThread() const {
  return fPort->LooperThreadKey() == kits::CurrentThreadKey();
}

void BLooper::Quit() {
  if (isLooperThread()) {
    fTerminating = true;
    return;
  }
  if (fThread < 0) {
    // Never run: nobody else will delete it. Wait for other holders first.
    fPort->Lock(B_INFINITE_TIMEOUT);
    closeDown();
    delete this;
    return;
  }
  quitFromOutside();
}

void BLooper::quitFromOutside() {
  // Quitting means gone for everyone else at once: no thread may lock it
  // again (a holder would keep the looper thread from ever ending) and posts
  // fail rather than wait in a queue nobody will handle. The looper thread
  // still takes the lock to end its loop.
  fPort->RequestQuit();
  closeDown();
  fPort->UnlockAll();
}

status_t BLooper::QuitAndWait() {
  if (isLooperThread() || fThread < 0) {
    Quit();
    return B_OK;
  }
  const thread_id thread = fThread;
  const std::shared_ptr<kits::LooperPort> port = fPort;
  Quit();
  // Registered as a wait on the looper's thread, so that its posts to the
  // caller's own full queue go in rather than wait for us.
  kits::LooperWait wait(port.get(), kits::LooperWait::kThreadEnd);
  kits::BeginWait(&wait);
  status_t exitValue;
  const status_t status = wait_for_thread(thread, &exitValue);
  kits::EndWait(&wait);
  return status == B_BAD_THREAD_ID ? B_OK : status;  // it had ended already
}

bool BLooper::QuitRequested() { return true; }

// The looper thread holds the lock while it dispatches.
KN_NO_THREAD_SAFETY_ANALYSIS void BLooper::DispatchMessage(BMessage* message, BHandler* handler) {
  if (handler == this && message->what == B_QUIT_REQUESTED) {
    if (QuitRequested()) Quit();
    return;
  }
  handler->MessageReceived(message);
}

void BLooper::MessageReceived(BMessage* message) { BHandler::MessageReceived(message); }

BMessage* BLooper::CurrentMessage() const { return fCurrentMessage; }

BMessage* BLooper::DetachCurrentMessage() {
  BMessage* message = fCurrentMessage;
  fCurrentMessage = nullptr;
  return message;
}

thread_id BLooper::Thread() const { return fThread; }

int32 BLooper::Capacity() const { return fPort->Capacity(); }

int32 BLooper::CountMessages() const { return fPort->CountMessages(); }

bool BLooper::IsMessageWaiting() const { return CountMessages() > 0; }

// --- Locking -------------------------------------------------------------------

bool BLooper::Lock() { return LockWithTimeout(B_INFINITE_TIMEOUT) == B_OK; }

status_t BLooper::LockWithTimeout(bigtime_t timeout) {
  // Found through the registry: `this` may point at a looper that is gone.
  std::shared_ptr<kits::LooperPort> port = kits::HandlerRegistry::LooperPortOf(this);
  if (port == nullptr) return B_BAD_VALUE;
  return port->Lock(timeout);
}

void BLooper::Unlock() { fPort->Unlock(); }

bool BLooper::IsLocked() const {
  std::shared_ptr<kits::LooperPort> port = kits::HandlerRegistry::LooperPortOf(this);
  return port != nullptr && port->IsLockedByCaller();
}

int32 BLooper::CountLocks() const { return fPort->CountLocks(); }

// --- Handlers ------------------------------------------------------------------

void BLooper::AddHandler(BHandler* handler) {
  if (handler == nullptr || handler->fLooper != nullptr) return;
  handler->fLooper = this;
  fHandlers.push_back(handler);
  kits::HandlerRegistry::SetPort(handler, fPort, false);
}

bool BLooper::RemoveHandler(BHandler* handler) {
  if (handler == nullptr || handler == this) return false;
  auto it = std::find(fHandlers.begin(), fHandlers.end(), handler);
  if (it == fHandlers.end()) return false;
  fHandlers.erase(it);
  handler->fLooper = nullptr;
  kits::HandlerRegistry::SetPort(handler, nullptr, false);
  return true;
}

int32 BLooper::CountHandlers() const { return static_cast<int32>(fHandlers.size()); }

BHandler* BLooper::HandlerAt(int32 index) const {
  if (index < 0 || index >= CountHandlers()) return nullptr;
  return fHandlers[index];
}

bool BLooper::ownsHandler(const BHandler* handler) const {
  return std::find(fHandlers.begin(), fHandlers.end(), handler) != fHandlers.end();
}
