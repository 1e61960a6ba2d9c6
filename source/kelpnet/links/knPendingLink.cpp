/*
 * Keeps what a link request needs until it completes: the reply lists, a tag reference and the
 * accepting policy. The private constructor copies the replies with RepliesOf and adds the
 * reference, which the destructor gives back. The two Post methods answer the requester from the
 * kept replies.
 */
#include "knPendingLink.h"

#include <KelpnetDefs.h>
#include <knOperationTag.h>

#include "knAcceptLinkPolicy.h"
#include "knLinkHost.h"

namespace {

BMessage RepliesOf(const BMessage& command) {
  BMessage kept(command.what);
  BMessage reply;
  for (int32 i = 0; command.FindMessage(KN_NAME_ONSUCCESS, i, &reply) == B_OK; i++)
    kept.AddMessage(KN_NAME_ONSUCCESS, &reply);
  for (int32 i = 0; command.FindMessage(KN_NAME_ONFAILURE, i, &reply) == B_OK; i++)
    kept.AddMessage(KN_NAME_ONFAILURE, &reply);
  return kept;
}

}  // namespace

knPendingLink::knPendingLink(knNode* node, const BMessage& command, knOperationTag* tag)
    : knPendingLink(new knAcceptLinkPolicy(this, *knLinkHostPolicy(node)), node, command, tag) {}

// Delegated to so that one policy pointer reaches both the base class, which is built first, and
// acceptPolicy.
knPendingLink::knPendingLink(knAcceptLinkPolicy* policy, knNode* node, const BMessage& command,
                             knOperationTag* tag)
    : KNSessionAcceptor(BMessenger(), policy, false),
      acceptPolicy(policy),
      node(node),
      message(RepliesOf(command)),
      tag(tag) {
  acceptPolicy->setNode(node);
  if (tag != nullptr) tag->IncReferenceCount();
}

knPendingLink::~knPendingLink() {
  if (tag != nullptr) tag->DecReferenceCount(knLinkHostLooper(node));
}

knNode* knPendingLink::GetNode() const { return node; }

knOperationTag* knPendingLink::GetOpTag() const { return tag; }

const BMessage& knPendingLink::GetMessage() const { return message; }

knAcceptLinkPolicy* knPendingLink::GetAcceptPolicy() const { return acceptPolicy; }

void knPendingLink::PostSuccessMessage(const char* linkPath) {
  knLinkHostPostRepliesWithString(node, &message, 1, linkPath);
}

void knPendingLink::PostFailureMessage(const char* linkPath) {
  // insert() reports false for a path already in the set: of two failures for "a/b" only the first
  // posts. A null path skips the set and posts each time.
  if (linkPath != nullptr && !failedLinks.insert(linkPath).second) return;
  knLinkHostPostRepliesWithString(node, &message, 0, linkPath);
}
