// The framework's scoped locks: knMessengerLock on a looper through its
// messenger, and knMutex with its guard and condition waits.
#include <Looper.h>
#include <Messenger.h>
#include <knMessengerLock.h>
#include <knMutex.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "Waiting.h"

namespace {

TEST(knMessengerLock, HoldsALiveLooperForItsScope) {
  BLooper* looper = new BLooper("messenger lock");
  const BMessenger messenger(looper);
  ASSERT_GT(looper->Run(), 0);
  {
    knMessengerLock lock(messenger, looper);
    ASSERT_TRUE(lock.IsLocked());
    EXPECT_TRUE(looper->IsLocked());
    // Re-entrant: a second guard nests and gives back only its own level.
    {
      knMessengerLock inner(messenger, looper);
      EXPECT_TRUE(inner.IsLocked());
      EXPECT_EQ(2, looper->CountLocks());
    }
    EXPECT_EQ(1, looper->CountLocks());
  }
  EXPECT_FALSE(looper->IsLocked());
  ASSERT_TRUE(looper->Lock());
  EXPECT_EQ(B_OK, looper->QuitAndWait());
}

// Once the looper has gone the guard refuses, without touching the memory the
// looper had (the sanitizer build would tell).
TEST(knMessengerLock, RefusesALooperThatHasGone) {
  BLooper* looper = new BLooper("gone");
  const BMessenger messenger(looper);
  ASSERT_GT(looper->Run(), 0);
  ASSERT_TRUE(looper->Lock());
  ASSERT_EQ(B_OK, looper->QuitAndWait());
  knMessengerLock lock(messenger, looper);
  EXPECT_FALSE(lock.IsLocked());
}

// A condition wait gives the mutex up while it waits: the other thread can
// take it, change the state and wake the waiter, which holds it again when
// the wait returns.
TEST(knMutex, AConditionWaitLetsOthersInAndHoldsItAgainOnReturn) {
  knMutex mutex;
  std::condition_variable_any changed;
  bool ready = false;
  bool waiterSawReady = false;
  std::thread waiter([&] {
    knMutexLock lock(mutex);
    changed.wait(mutex, [&] { return ready; });
    waiterSawReady = ready;
  });
  {
    knMutexLock lock(mutex);
    ready = true;
  }
  changed.notify_all();
  waiter.join();
  EXPECT_TRUE(waiterSawReady);
  // Free again: a guard takes it at once.
  knMutexLock lock(mutex);
}

// While one guard holds the mutex, another thread's guard waits for it.
TEST(knMutex, AGuardExcludesOtherThreadsUntilItEnds) {
  knMutex mutex;
  std::atomic<bool> entered{false};
  std::thread other;
  {
    knMutexLock lock(mutex);
    other = std::thread([&] {
      knMutexLock otherLock(mutex);
      entered = true;
    });
    // However long the other thread tries, it does not get in.
    for (int i = 0; i < 1000; i++) std::this_thread::yield();
    EXPECT_FALSE(entered);
  }
  EXPECT_TRUE(testsupport::Eventually([&] { return entered.load(); }));
  other.join();
}

}  // namespace
