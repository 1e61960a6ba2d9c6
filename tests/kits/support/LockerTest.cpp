/*
 * Checks that BLocker keeps other threads out, lets its holder lock again and respects timeouts.
 * Ownership belongs to a thread, so an attempt by a non-holder has to run on a second thread;
 * OnOtherThread does that and waits for the result. The last test lets four threads contend freely
 * and looks for overlap and lost updates.
 */
#include <Locker.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace {

// Runs `body` on another thread and gives its result.
template <typename Body>
auto OnOtherThread(Body body) {
  // The async policy forces a new thread. A deferred call would run inside get on the calling
  // thread, which may be the holder and would then get the lock.
  return std::async(std::launch::async, body).get();
}

const bigtime_t kHangGuard = 10 * 1000 * 1000;  // µs; only a guard against hangs

TEST(LockerTest, HolderMayLockAgainAndMustUnlockAsOften) {
  BLocker locker("nest");
  EXPECT_STREQ(locker.Name(), "nest");
  ASSERT_TRUE(locker.Lock());
  ASSERT_TRUE(locker.Lock());
  EXPECT_EQ(locker.LockWithTimeout(0), B_OK);  // the caller's already
  EXPECT_EQ(locker.CountLocks(), 3);
  EXPECT_TRUE(locker.IsLocked());

  locker.Unlock();
  locker.Unlock();
  EXPECT_TRUE(locker.IsLocked());
  EXPECT_EQ(OnOtherThread([&] { return locker.LockWithTimeout(0); }), B_TIMED_OUT);

  locker.Unlock();
  EXPECT_FALSE(locker.IsLocked());
  EXPECT_EQ(locker.CountLocks(), 0);
  EXPECT_EQ(OnOtherThread([&] {
              status_t status = locker.LockWithTimeout(0);
              // Released on the thread that took it, since an Unlock from another thread has no
              // effect.
              if (status == B_OK) locker.Unlock();
              return status;
            }),
            B_OK);
}

TEST(LockerTest, OtherThreadTimesOutWhileHeld) {
  BLocker locker;
  ASSERT_TRUE(locker.Lock());
  for (bigtime_t timeout : {bigtime_t(0), bigtime_t(-5), bigtime_t(20 * 1000)}) {
    EXPECT_EQ(OnOtherThread([&] {
                status_t status = locker.LockWithTimeout(timeout);
                // IsLocked answers for the calling thread, so it is false here although the test's
                // main thread holds the lock.
                return std::make_pair(status, locker.IsLocked());
              }),
              std::make_pair(status_t(B_TIMED_OUT), false))
        << "timeout " << timeout;
  }
  locker.Unlock();
}

TEST(LockerTest, WaiterGetsTheLockOnceReleased) {
  BLocker locker;
  ASSERT_TRUE(locker.Lock());
  std::promise<void> started;
  auto waiter = std::async(std::launch::async, [&] {
    started.set_value();
    status_t status = locker.LockWithTimeout(kHangGuard);
    bool held = locker.IsLocked();
    if (status == B_OK) locker.Unlock();
    return std::make_pair(status, held);
  });
  // The waiter signals before it asks for the lock, so the Unlock may come before or after it
  // starts waiting; it must get the lock either way.
  started.get_future().wait();
  locker.Unlock();
  EXPECT_EQ(waiter.get(), std::make_pair(status_t(B_OK), true));
}

TEST(LockerTest, UnlockByAnotherThreadChangesNothing) {
  BLocker locker;
  ASSERT_TRUE(locker.Lock());
  OnOtherThread([&] {
    locker.Unlock();
    return 0;
  });
  EXPECT_TRUE(locker.IsLocked());
  EXPECT_EQ(locker.CountLocks(), 1);
  EXPECT_EQ(OnOtherThread([&] { return locker.LockWithTimeout(0); }), B_TIMED_OUT);
  locker.Unlock();
  // Unlocking a free lock is harmless too.
  locker.Unlock();
  EXPECT_EQ(locker.CountLocks(), 0);
}

TEST(LockerTest, ExcludesOtherThreadsAcrossNestedSections) {
  BLocker locker;
  int counter = 0;  // guarded by locker
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  const int kThreads = 4, kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; i++) {
        ASSERT_TRUE(locker.Lock());
        // The previous value must be 0; anything else means another thread is between its outer
        // Lock and Unlock.
        if (inside.fetch_add(1) != 0) overlapped = true;
        ASSERT_TRUE(locker.Lock());
        counter++;
        locker.Unlock();
        // Lowered while the outer lock is still held. After the last Unlock, the next holder could
        // still find 1 and report a false overlap.
        inside.fetch_sub(1);
        locker.Unlock();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, kThreads * kRounds);
}

}  // namespace
