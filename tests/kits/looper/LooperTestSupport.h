// Helpers shared by the looper tests: a looper whose handling the test
// supplies, latches and gates with generous hang guards.
#ifndef LOOPER_TEST_SUPPORT_H
#define LOOPER_TEST_SUPPORT_H

#include <Looper.h>
#include <Message.h>
#include <OS.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "ThreadCensus.h"
#include "Waiting.h"

namespace looper_test {

using testsupport::kHangGuard;

// Opens once its count reaches zero.
class Latch {
 public:
  explicit Latch(int count = 1) : fCount(count) {}

  void CountDown() {
    std::lock_guard<std::mutex> lock(fMutex);
    if (fCount > 0 && --fCount == 0) fOpen.notify_all();
  }
  bool IsOpen() {
    std::lock_guard<std::mutex> lock(fMutex);
    return fCount == 0;
  }
  // Counts down for a looper's destruction: Wait then also waits until the
  // looper thread has ended, for a looper has gone only once its base class
  // is destroyed too (until then it still takes posts).
  void CountDownForLooper(thread_id looperThread) {
    {
      std::lock_guard<std::mutex> lock(fMutex);
      fLooperThread = looperThread;
    }
    CountDown();
  }
  // True once open; false when `timeout` passed first.
  bool Wait(std::chrono::milliseconds timeout = kHangGuard) {
    std::unique_lock<std::mutex> lock(fMutex);
    if (!fOpen.wait_for(lock, timeout, [&] { return fCount == 0; })) return false;
    const thread_id thread = fLooperThread;
    fLooperThread = -1;
    lock.unlock();
    if (thread >= 0 && thread != find_thread(nullptr)) {
      status_t exitValue;
      wait_for_thread(thread, &exitValue);
    }
    return true;
  }

 private:
  std::mutex fMutex;
  std::condition_variable fOpen;
  int fCount;
  thread_id fLooperThread = -1;
};

// A looper that hands each message to a function of the test and opens a
// latch when it is destroyed.
class TestLooper : public BLooper {
 public:
  using Handling = std::function<void(TestLooper* self, BMessage* message)>;

  explicit TestLooper(Handling handling, int32 capacity = B_LOOPER_PORT_DEFAULT_CAPACITY,
                      const char* name = "test looper")
      : BLooper(name, B_NORMAL_PRIORITY, capacity), fHandling(std::move(handling)) {}
  ~TestLooper() override {
    if (fDestroyed != nullptr) fDestroyed->CountDownForLooper(Thread());
  }

  void MessageReceived(BMessage* message) override { fHandling(this, message); }
  bool QuitRequested() override {
    ++quitRequests;
    return allowQuit.load();
  }

  // Opened by the destructor.
  void SignalOnDestruction(Latch* latch) { fDestroyed = latch; }

  std::atomic<bool> allowQuit{true};
  std::atomic<int> quitRequests{0};

 private:
  Handling fHandling;
  Latch* fDestroyed = nullptr;
};

}  // namespace looper_test

#endif  // LOOPER_TEST_SUPPORT_H
