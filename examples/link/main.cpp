// link: a symbolic link from a node of this process to a node process, and
// a message that reaches the far node through it.
//   link [host=NAME port=N password=WORD]
// Without a host it starts a server of its own on this machine.
#include <Kelpnet.h>

#include <cstdio>
#include <map>
#include <string>

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    args[arg.substr(0, arg.find('='))] = arg.substr(arg.find('=') + 1);
  }
  KNLoopbackServer ownServer;
  if (!args.count("host") && ownServer.Start() != B_OK) return 1;
  BMessage login;
  login.AddString("password",
                  args.count("host") ? args["password"].c_str() : ownServer.Password().c_str());
  const KNNodeSpec far("far", args.count("host") ? args["host"].c_str() : "127.0.0.1",
                       args.count("host") ? std::stoi(args["port"]) : ownServer.Port(), login);
  const KNNodeSpec near("near");

  KNReplyCollector app;
  BLooper* root = KNCreateRootNode(app.Target());
  const thread_id rootThread = root->Run();
  const BMessenger tree(root);
  const bigtime_t patience = 30000000;

  BMessage addChildren(KN_COMMAND_ADDCOMPONENTS);
  addChildren.AddString(KN_NAME_TO, "/");
  addChildren.AddFlat(KN_NAME_CHILDREN, &near);
  addChildren.AddFlat(KN_NAME_CHILDREN, &far);
  BMessage addLink(KN_COMMAND_ADDCOMPONENTS);
  addLink.AddString(KN_NAME_TO, "/near");
  addLink.AddString(KN_NAME_SYMLINKS, "/far");  // /near/far now leads to /far
  BMessage hello(B_MAKE_TYPE_CODE('H', 'e', 'l', 'o'));
  hello.AddString(KN_NAME_TO, "/near/far");
  int status = 1;
  if (app.Run(tree, addChildren, patience).Succeeded() &&
      app.Run(tree, addLink, patience).Succeeded()) {
    // Every node the message reaches answers with a success reply.
    const KNReplyCollector::Outcome reached = app.Run(tree, hello, patience);
    for (const BMessage& reply : reached.successes)
      std::printf("/near/far reached %s\n", reply.FindString(KN_NAME_FROM));
    status = reached.Succeeded() && reached.successes.size() == 1 &&
                     std::string(reached.successes[0].FindString(KN_NAME_FROM)) == "/far"
                 ? 0
                 : 1;
  }
  BMessage quit(KN_COMMAND_QUIT);
  tree.SendMessage(&quit);
  status_t ignored;
  wait_for_thread(rootThread, &ignored);
  std::printf(status == 0 ? "done\n" : "FAILED\n");
  return status;
}
