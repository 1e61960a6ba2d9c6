// The looper lock: holding it, timeouts, Lock once the looper is gone, and
// Quit from other threads while the looper is busy or blocked.
#include <Locker.h>
#include <Looper.h>
#include <Message.h>
#include <Messenger.h>
#include <OS.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "LooperTestSupport.h"
#include "Waiting.h"

using looper_test::Latch;
using looper_test::TestLooper;

namespace {

enum : uint32 {
  kPing = B_MAKE_TYPE_CODE('p', 'i', 'n', 'g'),
  kGate = B_MAKE_TYPE_CODE('g', 'a', 't', 'e'),
  kData = B_MAKE_TYPE_CODE('d', 'a', 't', 'a'),
  kFlood = B_MAKE_TYPE_CODE('f', 'l', 'o', 'd'),
  kStart = B_MAKE_TYPE_CODE('s', 't', 'r', 't'),
};

// A negative check: long enough for a wrong implementation to show itself,
// short enough not to slow the suite. Correct code passes whatever the load.
constexpr std::chrono::milliseconds kShortWhile(50);

}  // namespace

TEST(LooperLock, LockIsReentrantAndKeepsTheLooperFromDispatching) {
  std::atomic<bool> pinged{false};
  Latch pingedLatch, destroyed;
  auto* looper = new TestLooper([&](TestLooper*, BMessage* message) {
    if (message->what == kPing) {
      pinged = true;
      pingedLatch.CountDown();
    }
  });
  looper->SignalOnDestruction(&destroyed);
  ASSERT_GT(looper->Run(), 0);

  EXPECT_FALSE(looper->IsLocked());
  ASSERT_TRUE(looper->Lock());
  EXPECT_TRUE(looper->IsLocked());
  ASSERT_TRUE(looper->Lock());
  EXPECT_EQ(2, looper->CountLocks());
  ASSERT_EQ(B_OK, looper->PostMessage(kPing));
  EXPECT_FALSE(pingedLatch.Wait(kShortWhile));  // dispatch needs the lock
  looper->Unlock();
  EXPECT_EQ(1, looper->CountLocks());
  EXPECT_FALSE(pingedLatch.Wait(kShortWhile));
  looper->Unlock();
  EXPECT_FALSE(looper->IsLocked());
  ASSERT_TRUE(pingedLatch.Wait());
  EXPECT_TRUE(pinged.load());

  ASSERT_TRUE(looper->Lock());
  looper->Quit();
  ASSERT_TRUE(destroyed.Wait());
}

TEST(LooperLock, LockWithTimeoutFailsWhileAnotherThreadHoldsIt) {
  Latch inGate, gate, destroyed;
  auto* looper = new TestLooper([&](TestLooper*, BMessage* message) {
    if (message->what == kGate) {
      inGate.CountDown();
      gate.Wait();
    }
  });
  looper->SignalOnDestruction(&destroyed);

  // Held by a plain thread.
  Latch held, release;
  std::thread holder([&] {
    ASSERT_TRUE(looper->Lock());
    held.CountDown();
    release.Wait();
    looper->Unlock();
  });
  ASSERT_TRUE(held.Wait());
  EXPECT_EQ(B_TIMED_OUT, looper->LockWithTimeout(0));
  const bigtime_t start = system_time();
  EXPECT_EQ(B_TIMED_OUT, looper->LockWithTimeout(20000));
  EXPECT_GE(system_time() - start, 19000);
  EXPECT_FALSE(looper->IsLocked());
  release.CountDown();
  holder.join();
  ASSERT_EQ(B_OK, looper->LockWithTimeout(0));
  looper->Unlock();

  // Held by the looper's own thread while it dispatches.
  ASSERT_GT(looper->Run(), 0);
  ASSERT_EQ(B_OK, looper->PostMessage(kGate));
  ASSERT_TRUE(inGate.Wait());
  EXPECT_EQ(B_TIMED_OUT, looper->LockWithTimeout(0));
  gate.CountDown();
  ASSERT_EQ(B_OK, looper->LockWithTimeout(testsupport::kHangGuardMicros));
  looper->Quit();
  ASSERT_TRUE(destroyed.Wait());
}

TEST(LooperLock, LockIsFalseFromEveryThreadOnceTheLooperHasGone) {
  Latch destroyed;
  auto* looper = new TestLooper([](TestLooper*, BMessage*) {});
  looper->SignalOnDestruction(&destroyed);
  ASSERT_GT(looper->Run(), 0);
  ASSERT_EQ(B_OK, looper->PostMessage(B_QUIT_REQUESTED));
  ASSERT_TRUE(destroyed.Wait());

  EXPECT_FALSE(looper->Lock());
  EXPECT_EQ(B_BAD_VALUE, looper->LockWithTimeout(0));
  EXPECT_EQ(B_BAD_VALUE, looper->LockWithTimeout(1000));
  EXPECT_FALSE(looper->IsLocked());
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (!looper->Lock()) ++refused;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(4, refused.load());
}

TEST(LooperLock, LockRacingAgainstQuitNeverTouchesAGoneLooper) {
  constexpr int kRounds = 20;
  constexpr int kLockers = 4;
  for (int round = 0; round < kRounds; ++round) {
    Latch destroyed, everyoneLocked(kLockers);
    auto* looper = new TestLooper([](TestLooper*, BMessage*) {});
    looper->SignalOnDestruction(&destroyed);
    ASSERT_GT(looper->Run(), 0);
    // Keep the looper itself busy locking too.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(B_OK, looper->PostMessage(kPing));

    std::atomic<int> heldWithOneLock{0}, held{0};
    std::vector<std::thread> lockers;
    for (int i = 0; i < kLockers; ++i) {
      lockers.emplace_back([&] {
        bool counted = false;
        while (looper->Lock()) {
          ++held;
          if (looper->CountLocks() == 1 && looper->IsLocked()) ++heldWithOneLock;
          looper->Unlock();
          if (!counted) {
            everyoneLocked.CountDown();
            counted = true;
          }
        }
      });
    }
    ASSERT_TRUE(everyoneLocked.Wait());
    if (round % 2 == 0) {
      ASSERT_TRUE(looper->Lock());
      looper->Quit();
    } else {
      BMessenger(looper).SendMessage(B_QUIT_REQUESTED);
    }
    for (std::thread& locker : lockers) locker.join();  // each ended on false
    ASSERT_TRUE(destroyed.Wait());
    EXPECT_GE(held.load(), kLockers);
    EXPECT_EQ(held.load(), heldWithOneLock.load());
  }
}

TEST(LooperQuitFromOutside, QuitWaitsForTheBusyHandlerThenEndsTheLooper) {
  Latch inGate, gate, destroyed;
  auto* looper = new TestLooper([&](TestLooper*, BMessage* message) {
    if (message->what == kGate) {
      inGate.CountDown();
      gate.Wait();
    }
  });
  looper->SignalOnDestruction(&destroyed);
  ASSERT_GT(looper->Run(), 0);
  ASSERT_EQ(B_OK, looper->PostMessage(kGate));
  for (int i = 0; i < 10; ++i) ASSERT_EQ(B_OK, looper->PostMessage(kData));
  ASSERT_TRUE(inGate.Wait());

  std::atomic<bool> locked{false}, quitReturned{false};
  std::thread quitter([&] {
    locked = looper->Lock();  // waits for the handler
    if (locked) looper->Quit();
    quitReturned = true;
  });
  EXPECT_FALSE(destroyed.Wait(kShortWhile));
  gate.CountDown();
  quitter.join();
  EXPECT_TRUE(locked.load());
  EXPECT_TRUE(quitReturned.load());
  ASSERT_TRUE(destroyed.Wait());
}

TEST(LooperQuitFromOutside, QuitWithTheLockHeldDropsEverythingQueued) {
  std::atomic<int> handled{0};
  Latch destroyed;
  auto* looper = new TestLooper([&](TestLooper*, BMessage*) { ++handled; });
  looper->SignalOnDestruction(&destroyed);
  ASSERT_GT(looper->Run(), 0);
  ASSERT_TRUE(looper->Lock());
  BMessage data(kData);
  data.AddData("payload", B_RAW_TYPE, std::string(1024, 'd').data(), 1024);
  // Once the queue is empty again the looper thread holds the first message
  // and waits for the lock; by the time it gets it, it is quitting.
  ASSERT_EQ(B_OK, looper->PostMessage(&data));
  const bigtime_t deadline = system_time() + testsupport::kHangGuardMicros;
  while (looper->CountMessages() > 0 && system_time() < deadline) snooze(200);
  ASSERT_EQ(0, looper->CountMessages());
  for (int i = 0; i < 10; ++i) ASSERT_EQ(B_OK, looper->PostMessage(&data));
  looper->Quit();
  ASSERT_TRUE(destroyed.Wait());
  EXPECT_EQ(0, handled.load());
}

// Once Quit returns, the looper is gone for every other thread: a lock taken
// afterwards would keep its thread from ever ending.
TEST(LooperQuitFromOutside, AfterQuitLocksAndPostsFailAndTheThreadEnds) {
  std::atomic<int> handled{0};
  Latch destroyed, waiterStarted;
  auto* looper = new TestLooper([&](TestLooper*, BMessage*) { ++handled; });
  looper->SignalOnDestruction(&destroyed);
  const thread_id thread = looper->Run();
  ASSERT_GT(thread, 0);
  const BMessenger messenger(looper);
  ASSERT_TRUE(looper->Lock());
  ASSERT_EQ(B_OK, messenger.SendMessage(kData));

  // Waits for the lock we hold (or asks only after Quit): refused either way.
  // Timed locks, and unlocking whatever is got, keep a fault from hanging.
  constexpr bigtime_t kGuard = testsupport::kHangGuardMicros;
  std::atomic<status_t> waiterLock{B_ERROR};
  std::thread waiter([&] {
    waiterStarted.CountDown();
    waiterLock = looper->LockWithTimeout(kGuard);
    if (waiterLock == B_OK) looper->Unlock();
  });
  ASSERT_TRUE(waiterStarted.Wait());
  looper->Quit();

  const status_t relock = looper->LockWithTimeout(kGuard);
  if (relock == B_OK) looper->Unlock();
  EXPECT_EQ(B_BAD_VALUE, relock);
  EXPECT_EQ(B_BAD_VALUE, messenger.LockTargetWithTimeout(kGuard));
  EXPECT_FALSE(messenger.IsValid());
  EXPECT_EQ(B_BAD_PORT_ID, messenger.SendMessage(kData));
  BMessage data(kData);
  EXPECT_EQ(B_BAD_PORT_ID, messenger.SendMessage(&data));
  waiter.join();
  EXPECT_EQ(B_BAD_VALUE, waiterLock.load());

  ASSERT_TRUE(destroyed.Wait());
  EXPECT_FALSE(looper->Lock());
  status_t exitValue;
  const status_t waited = wait_for_thread(thread, &exitValue);
  EXPECT_TRUE(waited == B_OK || waited == B_BAD_THREAD_ID) << waited;
  EXPECT_EQ(0, handled.load()) << "what was queued is dropped, not handled";
}

// X is blocked in its handler posting to A, whose queue is full because A is
// busy in its own handler; A then locks X (which X holds while dispatching)
// and quits it. Neither may deadlock, and no message of X's may be lost.
TEST(LooperQuitFromOutside, QuitOfALooperBlockedPostingToTheQuitter) {
  constexpr int32 kCapacity = 4;
  constexpr int32 kFloodSize = 200;
  std::atomic<int32> dataReceived{0};
  std::atomic<status_t> lockStatus{B_ERROR};
  std::atomic<int32> floodPosted{0};
  Latch aInStart, aDone, xDestroyed, aDestroyed, allData;
  TestLooper* x = nullptr;

  auto* a = new TestLooper(
      [&](TestLooper* self, BMessage* message) {
        if (message->what == kStart) {
          aInStart.CountDown();
          // Until X has filled our queue and blocks on it.
          const bigtime_t deadline = system_time() + testsupport::kHangGuardMicros;
          while (self->CountMessages() < kCapacity && system_time() < deadline) snooze(200);
          lockStatus = x->LockWithTimeout(testsupport::kHangGuardMicros);
          if (lockStatus == B_OK) x->Quit();
          aDone.CountDown();
        } else if (message->what == kData) {
          if (++dataReceived == kFloodSize) allData.CountDown();
        }
      },
      kCapacity, "quitter");
  a->SignalOnDestruction(&aDestroyed);
  BMessenger toA(a);

  x = new TestLooper(
      [&](TestLooper*, BMessage* message) {
        if (message->what != kFlood) return;
        for (int32 i = 0; i < kFloodSize; ++i) {
          if (toA.SendMessage(kData) == B_OK) ++floodPosted;
        }
      },
      kCapacity, "flooder");
  x->SignalOnDestruction(&xDestroyed);

  ASSERT_GT(a->Run(), 0);
  ASSERT_GT(x->Run(), 0);
  ASSERT_EQ(B_OK, a->PostMessage(kStart));
  ASSERT_TRUE(aInStart.Wait());
  ASSERT_EQ(B_OK, x->PostMessage(kFlood));

  ASSERT_TRUE(aDone.Wait());
  EXPECT_EQ(B_OK, lockStatus.load());
  ASSERT_TRUE(xDestroyed.Wait());
  ASSERT_TRUE(allData.Wait());
  EXPECT_EQ(kFloodSize, floodPosted.load());
  EXPECT_EQ(kFloodSize, dataReceived.load());

  ASSERT_TRUE(a->Lock());
  a->Quit();
  ASSERT_TRUE(aDestroyed.Wait());
}

// A plain thread holding a looper's lock posts to its full queue: the looper
// thread waits for that very lock, so the posts must go in over capacity.
TEST(LooperDeadlockFreedom, LockHolderPostingToTheFullQueueGoesThrough) {
  constexpr int32 kCapacity = 2;
  constexpr int32 kPosts = 100;
  std::atomic<int32> received{0};
  Latch all, destroyed;
  auto* looper = new TestLooper(
      [&](TestLooper*, BMessage* message) {
        if (message->what == kData && ++received == kPosts) all.CountDown();
      },
      kCapacity);
  looper->SignalOnDestruction(&destroyed);
  ASSERT_GT(looper->Run(), 0);
  ASSERT_TRUE(looper->Lock());
  for (int32 i = 0; i < kPosts; ++i) ASSERT_EQ(B_OK, looper->PostMessage(kData));
  EXPECT_EQ(0, received.load());
  looper->Unlock();
  ASSERT_TRUE(all.Wait());
  ASSERT_TRUE(looper->Lock());
  looper->Quit();
  ASSERT_TRUE(destroyed.Wait());
}

// A plain thread holds a BLocker and floods a small looper whose thread, in
// its handler, asks for that BLocker: the lock wait and the posts would wait
// for each other forever. Whichever comes first, the posts go in over
// capacity. Timed waits keep a fault from hanging the suite.
TEST(LooperDeadlockFreedom, PostsFromAPlainLockHolderToALooperWaitingForThatLock) {
  constexpr int32 kCapacity = 2;
  constexpr int32 kPosts = 50;
  constexpr bigtime_t kGuard = testsupport::kHangGuardMicros;
  const struct {
    const char* name;
    bool lockOnceTheQueueIsFull;  // else at once: the poster meets the lock wait
  } cases[] = {{"the lock wait comes first", false}, {"the full queue comes first", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BLocker plainLock("acceptor-like");
    std::atomic<status_t> lockStatus{B_ERROR};
    std::atomic<int32> received{0};
    Latch inGate, all, destroyed;
    auto* looper = new TestLooper(
        [&](TestLooper* self, BMessage* message) {
          if (message->what == kGate) {
            inGate.CountDown();
            const bigtime_t deadline = system_time() + kGuard;
            while (c.lockOnceTheQueueIsFull && self->CountMessages() < kCapacity &&
                   system_time() < deadline) {
              snooze(200);
            }
            lockStatus = plainLock.LockWithTimeout(kGuard);
            if (lockStatus == B_OK) plainLock.Unlock();
          } else if (message->what == kData && ++received == kPosts) {
            all.CountDown();
          }
        },
        kCapacity);
    looper->SignalOnDestruction(&destroyed);
    const BMessenger messenger(looper);
    ASSERT_GT(looper->Run(), 0);

    ASSERT_TRUE(plainLock.Lock());
    ASSERT_EQ(B_OK, messenger.SendMessage(kGate));
    ASSERT_TRUE(inGate.Wait());
    int32 posted = 0;
    BMessage data(kData);
    for (int32 i = 0; i < kPosts; ++i) {
      if (messenger.SendMessage(&data, nullptr, kGuard) == B_OK) ++posted;
    }
    plainLock.Unlock();
    EXPECT_EQ(kPosts, posted);
    ASSERT_TRUE(all.Wait());
    EXPECT_EQ(B_OK, lockStatus.load());
    EXPECT_EQ(kPosts, received.load());
    ASSERT_TRUE(looper->Lock());
    looper->Quit();
    ASSERT_TRUE(destroyed.Wait());
  }
}
