// The node's side of its file cache: knNodeCacheHost, and the cache's entry
// points on the node.
#include <KNDistributableObject.h>
#include <KNFileSpec.h>

#include <cstring>

#include "knNode.h"

// Connects the node to its file cache in both directions. The first three functions lead into the
// cache; the rest are what the cache calls back on its host, answered from the node's own
// children, ids and messenger. Messages pass between the two by ownership, so one taken from the
// handler can be handed on to a child or back to this node.
knNodeCache& knNode::GetCache() { return cache; }

bool knNode::CacheFile(const KNFileSpec& spec, knPendingDownload** pending,
                       uint32 architectureBits) {
  return cache.CacheFile(spec, pending, architectureBits);
}

bool knNode::CacheFile(const KNFileSpec& spec, knPendingDownload** pending) {
  return cache.CacheFile(spec, pending, KNGetArchitectureBits());
}

bool knNode::IsTreeRoot() const { return IsRoot(); }

int32 knNode::ParentCID() const { return GetParentID(); }

knNodeMessageStream* knNode::ChildWithCID(int32 cid) const { return GetChildByCID(cid); }

knNodeMessageStream* knNode::ChildNamed(const char* name) const {
  for (knNodeMessageStream* child : children)
    if (strcmp(child->GetNodeSpec().GetNodeName(), name) == 0) return child;
  return nullptr;
}

const char* knNode::SystemSorterName() const { return GetSystemSorterName(); }

status_t knNode::SendUp(BMessage* msg) { return PostReplyMessage(msg); }

status_t knNode::SendDown(std::unique_ptr<BMessage> msg, knNodeMessageStream* child) {
  BMessage* own = msg.release();
  return SendMessageToChild(own, child, own);
}

status_t knNode::PostToSelf(std::unique_ptr<BMessage> msg) {
  const status_t status = GetMessenger().SendOwnedMessage(msg.get());
  // Ownership is given up only after a successful send; on failure the unique_ptr still deletes
  // the message.
  if (status == B_OK) msg.release();
  return status;
}

std::unique_ptr<BMessage> knNode::TakeHandledMessage(BMessage* msg) {
  BMessage* own = TakeForRelay(msg);
  // Copies when TakeForRelay gives null, so the cache owns the result either way.
  return std::unique_ptr<BMessage>(own != nullptr ? own : new BMessage(*msg));
}

void knNode::CacheDebugLine(const char* fmt, va_list args) {
  if (debugLevel != 0) printLine(fmt, args);
}
