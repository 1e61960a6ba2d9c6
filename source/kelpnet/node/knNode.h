// knNode: one vertex of the tree, a looper with its own thread. It owns its
// sorters (the system sorter always first), its workers, its path and its
// access policy. Everything here is used on the node's own thread (or by its
// creator before the looper runs); components reach the node by messages.
#ifndef _KN_NODE_H
#define _KN_NODE_H

#include <List.h>

#include "knNodeMessageStream.h"

class KNAccessPolicy;
class KNSorter;
class KNWorker;

class knNode : public knNodeMessageStream {
 public:
  // Takes ownership of `policy`, which supplies the thread priority and the
  // debug level and is told of the node's start and end. The node's own
  // KNWildPathSorter becomes its system and default sorter.
  // REQUIRES: policy is not null.
  knNode(const BMessenger& replyTarget, int32 parentID, int32 id, const BMessage& creationMsg,
         const KNNodeSpec& spec, KNAccessPolicy* policy);
  // Quits and deletes the workers, deletes the sorters (the system sorter
  // included), tells the policy and deletes it.
  virtual ~knNode();

  // Debug output: while the debug level is non-zero, "[<path>] " and the
  // formatted text on standard output, flushed at once.
  void printf(const char* fmt, ...) __attribute__((format(__printf__, 2, 3)));
  int32 GetDebugLevel() const;
  void SetDebugLevel(int32 level);

  // The christening message (KN_INTERNAL_NODEPATH): takes "knPath" as the
  // node's path, once.
  void Christen(const BMessage* msg);
  // "/" for the root, "/a/b" below it; null before the christening.
  const char* GetNodePath() const;
  // The part of the path after its last '/' ("" for the root), or null.
  const char* GetNodeName() const;

  // The name of the system sorter, with which a component addresses
  // messages to its own node.
  const char* GetSystemSorterName() const;

  // Sets the node in the sorter and appends it.
  void AddSorter(KNSorter* sorter);
  // False (with a debug line) when there is no sorter at `index`, or it is
  // the system sorter and `evenSystem` is not set. Removing the default
  // sorter makes the system sorter the default again.
  bool RemoveSorter(int32 index, bool evenSystem);
  // Sets the node in the worker, appends it and starts it.
  void AddWorker(KNWorker* worker);
  // Deletes the worker at `index`; false (with a debug line) when none.
  bool RemoveWorker(int32 index);

  KNAccessPolicy* GetPolicy() const;

 private:
  // Owned by the node's thread.
  BList sorters;            // of KNSorter*, owned; the system sorter first
  BList workers;            // of KNWorker*, owned
  KNSorter* defaultSorter;  // one of sorters
  KNSorter* systemSorter;   // one of sorters, removed only by the destructor
  char* nodePath;           // owned; null until christened
  int32 debugLevel;         // debug output on when non-zero
  KNAccessPolicy* policy;   // owned
};

#endif  // _KN_NODE_H
