// Clocks and sleeping.
#include <OS.h>

#include <ctime>

#include "internal/knThreadTable.h"

bigtime_t system_time() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<bigtime_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

uint32 real_time_clock() { return static_cast<uint32>(time(nullptr)); }

namespace {

// Sleeps the calling thread until `deadline`; a resume after a suspend (or a
// kill) ends the sleep early.
status_t SleepUntil(bigtime_t deadline) {
  knThreadRef self = knCurrentThread();
  std::unique_lock<std::mutex> lock(self->mutex);
  self->state = B_THREAD_ASLEEP;
  status_t waited = knWait(*self, self, lock, deadline, [&] { return self->wakePending; });
  self->state = B_THREAD_RUNNING;
  switch (waited) {
    case B_OK:  // woken by resume_thread
      self->wakePending = false;
      return B_INTERRUPTED;
    case B_TIMED_OUT:
      return B_OK;
    default:
      return waited;
  }
}

}  // namespace

status_t snooze(bigtime_t microseconds) {
  if (microseconds < 0) microseconds = 0;
  const bigtime_t now = system_time();
  const bigtime_t deadline =
      microseconds >= B_INFINITE_TIMEOUT - now ? B_INFINITE_TIMEOUT : now + microseconds;
  return SleepUntil(deadline);
}

status_t snooze_until(bigtime_t time, int timeBase) {
  if (timeBase != B_SYSTEM_TIMEBASE) return B_BAD_VALUE;
  return SleepUntil(time);
}
