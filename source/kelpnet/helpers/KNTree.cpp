/*
 * Runs a root node whose output goes to the collector, forwards commands to it by messenger, and
 * on destruction quits it and waits for its thread.
 */
#include "KNTree.h"

#include <KNRootNode.h>
#include <KelpnetDefs.h>
#include <Looper.h>

#include <utility>

KNTree::KNTree(KNAccessPolicy* policy) {
  BLooper* root = KNCreateRootNode(collector.Target(), policy);
  // rootThread stays -1 here, so the destructor returns at once.
  if (root == nullptr) return;
  rootMessenger = BMessenger(root);
  rootThread = root->Run();
}

KNTree::~KNTree() {
  if (!IsRunning()) return;
  BMessage quit(KN_COMMAND_QUIT);
  rootMessenger.SendMessage(&quit);
  status_t ignored;
  wait_for_thread(rootThread, &ignored);
}

status_t KNTree::Send(BMessage message) const { return rootMessenger.SendMessage(&message); }

KNReplyCollector::Outcome KNTree::Run(BMessage command, bigtime_t timeout) {
  return collector.Run(rootMessenger, std::move(command), timeout);
}
