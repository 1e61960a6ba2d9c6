// Waiting in tests: on events, with a guard against hangs that correct code
// never comes near, however busy the machine is.
#ifndef KN_TEST_WAITING_H
#define KN_TEST_WAITING_H

#include <SupportDefs.h>

#include <chrono>
#include <functional>
#include <string>

namespace testsupport {

// Only a guard against hangs: a wait that reaches it fails its test. Correct
// code under a sanitizer, on a machine whose every core is busy, can be a
// hundred times slower than alone: a guard never times work.
constexpr std::chrono::seconds kHangGuard(300);
constexpr bigtime_t kHangGuardMicros = bigtime_t(kHangGuard.count()) * 1000000;

// Checks `condition` every millisecond or so until it holds; false once
// `guard` has passed without it.
bool Eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds guard = kHangGuard);

// "<stem>-<pid>": a name for a file or directory that no other process
// running the suites on this machine uses at the same time.
std::string UniqueName(const std::string& stem);

}  // namespace testsupport

#endif  // KN_TEST_WAITING_H
