// knAcceptLinkPolicy: admits to a pending link's listening point only the
// link targets that present its one-time password and name their own path,
// and tells the requesting node of each one admitted. Owned by the pending
// link's acceptor; asked from the acceptor's threads, so the admitted
// identities are kept under a lock of their own.
#ifndef _KN_ACCEPT_LINK_POLICY_H
#define _KN_ACCEPT_LINK_POLICY_H

#include <KNDefaultAccessPolicy.h>
#include <Message.h>

#include <mutex>

class knPendingLink;

class knAcceptLinkPolicy : public KNDefaultAccessPolicy {
 public:
  // Takes the thread priority, transmission encoding and send queue bound of
  // `nodePolicy` and draws the password (from the system's random source).
  knAcceptLinkPolicy(knPendingLink* pendingLink, KNAccessPolicy& nodePolicy);
  ~knAcceptLinkPolicy() override;

  // False when no password could be drawn; such a policy admits no one.
  bool HasPassword() const;

  // Port 0, and a spec message holding "password" and "knLinkOpID".
  KNNodeSpec GetListeningLocation() override;
  // Admits an identity whose spec message holds a link path ("knSymLinks",
  // with a '/') and the password. The identity is renamed after the last
  // part of the path and its spec message is emptied.
  bool OkayToAcceptConnection(KNNodeSpec& spec) override;
  // Turns the session to the node and posts KN_INTERNAL_NEWLINK there.
  bool OnSessionAccepted(KNDirectConnection& session) override;
  int32 GetDefaultThreadPriority() override;
  int32 GetDefaultTransmissionEncoding() override;
  int32 GetDefaultSendQueueLimit() override;

 private:
  static const int kPasswordLength = 49;

  // Constant after construction.
  const int32 linkThreadPriority;
  const int32 linkEncoding;
  const int32 linkSendQueueLimit;
  knPendingLink* const pendingLink;
  char linkPassword[kPasswordLength + 1];  // no zero byte before the last
  bool passwordDrawn;

  // Spec messages of admitted identities whose sessions have not been
  // announced yet, one "knSymLinks" path each.
  std::mutex linkInfoLock;
  BMessage linkInfo;  // guarded by linkInfoLock
};

#endif  // _KN_ACCEPT_LINK_POLICY_H
