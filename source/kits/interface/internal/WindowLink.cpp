/*
 * Carries progress from the presenter to waiting threads. The Note methods update the counters
 * under fProgressMutex and wake every waiter, and each waiter then checks its own condition again.
 */
#include "WindowLink.h"

#include <chrono>

namespace kits {

namespace {

template <class Done>
bool WaitFor(std::condition_variable& progress, std::unique_lock<std::mutex>& lock,
             bigtime_t timeout, Done done) {
  // Waits without a deadline, as adding the infinite value to the current time would overflow.
  if (timeout == B_INFINITE_TIMEOUT) {
    progress.wait(lock, done);
    return true;
  }
  return progress.wait_for(lock, std::chrono::microseconds(timeout), done);
}

}  // namespace

void WindowLink::NotePresented(uint64 serial) {
  std::lock_guard<std::mutex> lock(fProgressMutex);
  // The count only rises, so a late report of an older serial undoes nothing.
  if (serial > fPresented) fPresented = serial;
  fProgress.notify_all();
}

void WindowLink::NoteSnapshot(uint64 generation, const std::string& path) {
  std::lock_guard<std::mutex> lock(fProgressMutex);
  if (generation > fSaved) fSaved = generation;
  fLastSnapshot = path;
  fProgress.notify_all();
}

void WindowLink::NoteDisplayLost() {
  std::lock_guard<std::mutex> lock(fProgressMutex);
  fDisplayLost = true;
  fProgress.notify_all();
}

status_t WindowLink::WaitPresented(uint64 serial, bigtime_t timeout) {
  std::unique_lock<std::mutex> lock(fProgressMutex);
  if (!WaitFor(fProgress, lock, timeout, [&] { return fPresented >= serial || fDisplayLost; })) {
    return B_TIMED_OUT;
  }
  // A serial presented before the display was lost still counts as success.
  return fPresented >= serial ? B_OK : B_NO_INIT;
}

bool WindowLink::WaitSnapshot(uint64 generation, bigtime_t timeout, std::string* path) {
  std::unique_lock<std::mutex> lock(fProgressMutex);
  if (!WaitFor(fProgress, lock, timeout, [&] { return fSaved >= generation; })) return false;
  // This is the latest file saved, which may show a newer generation than the one asked for.
  if (path != nullptr) *path = fLastSnapshot;
  return true;
}

}  // namespace kits
