// What the node tests' add-on components understand and answer, shared by
// the add-on and the tests that drive it.
#ifndef _KN_NODE_TEST_PROTOCOL_H
#define _KN_NODE_TEST_PROTOCOL_H

#include <SupportDefs.h>

namespace nodetest {

// Where the build puts the add-on, relative to the build directory.
constexpr char kAddOnFile[] = "add-ons/x86/NodeTestComponents";

// Archive fields of every component in the add-on.
constexpr char kName[] = "testName";      // string: the component's name
constexpr char kReporter[] = "reporter";  // pointer: the BLooper that gets reports

// A worker reports every message it is given, unless the code is one below,
// with kReport: its name, its node's path, the code and the fields below.
constexpr uint32 kReport = B_MAKE_TYPE_CODE('n', 'r', 'e', 'p');
constexpr char kWorker[] = "worker";      // string
constexpr char kNodePath[] = "nodePath";  // string
constexpr char kCode[] = "code";          // int32: the code of the message reported
constexpr char kSerial[] = "serial";      // int32: copied when the message has it
constexpr char kSeenTo[] = "seenTo";      // strings: the "knTo" values the worker saw

// Posts its "message" field to the worker's node, as if the worker sent it.
constexpr uint32 kForward = B_MAKE_TYPE_CODE('n', 'f', 'w', 'd');
constexpr char kMessage[] = "message";
// Makes the worker's looper quit by itself.
constexpr uint32 kQuitYourself = B_MAKE_TYPE_CODE('n', 'q', 'u', 'i');
// Reports kBlocked, waits for the semaphore "gate", then reports kUnblocked.
constexpr uint32 kBlock = B_MAKE_TYPE_CODE('n', 'b', 'l', 'k');
constexpr uint32 kBlocked = B_MAKE_TYPE_CODE('n', 'b', 'l', 'd');
constexpr uint32 kUnblocked = B_MAKE_TYPE_CODE('n', 'u', 'n', 'b');
constexpr char kGate[] = "gate";  // int32 sem_id
// Holds the worker's node itself: asked on the node's thread whether it wants
// the message, the worker reports kNodeHeld and waits for the semaphore
// "gate" before it says no, so the node handles nothing else meanwhile.
constexpr uint32 kHoldNode = B_MAKE_TYPE_CODE('n', 'h', 'l', 'd');
constexpr uint32 kNodeHeld = B_MAKE_TYPE_CODE('n', 'h', 'l', 'n');
// Counted, and answered by posting kEcho (knTo "/..") to the worker's node.
constexpr uint32 kBurst = B_MAKE_TYPE_CODE('n', 'b', 'u', 'r');
constexpr uint32 kEcho = B_MAKE_TYPE_CODE('n', 'e', 'c', 'o');
// Answered with kCount holding "count": how many kBurst messages arrived.
constexpr uint32 kCountQuery = B_MAKE_TYPE_CODE('n', 'c', 'n', 'q');
constexpr uint32 kCount = B_MAKE_TYPE_CODE('n', 'c', 'n', 't');
constexpr char kCountField[] = "count";
// A code no worker is interested in.
constexpr uint32 kBoring = B_MAKE_TYPE_CODE('n', 'b', 'o', 'r');
// Sent by a worker's destructor, with its name and node path.
constexpr uint32 kGone = B_MAKE_TYPE_CODE('n', 'g', 'o', 'n');

}  // namespace nodetest

#endif  // _KN_NODE_TEST_PROTOCOL_H
