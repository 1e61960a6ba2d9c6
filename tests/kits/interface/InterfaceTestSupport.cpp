/*
 * Lets the tests end windows and inspect the process from outside the kit. The pixel and size
 * readers lock the window, give up after the hang guard, and reach its surface through the kit's
 * internal link. The thread and descriptor counts are plain samples, meant to be compared before
 * and after some work. Latch is a gate that opens once and stays open, and ScopedEnvironment puts
 * the earlier value back when its scope ends.
 */
#include "InterfaceTestSupport.h"

#include <dirent.h>

#include <cstdlib>

#include "ThreadCensus.h"
#include "Waiting.h"
#include "interface/internal/WindowAccess.h"
#include "interface/internal/WindowLink.h"

namespace interface_test {

namespace {

int CountEntries(const char* directory) {
  DIR* dir = opendir(directory);
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace

void CloseWindow(BWindow* window) {
  // Read before Quit, since the window may already be deleted when Quit returns.
  const thread_id thread = window->Thread();
  if (window->Lock()) window->Quit();
  // A window that was never shown has a negative thread id, and a thread that closes its own
  // window cannot wait for itself.
  if (thread >= 0 && thread != find_thread(nullptr)) {
    status_t exitValue;
    wait_for_thread(thread, &exitValue);
  }
}

std::optional<uint32> WindowPixel(BWindow* window, int32 x, int32 y) {
  if (window->LockWithTimeout(kHangGuardMicros) != B_OK) return std::nullopt;
  const kits::Surface& surface = kits::WindowAccess::Link(window)->state.surface;
  std::optional<uint32> pixel;
  if (x >= 0 && y >= 0 && x < surface.Width() && y < surface.Height()) {
    // The stride is applied as a count of 32-bit pixels, not of bytes.
    pixel = surface.Pixels()[size_t(y) * size_t(surface.Stride()) + size_t(x)];
  }
  window->Unlock();
  return pixel;
}

bool WindowBufferSize(BWindow* window, int32* width, int32* height) {
  if (window->LockWithTimeout(kHangGuardMicros) != B_OK) return false;
  const kits::Surface& surface = kits::WindowAccess::Link(window)->state.surface;
  *width = surface.Width();
  *height = surface.Height();
  window->Unlock();
  return true;
}

int CountThreads() { return testsupport::CountSystemThreads(); }

int SettledThreadCount(int expected) {
  int count = CountThreads();
  // The last sample is kept even when the wait runs out, so the caller's comparison fails with the
  // real number.
  testsupport::Eventually([&] {
    count = CountThreads();
    return count <= expected;
  });
  return count;
}

int CountDescriptors() {
  // The directory being read holds one descriptor itself.
  return CountEntries("/proc/self/fd") - 1;
}

void Latch::CountDown() {
  std::lock_guard<std::mutex> lock(fMutex);
  // A call on an open latch changes nothing: the count stops at zero.
  if (fCount > 0 && --fCount == 0) fOpen.notify_all();
}

bool Latch::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(fMutex);
  return fOpen.wait_for(lock, timeout, [&] { return fCount == 0; });
}

bool Latch::IsOpen() {
  std::lock_guard<std::mutex> lock(fMutex);
  return fCount == 0;
}

ScopedEnvironment::ScopedEnvironment(const char* name, std::optional<std::string> value)
    : fName(name) {
  // Copied into a string, because the setenv below may invalidate the pointer that getenv
  // returned.
  if (const char* old = std::getenv(name)) fOld = old;
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  if (fOld) {
    setenv(fName.c_str(), fOld->c_str(), 1);
  } else {
    unsetenv(fName.c_str());
  }
}

}  // namespace interface_test
