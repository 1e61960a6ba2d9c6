// What the test add-on's worker understands and answers, shared by the
// add-on and the tests that drive it.
#ifndef _KN_TEST_WORKER_PROTOCOL_H
#define _KN_TEST_WORKER_PROTOCOL_H

#include <SupportDefs.h>

namespace testworker {

// A message holding a "replyTo" looper pointer is answered with kEcho.
constexpr char kReplyTo[] = "replyTo";
// The worker's answer: its name, id, node path and handling thread.
constexpr uint32 kEcho = B_MAKE_TYPE_CODE('e', 'c', 'h', 'o');
// A code the worker is not interested in.
constexpr uint32 kBoring = B_MAKE_TYPE_CODE('b', 'o', 'r', 'e');
// Archive field: the worker's name.
constexpr char kName[] = "testName";

}  // namespace testworker

#endif  // _KN_TEST_WORKER_PROTOCOL_H
