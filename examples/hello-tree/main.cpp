// hello-tree: a tree of three nodes in this process, a worker on each, and
// one message to all of them.
#include <Kelpnet.h>

#include <cstdio>

#include "Greeter.h"

int main() {
  KNSetCacheRoot(KNProgramDirectory().c_str());  // the add-on is built beside us
  KNReplyCollector app;
  BLooper* root = KNCreateRootNode(app.Target());
  const thread_id rootThread = root->Run();
  const BMessenger tree(root);
  const bigtime_t patience = 10000000;

  BMessage addChildren(KN_COMMAND_ADDCOMPONENTS);
  addChildren.AddString(KN_NAME_TO, "/");
  for (const char* name : {"left", "right"}) {
    const KNNodeSpec child(name);
    addChildren.AddFlat(KN_NAME_CHILDREN, &child);
  }
  BMessage addWorkers(KN_COMMAND_ADDCOMPONENTS);  // no "knTo": every node
  int status = 1;
  if (app.Run(tree, addChildren, patience).Succeeded() &&
      KNAddComponent(addWorkers, Greeter()) == B_OK &&
      app.Run(tree, addWorkers, patience).Succeeded()) {
    BMessage hello(kHello);
    hello.AddString("name", "world");
    hello.AddString(KN_NAME_TO, "/");
    hello.AddString(KN_NAME_TO, "*");  // every child of the root
    tree.SendMessage(&hello);
    int greetings = 0;
    for (BMessage reply; greetings < 3 && app.NextMessage(&reply, patience); greetings++)
      std::printf("%s\n", reply.FindString("text"));
    status = greetings == 3 ? 0 : 1;
  }
  BMessage quit(KN_COMMAND_QUIT);
  tree.SendMessage(&quit);
  status_t ignored;
  wait_for_thread(rootThread, &ignored);
  std::printf("Kelpnet %s: %s\n", KELPNET_VERSION, status == 0 ? "done" : "FAILED");
  return status;
}
