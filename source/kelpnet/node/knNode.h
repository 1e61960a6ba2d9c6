// knNode: one vertex of the tree, a looper with its own thread. It owns its
// child streams (ended by quitting them), its link table, its sorters (the
// system sorter always first), its workers, its file cache (with the downloads
// pending there), its path and its access policy. Everything here is used on
// the node's own thread (or by its creator before the looper runs); components
// and neighbours reach the node by messages only.
#ifndef _KN_NODE_H
#define _KN_NODE_H

#include <KNDistributableObject.h>
#include <List.h>
#include <knNodeCache.h>
#include <knNodeLinkTable.h>
#include <knNodeMessageStream.h>
#include <knReplyMessages.h>
#include <knTypedList.h>

#include <cstdarg>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "knSystemFields.h"

class BFlattenable;
class KNAccessPolicy;
class KNComponent;
class KNFileSpec;
class KNSorter;
class KNWorker;
class knOperationTag;
class knPendingDownload;
class knTLSCredentials;
class knPendingLink;
struct knLinkSettings;

class knNode : public knNodeMessageStream, private knNodeCacheHost {
  // The settings of the connections the node makes, for its links.
  friend knLinkSettings knLinkHostSettings(const knNode* node);

 public:
  // Takes ownership of `policy`, which supplies the thread priority, the
  // debug level and the transmission encoding and is told of the node's start
  // and end. The node's own KNWildPathSorter becomes its system and default
  // sorter. With `takeTeamDown` the node's end also ends the process.
  // REQUIRES: policy is not null.
  knNode(const BMessenger& replyTarget, int32 parentID, int32 id, const BMessage& creationMsg,
         const KNNodeSpec& spec, bool takeTeamDown, KNAccessPolicy* policy);
  // Quits and deletes the workers, ends the incoming links and the children
  // (without replies; their pending completions are dropped), deletes the
  // sorters, tells the policy and deletes it.
  virtual ~knNode();

  // First dispatch of everything the looper handles: stream events apart
  // from all other messages, which are relayed and, where this node is a
  // target, executed or handed to the workers.
  void MessageReceived(BMessage* msg) override;
  void MessageReceivedFromStreamObject(BMessage* msg, int32 cid);
  // `fields` tells which steering fields `msg` holds; kept up to date.
  void MessageReceivedFromElsewhere(BMessage* msg, int32 cid, knSystemFields& fields);

  // Debug output: while the debug level is non-zero, "[<path>] " and the
  // formatted text on standard output, flushed at once.
  void printf(const char* fmt, ...) __attribute__((format(__printf__, 2, 3)));
  // The same line whatever the debug level: for losses and failures that the
  // user must hear of.
  void Report(const char* fmt, ...) __attribute__((format(__printf__, 2, 3)));
  int32 GetDebugLevel() const;
  void SetDebugLevel(int32 level);
  // The name of a message code for debug output; a constant text.
  static const char* TypeToString(uint32 code);

  // The christening message (KN_INTERNAL_NODEPATH): takes "knPath" as the
  // node's path, once.
  void Christen(const BMessage* msg);
  // "/" for the root, "/a/b" below it; null before the christening.
  const char* GetNodePath() const;
  // The part of the path after its last '/' ("" for the root), or null.
  const char* GetNodeName() const;

  // The first child (resp. incoming link) whose connection id is `cid`, with
  // its index in *outIndex when given; null when there is none.
  knNodeMessageStream* GetChildByCID(int32 cid, int32* outIndex = nullptr) const;
  knNodeMessageStream* GetIncomingLinkByCID(int32 cid, int32* outIndex = nullptr) const;
  // The node name of the child or incoming link `cid`, or "<error>".
  const char* GetChildNodeNameByCID(int32 cid);

  // Takes ownership of the stream.
  void AddChild(knNodeMessageStream* child);
  // Ends the child at `index`: with `postFailure` the command that made it
  // gets its failure replies, the messages that a child whose far end has
  // gone never delivered get theirs, and then its pending completions are
  // posted; without it they are dropped. False (the child stays) when there
  // is no child there or it cannot be locked.
  bool RemoveChild(int32 index, bool postFailure);
  // As RemoveChild. Without `severed` (the node is going away) replies and
  // completions are dropped. With it (its connection closed) completions are
  // posted, and a link that never opened also answers the link request with
  // its failure replies: the requester learns of the link it will not get.
  bool RemoveIncomingLink(int32 index, bool severed);

  // Sets the node in the worker, appends it and starts it; takes ownership.
  void AddWorker(KNWorker* worker);
  // Deletes the worker at `index`; false (with a debug line) when none.
  bool RemoveWorker(int32 index);
  // Sets the node in the sorter and appends it; takes ownership.
  void AddSorter(KNSorter* sorter);
  // False (with a debug line) when there is no sorter at `index`, or it is
  // the system sorter and `evenSystem` is not set. Removing the default
  // sorter makes the system sorter the default again.
  bool RemoveSorter(int32 index, bool evenSystem);

  // The pending link that "knLinkOpID" of `msg` names, taken out of the
  // link table with `remove` (the caller then owns it); null (with a debug
  // line) when the message names none that this node holds.
  knPendingLink* GetPendingLinkFrom(const BMessage* msg, bool remove);

  // The name of the system sorter, with which a component addresses
  // messages to its own node.
  const char* GetSystemSorterName() const;
  void SetParentIsLocal();
  // The connection to the parent, when the node has one of its own (a node
  // process): its counters, the parent's location and the encoding; part of
  // the node's stats. Before the node runs.
  void SetParentConnection(std::shared_ptr<const knConnectionCounters> counters,
                           const KNNodeSpec& parent, int32 encoding);
  KNAccessPolicy* GetPolicy() const;
  // The TLS credentials its own connection was made with (null: plain), for
  // the connections it makes: links, remote children without credentials
  // of their own; local children inherit them. Set before it runs.
  void SetTLSCredentials(std::shared_ptr<const knTLSCredentials> credentials);
  // The node's traffic so far; any thread may read the counters.
  const knNodeCounters& GetCounters() const;

  // Sends a copy of `msg` to the child's looper, first naming this node as
  // the sender ("knCID") when the child lives in this process.
  status_t SendMessageToChild(BMessage* msg, knNodeMessageStream* child);

  // Forwards `msg` to the neighbours its sorter chooses, attaching `tag` (may
  // be null) to each of them. Returns the sorter when this node is a target
  // too, else null. `fields` summarises `msg` and is kept up to date.
  KNSorter* RelayMessage(BMessage* msg, knOperationTag* tag, knSystemFields& fields);

  // Posts to this node a copy of each reply template of `msg` that `code`
  // selects (1 success, 0 failure), with "knFrom" and, when given,
  // "knRegarding".
  void PostSystemReplyMessages(const BMessage* msg, int32 code, const BFlattenable* regarding);
  void PostSystemReplyMessagesWithString(const BMessage* msg, int32 code, const char* regarding);
  // Routes `msg` by the system sorter and posts a copy of it to this node.
  void PostSystemMessage(BMessage* msg);

  // The component an archive describes, when its add-on file is at hand.
  // *onOrder tells whether it will be made later, once the file arrives.
  KNComponent* InstantiateComponent(BMessage* archive, BMessage* command, bool* onOrder,
                                    knOperationTag* tag);

  // The node's file cache, below the root its node spec names in
  // "knCacheRoot".
  knNodeCache& GetCache();
  // knNodeCache::CacheFile; the second with this machine's architecture bits.
  bool CacheFile(const KNFileSpec& spec, knPendingDownload** pending, uint32 architectureBits);
  bool CacheFile(const KNFileSpec& spec, knPendingDownload** pending);

 private:
  void printLine(const char* fmt, va_list args);
  // Failure replies (regarding `spec`) for the messages of the gone child
  // `cid` that asked for them, and one line counting all of them; deletes
  // the messages.
  void AnswerUndelivered(BList& undelivered, const KNNodeSpec& spec, int32 cid, const char* reason);

  // Executes a message of which this node is a target.
  void Execute(BMessage* msg, int32 cid, KNSorter* sorter, knOperationTag* tag,
               const knSystemFields& fields);
  void DistributeLocally(BMessage* msg, KNSorter* sorter, const knSystemFields& fields);
  KNSorter* RelayToCID(BMessage* msg, int32 toCID);
  // The message being handled, detached for sending on, when it is `msg`
  // (a relay whose node reads it no more hands it on instead of a copy);
  // null otherwise.
  BMessage* TakeForRelay(BMessage* msg);
  // SendMessageToChild, or with `own` (taken for relay) handed over.
  status_t SendMessageToChild(BMessage* msg, knNodeMessageStream* child, BMessage* own);
  // PostReplyMessage, or with `own` handed over likewise.
  status_t RelayToParent(BMessage* msg, BMessage* own);
  KNSorter* FindSorter(const char* name) const;
  bool IsRoot() const;

  // An ADDCOMPONENTS from a child whose items would load code here or fill
  // the cache needs the policy's word. Without it those items are answered
  // with failure replies and taken out, so that neither this node nor any
  // node it passes the command on to acts on them.
  void ScreenCommandFromChild(BMessage* command, int32 cid);
  void AddComponents(BMessage* command, knOperationTag* tag);
  void AddSorters(BMessage* command, knOperationTag* tag);
  void AddWorkers(BMessage* command, knOperationTag* tag);
  void AddFiles(BMessage* command, knOperationTag* tag);
  void RemoveComponents(BMessage* command);
  void RemoveFiles(BMessage* command);
  void SetParameters(BMessage* command);
  void GetParameters(BMessage* command);
  // KN_INTERNAL_GETSTATS: the success replies, with "knStats" describing
  // this node.
  void GetStats(BMessage* command);
  void AddStats(BMessage& stats);
  // Counts `posted` replies of `code` (1 success, 0 failure).
  void CountReplies(int32 code, int32 posted);
  void QuitCommand();
  void KillChild(int32 cid);
  void RemoveWorkerByID(BMessage* msg);
  void ReleaseTag(BMessage* msg, int32 cid);
  void QuitMyself(const char* failureLine);

  // knNodeCacheHost (node/knNodeCacheHost.cpp).
  bool IsTreeRoot() const override;
  int32 ParentCID() const override;
  knNodeMessageStream* ChildWithCID(int32 cid) const override;
  knNodeMessageStream* ChildNamed(const char* name) const override;
  const char* SystemSorterName() const override;
  status_t SendUp(BMessage* msg) override;
  status_t SendDown(std::unique_ptr<BMessage> msg, knNodeMessageStream* child) override;
  status_t PostToSelf(std::unique_ptr<BMessage> msg) override;
  std::unique_ptr<BMessage> TakeHandledMessage(BMessage* msg) override;
  void CacheDebugLine(const char* fmt, va_list args) override;

  // Child creation: one "knChildren" item of ADDCOMPONENTS.
  void AddChildNode(const KNNodeSpec& spec, BMessage* command, knOperationTag* tag);
  // A copy of this node's policy for a new local child, or null.
  KNAccessPolicy* MakeChildPolicy();
  // The connection to a node process on the node spec's host, with its threads
  // started; null, with the reason in *whyNot, when they cannot be started.
  knNodeMessageStream* StartRemoteChild(const KNNodeSpec& spec, const BMessage& command,
                                        std::string* whyNot);

  // Constant after construction.
  const bool takeTeamDown;
  KNAccessPolicy* const policy;   // owned
  const knReportLine reportLine;  // debug output for the reply helpers

  // Owned by the node's thread.
  int32 nextTagID;
  knTypedList<knNodeMessageStream> children;  // owned; RemoveChild quits them
  // The first of `children` with each id: un-references and replies name
  // their child by id, by the thousand under a wide node.
  std::unordered_map<int32, knNodeMessageStream*> childrenByCID;
  // The system sorter first.
  knOwningList<KNSorter, knDisposeWith<KNDeleteDistributableObject>> sorters;
  knOwningList<KNWorker, knDisposeWith<KNDeleteDistributableObject>> workers;
  // One for each worker, in the same order; shared with its looper.
  std::vector<std::shared_ptr<knWorkerCounters>> workerCounters;
  knOperationTagHolder parentTags;
  knNodeLinkTable links;       // pending link requests and incoming links
  KNSorter* defaultSorter;     // one of sorters
  KNSorter* systemSorter;      // one of sorters, removed only by the destructor
  char* nodePath;              // owned; null until christened
  int32 debugLevel;            // debug output on when non-zero
  int32 threadPriority;        // for threads spawned from now on
  int32 transmissionEncoding;  // for connections made from now on
  int32 keepAliveSeconds;      // for connections made from now on
  std::string advertisedHost;  // where peers connect back to; "": as routed
  std::shared_ptr<const knTLSCredentials> tlsCredentials;  // null: plain TCP
  bool quitting;                                           // asked the parent to remove this node
  bool parentIsLocal;                                      // the parent lives in this process
  // The incoming link that the message being handled came through, which
  // its replies leave by; -1 for any other source.
  int32 replyLinkCID;
  knNodeCounters counters;  // written here, read by any thread
  // The connection to the parent; null: none of the node's own.
  std::shared_ptr<const knConnectionCounters> parentCounters;
  std::string parentPeer;
  int32 parentEncoding;
  uint32 untilQueueSample;  // messages before the queue depth is looked at again
  // Last: it holds references to the policy, the counters and parentTags.
  knNodeCache cache;
};

#endif  // _KN_NODE_H
