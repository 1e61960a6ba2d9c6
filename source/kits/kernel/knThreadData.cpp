// Thread data: each thread's mailbox of one block.
#include <OS.h>

#include <cstring>
#include <new>

#include "internal/knProcess.h"
#include "internal/knThreadTable.h"

// Blocks until the target's mailbox is empty, then leaves a private copy there, so the caller may
// reuse its buffer on return. A process entry takes the block through its start-up pipe instead.
status_t send_data(thread_id thread, int32 code, const void* buffer, size_t bufferSize) {
  if (buffer == nullptr && bufferSize > 0) return B_BAD_VALUE;
  knThreadRef target = knLookupThread(thread);
  if (!target) return B_BAD_THREAD_ID;
  if (target->kind == knThreadKind::kProcess)
    return knSendToProcess(target, code, buffer, bufferSize);

  knThreadRef self = knCurrentThread();
  knDataBlock block;
  block.code = code;
  block.sender = self->id;
  block.size = bufferSize;
  if (bufferSize > 0) {
    block.bytes.reset(new (std::nothrow) char[bufferSize]);
    if (!block.bytes) return B_NO_MEMORY;
    std::memcpy(block.bytes.get(), buffer, bufferSize);
  }

  std::unique_lock<std::mutex> lock(target->mutex);
  if (target->finished) return B_BAD_THREAD_ID;
  // Waiting for one's own mailbox to empty would never end.
  if (target == self && !target->mailbox.empty()) return B_WOULD_BLOCK;
  self->state = B_THREAD_WAITING;
  // The end of the target also stops the wait, hence the second check of finished before the block
  // is queued.
  status_t waited = knWait(*self, target, lock, B_INFINITE_TIMEOUT,
                           [&] { return target->mailbox.empty() || target->finished; });
  self->state = B_THREAD_RUNNING;
  if (waited != B_OK) return waited;
  if (target->finished) return B_BAD_THREAD_ID;
  target->mailbox.push_back(std::move(block));
  // Receivers and blocked senders share this condition variable, so all are woken and each tests
  // its own predicate.
  target->changed.notify_all();
  return B_OK;
}

// Returns the block's code, or the wait's error. A block larger than the buffer is cut and the
// rest is lost: 100 bytes into a buffer of 40 copies 40.
int32 receive_data(thread_id* sender, void* buffer, size_t bufferSize) {
  if (buffer == nullptr && bufferSize > 0) return B_BAD_VALUE;
  knThreadRef self = knCurrentThread();
  std::unique_lock<std::mutex> lock(self->mutex);
  self->state = B_THREAD_RECEIVING;
  status_t waited =
      knWait(*self, self, lock, B_INFINITE_TIMEOUT, [&] { return !self->mailbox.empty(); });
  self->state = B_THREAD_RUNNING;
  if (waited != B_OK) return waited;
  // The start-up gate can queue several blocks in the main thread's mailbox; they come out oldest
  // first, and senders wait until the last is taken.
  knDataBlock block = std::move(self->mailbox.front());
  self->mailbox.pop_front();
  self->changed.notify_all();
  // The block now belongs to this call, so the copy needs no lock.
  lock.unlock();

  if (sender != nullptr) *sender = block.sender;
  const size_t copied = block.size < bufferSize ? block.size : bufferSize;
  if (copied > 0) std::memcpy(buffer, block.bytes.get(), copied);
  return block.code;
}

bool has_data(thread_id thread) {
  knThreadRef entry = knLookupThread(thread);
  if (!entry) return false;
  // A process's blocks are counted on the starter's side, and only until it is released.
  if (entry->kind == knThreadKind::kProcess) return knProcessHasData(entry);
  std::lock_guard<std::mutex> guard(entry->mutex);
  return !entry->mailbox.empty();
}
