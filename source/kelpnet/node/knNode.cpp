/*
 * Runs one node of a tree as a message loop. MessageReceived sends the open and close notices of
 * streams to MessageReceivedFromStreamObject and other messages to MessageReceivedFromElsewhere,
 * which relays them and calls Execute when this node is addressed too. The cid of the stream a
 * message came by, -1 for none, decides which link its replies return through and which holder a
 * tag release concerns. Replies must be posted before the tag reference that covers them is
 * released, or the operation could complete ahead of them.
 */
#include "knNode.h"

#include <Application.h>
#include <KNAccessPolicy.h>
#include <KNDefaultAccessPolicy.h>
#include <KNWildPathSorter.h>
#include <KNWorker.h>
#include <KelpnetDefs.h>
#include <knOperationTag.h>
#include <knPendingLink.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// `policy` must not be null: the arguments for the base class already read it. It hears of the
// startup last, when the system sorter is in place, which starts out as the default sorter too.
knNode::knNode(const BMessenger& replyTarget, int32 parentID, int32 id, const BMessage& creationMsg,
               const KNNodeSpec& spec, bool takeTeamDown, KNAccessPolicy* policy)
    : knNodeMessageStream(replyTarget, parentID, id, creationMsg, spec,
                          policy->GetDefaultThreadPriority()),
      takeTeamDown(takeTeamDown),
      policy(policy),
      reportLine([this](const char* line) { printf("%s", line); }),
      nextTagID(0),
      children(20),
      sorters(20),
      workers(20),
      links(this),
      defaultSorter(nullptr),
      systemSorter(nullptr),
      nodePath(nullptr),
      debugLevel(policy->GetDefaultDebugLevel()),
      threadPriority(policy->GetDefaultThreadPriority()),
      transmissionEncoding(policy->GetDefaultTransmissionEncoding()),
      keepAliveSeconds(KNDefaultAccessPolicy::KeepAliveSecondsOf(policy)),
      advertisedHost(KNDefaultAccessPolicy::AdvertisedHostOf(policy) != nullptr
                         ? KNDefaultAccessPolicy::AdvertisedHostOf(policy)
                         : ""),
      quitting(false),
      parentIsLocal(false),
      replyLinkCID(-1),
      parentEncoding(KN_ENCODING_NONE),
      untilQueueSample(0),
      cache(*this, this, *policy, counters, parentTags, knNodeCache::CacheRootOf(spec)) {
  systemSorter = new KNWildPathSorter;
  defaultSorter = systemSorter;
  AddSorter(systemSorter);
  policy->OnNodeStartup();
}

// Takes the node apart in order: workers, pending downloads, links, children, sorters, then the
// policy. The loops count down so that a removal shifts no item still to be visited, and they end
// even when RemoveChild leaves a child in place.
knNode::~knNode() {
  // Each worker is asked to quit before the first is removed, so that they can wind down side by
  // side.
  for (int32 i = workers.CountItems() - 1; i >= 0; i--)
    workers.ItemAt(i)->GetMessenger().SendMessage(B_QUIT_REQUESTED);
  for (int32 i = workers.CountItems() - 1; i >= 0; i--) RemoveWorker(i);
  // Waiting work is dropped without replies; the tags its callbacks hold go
  // with parentTags, without completions.
  cache.DropPendingDownloads();
  links.EndAll();
  for (int32 i = children.CountItems() - 1; i >= 0; i--) RemoveChild(i, false);
  for (int32 i = sorters.CountItems() - 1; i >= 0; i--) RemoveSorter(i, true);
  printf("(Node thread %i) I am terminating%s.\n", static_cast<int>(Thread()),
         takeTeamDown ? " (and taking my node team with me)" : "");
  policy->OnNodeShutdown();
  if (takeTeamDown && be_app_messenger.SendMessage(B_QUIT_REQUESTED) != B_OK)
    printf("knNode::~knNode:  Couldn't tell team to quit!\n");
  KNDeleteDistributableObject(policy);
  free(nodePath);
}

// --- Dispatch --------------------------------------------------------------------

void knNode::MessageReceived(BMessage* msg) {
  if (msg->what == KN_INTERNAL_NOOP) return;
  counters.in.Add();
  // The count starts at 0, so the first message samples the queue. If kQueueSampleEvery were 4,
  // the count would be reset to 3 and messages 1, 5 and 9 would sample.
  if (untilQueueSample-- == 0) {
    untilQueueSample = knNodeCounters::kQueueSampleEvery - 1;
    counters.SampleQueue(CountMessages());
  }
  // Close notices still pass while quitting, so that streams ending meanwhile are handled; other
  // messages are dropped and counted.
  if (quitting && msg->what != KN_CODE_CONNECTIONCLOSED) {
    counters.Drop(kDropQuitting);
    return;
  }
  knSystemFields fields(*msg);
  int32 cid;
  if (!fields.MayHave(knSystemFields::kCID) || msg->FindInt32(KN_NAME_CID, &cid) != B_OK) {
    // A link's open and close notices come back as this node's own replies,
    // with no address: they are for this node alone. Relayed, they would
    // tell every child that its parent had opened or closed.
    if ((msg->what == KN_CODE_CONNECTIONOPEN || msg->what == KN_CODE_CONNECTIONCLOSED) &&
        !msg->HasString(KN_NAME_TO)) {
      msg->AddString(KN_NAME_TO, "");
    }
    MessageReceivedFromElsewhere(msg, -1, fields);
    return;
  }
  // The cid identifies a stream of this node, so it must not travel on with the message. `fields`
  // has to follow each such change, or later MayHave tests would go by the old contents.
  msg->RemoveName(KN_NAME_CID);
  fields.Removed(knSystemFields::kCID);
  if (msg->what == KN_CODE_CONNECTIONOPEN || msg->what == KN_CODE_CONNECTIONCLOSED)
    MessageReceivedFromStreamObject(msg, cid);
  else
    MessageReceivedFromElsewhere(msg, cid, fields);
}

// An opened child or link gets its startup message answered. A closed parent ends this node, while
// a closed child or link is only removed.
void knNode::MessageReceivedFromStreamObject(BMessage* msg, int32 cid) {
  int32 index;
  if (msg->what == KN_CODE_CONNECTIONOPEN) {
    if (cid == GetParentID()) return;
    knNodeMessageStream* stream = GetChildByCID(cid, &index);
    if (stream == nullptr) stream = GetIncomingLinkByCID(cid, &index);
    if (stream == nullptr) {
      printf(
          "ERROR:  KN_INTERNAL_CONNECTION_OPEN couldn't find child OR incoming lnk object for cid=%i (parentID = %i)\n",
          static_cast<int>(cid), static_cast<int>(GetParentID()));
      return;
    }
    // Replies first, then the tag: releasing the last reference completes the operation, and the
    // requester could otherwise hear of the end before the success. A tagID of -1 means there is
    // no reference to release.
    PostSystemReplyMessages(&stream->GetStartupMessage(), 1, &stream->GetNodeSpec());
    const int32 tagID = stream->GetAndClearConnectTagID();
    if (tagID != -1) stream->GetTagHolder().RemoveOperationTag(tagID, this);
    return;
  }
  if (cid == GetParentID()) {
    printf("Parent closed, so I'm quitting!  Bye bye...\n");
    QuitMyself("knNode::MRFSO: Error sending B_QUIT_REQUESTED to myself???\n");
  } else if (GetChildByCID(cid, &index) != nullptr) {
    printf("The connection for child cid=%i has been severed, removing it.\n",
           static_cast<int>(cid));
    RemoveChild(index, true);
  } else if (GetIncomingLinkByCID(cid, &index) != nullptr) {
    printf("The incoming sym-lnk cid=%i has been severed, removing it.\n", static_cast<int>(cid));
    RemoveIncomingLink(index, true);
  }
}

void knNode::MessageReceivedFromElsewhere(BMessage* msg, int32 cid, knSystemFields& fields) {
  // The un-reference for a message that came through a link goes back
  // through that link; replies going up by this node's parent instead could
  // be overtaken by it, and so by the operation's completion.
  replyLinkCID = cid != -1 && GetIncomingLinkByCID(cid) != nullptr ? cid : -1;
  // Done before relaying, so that commands which merely pass through are screened as well.
  if (msg->what == KN_COMMAND_ADDCOMPONENTS) ScreenCommandFromChild(msg, cid);
  // A tag is made for completions asked for here ("knWhenDone") or further
  // up ("knTagRef"), never without them.
  knOperationTag* tag = nullptr;
  // The two fields are not interchangeable: knWhenDone is looked for only in a message without a
  // cid, knTagRef only in one that came through a stream.
  if (fields.MayHave(cid == -1 ? knSystemFields::kWhenDone : knSystemFields::kTagRef))
    tag = knSetUpOperationTag(msg, cid, &nextTagID, GetSystemSorterName());
  if (tag != nullptr) {
    if (cid == -1) fields.Removed(knSystemFields::kWhenDone);
    fields.Added(knSystemFields::kTagRef);
  }
  if (msg->what == KN_INTERNAL_HEREISFILE && cid != -1 && cid != GetParentID()) {
    // Files come down the tree only: one that arrives through any other
    // stream goes no further, neither handled here nor passed on.
    printf("HEREISFILE:  Error, it didn't come from daddy?\n");
    counters.Drop(kDropWrongWay);
  } else if (KNSorter* sorter = RelayMessage(msg, tag, fields)) {
    if (nodePath != nullptr && debugLevel != 0)
      printf("Message for Me from cid=%i... [%i]:[%s]\n", static_cast<int>(cid),
             static_cast<int>(msg->what), TypeToString(msg->what));
    Execute(msg, cid, sorter, tag, fields);
  }
  // The reference this method got with the tag goes last. Work that outlives the call, such as a
  // pending link, holds one of its own, so the operation cannot complete before that work ends.
  if (tag != nullptr) tag->DecReferenceCount(this);
  replyLinkCID = -1;
}

// Runs the commands the node handles itself; a code without a case goes to DistributeLocally, the
// only user of `sorter`. The tag is handed only to AddComponents, NeedFile and ConnectLink.
void knNode::Execute(BMessage* msg, int32 cid, KNSorter* sorter, knOperationTag* tag,
                     const knSystemFields& fields) {
  switch (msg->what) {
    case KN_COMMAND_ADDCOMPONENTS:
      AddComponents(msg, tag);
      break;
    case KN_COMMAND_REMOVECOMPONENTS:
      RemoveComponents(msg);
      break;
    case KN_COMMAND_SETPARAMETERS:
      SetParameters(msg);
      break;
    case KN_COMMAND_GETPARAMETERS:
      GetParameters(msg);
      break;
    case KN_INTERNAL_GETSTATS:
      GetStats(msg);
      break;
    case KN_COMMAND_QUIT:
      QuitCommand();
      break;
    case KN_INTERNAL_NODEPATH:
      Christen(msg);
      break;
    case KN_INTERNAL_KILLME:
      KillChild(cid);
      break;
    case KN_INTERNAL_NEEDFILE:
      cache.NeedFile(msg, cid, tag);
      break;
    case KN_INTERNAL_HEREISFILE:
      cache.HereIsFile(msg, cid);
      break;
    case KN_INTERNAL_LINKREQUEST:
      links.ConnectLink(msg, tag);
      break;
    case KN_INTERNAL_NEWLINK:
      links.NewLink(msg);
      break;
    case KN_INTERNAL_LINKREPLY:
      links.LinkFailed(msg);
      break;
    case KN_INTERNAL_LINKREQUESTCOMPLETE:
      links.LinkRequestComplete(msg);
      break;
    case KN_INTERNAL_TAG_UNREF:
      ReleaseTag(msg, cid);
      break;
    case KN_INTERNAL_REMOVEWORKER:
      RemoveWorkerByID(msg);
      break;
    default:
      DistributeLocally(msg, sorter, fields);
      break;
  }
}

// Posts to the node's own queue instead of quitting on the spot, so that the handler which calls
// it can return first.
void knNode::QuitMyself(const char* failureLine) {
  if (GetMessenger().SendMessage(B_QUIT_REQUESTED) != B_OK) printf("%s", failureLine);
}

// --- Debug output and identity -------------------------------------------------

void knNode::printf(const char* fmt, ...) {
  // Debug output only: level 0 silences it, unlike Report. Inside the class this name hides the C
  // function, hence std::printf in printLine.
  if (debugLevel == 0) return;
  va_list args;
  va_start(args, fmt);
  printLine(fmt, args);
  va_end(args);
}

void knNode::Report(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  printLine(fmt, args);
  va_end(args);
}

// The stdout lock is re-entrant, so the stdio calls made while holding it do not block on it. It
// keeps the path prefix and the text together.
void knNode::printLine(const char* fmt, va_list args) {
  // One line at a time, even when several nodes print.
  flockfile(stdout);
  std::printf("[%s] ", nodePath != nullptr ? nodePath : "(not christened)");
  std::vprintf(fmt, args);
  std::fflush(stdout);
  funlockfile(stdout);
}

int32 knNode::GetDebugLevel() const { return debugLevel; }

void knNode::SetDebugLevel(int32 level) { debugLevel = level; }

const char* knNode::TypeToString(uint32 code) { return knTypeToString(code); }

// Sets the path once: a second one is refused and the first kept. The path is copied because
// FindString returns a pointer into the message, which does not outlive its handling.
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

// The part after the last slash: "/a/b" gives "b", the root's "/" gives an empty string, and a
// path without a slash is returned whole. Null until Christen has run.
const char* knNode::GetNodeName() const {
  if (nodePath == nullptr) return nullptr;
  const char* slash = strrchr(nodePath, '/');
  return slash != nullptr ? slash + 1 : nodePath;
}

bool knNode::IsRoot() const { return nodePath != nullptr && strcmp(nodePath, "/") == 0; }

const char* knNode::GetSystemSorterName() const {
  // The system sorter goes only in the destructor, after every worker.
  return systemSorter != nullptr ? systemSorter->GetName() : "";
}

void knNode::SetParentIsLocal() { parentIsLocal = true; }

void knNode::SetParentConnection(std::shared_ptr<const knConnectionCounters> counters,
                                 const KNNodeSpec& parent, int32 encoding) {
  parentCounters = std::move(counters);
  parentPeer = std::string(parent.GetHostName()) + ":" + std::to_string(parent.GetPortNumber());
  parentEncoding = encoding;
}

KNAccessPolicy* knNode::GetPolicy() const { return policy; }

void knNode::SetTLSCredentials(std::shared_ptr<const knTLSCredentials> credentials) {
  tlsCredentials = std::move(credentials);
}

const knNodeCounters& knNode::GetCounters() const { return counters; }

// --- Streams -----------------------------------------------------------------------

namespace {

knNodeMessageStream* FindStream(const knTypedList<knNodeMessageStream>& list, int32 cid,
                                int32* outIndex) {
  const int32 count = list.CountItems();
  for (int32 i = 0; i < count; i++) {
    knNodeMessageStream* stream = list.ItemAt(i);
    if (stream->GetID() == cid) {
      if (outIndex != nullptr) *outIndex = i;
      return stream;
    }
  }
  return nullptr;
}

}  // namespace

// An index needs the list scan, as the map knows no positions; without one the map answers
// directly. The two must agree when children share a cid, so AddChild's emplace keeps the earlier
// entry.
knNodeMessageStream* knNode::GetChildByCID(int32 cid, int32* outIndex) const {
  if (outIndex != nullptr) return FindStream(children, cid, outIndex);
  const auto found = childrenByCID.find(cid);
  return found != childrenByCID.end() ? found->second : nullptr;
}

knNodeMessageStream* knNode::GetIncomingLinkByCID(int32 cid, int32* outIndex) const {
  return links.GetIncomingLinkByCID(cid, outIndex);
}

const char* knNode::GetChildNodeNameByCID(int32 cid) {
  knNodeMessageStream* stream = GetChildByCID(cid);
  if (stream == nullptr) stream = GetIncomingLinkByCID(cid);
  return stream != nullptr ? stream->GetNodeSpec().GetNodeName() : "<error>";
}

void knNode::AddChild(knNodeMessageStream* child) {
  children.AddItem(child);
  childrenByCID.emplace(child->GetID(), child);
}

// With postFailure, the startup message and the undelivered messages get failure replies before
// the child's tags are released to the node. Without it, as in the destructor, the child goes with
// no replies. False means no child was removed.
bool knNode::RemoveChild(int32 index, bool postFailure) {
  knNodeMessageStream* child = children.ItemAt(index);
  if (child == nullptr) {
    printf("ERROR!  No child at position %i!\n", static_cast<int>(index));
    return false;
  }
  // Locked before anything is read from it: a stream whose looper has gone
  // cannot be locked, and must not be touched either.
  if (!child->Lock()) {
    printf("RemoveChild: Warning, couldn't lock child!\n");
    return false;
  }
  children.RemoveItem(index);
  const int32 cid = child->GetID();
  const auto byCID = childrenByCID.find(cid);
  // The map holds one child per cid. If A and B both have cid 5 and the map names A, removing A
  // makes B the entry; removing B leaves the entry for A alone.
  if (byCID != childrenByCID.end() && byCID->second == child) {
    childrenByCID.erase(byCID);
    if (knNodeMessageStream* same = FindStream(children, cid, nullptr))
      childrenByCID.emplace(cid, same);
  }
  if (!postFailure) {
    child->GetTagHolder().RemoveAllOperationTags(nullptr);
    child->Quit();
    return true;
  }
  PostSystemReplyMessages(&child->GetStartupMessage(), 0, &child->GetNodeSpec());
  // The child's references wait here while its looper ends, so that the
  // messages it never delivered are answered before their operations
  // complete.
  knOperationTagHolder waiting;
  waiting.TakeOperationTags(child->GetTagHolder());
  // Copied because the child must not be touched once its looper has ended, while the answers and
  // the report still name it.
  const KNNodeSpec spec(child->GetNodeSpec());
  BList undelivered(20);
  const std::string reason = child->QuitAndCollectUndelivered(undelivered);
  if (!reason.empty()) AnswerUndelivered(undelivered, spec, cid, reason.c_str());
  waiting.RemoveAllOperationTags(this);
  return true;
}

// Takes over the messages: each is deleted and the list emptied. Of 5 messages, 2 of them with
// failure replies, 2 are answered and 3 reported as dropped, but the counter grows by all 5.
void knNode::AnswerUndelivered(BList& undelivered, const KNNodeSpec& spec, int32 cid,
                               const char* reason) {
  int32 answered = 0;
  const int32 count = undelivered.CountItems();
  for (int32 i = 0; i < count; i++) {
    BMessage* message = static_cast<BMessage*>(undelivered.ItemAt(i));
    if (message->HasMessage(KN_NAME_ONFAILURE)) {
      PostSystemReplyMessages(message, 0, &spec);
      answered++;
    }
    delete message;
  }
  undelivered.MakeEmpty();
  counters.dropped[kDropChildGone].Add(uint64(count));
  // Lost messages are told of whatever the debug level: for those that asked
  // for no reply this line is all there is.
  const char* line =
      "Child [%s] (cid=%i) is gone (%s): %i messages not delivered, %i answered with failure replies, %i dropped.\n";
  if (count > 0)
    Report(line, spec.GetNodeName(), static_cast<int>(cid), reason, static_cast<int>(count),
           static_cast<int>(answered), static_cast<int>(count - answered));
  else
    printf(line, spec.GetNodeName(), static_cast<int>(cid), reason, 0, 0, 0);
}

bool knNode::RemoveIncomingLink(int32 index, bool severed) {
  return links.RemoveIncomingLink(index, severed);
}

// With `remove` the caller becomes the owner and must delete the link; otherwise the link table
// keeps it.
knPendingLink* knNode::GetPendingLinkFrom(const BMessage* msg, bool remove) {
  return remove ? links.TakePendingLink(msg).release() : links.FindPendingLink(msg);
}

// --- Components --------------------------------------------------------------------

void knNode::AddSorter(KNSorter* sorter) {
  sorter->setNode(this);
  sorters.AddItem(decltype(sorters)::Pointer(sorter));
}

bool knNode::RemoveSorter(int32 index, bool evenSystem) {
  KNSorter* sorter = sorters.ItemAt(index);
  if (sorter == nullptr) {
    printf("ERROR, no sorter at position %i!\n", static_cast<int>(index));
    return false;
  }
  if (sorter == systemSorter && !evenSystem) {
    printf("ERROR, ATTEMPTED TO DELETE SYSTEM SORTER!\n");
    return false;
  }
  // Both pointers leave the sorter before DeleteItem disposes of it. A removed default falls back
  // to the system sorter; when that one goes, both become null and GetSystemSorterName returns an
  // empty string.
  if (sorter == defaultSorter) defaultSorter = systemSorter;
  if (sorter == systemSorter) {
    systemSorter = nullptr;
    defaultSorter = nullptr;
  }
  sorters.DeleteItem(index);
  return true;
}

void knNode::AddWorker(KNWorker* worker) {
  worker->setNode(this);
  // Without room the list has disposed of it.
  if (!workers.AddItem(decltype(workers)::Pointer(worker))) return;
  // Entry i must stay the counters of worker i, hence the return above when nothing was added and
  // the erase at the same index in RemoveWorker. Start comes last, once the worker knows its node
  // and is listed.
  workerCounters.push_back(worker->ShareCounters());
  worker->Start();
}

bool knNode::RemoveWorker(int32 index) {
  if (!workers.DeleteItem(index)) {
    printf("RemoveWorker: ERROR, no worker at position %i!\n", static_cast<int>(index));
    return false;
  }
  workerCounters.erase(workerCounters.begin() + index);
  return true;
}

// --- Replies -----------------------------------------------------------------------

void knNode::PostSystemReplyMessages(const BMessage* msg, int32 code,
                                     const BFlattenable* regarding) {
  // `code` is 1 for success and 0 for failure. The replies are posted through this node's own
  // messenger; replyLinkCID names the link they should return by, or -1 when the message being
  // handled came through none.
  CountReplies(code, knPostSystemReplyMessages(msg, code, regarding, nodePath, GetMessenger(),
                                               reportLine, replyLinkCID));
}

void knNode::PostSystemReplyMessagesWithString(const BMessage* msg, int32 code,
                                               const char* regarding) {
  CountReplies(code, knPostSystemReplyMessagesWithString(msg, code, regarding, nodePath,
                                                         GetMessenger(), reportLine, replyLinkCID));
}

// Changes `msg`: a sorter name already there is removed, since AddString would only append a
// second one and leave the first to be found. The message is handled later from the queue, not
// during the call.
void knNode::PostSystemMessage(BMessage* msg) {
  msg->RemoveName(KN_NAME_WHICHSORTER);
  msg->AddString(KN_NAME_WHICHSORTER, GetSystemSorterName());
  if (GetMessenger().SendMessage(msg) != B_OK)
    printf("PostSystemMessage:  Couldn't post message to myself?\n");
}

// The tag is looked up only in the holder of the stream the notice came through: parentTags for
// the parent, otherwise that of the child or incoming link. A release arriving by one stream
// therefore cannot touch references held for another.
void knNode::ReleaseTag(BMessage* msg, int32 cid) {
  int32 tagID;
  if (msg->FindInt32(KN_NAME_TAGUNREF, &tagID) != B_OK) {
    printf("Error, couldn't find the unref tag!\n");
    return;
  }
  knOperationTagHolder* holder = nullptr;
  if (cid == GetParentID()) {
    holder = &parentTags;
  } else if (knNodeMessageStream* stream = GetChildByCID(cid)) {
    holder = &stream->GetTagHolder();
  } else if (knNodeMessageStream* link = GetIncomingLinkByCID(cid)) {
    holder = &link->GetTagHolder();
  }
  if (holder == nullptr) {
    printf("CRITICAL ERROR:  Couldn't set tagFrom(cid=%i)!\n", static_cast<int>(cid));
    return;
  }
  holder->RemoveOperationTag(tagID, this);
}
