// The body of knWait (a template, so it sits beside its declaration).
#include <chrono>

// Deadlines at or beyond this many microseconds would overflow the
// nanosecond clock of the condition variable; they count as endless.
constexpr bigtime_t kKnEndlessDeadline = INT64_MAX / 1000 - 1;

template <class Ready>
status_t knWait(knThreadEntry& self, const std::shared_ptr<knWaitable>& on,
                std::unique_lock<std::mutex>& lock, bigtime_t deadline, Ready ready) {
  if (ready()) return B_OK;
  {
    std::lock_guard<std::mutex> guard(self.waitLock);
    self.waitingOn = on;
  }
  // The clock of system_time() (CLOCK_MONOTONIC) is steady_clock's.
  const auto until = std::chrono::steady_clock::time_point(
      std::chrono::microseconds(deadline < kKnEndlessDeadline ? deadline : kKnEndlessDeadline));
  status_t result = B_OK;
  while (!ready()) {
    if (self.killed.load()) {
      result = B_INTERRUPTED;
      break;
    }
    if (deadline >= kKnEndlessDeadline) {
      on->changed.wait(lock);
    } else if (on->changed.wait_until(lock, until) == std::cv_status::timeout && !ready()) {
      result = B_TIMED_OUT;
      break;
    }
  }
  std::lock_guard<std::mutex> guard(self.waitLock);
  self.waitingOn.reset();
  return result;
}
