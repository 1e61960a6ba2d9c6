// knPendingLink: one link request of a node in progress, from the command
// that asks for links until the request completes. It is the listening point
// the link targets connect back to. Owned by the requesting node's link table
// and used on its thread; the acceptor's own threads only consult its policy.
#ifndef _KN_PENDING_LINK_H
#define _KN_PENDING_LINK_H

#include <KNSessionAcceptor.h>
#include <Message.h>

#include <set>
#include <string>

class knAcceptLinkPolicy;
class knNode;
class knOperationTag;

class knPendingLink : public KNSessionAcceptor {
 public:
  // Keeps the command's code and reply lists, and one reference on `tag`
  // (may be null) until it is deleted. Not listening until Start().
  knPendingLink(knNode* node, const BMessage& command, knOperationTag* tag);
  // Stops listening (closing the sessions not taken) and drops the tag's
  // reference, posting the completions to the node.
  ~knPendingLink();

  knNode* GetNode() const;
  knOperationTag* GetOpTag() const;
  const BMessage& GetMessage() const;
  knAcceptLinkPolicy* GetAcceptPolicy() const;

  // Success (resp. failure) replies of the command, regarding `linkPath`
  // (none when null). A link that both ends report as failed is answered
  // once.
  void PostSuccessMessage(const char* linkPath);
  void PostFailureMessage(const char* linkPath);

 private:
  knPendingLink(knAcceptLinkPolicy* policy, knNode* node, const BMessage& command,
                knOperationTag* tag);

  // Constant after construction.
  knAcceptLinkPolicy* const acceptPolicy;  // owned by the acceptor
  knNode* const node;
  BMessage message;
  knOperationTag* const tag;  // one reference held; may be null
  std::set<std::string> failedLinks;
};

#endif  // _KN_PENDING_LINK_H
