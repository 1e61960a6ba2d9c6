#include "KNTree.h"

#include <KNRootNode.h>
#include <KelpnetDefs.h>
#include <Looper.h>

#include <utility>

KNTree::KNTree(KNAccessPolicy* policy) {
  BLooper* root = KNCreateRootNode(fCollector.Target(), policy);
  if (root == nullptr) return;
  fRoot = BMessenger(root);
  fThread = root->Run();
}

KNTree::~KNTree() {
  if (!IsRunning()) return;
  BMessage quit(KN_COMMAND_QUIT);
  fRoot.SendMessage(&quit);
  status_t ignored;
  wait_for_thread(fThread, &ignored);
}

status_t KNTree::Send(BMessage message) const { return fRoot.SendMessage(&message); }

KNReplyCollector::Outcome KNTree::Run(BMessage command, bigtime_t timeout) {
  return fCollector.Run(fRoot, std::move(command), timeout);
}
