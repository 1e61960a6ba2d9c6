// link: a symbolic link from a node of this process to a node process, and
// a message that reaches the far node through it.
//   link [host=NAME port=N password=WORD]
// Without a host it starts a server of its own on this machine.
#include <Kelpnet.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  KNChildServer server;
  if (server.Start(argc, argv) != B_OK) return 1;
  KNTree tree;
  const bigtime_t patience = 30000000;

  BMessage addChildren(KN_COMMAND_ADDCOMPONENTS);
  addChildren.AddString(KN_NAME_TO, "/");
  KNAddChild(addChildren, KNNodeSpec("near"));
  KNAddChild(addChildren, server.ChildSpec("far"));
  BMessage addLink(KN_COMMAND_ADDCOMPONENTS);
  addLink.AddString(KN_NAME_TO, "/near");
  addLink.AddString(KN_NAME_SYMLINKS, "/far");  // /near/far now leads to /far
  BMessage hello(B_MAKE_TYPE_CODE('H', 'e', 'l', 'o'));
  hello.AddString(KN_NAME_TO, "/near/far");
  int status = 1;
  if (tree.Run(addChildren, patience).Succeeded() && tree.Run(addLink, patience).Succeeded()) {
    // Every node the message reaches answers with a success reply.
    const KNReplyCollector::Outcome reached = tree.Run(hello, patience);
    for (const BMessage& reply : reached.successes)
      std::printf("/near/far reached %s\n", reply.FindString(KN_NAME_FROM));
    status = reached.Succeeded() && reached.successes.size() == 1 &&
                     std::string(reached.successes[0].FindString(KN_NAME_FROM)) == "/far"
                 ? 0
                 : 1;
  }
  std::printf(status == 0 ? "done\n" : "FAILED\n");
  return status;
}
