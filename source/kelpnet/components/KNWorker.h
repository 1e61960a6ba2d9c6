// KNWorker: the component that does an application's work. Each message its
// node delivers is handled in the worker's own looper thread, one at a time,
// so a slow worker never blocks its node. The node calls Start, Stop,
// IsInterestedIn, GetName and GetMessenger from its own thread; the last
// three must stay safe while the worker's thread is busy.
#ifndef _KN_WORKER_H
#define _KN_WORKER_H

#include <Messenger.h>

#include <memory>

#include "KNComponent.h"

class knWorkerLooper;
struct knWorkerCounters;

class KNWorker : public KNComponent {
 public:
  // Both create an idle looper that knows no node; the worker is stopped.
  KNWorker();
  explicit KNWorker(BMessage* archive);
  // Warns (through the node's debug output) when the worker is still
  // started, then quits its looper. Subclasses must call Stop() first in
  // their own destructor, so that the looper thread has ended before their
  // members go away.
  virtual ~KNWorker();

  status_t Archive(BMessage* into, bool deep = true) const override;
  void setNode(knNode* node) override;

  // Whether the worker wants the message at all; true by default.
  virtual bool IsInterestedIn(BMessage* message);
  // Runs the looper thread; nothing when already started.
  virtual void Start();
  // Quits the current looper (unless it has already gone) and puts a fresh,
  // idle one that knows no node in its place.
  virtual void Stop();
  // Called in the looper thread for each delivered message, which the looper
  // owns.
  virtual void MessageReceived(BMessage* message) = 0;

  // Aimed at the current looper: how messages are delivered to the worker.
  BMessenger GetMessenger() const;

 private:
  virtual void _KNWorker1();
  virtual void _KNWorker2();
  virtual void _KNWorker3();
  virtual void _KNWorker4();

  void MakeIdleLooper();
  // For the node that adds the worker: the counters of its current looper.
  friend class knNode;
  std::shared_ptr<knWorkerCounters> ShareCounters();

  // Used from the node's thread (or the owner's, before the worker joins a
  // node). The looper may quit and destroy itself: it is locked through
  // messenger, and looper is used only while that lock is held.
  knWorkerLooper* looper;  // owned while it is not running
  BMessenger messenger;    // aimed at looper, taken while it surely lived
  bool started;
};

#endif  // _KN_WORKER_H
