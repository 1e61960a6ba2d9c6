// word-count: the words of a text counted by four node processes of a
// server, a quarter of the lines each.
//   word-count [file=TEXT] [host=NAME port=N password=WORD]
// Without a host it starts a server of its own on this machine.
#include <Kelpnet.h>

#include <cstdio>
#include <fstream>
#include <istream>
#include <map>
#include <sstream>
#include <string>

#include "WordCounter.h"

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    args[arg.substr(0, arg.find('='))] = arg.substr(arg.find('=') + 1);
  }
  std::ifstream file(args.count("file") ? args["file"] : "/dev/null");
  std::istringstream sample("the quick brown fox\njumps over\nthe lazy dog\nand runs\naway");
  std::istream& text = args.count("file") ? static_cast<std::istream&>(file) : sample;
  KNSetCacheRoot(KNProgramDirectory().c_str());
  KNLoopbackServer ownServer;
  if (!args.count("host") && ownServer.Start() != B_OK) return 1;
  BMessage login;
  login.AddString("password",
                  args.count("host") ? args["password"].c_str() : ownServer.Password().c_str());
  const int port = args.count("host") ? std::stoi(args["port"]) : ownServer.Port();
  const std::string host = args.count("host") ? args["host"] : "127.0.0.1";

  KNReplyCollector app;
  BLooper* root = KNCreateRootNode(app.Target());
  const thread_id rootThread = root->Run();
  const BMessenger tree(root);
  BMessage addChildren(KN_COMMAND_ADDCOMPONENTS);
  addChildren.AddString(KN_NAME_TO, "/");
  for (const char* name : {"n0", "n1", "n2", "n3"}) {
    const KNNodeSpec child(name, host.c_str(), port, login);
    addChildren.AddFlat(KN_NAME_CHILDREN, &child);
  }
  std::string quarters[4];
  int lines = 0;
  for (std::string line; std::getline(text, line); lines++) quarters[lines % 4] += line + "\n";
  int status = 1;
  BMessage addWorkers(KN_COMMAND_ADDCOMPONENTS);  // no "knTo": every node
  if (app.Run(tree, addChildren, 30000000).Succeeded() &&
      KNAddComponent(addWorkers, WordCounter()) == B_OK &&
      app.Run(tree, addWorkers, 30000000).Succeeded()) {
    for (int i = 0; i < 4; i++) {
      BMessage part(kCount);
      part.AddString(KN_NAME_TO, ("n" + std::to_string(i)).c_str());
      part.AddString("text", quarters[i].c_str());
      tree.SendMessage(&part);
    }
    int32 total = 0, answers = 0, words = 0, pid = 0;
    for (BMessage counted; answers < 4 && app.NextMessage(&counted, 30000000); answers++) {
      counted.FindInt32("words", &words);
      counted.FindInt32("pid", &pid);
      std::printf("%s (pid %d): %d words\n", counted.FindString("node"), int(pid), int(words));
      total += words;
    }
    std::printf("%d words in %d lines\n", int(total), lines);
    status = answers == 4 ? 0 : 1;
  }
  BMessage quit(KN_COMMAND_QUIT);
  tree.SendMessage(&quit);
  status_t ignored;
  wait_for_thread(rootThread, &ignored);
  return status;
}
