// KNSessionAcceptor: listens on a port and turns every incoming connection
// that its policy admits into a KNDirectConnection, kept in a list until the
// application closes or detaches it. Owns its policy and its sessions. Any
// thread may call; the acceptor's lock guards the list (and is held while
// the policy's session hook runs). The policy is asked from several threads.
#ifndef _KN_SESSION_ACCEPTOR_H
#define _KN_SESSION_ACCEPTOR_H

#include <KNDirectConnection.h>
#include <KNNodeSpec.h>
#include <List.h>
#include <Locker.h>
#include <Messenger.h>
#include <OS.h>

#include <memory>

class KNAccessPolicy;
class knTLSCredentials;
struct sockaddr_in;

class KNSessionAcceptor : public BLocker {
 public:
  // Takes ownership of `policy`; every session's messages and events go to
  // `target`.
  KNSessionAcceptor(const BMessenger& target, KNAccessPolicy* policy, bool startNow);
  // Stops listening, waits for the accept thread, closes every session still
  // listed and deletes the policy.
  ~KNSessionAcceptor();

  KNSessionAcceptor(const KNSessionAcceptor&) = delete;
  KNSessionAcceptor& operator=(const KNSessionAcceptor&) = delete;

  // Listens where the policy says (port 0: the first free port from 20000);
  // true when it listens, also when it did already.
  bool Start();
  // Before Start: every incoming connection must then pass a TLS handshake
  // under these credentials, with a client certificate from their CA,
  // before its identity is read. Null (the default): plain TCP.
  void SetTLSCredentials(std::shared_ptr<const knTLSCredentials> credentials);
  // This host's name and the bound port, once started.
  KNNodeSpec GetAcceptSpec() const;

  // The session with that id (its position in *index when given), or null.
  KNDirectConnection* GetConnectionByID(int32 id, int32* index) KN_REQUIRES(this);
  // Deletes the session; -1 when there is none, else 0.
  status_t CloseSession(int32 id);
  void CloseAllSessions();
  // Takes the session off the list; the caller owns it now. Null when none.
  KNDirectConnection* DetachSession(int32 id);
  // Appends every session to `out` (the caller owns them now).
  void DetachAllSessions(BList& out);
  // A copy to that session; the platform's status, -1 when there is none.
  status_t SendMessageToSession(int32 id, const BMessage& message);
  // A copy to every session; 0, or the status of the last send that failed.
  status_t SendMessageToAllSessions(const BMessage& message);

 private:
  static status_t acceptLoopStub(void* acceptor);
  // Accepts and reads the identities of every incoming connection at once
  // (a silent or slow peer holds up no other), until the listening socket is
  // shut down.
  void acceptLoop();
  // Admits or refuses a connection whose identity has come, on the accept
  // thread; the socket is its own.
  void admit(int connected, const sockaddr_in& peer, KNNodeSpec& identity);
  // Lists the session, lets the policy see it, answers the peer on the
  // session's socket and starts it; false (and off the list again) when any
  // of that fails.
  bool keep(KNDirectConnection* session, int connected) KN_REQUIRES(this);
  bool isStopping();

  // Guarded by the lock.
  BList sessions KN_GUARDED_BY(this);  // of KNDirectConnection *, owned
  bool stopping KN_GUARDED_BY(this);

  // Set by Start (under the lock), then constant until destruction.
  thread_id acceptThread;
  KNNodeSpec acceptSpec;
  int listenSocket;
  // Before Start; the accept thread reads it under the lock.
  std::shared_ptr<const knTLSCredentials> tlsCredentials KN_GUARDED_BY(this);

  // Constant after construction.
  KNAccessPolicy* const policy;  // owned
  const BMessenger target;
};

#endif  // _KN_SESSION_ACCEPTOR_H
