// What the server tests' worker and policy add-ons understand and answer,
// shared by the add-ons and the tests that drive them.
#ifndef _KN_SERVER_TEST_PROTOCOL_H
#define _KN_SERVER_TEST_PROTOCOL_H

#include <SupportDefs.h>

namespace servertest {

// Where the build puts the add-ons, relative to the build directory.
constexpr char kWorkerAddOn[] = "add-ons/x86/ServerTestWorker";
constexpr char kPolicyAddOn[] = "test-policies/ServerTestPolicy";

// A kPing is answered with a kPong sent into the tree toward the path in its
// "replyTo" string (the application, "/..", when it has none). The pong
// names the worker ("worker"), its node ("nodePath") and process ("pid") and
// carries the ping's "seq" and "payload" back.
constexpr uint32 kPing = B_MAKE_TYPE_CODE('p', 'i', 'n', 'g');
constexpr uint32 kPong = B_MAKE_TYPE_CODE('p', 'o', 'n', 'g');
constexpr char kReplyTo[] = "replyTo";
constexpr char kWorker[] = "worker";
constexpr char kNodePath[] = "nodePath";
constexpr char kPid[] = "pid";
constexpr char kSeq[] = "seq";

// kLoad messages are only counted; a pong tells how many came before its
// ping ("loads"). A load that carries "work" (int32) keeps the worker busy
// for that many microseconds. Loads that carry "seq" should number 0, 1, 2
// and so on; the pong tells how many did not carry the next number
// ("misordered").
constexpr uint32 kLoad = B_MAKE_TYPE_CODE('l', 'o', 'a', 'd');
constexpr char kLoads[] = "loads";
constexpr char kWork[] = "work";
constexpr char kMisordered[] = "misordered";
constexpr char kPayload[] = "payload";

// A kForward has the worker send the message in its "message" field to its
// node, as code running in that node's process may.
constexpr uint32 kForward = B_MAKE_TYPE_CODE('f', 'w', 'r', 'd');
constexpr char kMessage[] = "message";

// Archive field: the worker's name.
constexpr char kName[] = "name";

// The policy add-on's name, and the line it prints when a node starts under
// it, followed by its archive's "greeting" parameter.
constexpr char kPolicyName[] = "servertest";
constexpr char kGreetingParameter[] = "greeting";
constexpr char kNodeStartLine[] = "ServerTestPolicy: node starts, greeting=";
// The policy's answer to the send queue question, when its archive has it.
constexpr char kSendQueueLimitParameter[] = "sendqueuelimit";

}  // namespace servertest

#endif  // _KN_SERVER_TEST_PROTOCOL_H
