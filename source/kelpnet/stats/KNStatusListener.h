// The running tree seen from outside. Every node answers KN_INTERNAL_GETSTATS
// with its counters, identity and components under "knStats" in its success
// replies (a node that knows no such query answers without it). A status
// listener lets a program such as kelpnet-top ask a tree for them over TCP:
// it listens for sessions that prove the password of its password file (the
// same identity exchange and password check that guard a server), takes
// KN_INTERNAL_GETSTATS requests from them, gathers the answers of every node
// the request's "knTo" paths reach (the whole tree when it names none) and
// sends them back in one message once the tree's completion says all are in.
// The codes and field names of queries and answers are in KelpnetDefs.h.
#ifndef _KN_STATUS_LISTENER_H
#define _KN_STATUS_LISTENER_H

#include <KelpnetDefs.h>
#include <Looper.h>
#include <Message.h>
#include <SupportDefs.h>

#include <memory>
#include <string>

// The environment that KNStartStatusListenerFromEnvironment reads.
inline constexpr char KN_STATUS_ENVIRONMENT[] = "KELPNET_STATUS";
inline constexpr char KN_STATUS_PASSWORD_ENVIRONMENT[] = "KELPNET_STATUS_PASSWORD_FILE";

class KNSessionAcceptor;
class knStatusLooper;
class knStatusPulse;

class KNStatusListener {
 public:
  // Stops listening and closes every session; queries still out are
  // dropped. The root must still run, or have ended already.
  ~KNStatusListener();
  KNStatusListener(const KNStatusListener&) = delete;
  KNStatusListener& operator=(const KNStatusListener&) = delete;

  // Where it listens: "ADDR:PORT" with the port bound.
  const std::string& GetAddress() const;

 private:
  friend KNStatusListener* KNStartStatusListener(BLooper*, const char*, const char*);
  KNStatusListener();

  std::string address;
  knStatusLooper* looper;  // ends by quitting
  std::unique_ptr<KNSessionAcceptor> acceptor;
  std::unique_ptr<knStatusPulse> pulse;
};

// A status listener for the tree of `root` (as KNCreateRootNode made it) at
// `address`, "ADDR:PORT" or "PORT" (then on the loopback interface; port 0
// takes the first free one from 20000), admitting only sessions that give the
// password held in `passwordFile` (a file only its owner may use). Null,
// after one line on standard output saying why, when the address does not
// parse, the password file cannot be read or nothing could be bound. The
// caller owns the listener and deletes it before or after the root ends.
KNStatusListener* KNStartStatusListener(BLooper* root, const char* address,
                                        const char* passwordFile);

// The password in the file at `path` as a status listener and its clients
// read it: its text less one final line end. False, with *whyNot saying what
// is wrong ("is empty"), when it cannot be read, is no regular file, grants
// any permission to group or others, is empty, too long or holds a zero byte.
bool KNReadPasswordFile(const char* path, std::string* password, std::string* whyNot);

// KNStartStatusListener with KELPNET_STATUS and KELPNET_STATUS_PASSWORD_FILE;
// null, silently, when KELPNET_STATUS is unset or empty, and null with one
// line when KELPNET_STATUS_PASSWORD_FILE is missing or unreadable.
KNStatusListener* KNStartStatusListenerFromEnvironment(BLooper* root);

#endif  // _KN_STATUS_LISTENER_H
