// kdDemoTree: the demo's tree of nodes as the application drives it, by
// commands posted to its root: child nodes, the five workers shipped by
// archive, tempo and to-front messages, and an orderly end. Replies and
// reports go to the reporter given at construction, which must outlive the
// tree. Used by the application's main thread only.
#ifndef _KD_DEMO_TREE_H
#define _KD_DEMO_TREE_H

#include <KNNodeSpec.h>
#include <KNStatusListener.h>
#include <Looper.h>
#include <Messenger.h>
#include <OS.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kdDemoReporter.h"

// Where one worker goes: its class, which also names it, and the path of
// its node relative to the root ("" for the root itself).
struct kdPlacement {
  std::string className;
  std::string nodePath;
};

class kdDemoTree {
 public:
  explicit kdDemoTree(kdDemoReporter& reporter);
  // Ends the tree if End has not run.
  ~kdDemoTree();

  // Creates and runs the root node; false when it could not be made.
  bool Start();
  // Adds `children` below the node at `parentPath` and waits for every one
  // to be answered; false when one failed or did not answer in time.
  bool AddChildren(const std::string& parentPath, const std::vector<KNNodeSpec>& children);
  // Ships each worker's archive to its node, one command each, and waits
  // until every command has completed; false unless all of them started.
  bool ShipWorkers(const std::vector<kdPlacement>& placements);
  // To every worker of every node.
  void SetTempo(int32 tempo);
  void ToFront(const kdPlacement& placement);
  // Removes every worker (waiting for their KD_WORKER_GONE), then quits the
  // whole tree and waits for the root's thread. False when something did not
  // come back in time; the tree is gone either way.
  bool End();

 private:
  void Send(BMessage& message);

  // Constant after construction.
  kdDemoReporter& fReporter;

  // Owned by the main thread.
  BLooper* fRoot = nullptr;                   // runs itself; ended only by KN_COMMAND_QUIT
  std::unique_ptr<KNStatusListener> fStatus;  // when KELPNET_STATUS asks for one
  BMessenger fRootMessenger;
  thread_id fRootThread = -1;
  std::vector<std::string> fWorkers;  // names of the workers that started
  int fCommands = 0;                  // completions asked for so far
};

// How long the application waits for an answer from the tree before it
// says so and goes on ending.
inline constexpr std::chrono::milliseconds kKdDemoPatience(30000);

#endif  // _KD_DEMO_TREE_H
