// The commands a node executes when it is one of their targets: adding and
// removing components, setting and reporting parameters, quitting, and the
// internal requests of children and workers.
#include <KNAccessPolicy.h>
#include <KNFileSpec.h>
#include <KNSorter.h>
#include <KNStringMatcher.h>
#include <KNWorker.h>
#include <KelpnetDefs.h>
#include <knFile.h>
#include <knOperationTag.h>
#include <knPendingDownload.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "knNode.h"

namespace {

// The archive's add-on spec as its replies name it (stripped to this
// machine when that leaves a flavor); false when the archive names none.
bool LocalAddOnSpec(const BMessage& archive, KNFileSpec* spec) {
  KNFileSpec named;
  // Callers turn this false into a null `regarding`, so the failure reply goes out without naming
  // a file.
  if (archive.FindFlat(KN_NAME_ADDONSPEC, &named) != B_OK) return false;
  *spec = knRegardingFileSpec(named);
  return true;
}

}  // namespace

// --- Making components ----------------------------------------------------------

KNComponent* knNode::InstantiateComponent(BMessage* archive, BMessage* command, bool* onOrder,
                                          knOperationTag* tag) {
  *onOrder = false;
  KNFileSpec spec;
  knPendingDownload* pending = nullptr;
  const bool hasSpec = archive->FindFlat(KN_NAME_ADDONSPEC, &spec) == B_OK;
  // CacheFile has three outcomes: true when the file is at hand and the component can be made now,
  // false with `pending` set when it is on its way, and false with `pending` null when it failed.
  // An archive without an add-on spec skips the call and ends like the last case.
  if (hasSpec && CacheFile(spec, &pending)) {
    // The policy is asked before an object is made from the archive. A refusal returns null with
    // *onOrder still false, which callers answer as a failure.
    if (!policy->OkayToInstantiateObject(*archive)) {
      printf(
          "knNode::InstantiateComponent:  My KNAccessPolicy won't allow me to instantiate this one!\n");
      return nullptr;
    }
    KNDistributableObject* object = cache.CreateCachedObject(*archive);
    if (object == nullptr) return nullptr;
    KNComponent* component = dynamic_cast<KNComponent*>(object);
    if (component == nullptr) {
      printf("knNode::InstantiateComponent:  The KNDistributableObject wasn't an KNComponent!\n");
      // `component` is already null here, so the caller sees an ordinary failure and has nothing
      // to delete.
      KNDeleteDistributableObject(object);
    }
    return component;
  }
  if (pending != nullptr) {
    pending->AddCallback(std::make_unique<knInstantiateOnDownloadCallback>(*command, *archive));
    if (tag != nullptr)
      pending->AddCallback(
          std::make_unique<knOpTagCallback>(BMessage(KN_INTERNAL_NOOP), &parentTags, tag));
    *onOrder = true;
    // Null together with *onOrder tells the caller to send neither success nor failure replies
    // now, because the outcome is not known until the download ends.
    return nullptr;
  }
  printf(
      "knNode::InstantiateComponent:  No KN_NAME_ADDONSPEC field in archive, or CacheFile() failed.\n");
  return nullptr;
}

// --- KN_COMMAND_ADDCOMPONENTS ---------------------------------------------------

void knNode::ScreenCommandFromChild(BMessage* command, int32 cid) {
  knNodeMessageStream* child = GetChildByCID(cid);
  // Only commands from child nodes are screened: a cid that names no child, or names a symbolic
  // link, leaves the command as it is.
  if (child == nullptr || (child->GetFlags() & KN_STREAM_FLAG_SYMLINK)) return;
  const char* const screened[] = {KN_NAME_SORTERS, KN_NAME_WORKERS, KN_NAME_FILES};
  bool loadsCode = false;
  for (const char* field : screened) loadsCode = loadsCode || command->HasField(field);
  // The policy is asked only when one of the three screened fields is present; a command that
  // merely adds children, for example, passes without a question.
  if (!loadsCode || policy->OkayToAcceptCommandFromChild(*command)) return;

  printf(
      "KN_COMMAND_ADDCOMPONENTS:  My KNAccessPolicy won't take components or files from child cid=%i!\n",
      static_cast<int>(cid));
  BMessage archive;
  for (const char* field : {KN_NAME_SORTERS, KN_NAME_WORKERS}) {
    for (int32 i = 0; command->FindMessage(field, i, &archive) == B_OK; i++) {
      KNFileSpec spec;
      PostSystemReplyMessages(command, 0, LocalAddOnSpec(archive, &spec) ? &spec : nullptr);
    }
  }
  KNFileSpec spec;
  for (int32 i = 0; command->FindFlat(KN_NAME_FILES, i, &spec) == B_OK; i++) {
    spec.Strip(KNGetArchitectureBits());
    PostSystemReplyMessages(command, 0, &spec);
  }
  // Comes after the replies, whose loops read these same fields. Whatever else the command holds
  // stays in it.
  for (const char* field : screened) command->RemoveName(field);
}

// Works through the command in a fixed order: sorters, workers, children, links, files. Failures
// are answered item by item and not returned, so a sorter that cannot be made does not hold up the
// children after it. `tag` goes along to each step for work that finishes later.
void knNode::AddComponents(BMessage* command, knOperationTag* tag) {
  AddSorters(command, tag);
  AddWorkers(command, tag);
  KNNodeSpec spec;
  for (int32 i = 0; command->FindFlat(KN_NAME_CHILDREN, i, &spec) == B_OK; i++)
    AddChildNode(spec, command, tag);
  if (command->HasString(KN_NAME_SYMLINKS)) links.RequestSymLinks(command, tag);
  AddFiles(command, tag);
}

// Sorts what InstantiateComponent returns into four cases: a sorter is added, a component of
// another class is deleted, one on order is skipped, and null without an order is an error. The
// second and the last fall through to the failure reply at the end of the loop; the other two
// leave by `continue`.
void knNode::AddSorters(BMessage* command, knOperationTag* tag) {
  BMessage archive;
  for (int32 i = 0; command->FindMessage(KN_NAME_SORTERS, i, &archive) == B_OK; i++) {
    bool onOrder;
    KNComponent* component = InstantiateComponent(&archive, command, &onOrder, tag);
    if (KNSorter* sorter = dynamic_cast<KNSorter*>(component)) {
      PostSystemReplyMessagesWithString(command, 1, sorter->GetName());
      AddSorter(sorter);
      printf("Successfully added sorter [%s]\n", sorter->GetName());
      continue;
    }
    if (component != nullptr) {
      printf(
          "KN_COMMAND_ADDCOMPONENTS:  Error, archived KNComponent in KN_NAME_SORTERS field wasn't an KNSorter!\n");
      KNDeleteDistributableObject(component);
    } else if (onOrder) {
      printf("KN_COMMAND_ADDCOMPONENTS:  KNSorter add-on file is on order from parent node...\n");
      continue;
    } else {
      printf("KN_COMMAND_ADDCOMPONENTS:  Error unarchiving KNSorter!\n");
    }
    KNFileSpec spec;
    PostSystemReplyMessages(command, 0, LocalAddOnSpec(archive, &spec) ? &spec : nullptr);
  }
}

// Follows the same four cases as AddSorters, with KNWorker as the accepted class.
void knNode::AddWorkers(BMessage* command, knOperationTag* tag) {
  BMessage archive;
  for (int32 i = 0; command->FindMessage(KN_NAME_WORKERS, i, &archive) == B_OK; i++) {
    bool onOrder;
    KNComponent* component = InstantiateComponent(&archive, command, &onOrder, tag);
    if (KNWorker* worker = dynamic_cast<KNWorker*>(component)) {
      // Posted before AddWorker starts the worker, so the success reply is on its way ahead of
      // anything the worker does.
      PostSystemReplyMessagesWithString(command, 1, worker->GetName());
      AddWorker(worker);
      printf("KN_COMMAND_ADDCOMPONENTS:  Successfully added worker [%s]\n", worker->GetName());
      continue;
    }
    if (component != nullptr) {
      printf(
          "KN_COMMAND_ADDCOMPONENTS:  Error, archived KNComponent in KN_NAME_WORKERS field wasn't an KNWorker!\n");
      KNDeleteDistributableObject(component);
    } else if (onOrder) {
      printf("KN_COMMAND_ADDCOMPONENTS:  KNWorker add-on file is on order from parent node...\n");
      continue;
    } else {
      printf("KN_COMMAND_ADDCOMPONENTS:  Error unarchiving KNWorker!\n");
    }
    KNFileSpec spec;
    PostSystemReplyMessages(command, 0, LocalAddOnSpec(archive, &spec) ? &spec : nullptr);
  }
}

// Brings each named file into the cache and answers for each one separately: at once when
// CacheFile has settled the matter, and through a callback on the download when the file is still
// to come.
void knNode::AddFiles(BMessage* command, knOperationTag* tag) {
  KNFileSpec spec;
  for (int32 i = 0; command->FindFlat(KN_NAME_FILES, i, &spec) == B_OK; i++) {
    knPendingDownload* pending = nullptr;
    const bool here = CacheFile(spec, &pending);
    if (pending != nullptr) {
      // Answered when the file arrives (or fails to).
      pending->AddCallback(std::make_unique<knPendingDownloadCallback>(*command));
      if (tag != nullptr)
        pending->AddCallback(
            std::make_unique<knOpTagCallback>(BMessage(KN_INTERNAL_NOOP), &parentTags, tag));
      continue;
    }
    const KNFileSpec regarding = knRegardingFileSpec(spec);
    PostSystemReplyMessages(command, here ? 1 : 0, &regarding);
  }
}

// --- KN_COMMAND_REMOVECOMPONENTS ------------------------------------------------

void knNode::RemoveComponents(BMessage* command) {
  KNStringMatcher matcher;
  const char* pattern;
  // Each pattern may remove several sorters, and each one removed gets its own success reply
  // quoting the pattern rather than the sorter's name. A pattern that matches nothing gets no
  // reply. Workers below are treated alike.
  for (int32 p = 0; command->FindString(KN_NAME_SORTERS, p, &pattern) == B_OK; p++) {
    matcher.SetSimpleExpression(pattern);
    // Runs downwards so that a removal does not disturb the indexes still to be visited: of four
    // sorters, removing index 2 shifts only the one at index 3, which has been tested already.
    for (int32 i = sorters.CountItems() - 1; i >= 0; i--) {
      KNSorter* sorter = sorters.ItemAt(i);
      // The system sorter stays even when the pattern matches it, because RemoveSorter falls back
      // on it when the default sorter goes and commands between nodes are addressed through it.
      if (sorter == systemSorter || !matcher.Match(sorter->GetName())) continue;
      PostSystemReplyMessagesWithString(command, 1, pattern);
      RemoveSorter(i, false);
    }
  }
  for (int32 p = 0; command->FindString(KN_NAME_WORKERS, p, &pattern) == B_OK; p++) {
    matcher.SetSimpleExpression(pattern);
    for (int32 i = workers.CountItems() - 1; i >= 0; i--) {
      if (!matcher.Match(workers.ItemAt(i)->GetName())) continue;
      PostSystemReplyMessagesWithString(command, 1, pattern);
      RemoveWorker(i);
    }
  }
  // Links are children too; "knSymLinks" reaches only those.
  const struct {
    const char* field;
    uint32 requiredFlags;
  } childFields[] = {{KN_NAME_CHILDREN, 0}, {KN_NAME_SYMLINKS, KN_STREAM_FLAG_SYMLINK}};
  for (const auto& childField : childFields) {
    for (int32 p = 0; command->FindString(childField.field, p, &pattern) == B_OK; p++) {
      matcher.SetSimpleExpression(pattern);
      // Runs upwards and moves on only when nothing was removed: with children a, b and c,
      // removing b at index 1 brings c to index 1, which is tested next. When RemoveChild returns
      // false the child stays and `i` advances, so the loop still ends.
      for (int32 i = 0; i < children.CountItems();) {
        knNodeMessageStream* child = children.ItemAt(i);
        // With requiredFlags 0 the test is (flags & 0) == 0, true for any stream; with the symlink
        // flag it holds only for streams that carry it.
        if ((child->GetFlags() & childField.requiredFlags) == childField.requiredFlags &&
            matcher.Match(child->GetNodeSpec().GetNodeName())) {
          // Posted before the removal, since the spec it quotes belongs to the child.
          PostSystemReplyMessages(command, 1, &child->GetNodeSpec());
          // Removed: the next stream has moved into this place.
          if (RemoveChild(i, true)) continue;
        }
        i++;
      }
    }
  }
  RemoveFiles(command);
}

void knNode::RemoveFiles(BMessage* command) {
  KNFileSpec spec;
  for (int32 i = 0; command->FindFlat(KN_NAME_FILES, i, &spec) == B_OK; i++) {
    const int32 count = spec.CountFlavors();
    for (int32 f = 0; f < count; f++) {
      KNFlavor flavor;
      if (spec.GetFlavorAt(f, flavor) != B_OK) continue;
      const char* name = flavor.GetSuggestedName();
      // The name comes from the command, so it is checked before a path is built from it. A
      // refused flavor is skipped and the spec's other flavors are still handled.
      if (!knNameStaysBelow(name)) {
        printf("KN_COMMAND_REMOVECOMPONENTS:  File [%s] is outside my cache, I won't delete it!\n",
               name);
        continue;
      }
      if (policy->OkayToWriteFile(cache.CachePath(flavor).c_str()))
        knRemoveFileBelow(cache.GetCacheRoot(), name);
    }
    PostSystemReplyMessages(command, 1, &spec);
  }
}

// --- KN_COMMAND_SETPARAMETERS, KN_COMMAND_GETPARAMETERS -------------------------

void knNode::SetParameters(BMessage* command) {
  // One command may set several parameters. The outcomes are counted and answered together at the
  // end, so an unknown sorter name beside a valid debug level yields both the failure and the
  // success replies.
  int32 ok = 0;
  int32 failed = 0;
  const char* sorterName;
  if (command->FindString(KN_NAME_DEFAULTSORTER, &sorterName) == B_OK) {
    KNSorter* sorter = FindSorter(sorterName);
    if (sorter != nullptr) {
      defaultSorter = sorter;
      printf("Default sorter is now [%s]\n", sorterName);
      ok++;
    } else {
      failed++;
    }
    // Puts the name into the reply templates, so it must come before they are posted below. The
    // size includes the terminating null: "abc" counts 4 bytes.
    AddToReplyMessages(command, sorter != nullptr ? 1 : 0, KN_NAME_DEFAULTSORTER, B_STRING_TYPE,
                       sorterName, strlen(sorterName) + 1);
  }
  int32 value;
  if (command->FindInt32(KN_NAME_DEBUG, &value) == B_OK) {
    // The "off" line is printed before the level changes and the "on" line after it, because
    // printf writes only while the level is non-zero.
    if (value == 0) printf("Debugging output off.\n");
    debugLevel = value;
    if (value != 0) printf("Debugging output on.\n");
    AddToReplyMessages(command, 1, KN_NAME_DEBUG, B_INT32_TYPE, &value, sizeof(value));
    ok++;
  }
  if (command->FindInt32(KN_NAME_THREADPRIORITY, &value) == B_OK) {
    printf("Changing thread priority to %li.  (Affects newly spawned threads only)\n",
           static_cast<long>(value));
    threadPriority = value;
    ok++;
  }
  if (command->FindInt32(KN_NAME_TRANSMISSIONENCODING, &value) == B_OK) {
    printf("Changing transmission encoding to %li.  (Affects newly spawned threads only)\n",
           static_cast<long>(value));
    transmissionEncoding = value;
    ok++;
  }
  if (failed > 0) PostSystemReplyMessages(command, 0, nullptr);
  if (ok > 0) PostSystemReplyMessages(command, 1, nullptr);
}

// Adds each requested value to the success reply templates and posts them once at the end. A
// field's presence is the request and its content is not read. A command that names none of the
// four parameters gets no reply.
void knNode::GetParameters(BMessage* command) {
  bool named = false;
  if (command->HasField(KN_NAME_DEFAULTSORTER)) {
    const char* name = defaultSorter->GetName();
    AddToReplyMessages(command, 1, KN_NAME_DEFAULTSORTER, B_STRING_TYPE, name, strlen(name) + 1);
    named = true;
  }
  const struct {
    const char* field;
    int32 value;
  } values[] = {{KN_NAME_DEBUG, debugLevel},
                {KN_NAME_THREADPRIORITY, threadPriority},
                {KN_NAME_TRANSMISSIONENCODING, transmissionEncoding}};
  for (const auto& value : values) {
    if (!command->HasField(value.field)) continue;
    AddToReplyMessages(command, 1, value.field, B_INT32_TYPE, &value.value, sizeof(value.value));
    named = true;
  }
  if (named) PostSystemReplyMessages(command, 1, nullptr);
}

// --- Quitting and removal requests ----------------------------------------------

void knNode::QuitCommand() {
  // A node with its parent in another process ends itself, while a local child is owned by its
  // parent and has to ask for its removal. The root needs the separate test: it is marked as
  // having a local parent too, but is in no node's child list.
  if (IsRoot() || !parentIsLocal) {
    printf("Root node got a KN_COMMAND_QUIT, bye bye!\n");
    QuitMyself("KN_COMMAND_QUIT:  Error sending quit request to myself???\n");
    std::fflush(stdout);
    return;
  }
  printf("Non-root node got a request to quit--I will tell my parent to kill me!\n");
  std::fflush(stdout);
  BMessage killMe(KN_INTERNAL_KILLME);
  killMe.AddString(KN_NAME_TO, "");
  killMe.AddString(KN_NAME_WHICHSORTER, GetSystemSorterName());
  if (PostReplyMessage(&killMe) != B_OK) printf("Error, PostReplyMessage failed! (42)\n");
  quitting = true;
}

// Turns the id into the index that RemoveChild works on and ends the child with its failure
// replies and completions posted. An unknown cid, such as that of a child already removed, gives
// only a debug line.
void knNode::KillChild(int32 cid) {
  int32 index;
  if (GetChildByCID(cid, &index) == nullptr) {
    printf("Warning2:  Couldn't find child to kill! (cid=%i)!\n", static_cast<int>(cid));
    return;
  }
  RemoveChild(index, true);
}

// Searches by id, because a worker's index shifts when one before it is removed. An id that
// matches none changes nothing.
void knNode::RemoveWorkerByID(BMessage* msg) {
  int32 workerID;
  if (msg->FindInt32(KN_NAME_WORKERID, &workerID) != B_OK) {
    printf("KN_INERNAL_REMOVEWORKER:  Couldn't find KN_NAME_WORKERID!\n");
    return;
  }
  const int32 count = workers.CountItems();
  for (int32 i = 0; i < count; i++) {
    if (workers.ItemAt(i)->GetId() == workerID) {
      RemoveWorker(i);
      // Must leave the loop here: after the removal `count` is one too high for the list.
      return;
    }
  }
}
