#include "knSendQueue.h"

knSendQueue::knSendQueue() : queue(new BList(20)) {}

knSendQueue::~knSendQueue() {
  for (int32 i = 0; i < queue->CountItems(); i++) delete static_cast<BMessage*>(queue->ItemAt(i));
  delete queue;
}

void knSendQueue::Push(BMessage* message, size_t size) {
  bool wake;
  {
    knMutexLock hold(lock);
    queue->AddItem(message);
    bytes += size;
    wake = takerAsleep;
    takerAsleep = false;
  }
  // Woken after the unlock, so that the send thread does not wake into the
  // mutex. The queue outlives the call: the poster holds its connection.
  if (wake) filled.Wake();
}

size_t knSendQueue::Take(BList*& taken) {
  // Let go of while asleep, so not held by a guard.
  lock.lock();
  while (queue->IsEmpty()) {
    takerAsleep = true;
    const uint32 noted = filled.Note();
    lock.unlock();
    filled.Sleep(noted);
    lock.lock();
  }
  takerAsleep = false;
  std::swap(queue, taken);
  const size_t took = bytes;
  bytes = 0;
  lock.unlock();
  return took;
}

void knSendQueue::PushFront(BList& messages) {
  knMutexLock hold(lock);
  for (int32 i = 0; i < messages.CountItems(); i++) queue->AddItem(messages.ItemAt(i), i);
  messages.MakeEmpty();
}

void knSendQueue::TakeAll(BList& out) {
  knMutexLock hold(lock);
  for (int32 i = 0; i < queue->CountItems(); i++) out.AddItem(queue->ItemAt(i));
  queue->MakeEmpty();
  bytes = 0;
}
