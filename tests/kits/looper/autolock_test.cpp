// Scoped locks: BAutolock on a BLocker and on a looper, and knLockLooper,
// which locks a looper through a messenger aimed at it.
#include <Autolock.h>
#include <Locker.h>
#include <Looper.h>
#include <Message.h>
#include <Messenger.h>
#include <gtest/gtest.h>

#include "LooperTestSupport.h"

using looper_test::Latch;
using looper_test::TestLooper;

namespace {

// A looper that has run, quit and been deleted; its messenger, taken while
// it lived.
struct GoneLooper {
  BLooper* pointer;
  BMessenger messenger;
};

GoneLooper MakeGoneLooper() {
  Latch destroyed;
  auto* looper = new TestLooper([](TestLooper*, BMessage*) {});
  looper->SignalOnDestruction(&destroyed);
  const BMessenger messenger(looper);
  EXPECT_GT(looper->Run(), 0);
  EXPECT_EQ(B_OK, looper->PostMessage(B_QUIT_REQUESTED));
  EXPECT_TRUE(destroyed.Wait());
  return {looper, messenger};
}

}  // namespace

TEST(Autolock, HoldsALockerForItsScope) {
  BLocker locker("autolock");
  {
    BAutolock lock(locker);
    EXPECT_TRUE(lock.IsLocked());
    EXPECT_EQ(1, locker.CountLocks());
  }
  EXPECT_FALSE(locker.IsLocked());
  // Re-entrant: inside a lock already held it nests, and gives back only its
  // own level.
  ASSERT_TRUE(locker.Lock());
  {
    BAutolock lock(&locker);
    EXPECT_TRUE(lock.IsLocked());
    EXPECT_EQ(2, locker.CountLocks());
  }
  EXPECT_EQ(1, locker.CountLocks());
  locker.Unlock();
  EXPECT_FALSE(locker.IsLocked());
}

TEST(Autolock, LocksALiveLooperAndUnlocksNothingOfOneThatHasGone) {
  Latch destroyed;
  auto* looper = new TestLooper([](TestLooper*, BMessage*) {});
  looper->SignalOnDestruction(&destroyed);
  ASSERT_GT(looper->Run(), 0);
  {
    BAutolock lock(looper);
    ASSERT_TRUE(lock.IsLocked());
    EXPECT_TRUE(looper->IsLocked());
  }
  EXPECT_FALSE(looper->IsLocked());
  ASSERT_EQ(B_OK, looper->PostMessage(B_QUIT_REQUESTED));
  ASSERT_TRUE(destroyed.Wait());

  BAutolock lock(static_cast<BLooper*>(looper));
  EXPECT_FALSE(lock.IsLocked());
}

TEST(LockLooperThroughMessenger, LocksTheLooperWhileItLives) {
  Latch destroyed;
  auto* looper = new TestLooper([](TestLooper*, BMessage*) {});
  looper->SignalOnDestruction(&destroyed);
  const BMessenger messenger(looper);
  ASSERT_GT(looper->Run(), 0);
  ASSERT_TRUE(knLockLooper(messenger, looper));
  EXPECT_TRUE(looper->IsLocked());
  looper->Quit();
  ASSERT_TRUE(destroyed.Wait());
  EXPECT_FALSE(knLockLooper(messenger, looper));
}

// A pointer alone cannot tell a looper that has gone from a new one made at
// the same address; the messenger belongs to the old one and refuses.
TEST(LockLooperThroughMessenger, NeverLocksALooperMadeAfterTheOneItWasAimedAt) {
  const GoneLooper gone = MakeGoneLooper();
  Latch destroyed;
  auto* successor = new TestLooper([](TestLooper*, BMessage*) {});
  successor->SignalOnDestruction(&destroyed);
  ASSERT_GT(successor->Run(), 0);
  EXPECT_FALSE(knLockLooper(gone.messenger, successor));
  EXPECT_FALSE(knLockLooper(gone.messenger, gone.pointer));
  EXPECT_FALSE(successor->IsLocked());
  ASSERT_EQ(B_OK, successor->PostMessage(B_QUIT_REQUESTED));
  ASSERT_TRUE(destroyed.Wait());
}
