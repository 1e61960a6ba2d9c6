// knNodeLinkTable: the symbolic links of one node. As the requester it holds
// the link requests in progress (each a pending link listening for its
// targets); as a target it holds the streams of the links other nodes made to
// it. It handles the link messages: asking for links, connecting back to a
// requester, and the requester's news of a target admitted, of a target's
// failure and of the request's end. Owned by its node, which it reaches
// through knLinkHost.h; used on the node's thread only.
#ifndef _KN_NODE_LINK_TABLE_H
#define _KN_NODE_LINK_TABLE_H

#include <SupportDefs.h>
#include <knNodeMessageStream.h>
#include <knTypedList.h>

#include <memory>

class BMessage;
class knNode;
class knOperationTag;
class knPendingLink;

class knNodeLinkTable {
 public:
  explicit knNodeLinkTable(knNode* node);
  ~knNodeLinkTable();

  knNodeLinkTable(const knNodeLinkTable&) = delete;
  knNodeLinkTable& operator=(const knNodeLinkTable&) = delete;

  // The "knSymLinks" items of an ADDCOMPONENTS command: opens the listening
  // point the targets connect back to and sends them the link request; on
  // failure answers the command with its failure replies.
  void RequestSymLinks(BMessage* command, knOperationTag* tag);
  // KN_INTERNAL_LINKREQUEST at a target: connects back to the requester.
  // The request is done (`tag` released) once that connection opens or
  // closes.
  void ConnectLink(BMessage* request, knOperationTag* tag);
  // KN_INTERNAL_NEWLINK at the requester: the admitted target's stream
  // becomes a child of the node.
  void NewLink(BMessage* msg);
  // KN_INTERNAL_LINKREPLY at the requester: a target's failure.
  void LinkFailed(BMessage* msg);
  // KN_INTERNAL_LINKREQUESTCOMPLETE at the requester: the request is over.
  void LinkRequestComplete(BMessage* msg);

  // The pending link that "knLinkOpID" of `msg` names; null (with a debug
  // line) when the message names none that this table holds. Take also
  // takes it out of the table.
  knPendingLink* FindPendingLink(const BMessage* msg) const;
  std::unique_ptr<knPendingLink> TakePendingLink(const BMessage* msg);

  // The links other nodes made to this one, in the order they came.
  using IncomingLinkList = knOwningList<knNodeMessageStream, knQuitStream>;
  const IncomingLinkList& GetIncomingLinks() const;
  // The first incoming link whose connection id is `cid`, with its index in
  // *outIndex when given; null when there is none.
  knNodeMessageStream* GetIncomingLinkByCID(int32 cid, int32* outIndex = nullptr) const;
  // Ends the incoming link at `index`. Without `severed` (the node is going
  // away) replies and completions are dropped. With it (its connection
  // closed) completions are posted, and a link that never opened also
  // answers the link request with its failure replies: the requester learns
  // of the link it will not get. False (the link stays) when there is none
  // there or it cannot be locked.
  bool RemoveIncomingLink(int32 index, bool severed);

  // For the node's end: deletes the pending links (their acceptors stop
  // listening) and ends the incoming links without replies, last to first.
  void EndAll();

 private:
  // The index of the pending link `msg` names, or -1 with a debug line.
  int32 IndexOfPendingLink(const BMessage* msg) const;
  // A line of the node's debug output.
  void Debug(const char* fmt, ...) const __attribute__((format(__printf__, 2, 3)));

  knNode* const node;
  knOwningList<knPendingLink> pendingLinks;
  IncomingLinkList incomingLinks;
};

#endif  // _KN_NODE_LINK_TABLE_H
