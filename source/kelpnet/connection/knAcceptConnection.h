// knAcceptConnection: an engine that listens on a port of its own and takes
// exactly one incoming connection that its access policy admits; others that
// come first (silent, or with an identity it refuses) are turned away alone. Binding
// happens in StartThreads, on the caller's thread, so the listening location
// is known (GetAcceptorSpec) before any peer is told of it. Owns its policy.
// Created by its owner and handed to a knConnection.
#ifndef _KN_ACCEPT_CONNECTION_H
#define _KN_ACCEPT_CONNECTION_H

#include <KNAccessPolicy.h>

#include "knPendingIdentities.h"
#include "knSharedConnectionImp.h"

class knAcceptConnection : public knSharedConnectionImp {
 public:
  // Takes ownership of `policy`.
  explicit knAcceptConnection(KNAccessPolicy* policy);

  // Binds where the policy's listening location says (port 0: the first free
  // port from 20000), then starts the threads. False when either fails.
  bool StartThreads(int32 threadPriority, int32 transmissionEncoding) override;
  int SetupConnection() override;
  // Where it listens: this host's name and the bound port, once started.
  virtual KNNodeSpec GetAcceptorSpec() const;

  // A listening socket (backlog 1) bound at the node spec's port; the node spec gets
  // the bound port and this host's name. A negative value on failure.
  static int BindPort(KNNodeSpec& spec);
  // How long a call-back waits for its node process to come with the right
  // identity.
  static const bigtime_t kCallbackWaitLimit = 60000000;

  // Takes over `listenSocket` (and always closes it) and waits on it for one
  // connection whose identity `policy` admits, which then gets the reply:
  // the connected socket. Connections that stay silent past `identityLimit`,
  // send no identity or one the policy refuses are closed alone (each
  // printed) and the wait goes on, up to `waitLimit` in all
  // (B_INFINITE_TIMEOUT: no end); then -1. With the waiter's TLS
  // credentials each connection passes a TLS handshake first; one that
  // fails ends the wait (-1). Runs on `waiter`'s send thread, whose stop
  // marker abandons the wait (-1).
  static int SetupConnection(knSharedConnectionImp& waiter, int listenSocket,
                             KNAccessPolicy* policy, bigtime_t identityLimit = knIdentityTimeLimit,
                             bigtime_t waitLimit = B_INFINITE_TIMEOUT);

 protected:
  ~knAcceptConnection() override;

 private:
  KNNodeSpec acceptorSpec KN_GUARDED_BY(this);
  int listenSocket KN_GUARDED_BY(this);  // owned until the set-up takes it; -1: none

  // Constant after construction.
  KNAccessPolicy* const policy;  // owned
};

#endif  // _KN_ACCEPT_CONNECTION_H
