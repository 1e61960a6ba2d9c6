// Messengers: aiming, validity, errors once the target has gone, comparison.
#include <Looper.h>
#include <Message.h>
#include <Messenger.h>
#include <gtest/gtest.h>

#include <vector>

#include "LooperTestSupport.h"

using looper_test::Latch;
using looper_test::TestLooper;

namespace {

// Aims BMessenger objects at running loopers and their handlers, then checks what each messenger
// reports and what arrives. The fixture runs a looper on its own thread, counts pings there and
// opens a latch on kDone; since messages pass through one queue, waiting for that latch means that
// earlier pings have been dealt with. Handlers are added and removed with the looper locked. The
// fixture's destructor quits the looper if a test has not already done so, and waits until it is
// destroyed.
enum : uint32 {
  kPing = B_MAKE_TYPE_CODE('p', 'i', 'n', 'g'),
  kDone = B_MAKE_TYPE_CODE('d', 'o', 'n', 'e')
};

// A running looper that counts pings; the test ends it.
struct RunningLooper {
  // Registers the destruction latch before Run, so the looper cannot end unobserved. EXPECT is
  // used because ASSERT returns from the function, which a constructor does not allow.
  RunningLooper() {
    looper = new TestLooper([this](TestLooper*, BMessage* message) {
      if (message->what == kPing) ++pings;
      if (message->what == kDone) done.CountDown();
    });
    looper->SignalOnDestruction(&destroyed);
    EXPECT_GT(looper->Run(), 0);
  }
  // Once destroyed is open the looper pointer dangles, so it is tested before Lock. The wait keeps
  // the latches and the counter alive for as long as the looper's thread can use them.
  ~RunningLooper() {
    if (!destroyed.IsOpen() && looper->Lock()) looper->Quit();
    EXPECT_TRUE(destroyed.Wait());
  }
  // Quit needs the lock and takes the looper down with it, so no Unlock follows. A failed ASSERT
  // leaves only this helper, not the calling test.
  void Quit() {
    ASSERT_TRUE(looper->Lock());
    looper->Quit();
    ASSERT_TRUE(destroyed.Wait());
  }

  TestLooper* looper;
  // Raised on the looper's thread and read by the test's thread, hence atomic.
  std::atomic<int> pings{0};
  Latch done, destroyed;
};

}  // namespace

TEST(Messenger, AimingAndItsErrors) {
  RunningLooper first, second;
  BHandler loose("loose");
  BHandler member("member");
  ASSERT_TRUE(first.looper->Lock());
  first.looper->AddHandler(&member);
  first.looper->Unlock();

  // A looper that has gone: its pointer is refused without being read.
  auto* gone = new TestLooper([](TestLooper*, BMessage*) {});
  ASSERT_TRUE(gone->Lock());
  gone->Quit();

  struct Case {
    const char* what;
    const BHandler* handler;
    const BLooper* looper;
    status_t expected;
  };
  // A handler and a looper given together must agree: member lives in first, so pairing it with
  // second is a mismatch. A handler without any looper gives the same error.
  const Case cases[] = {
      {"nothing", nullptr, nullptr, B_BAD_VALUE},
      {"a looper", nullptr, first.looper, B_OK},
      {"a looper as handler", first.looper, nullptr, B_OK},
      {"a looper as both", first.looper, first.looper, B_OK},
      {"a handler", &member, nullptr, B_OK},
      {"a handler and its looper", &member, first.looper, B_OK},
      {"a handler and another looper", &member, second.looper, B_MISMATCHED_VALUES},
      {"a looper and another looper", first.looper, second.looper, B_MISMATCHED_VALUES},
      {"a handler in no looper", &loose, nullptr, B_MISMATCHED_VALUES},
      {"a looper that has gone", nullptr, gone, B_BAD_HANDLER},
      {"a looper that has gone as handler", gone, nullptr, B_BAD_HANDLER},
  };
  for (const Case& c : cases) {
    // A value none of the cases expects, so a constructor that left the result unwritten would be
    // noticed.
    status_t result = 12345;
    BMessenger messenger(c.handler, c.looper, &result);
    EXPECT_EQ(c.expected, result) << c.what;
    EXPECT_EQ(c.expected == B_OK, messenger.IsValid()) << c.what;
    // Whatever error the constructor gave, sending reports B_BAD_PORT_ID.
    if (c.expected != B_OK) {
      EXPECT_EQ(B_BAD_PORT_ID, messenger.SendMessage(kPing)) << c.what;
    }
  }

  BLooper* targetLooper = nullptr;
  EXPECT_EQ(&member, BMessenger(&member).Target(&targetLooper));
  EXPECT_EQ(first.looper, targetLooper);
  EXPECT_EQ(first.looper, BMessenger(first.looper).Target(&targetLooper));
  EXPECT_EQ(first.looper, targetLooper);
  // targetLooper still holds first.looper here, so the null below shows that Target overwrote it.
  EXPECT_EQ(nullptr, BMessenger().Target(&targetLooper));
  EXPECT_EQ(nullptr, targetLooper);

  // Locals die in reverse order, so member goes before first does and must leave the running
  // looper by hand.
  ASSERT_TRUE(first.looper->Lock());
  first.looper->RemoveHandler(&member);
  first.looper->Unlock();
}

TEST(Messenger, SendsCopiesAndFailsAtOnceWhenTheTargetHasGone) {
  RunningLooper target;
  BMessenger messenger(target.looper);
  BMessenger copy(messenger);
  BMessenger assigned;
  EXPECT_FALSE(assigned.IsValid());
  assigned = messenger;

  BMessage ping(kPing);
  ASSERT_EQ(B_OK, messenger.SendMessage(&ping));
  ASSERT_EQ(B_OK, copy.SendMessage(kPing));
  ASSERT_EQ(B_OK, assigned.SendMessage(&ping, nullptr, 0));
  EXPECT_EQ(kPing, ping.what);  // the caller's message is untouched
  // Queued behind the three pings, so the count is final once done opens.
  ASSERT_EQ(B_OK, messenger.SendMessage(kDone));
  ASSERT_TRUE(target.done.Wait());
  EXPECT_EQ(3, target.pings.load());

  // The first lock makes the count 1 and the second makes it 2, so two Unlocks are needed.
  ASSERT_TRUE(messenger.LockTarget());
  EXPECT_TRUE(target.looper->IsLocked());
  EXPECT_EQ(B_OK, messenger.LockTargetWithTimeout(0));  // re-entrant
  EXPECT_EQ(2, target.looper->CountLocks());
  target.looper->Unlock();
  target.looper->Unlock();

  target.Quit();
  for (const BMessenger* m : {&messenger, &copy, &assigned}) {
    EXPECT_FALSE(m->IsValid());
    EXPECT_EQ(B_BAD_PORT_ID, m->SendMessage(&ping));
    EXPECT_EQ(B_BAD_PORT_ID, m->SendMessage(&ping, nullptr, 0));
    EXPECT_EQ(B_BAD_PORT_ID, m->SendMessage(kPing));
    EXPECT_FALSE(m->LockTarget());
    EXPECT_EQ(B_BAD_VALUE, m->LockTargetWithTimeout(0));
    // A non-null filler that is never dereferenced; it shows that Target clears the pointer.
    BLooper* looper = reinterpret_cast<BLooper*>(1);
    EXPECT_EQ(nullptr, m->Target(&looper));
    EXPECT_EQ(nullptr, looper);
  }
  // The null message is reported before the missing target.
  EXPECT_EQ(B_BAD_VALUE, BMessenger().SendMessage(nullptr));
}

TEST(Messenger, ComparesByTarget) {
  RunningLooper a, b;
  BHandler member("member");
  ASSERT_TRUE(a.looper->Lock());
  a.looper->AddHandler(&member);
  a.looper->Unlock();

  // toA names the looper as a handler and toAAgain names it as a looper; both must compare as one
  // target.
  const BMessenger toA(a.looper), toAAgain(nullptr, a.looper), toB(b.looper), toMember(&member);
  EXPECT_TRUE(toA == toAAgain);
  EXPECT_FALSE(toA != toAAgain);
  EXPECT_FALSE(toA < toAAgain || toAAgain < toA);
  // toMember shares its looper with toA but still counts as a different target.
  const std::vector<BMessenger> distinct = {toA, toB, toMember, BMessenger()};
  for (size_t i = 0; i < distinct.size(); ++i) {
    for (size_t j = 0; j < distinct.size(); ++j) {
      if (i == j) continue;
      EXPECT_TRUE(distinct[i] != distinct[j]) << i << " " << j;
      // Exactly one of the two orders holds.
      EXPECT_NE(distinct[i] < distinct[j], distinct[j] < distinct[i]) << i << " " << j;
    }
  }
  EXPECT_TRUE(BMessenger() == BMessenger());

  ASSERT_TRUE(a.looper->Lock());
  a.looper->RemoveHandler(&member);
  a.looper->Unlock();
}

TEST(Messenger, AMessengerToARemovedHandlerDeliversNothing) {
  struct Recorder : BHandler {
    void MessageReceived(BMessage*) override {
      ++count;
      received.CountDown();
    }
    std::atomic<int> count{0};
    Latch received;
  } recorder;
  RunningLooper target;
  ASSERT_TRUE(target.looper->Lock());
  target.looper->AddHandler(&recorder);
  target.looper->Unlock();
  BMessenger toRecorder(&recorder);
  ASSERT_EQ(B_OK, toRecorder.SendMessage(kPing));
  // Without this wait the removal below could overtake the first ping, and the count would stay 0.
  ASSERT_TRUE(recorder.received.Wait());

  ASSERT_TRUE(target.looper->Lock());
  target.looper->RemoveHandler(&recorder);
  target.looper->Unlock();
  // Still reaches the looper's queue; dropped there, handled by nobody.
  EXPECT_EQ(B_OK, toRecorder.SendMessage(kPing));
  // Follows the undeliverable ping through the same queue, so both counts are settled when done
  // opens.
  ASSERT_EQ(B_OK, target.looper->PostMessage(kDone));
  ASSERT_TRUE(target.done.Wait());
  EXPECT_EQ(1, recorder.count.load());
  // The looper does not handle the message in the removed handler's place.
  EXPECT_EQ(0, target.pings.load());
}
