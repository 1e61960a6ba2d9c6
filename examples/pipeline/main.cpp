// pipeline: words sent through two stages, each a child node of the root
// with a worker, routed from stage to stage by a sorter on every node.
#include <Kelpnet.h>

#include <cstdio>
#include <set>
#include <string>

#include "PipelineParts.h"

int main() {
  KNSetCacheRoot(KNProgramDirectory().c_str());
  KNTree tree;
  const bigtime_t patience = 10000000;

  BMessage addStages(KN_COMMAND_ADDCOMPONENTS);
  addStages.AddString(KN_NAME_TO, "/");
  for (const char* name : {"upper", "reverse"}) KNAddChild(addStages, KNNodeSpec(name));
  BMessage addParts(KN_COMMAND_ADDCOMPONENTS);  // no "knTo": every node
  int status = 1;
  if (tree.Run(addStages, patience).Succeeded() &&
      KNAddComponent(addParts, StageSorter()) == B_OK &&
      KNAddComponent(addParts, StageWorker()) == B_OK && tree.Run(addParts, patience).Succeeded()) {
    const std::set<std::string> words = {"kelp", "forest", "tide"};
    for (const std::string& word : words) {
      BMessage item(kItem);
      item.AddString(KN_NAME_WHICHSORTER, "stage");
      item.AddString("stage", "upper");
      item.AddString("text", word.c_str());
      tree.Send(item);
    }
    std::set<std::string> finished;
    for (const BMessage& out : tree.Collector().NextMessages(words.size(), patience))
      if (out.what == kFinished) finished.insert(out.FindString("text"));
    for (const std::string& text : finished) std::printf("%s\n", text.c_str());
    status = finished == std::set<std::string>{"PLEK", "TSEROF", "EDIT"} ? 0 : 1;
  }
  std::printf(status == 0 ? "done\n" : "FAILED\n");
  return status;
}
