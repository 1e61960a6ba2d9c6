/// @file
/// KNTree: a tree as a program holds it, from its first command to its end.
#ifndef _KN_TREE_H
#define _KN_TREE_H

#include <KNReplyCollector.h>
#include <Message.h>
#include <Messenger.h>
#include <OS.h>

class KNAccessPolicy;

/// A root node made, run and ended for the program, with a KNReplyCollector
/// as the application's end: what the root sends up waits there.
///
/// @code
/// KNTree tree;
/// BMessage addChildren(KN_COMMAND_ADDCOMPONENTS);
/// addChildren.AddString(KN_NAME_TO, "/");
/// KNAddChild(addChildren, KNNodeSpec("left"));
/// if (tree.Run(addChildren, 10000000).Succeeded()) ...
/// @endcode
///
/// Any thread may call every operation but the destructor.
class KNTree {
 public:
  /// Makes the root node (KNCreateRootNode, with `policy`: taken over, null
  /// for the default policy) and runs it. IsRunning() says whether that
  /// worked; KNCreateRootNode printed why not.
  explicit KNTree(KNAccessPolicy* policy = nullptr);
  /// Ends every node of the tree (KN_COMMAND_QUIT) and waits until the
  /// root's thread has ended; node processes end with their parents.
  ~KNTree();
  KNTree(const KNTree&) = delete;
  KNTree& operator=(const KNTree&) = delete;

  /// Whether the root node runs.
  bool IsRunning() const { return rootThread >= 0; }
  /// The root node; invalid when it does not run.
  const BMessenger& Root() const { return rootMessenger; }
  /// The application's end: the inbox of NextMessage() and NextMessages().
  KNReplyCollector& Collector() { return collector; }

  /// Sends `message` (a command, or a message routed by its "knTo" paths)
  /// to the root. The messenger's error when the root does not run.
  status_t Send(BMessage message) const;
  /// KNReplyCollector::Run at the root: sends `command` as one operation and
  /// waits up to `timeout` (µs) for its completion.
  KNReplyCollector::Outcome Run(BMessage command, bigtime_t timeout);

 private:
  KNReplyCollector collector;  // outlives the root, which sends to it
  BMessenger rootMessenger;
  thread_id rootThread = -1;
};

#endif  // _KN_TREE_H
