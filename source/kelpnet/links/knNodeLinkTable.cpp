#include "knNodeLinkTable.h"

#include <KNAccessPolicy.h>
#include <KNDirectConnection.h>
#include <KelpnetDefs.h>
#include <knComponentHost.h>
#include <knConnection.h>
#include <knOperationTag.h>
#include <knSharedConnectionImp.h>
#include <knStraightConnection.h>
#include <knTLSCredentials.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "knAcceptLinkPolicy.h"
#include "knLinkHost.h"
#include "knPendingLink.h"

knNodeLinkTable::knNodeLinkTable(knNode* node) : node(node) {}

knNodeLinkTable::~knNodeLinkTable() {}

void knNodeLinkTable::RequestSymLinks(BMessage* command, knOperationTag* tag) {
  const knLinkSettings settings = knLinkHostSettings(node);
  auto pending = std::make_unique<knPendingLink>(node, *command, tag);
  pending->SetTLSCredentials(settings.tlsCredentials);
  if (!pending->GetAcceptPolicy()->HasPassword() || !pending->Start()) {
    Debug("Error, couldn't start up acceptor for incoming symlnk connections!\n");
    knLinkHostPostReplies(node, command, 0, nullptr);
    return;
  }
  // Targets on other machines must be told an address that reaches this
  // one: the advertised host, or else the first connection the request
  // leaves this process by names it (a target in this process connects to
  // this machine's name as it stands).
  KNNodeSpec linkTarget = pending->GetAcceptSpec();
  if (!settings.advertisedHost.empty())
    linkTarget.SetHostName(settings.advertisedHost.c_str());
  else
    linkTarget.GetSpecMessage().AddBool(KN_NAME_HOSTBYROUTE, true);
  const char* nodePath = knHostPath(node);
  BMessage reply(KN_INTERNAL_LINKREPLY);
  reply.AddString(KN_NAME_TO, nodePath != nullptr ? nodePath : "");
  reply.AddString(KN_NAME_WHICHSORTER, knHostSystemSorterName(node));
  reply.AddPointer(KN_NAME_OP_ID, pending.get());
  BMessage complete(KN_INTERNAL_LINKREQUESTCOMPLETE);
  complete.AddString(KN_NAME_TO, "");
  complete.AddString(KN_NAME_WHICHSORTER, knHostSystemSorterName(node));
  complete.AddPointer(KN_NAME_OP_ID, pending.get());

  BMessage request(KN_INTERNAL_LINKREQUEST);
  request.AddFlat(KN_NAME_LINKTARGET, &linkTarget);
  const char* path;
  for (int32 i = 0; command->FindString(KN_NAME_SYMLINKS, i, &path) == B_OK; i++)
    request.AddString(KN_NAME_TO, path);
  request.AddMessage(KN_NAME_ONFAILURE, &reply);
  request.AddMessage(KN_NAME_WHENDONE, &complete);
  knLinkHostPostSystemMessage(node, &request);
  pendingLinks.AddItem(std::move(pending));
}

void knNodeLinkTable::ConnectLink(BMessage* request, knOperationTag* tag) {
  KNNodeSpec linkTarget;
  if (request->FindFlat(KN_NAME_LINKTARGET, &linkTarget) != B_OK) {
    Debug("KN_INTERNAL_LINKREQUEST:  No KN_NAME_LINKTARGET!\n");
    knLinkHostPostReplies(node, request, 0, &linkTarget);
    return;
  }
  const char* nodePath = knHostPath(node);
  linkTarget.GetSpecMessage().AddString(KN_NAME_SYMLINKS, nodePath != nullptr ? nodePath : "");
  linkTarget.GetSpecMessage().RemoveName(KN_NAME_HOSTBYROUTE);
  const knLinkSettings settings = knLinkHostSettings(node);
  knStraightConnection* engine = new knStraightConnection;
  engine->SetKeepAlive(settings.keepAliveSeconds);
  engine->SetTLSCredentials(settings.tlsCredentials);
  auto link = std::make_unique<knConnection>(engine, knHostMessenger(node), -1,
                                             GetNextConnectionID(), *request, linkTarget,
                                             settings.threadPriority, settings.transmissionEncoding,
                                             knLinkHostPolicy(node)->GetDefaultSendQueueLimit());
  link->AddFlag(KN_STREAM_FLAG_SYMLINK);
  if (!link->StartThreads()) {
    Debug("KN_INTERNAL_LINKREQUEST:  Couldn't start threads!\n");
    // Never run, so it is deleted here rather than told to quit.
    link.reset();
    knLinkHostPostReplies(node, request, 0, &linkTarget);
    return;
  }
  // The request is done here once the link's connection opens or closes.
  if (tag != nullptr) {
    link->GetTagHolder().AddOperationTag(tag);
    link->SetConnectTagID(tag->GetTagID());
  }
  link->Run();
  incomingLinks.AddItem(knOwnedStream(link.release()));
}

void knNodeLinkTable::NewLink(BMessage* msg) {
  const char* linkPath;
  if (msg->FindString(KN_NAME_SYMLINKS, &linkPath) != B_OK) {
    Debug("KN_INTERNAL_NEWLINK:  Error, no lnk name!\n");
    return;
  }
  knPendingLink* pending = FindPendingLink(msg);
  if (pending == nullptr) {
    Debug("KN_INTERNAL_NEWLINK:  pendingLink not found!\n");
    return;
  }
  int32 sessionID;
  if (msg->FindInt32(KN_NAME_NEWLINKID, &sessionID) != B_OK) {
    Debug("KN_INTERNAL_NEWLINK:  cid not found!\n");
    return;
  }
  std::unique_ptr<KNDirectConnection> session(pending->DetachSession(sessionID));
  if (session == nullptr) {
    // Answering or starting the session failed after it was announced.
    Debug("KN_INTERNAL_NEWLINK:  Couldn't DetachSession %i!\n", static_cast<int>(sessionID));
    pending->PostFailureMessage(linkPath);
    return;
  }
  knConnection* link = session->DetachConnection();
  session.reset();
  link->GetEngine()->SetKeepAlive(knLinkHostSettings(node).keepAliveSeconds);
  link->AddFlag(KN_STREAM_FLAG_SYMLINK);
  knLinkHostAddChild(node, link);
  pending->PostSuccessMessage(linkPath);
}

void knNodeLinkTable::LinkFailed(BMessage* msg) {
  knPendingLink* pending = FindPendingLink(msg);
  if (pending == nullptr) {
    Debug("KN_INTERNAL_LINKREQUESTFAILED:  couldn't find pendingLink!\n");
    return;
  }
  // A target's own failure names its path only inside the link target spec
  // it answers about.
  const char* linkPath = nullptr;
  KNNodeSpec regarding;
  if (msg->FindString(KN_NAME_SYMLINKS, &linkPath) != B_OK &&
      msg->FindFlat(KN_NAME_REGARDING, &regarding) == B_OK) {
    linkPath = regarding.GetConstSpecMessage().FindString(KN_NAME_SYMLINKS);
  }
  pending->PostFailureMessage(linkPath);
}

void knNodeLinkTable::LinkRequestComplete(BMessage* msg) {
  // Gone with the request: its acceptor stops listening and its tag
  // reference goes, whose completions this node handles next.
  if (TakePendingLink(msg) == nullptr)
    Debug("KN_INTERNAL_LINKREQUESTCOMPLETE:  couldn't find pendingLink!\n");
}

int32 knNodeLinkTable::IndexOfPendingLink(const BMessage* msg) const {
  // The value may be forged or stale: it is only compared with the pending
  // links this node holds, never used to reach one.
  void* opID;
  if (msg->FindPointer(KN_NAME_OP_ID, &opID) != B_OK) {
    Debug("GetPendingLinkFrom:  Warning, no KN_NAME_OP_ID in message!\n");
    return -1;
  }
  for (int32 i = 0; i < pendingLinks.CountItems(); i++)
    if (pendingLinks.ItemAt(i) == opID) return i;
  Debug("GetPendingLinkFrom:  Warning, couldn't find knPendingLink!\n");
  return -1;
}

knPendingLink* knNodeLinkTable::FindPendingLink(const BMessage* msg) const {
  const int32 index = IndexOfPendingLink(msg);
  return index >= 0 ? pendingLinks.ItemAt(index) : nullptr;
}

std::unique_ptr<knPendingLink> knNodeLinkTable::TakePendingLink(const BMessage* msg) {
  const int32 index = IndexOfPendingLink(msg);
  return index >= 0 ? pendingLinks.TakeItem(index) : nullptr;
}

knNodeMessageStream* knNodeLinkTable::GetIncomingLinkByCID(int32 cid, int32* outIndex) const {
  for (int32 i = 0; i < incomingLinks.CountItems(); i++) {
    knNodeMessageStream* link = incomingLinks.ItemAt(i);
    if (link->GetID() != cid) continue;
    if (outIndex != nullptr) *outIndex = i;
    return link;
  }
  return nullptr;
}

const knNodeLinkTable::IncomingLinkList& knNodeLinkTable::GetIncomingLinks() const {
  return incomingLinks;
}

bool knNodeLinkTable::RemoveIncomingLink(int32 index, bool severed) {
  knNodeMessageStream* link = incomingLinks.ItemAt(index);
  if (link == nullptr) {
    Debug("ERROR!  No lnk at position %i!\n", static_cast<int>(index));
    return false;
  }
  if (!link->Lock()) {
    Debug("RemoveIncomingLink: Warning, couldn't lock lnk!\n");
    return false;
  }
  // Still holding the request's reference: it closed before it opened.
  if (severed && link->GetAndClearConnectTagID() != -1)
    knLinkHostPostReplies(node, &link->GetStartupMessage(), 0, &link->GetNodeSpec());
  link->GetTagHolder().RemoveAllOperationTags(severed ? knLinkHostLooper(node) : nullptr);
  // Locked already: quit here rather than by the owning pointer.
  incomingLinks.TakeItem(index).release();
  link->Quit();
  return true;
}

void knNodeLinkTable::EndAll() {
  pendingLinks.MakeEmpty();
  for (int32 i = incomingLinks.CountItems() - 1; i >= 0; i--) RemoveIncomingLink(i, false);
}

void knNodeLinkTable::Debug(const char* fmt, ...) const {
  va_list args;
  va_start(args, fmt);
  char line[256];
  std::vsnprintf(line, sizeof(line), fmt, args);
  va_end(args);
  knHostDebugLine(node, line);
}
