// The framework's vocabulary: message codes, type codes of its flattenable
// records, stream flags and the names of every field the library reads or
// writes. Plain constants and one pure lookup function; safe from any thread.
#ifndef _KELPNET_DEFS_H
#define _KELPNET_DEFS_H

#include <SupportDefs.h>

// Every code is 'K' 'e' 'N' followed by a low byte that tells it apart.
#define KN_MAKE_CODE(low) ((uint32)0x4B654E00u | (uint32)(uint8)(low))

// Message codes. The band markers (*_BASE, *_LARGEST) are never sent.
enum : uint32 {
  KN_COMMAND_BASE = KN_MAKE_CODE(0x6F),
  KN_COMMAND_ADDCOMPONENTS = KN_MAKE_CODE(0x70),
  KN_COMMAND_REMOVECOMPONENTS = KN_MAKE_CODE(0x71),
  KN_COMMAND_SETPARAMETERS = KN_MAKE_CODE(0x72),
  KN_COMMAND_GETPARAMETERS = KN_MAKE_CODE(0x73),
  KN_COMMAND_QUIT = KN_MAKE_CODE(0x74),

  KN_CODE_CONNECTIONOPEN = KN_MAKE_CODE(0x8D),
  KN_CODE_CONNECTIONCLOSED = KN_MAKE_CODE(0x8E),

  // Transmission encodings: values of "knTransmissionEncoding"; the batch
  // and light-compression codes are also the what-codes of their envelopes.
  KN_ENCODING_NONE = KN_MAKE_CODE(0x97),
  KN_ENCODING_BATCH = KN_MAKE_CODE(0x98),
  KN_ENCODING_ZLIBLIGHT = KN_MAKE_CODE(0x99),
  KN_ENCODING_ZLIBMEDIUM = KN_MAKE_CODE(0x9A),
  KN_ENCODING_ZLIBHEAVY = KN_MAKE_CODE(0x9B),

  KN_INTERNAL_BASE = KN_MAKE_CODE(0xA1),
  KN_INTERNAL_NODEPATH = KN_MAKE_CODE(0xA2),
  KN_INTERNAL_KILLME = KN_MAKE_CODE(0xA3),
  KN_INTERNAL_NEEDFILE = KN_MAKE_CODE(0xA4),
  KN_INTERNAL_HEREISFILE = KN_MAKE_CODE(0xA5),
  KN_INTERNAL_TAG_UNREF = KN_MAKE_CODE(0xA6),
  KN_INTERNAL_NOOP = KN_MAKE_CODE(0xA7),
  KN_INTERNAL_LINKREQUEST = KN_MAKE_CODE(0xA8),
  KN_INTERNAL_NEWLINK = KN_MAKE_CODE(0xA9),
  KN_INTERNAL_LINKREPLY = KN_MAKE_CODE(0xAA),
  KN_INTERNAL_LINKREQUESTCOMPLETE = KN_MAKE_CODE(0xAB),
  KN_INTERNAL_REMOVEWORKER = KN_MAKE_CODE(0xAC),
  KN_INTERNAL_WILLCONNECTBACK = KN_MAKE_CODE(0xAD),
  KN_INTERNAL_STOPSENDING = KN_MAKE_CODE(0xAE),
  KN_INTERNAL_STARTUP = KN_MAKE_CODE(0xAF),
  // Asks every node it reaches for its counters, identity and components,
  // which it adds under "knStats" to its success replies.
  KN_INTERNAL_GETSTATS = KN_MAKE_CODE(0xB0),
  KN_INTERNAL_LARGEST = KN_MAKE_CODE(0xB1),
};

// The codes of the reply template and the completion a status listener's query
// carries; a root with a listener hands them to it instead of sending them up.
enum : uint32 {
  KN_CODE_STATUS_REPLY = B_MAKE_TYPE_CODE('k', 'n', 'S', 'r'),
  KN_CODE_STATUS_DONE = B_MAKE_TYPE_CODE('k', 'n', 'S', 'd'),
};

// Type codes under which the framework's records flatten and travel.
enum : type_code {
  KN_NODESPEC_TYPE = KN_MAKE_CODE('n'),
  KN_FILESPEC_TYPE = KN_MAKE_CODE('f'),
  KN_FLAVOR_TYPE = KN_MAKE_CODE('v'),
};

// Bits of a node stream's flag word, also handed to a sorter's routing
// question about a candidate.
enum : uint32 {
  KN_STREAM_FLAG_PARENT = 0x1,   // the question is about the way up; never stored
  KN_STREAM_FLAG_LOCAL = 0x2,    // the far end lives in this process
  KN_STREAM_FLAG_SYMLINK = 0x4,  // the stream is a symbolic link
};

// How long, in seconds, the peer of a connection may stay silent (keepalive
// probes unanswered, data unacknowledged) before the connection closes,
// unless a policy's "keepalive" says otherwise.
inline constexpr int32 KN_DEFAULT_KEEPALIVE_SECONDS = 30;

// Field names. The comment gives the field's type.
inline constexpr char KN_NAME_ADDONSPEC[] = "knAddOnSpec";    // flat KNFileSpec
inline constexpr char KN_NAME_ADVERTISE[] = "knAdvertise";    // string
inline constexpr char KN_NAME_ATTRS[] = "knAttrs";            // message
inline constexpr char KN_NAME_CALLBACKSPEC[] = "knCallback";  // flat KNNodeSpec
inline constexpr char KN_NAME_CACHEROOT[] = "knCacheRoot";    // string, in a spec message
inline constexpr char KN_NAME_CHILDREN[] = "knChildren";      // flat KNNodeSpec / string, repeated
inline constexpr char KN_NAME_CID[] = "knCID";                // int32
inline constexpr char KN_NAME_DATA[] = "knData";              // B_ANY_TYPE data
inline constexpr char KN_NAME_DEBUG[] = "knDebug";            // int32
inline constexpr char KN_NAME_DEFAULTSORTER[] = "knDefaultSorter";    // string
inline constexpr char KN_NAME_DONTSAVEFILE[] = "knDontSaveFile";      // string (empty)
inline constexpr char KN_NAME_FILE[] = "knFile";                      // message
inline constexpr char KN_NAME_FILESPEC[] = "knFileSpec";              // flat KNFileSpec
inline constexpr char KN_NAME_FILES[] = "knFiles";                    // flat KNFileSpec, repeated
inline constexpr char KN_NAME_FROM[] = "knFrom";                      // string
inline constexpr char KN_NAME_HOSTBYROUTE[] = "knHostByRoute";        // bool
inline constexpr char KN_NAME_HOSTNAME[] = "knHostName";              // string
inline constexpr char KN_NAME_OP_ID[] = "knLinkOpID";                 // pointer
inline constexpr char KN_NAME_LINKTARGET[] = "knLinkTarget";          // flat KNNodeSpec
inline constexpr char KN_NAME_NEWLINKID[] = "knNewLinkID";            // int32
inline constexpr char KN_NAME_NODENAME[] = "knNodeName";              // string
inline constexpr char KN_NAME_ONFAILURE[] = "knOnFailure";            // message, repeated
inline constexpr char KN_NAME_ONSUCCESS[] = "knOnSuccess";            // message, repeated
inline constexpr char KN_NAME_PATH[] = "knPath";                      // string
inline constexpr char KN_NAME_POLICY[] = "knPolicy";                  // message
inline constexpr char KN_NAME_PORTNUM[] = "knPortNum";                // int32
inline constexpr char KN_NAME_REGARDING[] = "knRegarding";            // flat record or string
inline constexpr char KN_NAME_SENDQUEUELIMIT[] = "knSendQueueLimit";  // int32, in a spec message
inline constexpr char KN_NAME_SORTERS[] = "knSorters";                // message / string, repeated
inline constexpr char KN_NAME_STATS[] = "knStats";                    // message
inline constexpr char KN_NAME_SPECMESSAGE[] = "knSpecMessage";        // message
inline constexpr char KN_NAME_SYMLINKS[] = "knSymLinks";              // string, repeated
inline constexpr char KN_NAME_TAGREF[] = "knTagRef";                  // int32
inline constexpr char KN_NAME_TAGUNREF[] = "knTagUnref";              // int32
inline constexpr char KN_NAME_THREADPRIORITY[] = "knThreadPriority";  // int32
// TLS credentials of a remote child's connections, in its spec message.
inline constexpr char KN_NAME_TLSCA[] = "knTLSCA";          // string: PEM file path
inline constexpr char KN_NAME_TLSCERT[] = "knTLSCert";      // string: PEM file path
inline constexpr char KN_NAME_TLSKEY[] = "knTLSKey";        // string: PEM file path
inline constexpr char KN_NAME_TO[] = "knTo";                // string, repeated
inline constexpr char KN_NAME_TOCID[] = "knToCID";          // int32
inline constexpr char KN_NAME_TOWORKERS[] = "knToWorkers";  // string, repeated
inline constexpr char KN_NAME_TRANSMISSIONENCODING[] = "knTransmissionEncoding";  // int32
inline constexpr char KN_NAME_WHENDONE[] = "knWhenDone";        // message, repeated
inline constexpr char KN_NAME_WHICHSORTER[] = "knWhichSorter";  // string
inline constexpr char KN_NAME_WORKERID[] = "knWorkerId";        // int32
inline constexpr char KN_NAME_WORKERS[] = "knWorkers";          // message / string, repeated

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

// The name of a message code for debug output; "User Message?" for any value
// that no message of the framework carries. The text is a constant.
const char* knTypeToString(uint32 code);

#endif  // _KELPNET_DEFS_H
