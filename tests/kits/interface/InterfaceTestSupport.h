// Helpers shared by the interface kit tests: closing windows and waiting for
// their threads, reading a window's frame buffer, counting the process's
// threads and descriptors, latches with generous hang guards, and scoped
// environment settings.
#ifndef INTERFACE_TEST_SUPPORT_H
#define INTERFACE_TEST_SUPPORT_H

#include <GraphicsDefs.h>
#include <OS.h>
#include <Window.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "Waiting.h"

namespace interface_test {

using testsupport::kHangGuard;
using testsupport::kHangGuardMicros;

// The B_RGB32 word of a colour as the kit stores it.
constexpr uint32 Word(uint8 red, uint8 green, uint8 blue) {
  return 0xff000000u | (uint32(red) << 16) | (uint32(green) << 8) | blue;
}

// Quits `window` (locking it first) and waits until its thread has ended, so
// that the window, its views and whatever it held are gone on return.
void CloseWindow(BWindow* window);

// The pixel of the window's frame buffer at (x, y) (window coordinates), or
// nothing when the window cannot be locked or the point lies outside.
std::optional<uint32> WindowPixel(BWindow* window, int32 x, int32 y);
// The frame buffer's size.
bool WindowBufferSize(BWindow* window, int32* width, int32* height);

int CountThreads();      // of this process
int CountDescriptors();  // open file descriptors of this process
// A thread that ended unwatched, or was just joined, may still be listed
// for a moment: waits (within a hang guard) until no more than `expected`
// are, and returns the last count.
int SettledThreadCount(int expected);

// Opens once its count reaches zero.
class Latch {
 public:
  explicit Latch(int count = 1) : fCount(count) {}
  void CountDown();
  bool Wait(std::chrono::milliseconds timeout = kHangGuard);
  bool IsOpen();

 private:
  std::mutex fMutex;
  std::condition_variable fOpen;
  int fCount;
};

// Sets (or, with no value, unsets) an environment variable for the scope.
// Only between windows: the kit reads its settings when the first window or
// screen of the process appears.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, std::optional<std::string> value);
  ~ScopedEnvironment();

 private:
  std::string fName;
  std::optional<std::string> fOld;
};

}  // namespace interface_test

#endif  // INTERFACE_TEST_SUPPORT_H
