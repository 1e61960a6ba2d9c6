/*
 * Drives a tree of nodes by posting commands to its root and reading the outcome from the
 * reporter's counters. A command that is waited for carries a completion addressed to the
 * application, and the adding ones also carry reply templates; these reach the reporter on its own
 * thread while the caller blocks in WaitFor. The counters are never reset between commands, so
 * fCommands holds the running total of completions to expect, and successes are judged by
 * differences. Start has to come first, and End closes the tree.
 */
#include "kdDemoTree.h"

#include <KNFileSpec.h>
#include <KNFlavor.h>
#include <KNRootNode.h>
#include <KelpnetDefs.h>
#include <Message.h>

#include <cstdio>
#include <set>

#include "DemoDefs.h"

namespace {

// A reply template or completion that comes back up to the application.
BMessage ToApplication(uint32 what) {
  BMessage message(what);
  message.AddString(KN_NAME_TO, KD_PATH_TO_APPLICATION);
  return message;
}

void AddReplies(BMessage& command, uint32 success, uint32 failure) {
  const BMessage onSuccess = ToApplication(success);
  const BMessage onFailure = ToApplication(failure);
  command.AddMessage(KN_NAME_ONSUCCESS, &onSuccess);
  command.AddMessage(KN_NAME_ONFAILURE, &onFailure);
}

void AddCompletion(BMessage& command, const std::string& what) {
  BMessage done = ToApplication(KD_APP_DONE);
  done.AddString(KD_APP_NAME_DONE_WHAT, what.c_str());
  command.AddMessage(KN_NAME_WHENDONE, &done);
}

// The worker as a node receives it: its class, the add-on that holds it, its
// name, and for the flag the size of its grid.
BMessage WorkerArchive(const std::string& className) {
  BMessage archive;
  archive.AddString("class", className.c_str());
  KNFileSpec addOn;
  addOn.AddFlavor(KNFlavor(("add-ons/x86/" + className).c_str(), KN_ARCHITECTURE_X86, true));
  archive.AddFlat(KN_NAME_ADDONSPEC, &addOn);
  archive.AddString(KD_NAME_NAME, className.c_str());
  if (className == "PennantWorker") {
    archive.AddInt32(KD_NAME_COLUMNS, 30);
    archive.AddInt32(KD_NAME_ROWS, 30);
  }
  return archive;
}

// For printed lines only; the commands carry the bare path. The root's "" shows as "/", and
// "right/inner" as "/right/inner".
std::string Shown(const std::string& nodePath) { return "/" + nodePath; }

}  // namespace

kdDemoTree::kdDemoTree(kdDemoReporter& reporter) : fReporter(reporter) {}

kdDemoTree::~kdDemoTree() {
  if (fRootThread > 0) End();
}

bool kdDemoTree::Start() {
  fRoot = KNCreateRootNode(BMessenger(&fReporter));
  if (fRoot == nullptr) return false;
  fRootThread = fRoot->Run();
  // A failed Run leaves its zero or negative value in fRootThread, which End and the destructor
  // take to mean that there is no thread to end.
  if (fRootThread <= 0) return false;
  fRootMessenger = BMessenger(fRoot);
  fStatus.reset(KNStartStatusListenerFromEnvironment(fRoot));
  if (fStatus != nullptr)
    std::printf("Status listener at %s (kelpnet-top %s --password-file FILE)\n",
                fStatus->GetAddress().c_str(), fStatus->GetAddress().c_str());
  return true;
}

void kdDemoTree::Send(BMessage& message) {
  // A failed post is only printed: callers that wait notice it when no completion arrives in time,
  // while SetTempo and ToFront return either way.
  if (fRootMessenger.SendMessage(&message) != B_OK)
    std::printf("kdDemoTree: could not post %08lx to the root node\n",
                static_cast<unsigned long>(message.what));
}

bool kdDemoTree::AddChildren(const std::string& parentPath,
                             const std::vector<KNNodeSpec>& children) {
  BMessage add(KN_COMMAND_ADDCOMPONENTS);
  add.AddString(KN_NAME_TO, parentPath.c_str());
  for (const KNNodeSpec& child : children) add.AddFlat(KN_NAME_CHILDREN, &child);
  AddReplies(add, KD_APP_CHILD_ADDED, KD_APP_CHILD_FAILED);
  AddCompletion(add, "children of " + Shown(parentPath));
  // Both counts are taken before the post, because replies may reach the reporter's thread before
  // Send returns. If 3 children were answered earlier and one more is added, answered is 3 and
  // nowAnswered must be 4, with the failures unchanged.
  const int answered = fReporter.Count(KD_APP_CHILD_ADDED) + fReporter.Count(KD_APP_CHILD_FAILED);
  const int failed = fReporter.Count(KD_APP_CHILD_FAILED);
  Send(add);
  // A remote child answers once its connection opens or closes, and the
  // command completes only after that.
  if (!fReporter.WaitFor(KD_APP_DONE, ++fCommands, kKdDemoPatience)) {
    std::printf("Gave up waiting for the children of %s.\n", Shown(parentPath).c_str());
    return false;
  }
  const int nowAnswered =
      fReporter.Count(KD_APP_CHILD_ADDED) + fReporter.Count(KD_APP_CHILD_FAILED);
  return nowAnswered - answered == int(children.size()) &&
         fReporter.Count(KD_APP_CHILD_FAILED) == failed;
}

bool kdDemoTree::ShipWorkers(const std::vector<kdPlacement>& placements) {
  const int started = fReporter.Count(KD_APP_WORKER_ADDED);
  for (const kdPlacement& placement : placements) {
    BMessage ship(KN_COMMAND_ADDCOMPONENTS);
    ship.AddString(KN_NAME_TO, placement.nodePath.c_str());
    const BMessage archive = WorkerArchive(placement.className);
    ship.AddMessage(KN_NAME_WORKERS, &archive);
    AddReplies(ship, KD_APP_WORKER_ADDED, KD_APP_WORKER_FAILED);
    AddCompletion(ship, placement.className + " shipped to " + Shown(placement.nodePath));
    Send(ship);
    // Each command raises the total to wait for: after two AddChildren calls, five placements take
    // fCommands from 2 to 7, and the single wait below covers them all.
    fCommands++;
  }
  // A node that has to fetch the add-on first answers once it has it.
  if (!fReporter.WaitFor(KD_APP_DONE, fCommands, kKdDemoPatience)) {
    std::printf("Gave up waiting for the workers to start.\n");
    return false;
  }
  for (const kdPlacement& placement : placements) fWorkers.push_back(placement.className);
  return fReporter.Count(KD_APP_WORKER_ADDED) - started == int(placements.size());
}

void kdDemoTree::SetTempo(int32 tempo) {
  std::printf("> tempo %ld for every worker\n", static_cast<long>(tempo));
  std::fflush(stdout);
  // No "knTo": every node of the tree hands it to its interested workers.
  BMessage message(KD_SET_TEMPO);
  message.AddInt32(KD_NAME_TEMPO, tempo);
  Send(message);
}

void kdDemoTree::ToFront(const kdPlacement& placement) {
  std::printf("> %s on %s to the front\n", placement.className.c_str(),
              Shown(placement.nodePath).c_str());
  std::fflush(stdout);
  BMessage message(KD_TO_FRONT);
  message.AddString(KN_NAME_TO, placement.nodePath.c_str());
  message.AddString(KN_NAME_TOWORKERS, placement.className.c_str());
  Send(message);
}

bool kdDemoTree::End() {
  // A second call, or one after a failed Start, finds nothing to end and returns true.
  if (fRootThread <= 0) return true;
  bool clean = true;
  if (!fWorkers.empty()) {
    std::printf("> removing the workers\n");
    std::fflush(stdout);
    BMessage remove(KN_COMMAND_REMOVECOMPONENTS);
    remove.AddString(KN_NAME_WORKERS, "*");
    AddCompletion(remove, "removing the workers");
    Send(remove);
    const std::set<std::string> workers(fWorkers.begin(), fWorkers.end());
    // When the completion times out, the second wait is skipped; when it comes late but in time,
    // both may run, so this step takes at most twice the patience, 60 s. The quit below is posted
    // in either case.
    if (!fReporter.WaitFor(KD_APP_DONE, ++fCommands, kKdDemoPatience) ||
        !fReporter.WaitForGone(workers, kKdDemoPatience)) {
      std::printf("Not every worker said it was gone.\n");
      clean = false;
    }
    fWorkers.clear();
  }
  std::printf("> quitting the tree\n");
  std::fflush(stdout);
  BMessage quit(KN_COMMAND_QUIT);
  Send(quit);
  status_t ignored;
  // Waits without a time limit: the root's thread has to be over before the caller may quit the
  // reporter that the tree sends to.
  wait_for_thread(fRootThread, &ignored);
  fRootThread = -1;
  // Dropped, not deleted: a looper frees itself when it quits.
  fRoot = nullptr;
  return clean;
}
