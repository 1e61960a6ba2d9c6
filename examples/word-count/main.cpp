// word-count: the words of standard input counted by four node processes of
// a server, a quarter of the lines each.
//   word-count [host=NAME port=N password=WORD] < TEXT
// Without a host it starts a server of its own on this machine.
#include <Kelpnet.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "WordCounter.h"

int main(int argc, char** argv) {
  KNChildServer server;
  if (server.Start(argc, argv) != B_OK) return 1;

  KNSetCacheRoot(KNProgramDirectory().c_str());  // the add-on is built beside us
  KNTree tree;
  const char* nodes[] = {"n0", "n1", "n2", "n3"};
  BMessage addChildren(KN_COMMAND_ADDCOMPONENTS), addWorkers(KN_COMMAND_ADDCOMPONENTS);
  addChildren.AddString(KN_NAME_TO, "/");  // addWorkers has no "knTo": every node
  for (const char* node : nodes) KNAddChild(addChildren, server.ChildSpec(node));
  if (!tree.Run(addChildren, 30000000).Succeeded() ||
      KNAddComponent(addWorkers, WordCounter()) != B_OK ||
      !tree.Run(addWorkers, 30000000).Succeeded())
    return 1;

  std::string quarters[4];
  int lines = 0;
  for (std::string line; std::getline(std::cin, line); lines++) quarters[lines % 4] += line + "\n";
  for (int i = 0; i < 4; i++) {
    BMessage part(kCount);
    part.AddString(KN_NAME_TO, nodes[i]);
    part.AddString("text", quarters[i].c_str());
    tree.Send(part);
  }
  int32 total = 0, words = 0, pid = 0;
  const std::vector<BMessage> counts = tree.Collector().NextMessages(4, 30000000);
  for (const BMessage& counted : counts) {
    counted.FindInt32("words", &words);
    counted.FindInt32("pid", &pid);
    std::printf("%s (pid %d): %d words\n", counted.FindString(KN_NAME_FROM), int(pid), int(words));
    total += words;
  }
  std::printf("%d words in %d lines\n", int(total), lines);
  return counts.size() == 4 ? 0 : 1;
}
