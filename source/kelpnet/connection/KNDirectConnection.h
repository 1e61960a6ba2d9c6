// KNDirectConnection: one TCP session that carries platform messages, seen
// from the application whichever side opened it. What is sent to its
// messenger goes out; what arrives goes to its target, stamped with the
// session's id, together with KN_CODE_CONNECTIONOPEN and
// KN_CODE_CONNECTIONCLOSED. The application owns it; any thread may call.
#ifndef _KN_DIRECT_CONNECTION_H
#define _KN_DIRECT_CONNECTION_H

#include <KNNodeSpec.h>
#include <Message.h>
#include <Messenger.h>
#include <SupportDefs.h>

class KNAccessPolicy;
class knConnection;

class KNDirectConnection {
 public:
  // An outgoing session to the host and port of `peer`, whose spec message
  // carries what the far side's policy wants (such as "password").
  KNDirectConnection(const BMessenger& target, const KNNodeSpec& peer, bool startNow,
                     int32 threadPriority, int32 transmissionEncoding);
  // A session that waits for one incoming connection that `policy` admits
  // (ownership passes to the session), listening where the policy says.
  KNDirectConnection(const BMessenger& target, KNAccessPolicy* policy, bool startNow);
  // A session over `socket` (ownership passes to the session), which has
  // passed the identity exchange with `peer`.
  KNDirectConnection(const BMessenger& target, int socket, const KNNodeSpec& peer, bool startNow,
                     int32 parentID, int32 id, int32 threadPriority, int32 transmissionEncoding);
  // Ends the session after what was sent to it before has gone out.
  virtual ~KNDirectConnection();

  KNDirectConnection(const KNDirectConnection&) = delete;
  KNDirectConnection& operator=(const KNDirectConnection&) = delete;

  // Starts the connection's threads once; true when they run (also when they
  // did already). Messages sent before are queued and go out once it opens.
  bool Start();
  bool IsStarted() const;

  // Hands the connection looper, running, to the caller, who owns it from
  // now on (it ends by quitting); this session then only may be deleted.
  knConnection* DetachConnection();

  // Free for the application's own data; lives as long as the session.
  BMessage* GetUserMessage();
  // The far end as this session knows it: for an accepted session the peer's
  // identity with its host name; for a listening one, once started, where it
  // listens (this host's name and the bound port).
  KNNodeSpec GetNodeSpec() const;
  // The value its received messages carry as "knCID".
  int32 GetId() const;
  // What is sent to this messenger is transmitted.
  BMessenger GetMessenger() const;
  void SetTarget(const BMessenger& target);
  // Every received message and event carries a copy of `tag` under `name`;
  // a null name stops that.
  void SetTagMessage(const char* name, const BMessage& tag);

 private:
  // The code-1 creation message every direct connection gives its looper.
  static BMessage MakeDirectConnectionMessage();
  // The next id of a session that the application opened (0 first).
  static int32 GetNextIdNumber();
  void runLooper(bool startNow);

  // Constant after construction. The looper is never deleted directly: it is
  // told to quit. Calls on it lock it first, through the messenger aimed at
  // it, which fails once it has gone.
  // Null once detached.
  knConnection* connection;
  const BMessenger messenger;
  const int32 id;

  BMessage userMessage;  // the application's
  bool started;          // guarded by the looper's lock
};

#endif  // _KN_DIRECT_CONNECTION_H
