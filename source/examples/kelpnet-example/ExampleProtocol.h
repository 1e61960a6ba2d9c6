// The messages between the example application and its worker, which runs
// on every node of the example's tree.
#ifndef _KN_EXAMPLE_PROTOCOL_H
#define _KN_EXAMPLE_PROTOCOL_H

#include <SupportDefs.h>

namespace example {

// Where the build puts the worker add-on, relative to the build directory.
constexpr char kWorkerAddOn[] = "add-ons/x86/ExampleWorker";

// A job: count the primes in [kFrom, kTo). The worker answers with kResult,
// sent to the application ("/..") with the job's kJob number, kCount, and
// where it ran: kNodePath and kPid.
constexpr uint32 kCountPrimes = B_MAKE_TYPE_CODE('x', 'P', 'r', 'm');
constexpr uint32 kResult = B_MAKE_TYPE_CODE('x', 'R', 's', 't');
constexpr char kJob[] = "job";
constexpr char kFrom[] = "from";
constexpr char kTo[] = "to";
constexpr char kCount[] = "count";
constexpr char kNodePath[] = "nodePath";
constexpr char kPid[] = "pid";

// A large file for the application: the worker answers kSendFile with kFile,
// sent to "/..", holding kBytes bytes of data in kData, so that the
// application can watch it travel.
constexpr uint32 kSendFile = B_MAKE_TYPE_CODE('x', 'S', 'n', 'd');
constexpr uint32 kFile = B_MAKE_TYPE_CODE('x', 'F', 'i', 'l');
constexpr char kBytes[] = "bytes";
constexpr char kData[] = "data";

}  // namespace example

#endif  // _KN_EXAMPLE_PROTOCOL_H
