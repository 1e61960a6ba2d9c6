// hello-tree: a tree of three nodes in this process, a worker on each, and
// one message to all of them.
#include <Kelpnet.h>

#include <cstdio>

#include "Greeter.h"

int main() {
  KNSetCacheRoot(KNProgramDirectory().c_str());  // the add-on is built beside us
  KNTree tree;
  const bigtime_t patience = 10000000;

  BMessage addChildren(KN_COMMAND_ADDCOMPONENTS);
  addChildren.AddString(KN_NAME_TO, "/");
  for (const char* name : {"left", "right"}) KNAddChild(addChildren, KNNodeSpec(name));
  BMessage addWorkers(KN_COMMAND_ADDCOMPONENTS);  // no "knTo": every node
  int status = 1;
  if (tree.Run(addChildren, patience).Succeeded() &&
      KNAddComponent(addWorkers, Greeter()) == B_OK && tree.Run(addWorkers, patience).Succeeded()) {
    BMessage hello(kHello);
    hello.AddString("name", "world");
    hello.AddString(KN_NAME_TO, "/");
    hello.AddString(KN_NAME_TO, "*");  // every child of the root
    tree.Send(hello);
    const std::vector<BMessage> greetings = tree.Collector().NextMessages(3, patience);
    for (const BMessage& greeting : greetings) std::printf("%s\n", greeting.FindString("text"));
    status = greetings.size() == 3 ? 0 : 1;
  }
  std::printf("Kelpnet %s: %s\n", KELPNET_VERSION, status == 0 ? "done" : "FAILED");
  return status;
}
