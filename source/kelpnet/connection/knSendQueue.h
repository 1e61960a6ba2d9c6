// knSendQueue: the messages a connection's posters hand to its send thread,
// oldest first, with the flattened bytes they were counted as. The send
// thread takes everything queued in one swap, and sleeps only on an empty
// queue: a post wakes it only then, so a busy connection's posts cost a
// plain lock each and no wake-up. Every call is thread-safe.
#ifndef _KN_SEND_QUEUE_H
#define _KN_SEND_QUEUE_H

#include <List.h>
#include <Message.h>
#include <ThreadSafety.h>
#include <knMutex.h>

#include <cstddef>

#include "app/internal/WakeWord.h"

class knSendQueue {
 public:
  knSendQueue();
  // Deletes the messages still queued.
  ~knSendQueue();
  knSendQueue(const knSendQueue&) = delete;
  knSendQueue& operator=(const knSendQueue&) = delete;

  // Appends `message` (taken over; null is allowed: a stop marker) counted
  // as `bytes`.
  void Push(BMessage* message, size_t bytes);
  // The send thread: waits until something is queued, then swaps the queue
  // with `*taken` (which must be empty) and gives the bytes it held.
  size_t Take(BList*& taken);
  // Puts `messages` (taken over; left empty) before everything queued.
  void PushFront(BList& messages);
  // Moves everything queued into `out`, oldest first, without waiting.
  void TakeAll(BList& out);

 private:
  knMutex lock;
  kits::WakeWord filled;
  BList* queue KN_GUARDED_BY(lock);
  size_t bytes KN_GUARDED_BY(lock) = 0;
  bool takerAsleep KN_GUARDED_BY(lock) = false;
};

#endif  // _KN_SEND_QUEUE_H
