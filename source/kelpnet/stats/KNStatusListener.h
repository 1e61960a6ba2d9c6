// The running tree seen from outside. Every node answers KN_INTERNAL_GETSTATS
// with its counters, identity and components under "knStats" in its success
// replies (a node that knows no such query answers without it). A status
// listener lets a program such as kelpnet-top ask a tree for them over TCP:
// it listens for sessions that prove the password of its password file (the
// same identity exchange and password check that guard a server), takes
// KN_INTERNAL_GETSTATS requests from them, gathers the answers of every node
// the request's "knTo" paths reach (the whole tree when it names none) and
// sends them back in one message once the tree's completion says all are in.
#ifndef _KN_STATUS_LISTENER_H
#define _KN_STATUS_LISTENER_H

#include <Looper.h>
#include <Message.h>
#include <SupportDefs.h>

#include <memory>
#include <string>

// The codes of the reply template and the completion a listener's query
// carries; a root with a listener hands them to it instead of sending them up.
enum : uint32 {
  KN_CODE_STATUS_REPLY = B_MAKE_TYPE_CODE('k', 'n', 'S', 'r'),
  KN_CODE_STATUS_DONE = B_MAKE_TYPE_CODE('k', 'n', 'S', 'd'),
};

// Fields of "knStats" (a message) and of a listener's answer. The types are in
// the comments; the counters are totals since the node started.
inline constexpr char KN_NAME_STATS_PID[] = "knPid";                  // int32
inline constexpr char KN_NAME_STATS_IN[] = "knIn";                    // int64: messages handled
inline constexpr char KN_NAME_STATS_OUT[] = "knOut";                  // int64: posted to neighbours
inline constexpr char KN_NAME_STATS_TOWORKERS[] = "knToWorkers";      // int64: delivered to workers
inline constexpr char KN_NAME_STATS_REPLIES[] = "knReplies";          // int64: success replies
inline constexpr char KN_NAME_STATS_FAILURES[] = "knFailures";        // int64: failure replies
inline constexpr char KN_NAME_STATS_DROPS[] = "knDrops";              // int64: all drops
inline constexpr char KN_NAME_STATS_DROPPED[] = "knDropped";          // message: int64 per reason
inline constexpr char KN_NAME_STATS_QUEUE[] = "knQueue";              // int64: waiting now
inline constexpr char KN_NAME_STATS_QUEUEHIGH[] = "knQueueHigh";      // int64: most seen waiting
inline constexpr char KN_NAME_STATS_FILESSERVED[] = "knFilesServed";  // int64
inline constexpr char KN_NAME_STATS_FILESRECEIVED[] = "knFilesReceived";  // int64
// Repeated messages, one per worker: KN_NAME_NODENAME (its name),
// KN_NAME_WORKERID, KN_NAME_STATS_QUEUE and KN_NAME_STATS_HANDLED.
inline constexpr char KN_NAME_STATS_WORKERS[] = "knWorkerStats";
inline constexpr char KN_NAME_STATS_HANDLED[] = "knHandled";  // int64
// Repeated messages, one per child or link: KN_NAME_CID, KN_NAME_NODENAME,
// KN_NAME_STATS_LINK, KN_NAME_STATS_TOSTREAM, KN_NAME_STATS_FROMSTREAM; for a
// connection also KN_NAME_STATS_PEER, KN_NAME_TRANSMISSIONENCODING and the
// connection's counters below.
inline constexpr char KN_NAME_STATS_STREAMS[] = "knStreams";
// A node process's connection to its parent: a message of the connection
// fields below.
inline constexpr char KN_NAME_STATS_PARENT[] = "knParentConnection";
inline constexpr char KN_NAME_STATS_LINK[] = "knLink";                        // bool
inline constexpr char KN_NAME_STATS_TOSTREAM[] = "knToStream";                // int64
inline constexpr char KN_NAME_STATS_FROMSTREAM[] = "knFromStream";            // int64
inline constexpr char KN_NAME_STATS_PEER[] = "knPeer";                        // string "ADDR:PORT"
inline constexpr char KN_NAME_STATS_SENT[] = "knSent";                        // int64 messages
inline constexpr char KN_NAME_STATS_RECEIVED[] = "knReceived";                // int64 messages
inline constexpr char KN_NAME_STATS_BYTESBEFORE[] = "knBytesBeforeEncoding";  // int64
inline constexpr char KN_NAME_STATS_BYTESSENT[] = "knBytesSent";              // int64
inline constexpr char KN_NAME_STATS_BYTESRECEIVED[] = "knBytesReceived";      // int64
// The frame arriving now: bytes come of its total (both 0 between frames).
inline constexpr char KN_NAME_STATS_FRAMERECEIVED[] = "knFrameReceived";  // int64
inline constexpr char KN_NAME_STATS_FRAMETOTAL[] = "knFrameTotal";        // int64
// A listener's answer (code KN_INTERNAL_GETSTATS): one reply per node that
// answered, as it came ("knFrom", and "knStats" from a node that has them),
// and whether the tree's completion came before the listener stopped waiting.
inline constexpr char KN_NAME_STATS_NODES[] = "knNodes";        // message, repeated
inline constexpr char KN_NAME_STATS_COMPLETE[] = "knComplete";  // bool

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
