/*
 * Compares an item's "stage" with the last part of a node's path. The sorter uses the result to
 * climb, descend or deliver. The worker then sends a fresh message, addressed to the next stage or
 * the application.
 */
#include "PipelineParts.h"

#include <algorithm>
#include <cctype>
#include <cstring>

std::string StageSorter::NodeName() const {
  const std::string path = GetNodePath() != nullptr ? GetNodePath() : "";
  return path.substr(path.rfind('/') + 1);  // "" at the root
}

bool StageSorter::DoesMessageGoToNode(BMessage& message, const KNNodeSpec& spec, uint32 flags) {
  const char* stage = message.FindString("stage");
  if (stage == nullptr) return false;
  // At "/upper", an item for "reverse" climbs but one for "upper" stays; the root never sends up.
  if (flags & KN_STREAM_FLAG_PARENT) return !NodeName().empty() && NodeName() != stage;
  return NodeName().empty() && std::strcmp(spec.GetNodeName(), stage) == 0;
}

bool StageSorter::DoesMessageDistributeLocally(BMessage& message) {
  const char* stage = message.FindString("stage");
  return stage != nullptr && NodeName() == stage;
}

void StageWorker::MessageReceived(BMessage* item) {
  std::string text = item->FindString("text");
  const std::string stage = item->FindString("stage");
  BMessage next(kItem);
  if (stage == "upper") {
    // The cast matters: toupper is undefined for negative char values other than EOF.
    for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
    next.AddString("stage", "reverse");
    next.AddString(KN_NAME_WHICHSORTER, "stage");
  } else {
    std::reverse(text.begin(), text.end());
    next.what = kFinished;
    next.AddString(KN_NAME_TO, "/..");
  }
  next.AddString("text", text.c_str());
  GetNodeMessenger().SendMessage(&next);
}

B_EXPORT_INSTANTIATION(StageSorter)
B_EXPORT_INSTANTIATION(StageWorker)
