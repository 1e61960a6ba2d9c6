#include "knNode.h"

#include <KNAccessPolicy.h>
#include <KNWildPathSorter.h>
#include <KNWorker.h>
#include <KelpnetDefs.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

knNode::knNode(const BMessenger& replyTarget, int32 parentID, int32 id, const BMessage& creationMsg,
               const KNNodeSpec& spec, KNAccessPolicy* policy)
    : knNodeMessageStream(replyTarget, parentID, id, creationMsg, spec,
                          policy->GetDefaultThreadPriority()),
      sorters(20),
      workers(20),
      defaultSorter(nullptr),
      systemSorter(nullptr),
      nodePath(nullptr),
      debugLevel(policy->GetDefaultDebugLevel()),
      policy(policy) {
  systemSorter = new KNWildPathSorter;
  defaultSorter = systemSorter;
  AddSorter(systemSorter);
  policy->OnNodeStartup();
}

knNode::~knNode() {
  for (int32 i = workers.CountItems() - 1; i >= 0; i--)
    static_cast<KNWorker*>(workers.ItemAt(i))->GetMessenger().SendMessage(B_QUIT_REQUESTED);
  for (int32 i = workers.CountItems() - 1; i >= 0; i--) RemoveWorker(i);
  for (int32 i = sorters.CountItems() - 1; i >= 0; i--) RemoveSorter(i, true);
  policy->OnNodeShutdown();
  KNDeleteDistributableObject(policy);
  free(nodePath);
}

void knNode::printf(const char* fmt, ...) {
  if (debugLevel == 0) return;
  // One line at a time, even when several threads print.
  flockfile(stdout);
  ::printf("[%s] ", nodePath != nullptr ? nodePath : "(not christened)");
  va_list args;
  va_start(args, fmt);
  vprintf(fmt, args);
  va_end(args);
  fflush(stdout);
  funlockfile(stdout);
}

int32 knNode::GetDebugLevel() const { return debugLevel; }

void knNode::SetDebugLevel(int32 level) { debugLevel = level; }

void knNode::Christen(const BMessage* msg) {
  const char* path = nullptr;
  if (msg->FindString(KN_NAME_PATH, &path) != B_OK) {
    printf("Error, couldn't find my knPath!\n");
    return;
  }
  if (nodePath != nullptr) {
    printf("CRITICAL ERROR: NODEPATH is getting set twice!!!\n");
    return;
  }
  nodePath = strdup(path);
  printf("I have been Christened!\n");
}

const char* knNode::GetNodePath() const { return nodePath; }

const char* knNode::GetNodeName() const {
  if (nodePath == nullptr) return nullptr;
  const char* slash = strrchr(nodePath, '/');
  return slash != nullptr ? slash + 1 : nodePath;
}

const char* knNode::GetSystemSorterName() const {
  // The system sorter goes only in the destructor, after every worker.
  return systemSorter != nullptr ? systemSorter->GetName() : "";
}

void knNode::AddSorter(KNSorter* sorter) {
  sorter->setNode(this);
  sorters.AddItem(sorter);
}

bool knNode::RemoveSorter(int32 index, bool evenSystem) {
  KNSorter* sorter = static_cast<KNSorter*>(sorters.ItemAt(index));
  if (sorter == nullptr) {
    printf("ERROR, no sorter at position %i!\n", index);
    return false;
  }
  if (sorter == systemSorter && !evenSystem) {
    printf("ERROR, ATTEMPTED TO DELETE SYSTEM SORTER!\n");
    return false;
  }
  if (sorter == defaultSorter) defaultSorter = systemSorter;
  if (sorter == systemSorter) {
    systemSorter = nullptr;
    defaultSorter = nullptr;
  }
  sorters.RemoveItem(index);
  KNDeleteDistributableObject(sorter);
  return true;
}

void knNode::AddWorker(KNWorker* worker) {
  worker->setNode(this);
  workers.AddItem(worker);
  worker->Start();
}

bool knNode::RemoveWorker(int32 index) {
  KNWorker* worker = static_cast<KNWorker*>(workers.ItemAt(index));
  if (worker == nullptr) {
    printf("RemoveWorker: ERROR, no worker at position %i!\n", index);
    return false;
  }
  KNDeleteDistributableObject(worker);
  workers.RemoveItem(index);
  return true;
}

KNAccessPolicy* knNode::GetPolicy() const { return policy; }
