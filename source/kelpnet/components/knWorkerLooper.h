// knWorkerLooper: the looper that runs one worker's message handling. Made
// and quit by its KNWorker; when it ends while it knows a node, it asks that
// node to remove the worker. setNode is called from the node's thread.
#ifndef _KN_WORKER_LOOPER_H
#define _KN_WORKER_LOOPER_H

#include <Looper.h>
#include <Messenger.h>

#include <knCounters.h>

#include <memory>
#include <string>

class KNWorker;
class knNode;

class knWorkerLooper : public BLooper {
 public:
  // Unnamed, normal priority, room for 100 messages; not running yet.
  knWorkerLooper(KNWorker* worker, int32 workerId);
  // With a node set, sends it KN_INTERNAL_REMOVEWORKER for this worker.
  virtual ~knWorkerLooper();

  void MessageReceived(BMessage* message) override;

  knNode* getNode() const;
  void setNode(knNode* node);
  // What the node delivered and the looper handled; shared with the node.
  std::shared_ptr<knWorkerCounters> getCounters() const;

 private:
  // Constant after construction.
  KNWorker* const owner;  // not owned
  const int32 ownerId;
  const std::shared_ptr<knWorkerCounters> counters;

  // Set by setNode (from the node's thread) before the looper runs or while
  // the node is alive; read when the looper is destroyed. What the delete-me
  // message needs is taken from the node while it surely lives.
  knNode* attachedNode;  // not owned
  BMessenger nodeMessenger;
  std::string systemSorterName;
};

#endif  // _KN_WORKER_LOOPER_H
