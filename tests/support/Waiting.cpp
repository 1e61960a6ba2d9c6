/*
 * Polls conditions against the steady clock, which changes to the system time do not affect, and
 * builds names from the pid.
 */
#include "Waiting.h"

#include <unistd.h>

#include <thread>

namespace testsupport {

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds guard) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  // Checked before the deadline, so even a zero guard tries once.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string UniqueName(const std::string& stem) { return stem + "-" + std::to_string(getpid()); }

}  // namespace testsupport
