// Symbolic links of a node: asking for links (as the requester), connecting
// back to a requester (as a target), and the requester's handling of each
// admitted target, each target's failure and the request's completion.
#include <KNDirectConnection.h>
#include <KelpnetDefs.h>
#include <knConnection.h>
#include <knNode.h>
#include <knOperationTag.h>
#include <knSharedConnectionImp.h>
#include <knStraightConnection.h>
#include <knTLSCredentials.h>

#include "knAcceptLinkPolicy.h"
#include "knPendingLink.h"

void knNode::RequestSymLinks(BMessage* command, knOperationTag* tag) {
  knPendingLink* pending = new knPendingLink(this, *command, tag);
  pending->SetTLSCredentials(tlsCredentials);
  if (!pending->GetAcceptPolicy()->HasPassword() || !pending->Start()) {
    printf("Error, couldn't start up acceptor for incoming symlnk connections!\n");
    PostSystemReplyMessages(command, 0, nullptr);
    delete pending;
    return;
  }
  // Targets on other machines must be told an address that reaches this
  // one: the advertised host, or else the first connection the request
  // leaves this process by names it (a target in this process connects to
  // this machine's name as it stands).
  KNNodeSpec linkTarget = pending->GetAcceptSpec();
  if (!advertisedHost.empty())
    linkTarget.SetHostName(advertisedHost.c_str());
  else
    linkTarget.GetSpecMessage().AddBool(KN_NAME_HOSTBYROUTE, true);
  BMessage reply(KN_INTERNAL_LINKREPLY);
  reply.AddString(KN_NAME_TO, nodePath != nullptr ? nodePath : "");
  reply.AddString(KN_NAME_WHICHSORTER, GetSystemSorterName());
  reply.AddPointer(KN_NAME_OP_ID, pending);
  BMessage complete(KN_INTERNAL_LINKREQUESTCOMPLETE);
  complete.AddString(KN_NAME_TO, "");
  complete.AddString(KN_NAME_WHICHSORTER, GetSystemSorterName());
  complete.AddPointer(KN_NAME_OP_ID, pending);

  BMessage request(KN_INTERNAL_LINKREQUEST);
  request.AddFlat(KN_NAME_LINKTARGET, &linkTarget);
  const char* path;
  for (int32 i = 0; command->FindString(KN_NAME_SYMLINKS, i, &path) == B_OK; i++)
    request.AddString(KN_NAME_TO, path);
  request.AddMessage(KN_NAME_ONFAILURE, &reply);
  request.AddMessage(KN_NAME_WHENDONE, &complete);
  PostSystemMessage(&request);
  pendingLinks.AddItem(pending);
}

void knNode::ConnectLink(BMessage* request, knOperationTag* tag) {
  KNNodeSpec linkTarget;
  if (request->FindFlat(KN_NAME_LINKTARGET, &linkTarget) != B_OK) {
    printf("KN_INTERNAL_LINKREQUEST:  No KN_NAME_LINKTARGET!\n");
    PostSystemReplyMessages(request, 0, &linkTarget);
    return;
  }
  linkTarget.GetSpecMessage().AddString(KN_NAME_SYMLINKS, nodePath != nullptr ? nodePath : "");
  linkTarget.GetSpecMessage().RemoveName(KN_NAME_HOSTBYROUTE);
  knStraightConnection* engine = new knStraightConnection;
  engine->SetKeepAlive(keepAliveSeconds);
  engine->SetTLSCredentials(tlsCredentials);
  knConnection* link =
      new knConnection(engine, GetMessenger(), -1, GetNextConnectionID(), *request, linkTarget,
                       threadPriority, transmissionEncoding, policy->GetDefaultSendQueueLimit());
  link->AddFlag(KN_STREAM_FLAG_SYMLINK);
  if (!link->StartThreads()) {
    printf("KN_INTERNAL_LINKREQUEST:  Couldn't start threads!\n");
    // Never run, so it is deleted rather than told to quit.
    delete link;
    PostSystemReplyMessages(request, 0, &linkTarget);
    return;
  }
  // The request is done here once the link's connection opens or closes.
  if (tag != nullptr) {
    link->GetTagHolder().AddOperationTag(tag);
    link->SetConnectTagID(tag->GetTagID());
  }
  link->Run();
  incomingLinks.AddItem(link);
}

void knNode::NewLink(BMessage* msg) {
  const char* linkPath;
  if (msg->FindString(KN_NAME_SYMLINKS, &linkPath) != B_OK) {
    printf("KN_INTERNAL_NEWLINK:  Error, no lnk name!\n");
    return;
  }
  knPendingLink* pending = GetPendingLinkFrom(msg, false);
  if (pending == nullptr) {
    printf("KN_INTERNAL_NEWLINK:  pendingLink not found!\n");
    return;
  }
  int32 sessionID;
  if (msg->FindInt32(KN_NAME_NEWLINKID, &sessionID) != B_OK) {
    printf("KN_INTERNAL_NEWLINK:  cid not found!\n");
    return;
  }
  KNDirectConnection* session = pending->DetachSession(sessionID);
  if (session == nullptr) {
    // Answering or starting the session failed after it was announced.
    printf("KN_INTERNAL_NEWLINK:  Couldn't DetachSession %i!\n", static_cast<int>(sessionID));
    pending->PostFailureMessage(linkPath);
    return;
  }
  knConnection* link = session->DetachConnection();
  delete session;
  link->GetEngine()->SetKeepAlive(keepAliveSeconds);
  link->AddFlag(KN_STREAM_FLAG_SYMLINK);
  AddChild(link);
  pending->PostSuccessMessage(linkPath);
}

void knNode::LinkFailed(BMessage* msg) {
  knPendingLink* pending = GetPendingLinkFrom(msg, false);
  if (pending == nullptr) {
    printf("KN_INTERNAL_LINKREQUESTFAILED:  couldn't find pendingLink!\n");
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

void knNode::LinkRequestComplete(BMessage* msg) {
  knPendingLink* pending = GetPendingLinkFrom(msg, true);
  if (pending == nullptr) {
    printf("KN_INTERNAL_LINKREQUESTCOMPLETE:  couldn't find pendingLink!\n");
    return;
  }
  delete pending;
}

knPendingLink* knNode::GetPendingLinkFrom(const BMessage* msg, bool remove) {
  // The value may be forged or stale: it is only compared with the pending
  // links this node holds, never used to reach one.
  void* opID;
  if (msg->FindPointer(KN_NAME_OP_ID, &opID) != B_OK) {
    printf("GetPendingLinkFrom:  Warning, no KN_NAME_OP_ID in message!\n");
    return nullptr;
  }
  const int32 count = pendingLinks.CountItems();
  for (int32 i = 0; i < count; i++) {
    if (pendingLinks.ItemAt(i) != opID) continue;
    knPendingLink* pending = static_cast<knPendingLink*>(pendingLinks.ItemAt(i));
    if (remove) pendingLinks.RemoveItem(i);
    return pending;
  }
  printf("GetPendingLinkFrom:  Warning, couldn't find knPendingLink!\n");
  return nullptr;
}
