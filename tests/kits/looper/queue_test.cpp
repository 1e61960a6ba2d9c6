// The bounded queue: posters waiting for room, timeouts, waking on quit,
// moving messages in, and bursts between loopers that must never deadlock.
#include <Looper.h>
#include <Message.h>
#include <Messenger.h>
#include <OS.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HeapUse.h"
#include "LooperTestSupport.h"
#include "Waiting.h"

using looper_test::Latch;
using looper_test::TestLooper;

namespace {

// Fills small looper queues and checks how senders wait, time out, fail or get through. The first
// group holds a looper's thread inside a handler behind a gate, so the queue's contents stay put
// while posters block; opening the gate lets the looper drain the queue or quit. Latches and
// atomics carry results from the poster and looper threads back to the test. The deadlock tests
// use no gate: their handlers flood their own looper or one another with more than the queues
// hold, and every message must still arrive.
enum : uint32 {
  kGate = B_MAKE_TYPE_CODE('g', 'a', 't', 'e'),
  kData = B_MAKE_TYPE_CODE('d', 'a', 't', 'a'),
  kGo = B_MAKE_TYPE_CODE('g', 'o', ' ', ' '),
  kQuitNow = B_MAKE_TYPE_CODE('q', 'u', 'i', 't'),
  kPing = B_MAKE_TYPE_CODE('p', 'i', 'n', 'g'),
};

// Used to see that a blocked call has not returned yet. A slow machine cannot make such a check
// fail, since a poster that starts late has not returned either.
constexpr std::chrono::milliseconds kShortWhile(50);

// A running looper whose first kGate message holds its thread until the test
// opens the gate; everything else it records in order.
class GatedLooper {
 public:
  // Returns once the looper's thread sits in the gate handler. By then kGate has left the queue,
  // so exactly `capacity` messages fit before a poster has to wait.
  explicit GatedLooper(int32 capacity, bool quitAtGate = false) {
    looper = new TestLooper(
        [this, quitAtGate](TestLooper* self, BMessage* message) {
          if (message->what == kGate) {
            inGate.CountDown();
            gate.Wait();
            // Runs on the looper's own thread, with whatever was queued behind the gate still
            // unhandled.
            if (quitAtGate) self->Quit();
            return;
          }
          // Stays -1 for a message without a number, such as a bare kData.
          int32 n = -1;
          message->FindInt32("n", &n);
          std::lock_guard<std::mutex> lock(mutex);
          seen.push_back(n);
          seenMore.notify_all();
        },
        capacity);
    looper->SignalOnDestruction(&destroyed);
    EXPECT_GT(looper->Run(), 0);
    EXPECT_EQ(B_OK, looper->PostMessage(kGate));
    EXPECT_TRUE(inGate.Wait());
  }
  // The gate opens first: a looper still held there could never finish, and the wait below would
  // fail. Tests open the gate too, so counting it down again has to be harmless.
  ~GatedLooper() {
    gate.CountDown();
    if (!destroyed.IsOpen() && looper->Lock()) looper->Quit();
    EXPECT_TRUE(destroyed.Wait());
  }

  static BMessage Numbered(int32 n) {
    BMessage message(kData);
    message.AddInt32("n", n);
    return message;
  }
  std::vector<int32> Seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
  // Waits (hang guard) until `count` numbered messages were handled.
  std::vector<int32> WaitSeen(size_t count) {
    // On a timeout this returns what has arrived so far, so a lost message shows up as a
    // difference in the caller's comparison. It can also return more than `count` numbers.
    std::unique_lock<std::mutex> lock(mutex);
    seenMore.wait_for(lock, looper_test::kHangGuard, [&] { return seen.size() >= count; });
    return seen;
  }

  TestLooper* looper;
  // The looper's thread opens inGate when it is held, the test opens gate to release it, and
  // destroyed opens when the looper has gone.
  Latch inGate, gate, destroyed;
  std::mutex mutex;
  std::condition_variable seenMore;
  std::vector<int32> seen;  // guarded by mutex
};

}  // namespace

TEST(LooperQueue, APlainPosterWaitsForRoomAndKeepsTheOrder) {
  constexpr int32 kCapacity = 3;
  GatedLooper gated(kCapacity);
  BMessenger messenger(gated.looper);
  // Numbers 0, 1 and 2 fill the queue without waiting, as the gate message no longer takes up
  // room.
  for (int32 n = 0; n < kCapacity; ++n) {
    BMessage message = GatedLooper::Numbered(n);
    ASSERT_EQ(B_OK, messenger.SendMessage(&message));
  }
  EXPECT_EQ(kCapacity, gated.looper->CountMessages());
  EXPECT_TRUE(gated.looper->IsMessageWaiting());

  std::atomic<bool> gateWasOpen{false};
  std::atomic<status_t> status{B_ERROR};
  Latch posted;
  std::thread poster([&] {
    BMessage message = GatedLooper::Numbered(kCapacity);
    status = messenger.SendMessage(&message);
    // Read straight after the send returns, so a send that did not wait for room would record
    // false.
    gateWasOpen = gated.gate.IsOpen();
    posted.CountDown();
  });
  EXPECT_FALSE(posted.Wait(kShortWhile));
  gated.gate.CountDown();
  poster.join();
  EXPECT_EQ(B_OK, status.load());
  EXPECT_TRUE(gateWasOpen.load());

  // Sent after the poster was joined, so 4 must come after the 3 that had been waiting.
  BMessage last = GatedLooper::Numbered(kCapacity + 1);
  ASSERT_EQ(B_OK, messenger.SendMessage(&last));
  EXPECT_EQ((std::vector<int32>{0, 1, 2, 3, 4}), gated.WaitSeen(kCapacity + 2));
}

TEST(LooperQueue, SendTimeoutsOnAFullQueue) {
  constexpr int32 kCapacity = 2;
  GatedLooper gated(kCapacity);
  BMessenger messenger(gated.looper);
  BMessage message(kData);
  for (int32 i = 0; i < kCapacity; ++i) ASSERT_EQ(B_OK, messenger.SendMessage(&message));

  struct Case {
    bigtime_t timeout;
    status_t expected;
  };
  // A timeout of 0 never waits and has its own error. Any positive timeout, even one microsecond,
  // ends in B_TIMED_OUT.
  for (const Case& c : {Case{0, B_WOULD_BLOCK}, Case{1, B_TIMED_OUT}, Case{20000, B_TIMED_OUT}}) {
    const bigtime_t start = system_time();
    EXPECT_EQ(c.expected, messenger.SendMessage(&message, nullptr, c.timeout)) << c.timeout;
    // Allows 1000 microseconds of slack. The bound is negative for the first two cases, so only
    // the last one really checks the wait: at least 19000 microseconds.
    EXPECT_GE(system_time() - start, c.timeout - 1000) << c.timeout;
    // Ownership passes only on success, which is why a message on the stack can be offered here:
    // the full queue refuses it.
    EXPECT_EQ(c.expected, gated.looper->PostOwnedMessage(&message, nullptr, c.timeout))
        << c.timeout;  // not taken: `message` is still ours
  }
  // None of the refused sends left anything in the queue.
  EXPECT_EQ(kCapacity, gated.looper->CountMessages());
  gated.gate.CountDown();
  // With the gate open the looper makes room, so the same call now succeeds within its timeout.
  EXPECT_EQ(B_OK, messenger.SendMessage(&message, nullptr, testsupport::kHangGuardMicros));
}

TEST(LooperQueue, ABlockedPosterWakesWithAnErrorWhenTheTargetQuits) {
  constexpr int32 kCapacity = 2;
  GatedLooper gated(kCapacity, /*quitAtGate=*/true);
  BMessenger messenger(gated.looper);
  for (int32 n = 0; n < kCapacity; ++n) {
    BMessage message = GatedLooper::Numbered(n);
    message.AddData("payload", B_RAW_TYPE, std::string(2048, 'q').data(), 2048);
    ASSERT_EQ(B_OK, messenger.SendMessage(&message));
  }
  // Starts as B_OK, so the error expected below can only come from the send.
  std::atomic<status_t> status{B_OK};
  Latch returned;
  std::thread poster([&] {
    status = messenger.SendMessage(kData);
    returned.CountDown();
  });
  EXPECT_FALSE(returned.Wait(kShortWhile));
  gated.gate.CountDown();  // the handler quits; the queued messages are freed
  ASSERT_TRUE(returned.Wait());
  poster.join();
  EXPECT_EQ(B_BAD_PORT_ID, status.load());
  // After destruction no handler can run any more, so the empty list is final: the queued messages
  // were dropped, not handled.
  ASSERT_TRUE(gated.destroyed.Wait());
  EXPECT_TRUE(gated.Seen().empty());
  EXPECT_FALSE(messenger.IsValid());
}

TEST(LooperQueue, OwnedPostsMoveTheMessageIn) {
  // Holds bare addresses, which are only compared and never followed, because the messages belong
  // to the looper once posted. It is read after `two` opens, when both entries are in place.
  std::vector<BMessage*> received;
  Latch two(2), destroyed;
  auto* looper = new TestLooper([&](TestLooper*, BMessage* message) {
    received.push_back(message);
    two.CountDown();
  });
  looper->SignalOnDestruction(&destroyed);
  ASSERT_GT(looper->Run(), 0);

  BMessage* viaLooper = new BMessage(kData);
  BMessage* viaMessenger = new BMessage(kData);
  BMessenger messenger(looper);
  ASSERT_EQ(B_OK, looper->PostOwnedMessage(viaLooper));
  ASSERT_EQ(B_OK, messenger.SendOwnedMessage(viaMessenger));
  ASSERT_TRUE(two.Wait());
  // Equal addresses show that the very objects were delivered, not copies.
  EXPECT_EQ((std::vector<BMessage*>{viaLooper, viaMessenger}), received);

  ASSERT_TRUE(looper->Lock());
  looper->Quit();
  ASSERT_TRUE(destroyed.Wait());
  // Refused: the caller keeps the message.
  BMessage* refused = new BMessage(kData);
  EXPECT_EQ(B_BAD_PORT_ID, messenger.SendOwnedMessage(refused));
  // Null is reported as a bad value even though the target has gone.
  EXPECT_EQ(B_BAD_VALUE, messenger.SendOwnedMessage(nullptr));
  delete refused;
}

namespace {

// Numbered messages first..first+count-1, owned by the caller.
std::vector<BMessage*> NumberedBatch(int32 first, int32 count) {
  std::vector<BMessage*> batch;
  for (int32 n = first; n < first + count; ++n)
    batch.push_back(new BMessage(GatedLooper::Numbered(n)));
  return batch;
}

// Frees what a batch send did not take: with 5 messages and 2 taken, it deletes indexes 2, 3 and
// 4. When all were taken it deletes nothing. The messages before `from` belong to the looper and
// must not be touched.
void DeleteFrom(std::vector<BMessage*>& batch, int32 from) {
  for (size_t i = static_cast<size_t>(from); i < batch.size(); ++i) delete batch[i];
}

// The numbers expected for a batch: Range(0, 3) is 0, 1, 2.
std::vector<int32> Range(int32 first, int32 count) {
  std::vector<int32> numbers;
  for (int32 n = first; n < first + count; ++n) numbers.push_back(n);
  return numbers;
}

}  // namespace

TEST(LooperQueue, ABatchTakesWhatFitsAndWaitsOnlyForRoomForTheRest) {
  constexpr int32 kCapacity = 3;
  constexpr int32 kBatch = 8;
  GatedLooper gated(kCapacity);
  BMessenger messenger(gated.looper);
  std::vector<BMessage*> batch = NumberedBatch(0, kBatch);
  std::atomic<status_t> status{B_ERROR};
  std::atomic<int32> sent{-1};
  Latch returned;
  std::thread poster([&] {
    int32 taken = 0;
    status = messenger.SendOwnedMessages(batch.data(), kBatch, &taken);
    // Stored before the latch opens, so the test reads the final count after its wait.
    sent = taken;
    returned.CountDown();
  });
  // The looper is held: what fits is queued, the poster waits for the rest.
  EXPECT_TRUE(testsupport::Eventually([&] { return gated.looper->CountMessages() == kCapacity; }));
  // Three of the eight messages are queued, and the call must not return with the other five
  // outstanding.
  EXPECT_FALSE(returned.Wait(kShortWhile));
  gated.gate.CountDown();
  ASSERT_TRUE(returned.Wait());
  poster.join();
  EXPECT_EQ(B_OK, status.load());
  EXPECT_EQ(kBatch, sent.load());
  EXPECT_EQ(Range(0, kBatch), gated.WaitSeen(kBatch));
}

TEST(LooperQueue, ABatchThatCannotGoInWholeTellsHowManyDid) {
  constexpr int32 kCapacity = 2;
  struct Case {
    const char* what;
    bigtime_t timeout;
    status_t expected;
  };
  for (const Case& c :
       {Case{"no wait", 0, B_WOULD_BLOCK}, Case{"short wait", 20000, B_TIMED_OUT}}) {
    GatedLooper gated(kCapacity);
    BMessenger messenger(gated.looper);
    std::vector<BMessage*> batch = NumberedBatch(0, 5);
    // Differs from any real count, so it shows that the call writes the number even when it fails.
    int32 sent = -1;
    EXPECT_EQ(c.expected, messenger.SendOwnedMessages(batch.data(), 5, &sent, c.timeout)) << c.what;
    // The call fails as a whole, yet the two messages that fitted stay queued and are handled once
    // the gate opens.
    EXPECT_EQ(kCapacity, sent) << c.what;
    DeleteFrom(batch, sent);  // still ours
    gated.gate.CountDown();
    EXPECT_EQ(Range(0, kCapacity), gated.WaitSeen(kCapacity)) << c.what;
  }

  GatedLooper gated(kCapacity);
  BMessenger messenger(gated.looper);
  std::vector<BMessage*> withNull = NumberedBatch(0, 3);
  // Makes the batch 0, null, 1, 2. The null comes after a valid message that would have fitted, so
  // refusing with 0 sent shows that the batch is checked before anything is queued.
  withNull.insert(withNull.begin() + 1, nullptr);
  int32 sent = -1;
  EXPECT_EQ(B_BAD_VALUE, messenger.SendOwnedMessages(withNull.data(), 4, &sent));
  EXPECT_EQ(0, sent);
  // Nothing was taken, so all the entries are still the caller's; deleting the null one does
  // nothing.
  for (BMessage* message : withNull) delete message;
  EXPECT_EQ(0, gated.looper->CountMessages());
}

TEST(LooperQueue, ABlockedBatchGetsAnErrorAndKeepsTheRestWhenTheTargetQuits) {
  constexpr int32 kCapacity = 2;
  GatedLooper gated(kCapacity, /*quitAtGate=*/true);
  BMessenger messenger(gated.looper);
  std::vector<BMessage*> batch = NumberedBatch(0, 6);
  std::atomic<status_t> status{B_OK};
  std::atomic<int32> sent{-1};
  Latch returned;
  std::thread poster([&] {
    int32 taken = 0;
    status = messenger.SendOwnedMessages(batch.data(), 6, &taken);
    sent = taken;
    returned.CountDown();
  });
  // The gate may open only once the queue is full. Opened earlier, the looper could quit before
  // two messages were in, and the count below would differ.
  EXPECT_TRUE(testsupport::Eventually([&] { return gated.looper->CountMessages() == kCapacity; }));
  gated.gate.CountDown();  // the handler quits; the queued messages are freed
  ASSERT_TRUE(returned.Wait());
  poster.join();
  EXPECT_EQ(B_BAD_PORT_ID, status.load());
  // The error does not hide the two messages taken before the quit. They went with the looper's
  // queue, so only indexes 2 to 5 are left to delete.
  EXPECT_EQ(kCapacity, sent.load());
  DeleteFrom(batch, sent.load());
  ASSERT_TRUE(gated.destroyed.Wait());
  EXPECT_TRUE(gated.Seen().empty());
}

// Many posters blocked on one small queue at once, single messages and
// batches: the looper moves their messages in as it makes room; every one
// arrives, each poster's in its order, and every poster returns.
TEST(LooperQueue, ManyBlockedPostersAllGetInInTheirOwnOrder) {
  constexpr int32 kCapacity = 4;
  constexpr int32 kPosters = 16;
  // Must stay below 1000, because a message's number is its poster's index times 1000 plus its
  // position.
  constexpr int32 kEach = 25;
  GatedLooper gated(kCapacity);
  BMessenger messenger(gated.looper);
  std::atomic<int32> failures{0};
  Latch allReturned(kPosters);
  std::vector<std::thread> posters;
  for (int32 p = 0; p < kPosters; ++p) {
    // The index is captured by value, as the loop changes it while the threads run.
    posters.emplace_back([&, p] {
      // Even posters send one batch and odd ones send single messages, so both kinds wait for the
      // same queue together.
      if (p % 2 == 0) {
        std::vector<BMessage*> batch = NumberedBatch(p * 1000, kEach);
        int32 sent = 0;
        if (messenger.SendOwnedMessages(batch.data(), kEach, &sent) != B_OK) ++failures;
        // Frees the rest if the send failed part way; after a full send there is nothing to free.
        DeleteFrom(batch, sent);
      } else {
        for (int32 i = 0; i < kEach; ++i) {
          BMessage message = GatedLooper::Numbered(p * 1000 + i);
          if (messenger.SendMessage(&message) != B_OK) ++failures;
        }
      }
      allReturned.CountDown();
    });
  }
  EXPECT_TRUE(testsupport::Eventually([&] { return gated.looper->CountMessages() == kCapacity; }));
  gated.gate.CountDown();
  ASSERT_TRUE(allReturned.Wait());
  for (std::thread& poster : posters) poster.join();
  EXPECT_EQ(0, failures.load());
  const std::vector<int32> seen = gated.WaitSeen(kPosters * kEach);
  ASSERT_EQ(static_cast<size_t>(kPosters * kEach), seen.size());
  // The next position expected from each poster. Number 7012 is poster 7's message 12, so next[7]
  // must be 12 when it arrives. Posters may interleave freely.
  std::vector<int32> next(kPosters, 0);
  for (int32 n : seen) {
    const int32 p = n / 1000;
    // The index is checked before it is used on `next`.
    ASSERT_GE(p, 0);
    ASSERT_LT(p, kPosters);
    EXPECT_EQ(next[p]++, n % 1000) << "poster " << p;
  }
}

// Two loopers, each sending a burst to the other from inside its handler,
// through queues far smaller than the bursts.
TEST(LooperDeadlockFreedom, BurstsBothWaysThroughSmallQueuesAllArrive) {
  constexpr int32 kBurst = 100000;
  constexpr int32 kCapacity = 100;
  struct Side {
    std::atomic<int32> received{0};
    std::atomic<int32> outOfOrder{0};
    std::atomic<int32> sendFailures{0};
    // A plain integer will do, because only that looper's handler touches it.
    int32 expected = 0;  // owned by the side's looper thread
    Latch all, destroyed;
    TestLooper* looper = nullptr;
    BMessenger peer;
  } sides[2];

  for (int s = 0; s < 2; ++s) {
    Side& side = sides[s];
    side.looper = new TestLooper(
        [&side](TestLooper*, BMessage* message) {
          if (message->what == kGo) {
            // The looper takes nothing from its own queue while this loop runs. With both sides
            // here and both queues full, plain waiting would leave each waiting for the other
            // forever, so the sends have to succeed beyond the capacity of 100.
            for (int32 i = 0; i < kBurst; ++i) {
              BMessage data(kData);
              data.AddInt32("n", i);
              if (side.peer.SendMessage(&data) != B_OK) ++side.sendFailures;
            }
          } else if (message->what == kData) {
            int32 n = -1;
            message->FindInt32("n", &n);
            // Advances with each message whether it matches or not, so one lost message would also
            // put the later ones out of step.
            if (n != side.expected++) ++side.outOfOrder;
            if (++side.received == kBurst) side.all.CountDown();
          }
        },
        kCapacity, s == 0 ? "burst a" : "burst b");
    side.looper->SignalOnDestruction(&side.destroyed);
  }
  // Both loopers must exist before they can be aimed at each other, and the peers are set before
  // Run because the handlers read them without a lock.
  sides[0].peer = BMessenger(sides[1].looper);
  sides[1].peer = BMessenger(sides[0].looper);
  for (Side& side : sides) ASSERT_GT(side.looper->Run(), 0);
  for (Side& side : sides) ASSERT_EQ(B_OK, side.looper->PostMessage(kGo));

  // Waits for both sides before either is quit. A side that has received everything proves that
  // its peer has finished sending, so no send can hit a looper that has gone.
  for (Side& side : sides) {
    ASSERT_TRUE(side.all.Wait()) << side.received.load();
    EXPECT_EQ(kBurst, side.received.load());
    EXPECT_EQ(0, side.outOfOrder.load());
    EXPECT_EQ(0, side.sendFailures.load());
  }
  for (Side& side : sides) {
    ASSERT_TRUE(side.looper->Lock());
    side.looper->Quit();
    ASSERT_TRUE(side.destroyed.Wait());
  }
}

TEST(LooperDeadlockFreedom, ALooperPostingItselfABurstDoesNotBlock) {
  constexpr int32 kBurst = 100000;
  constexpr int32 kCapacity = 100;
  std::atomic<int32> received{0}, outOfOrder{0}, failures{0};
  std::atomic<status_t> timedSelfPost{B_ERROR};
  int32 expected = 0;
  Latch all, destroyed;
  auto* looper = new TestLooper(
      [&](TestLooper* self, BMessage* message) {
        if (message->what == kGo) {
          BMessenger me(self);
          for (int32 i = 0; i < kBurst; ++i) {
            BMessage data(kData);
            data.AddInt32("n", i);
            // Alternates between the looper's own call and a messenger; both must feed one common
            // order.
            const status_t status = (i % 2 == 0) ? self->PostMessage(&data) : me.SendMessage(&data);
            if (status != B_OK) ++failures;
          }
          // Waiting could never make room: it goes in, timeout or not.
          BMessage extra(kData);
          extra.AddInt32("n", kBurst);
          // The handler itself holds up the queue, so the 1000 microsecond timeout must not turn
          // into B_TIMED_OUT. The status is stored before any data message is handled, since those
          // wait for this handler to return.
          timedSelfPost = me.SendMessage(&extra, nullptr, 1000);
        } else if (message->what == kData) {
          int32 n = -1;
          message->FindInt32("n", &n);
          if (n != expected++) ++outOfOrder;
          // The burst plus the extra message, 100001 in all.
          if (++received == kBurst + 1) all.CountDown();
        }
      },
      kCapacity);
  looper->SignalOnDestruction(&destroyed);
  ASSERT_GT(looper->Run(), 0);
  ASSERT_EQ(B_OK, looper->PostMessage(kGo));
  ASSERT_TRUE(all.Wait()) << received.load();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(0, outOfOrder.load());
  EXPECT_EQ(B_OK, timedSelfPost.load());
  ASSERT_TRUE(looper->Lock());
  looper->Quit();
  ASSERT_TRUE(destroyed.Wait());
}

TEST(LooperDeadlockFreedom, ALooperThatTookABurstOverCapacityGivesTheMemoryBack) {
  constexpr int32 kBurst = 100000;
  std::atomic<int32> received{0};
  Latch all, pinged, destroyed;
  auto* looper = new TestLooper(
      [&](TestLooper* self, BMessage* message) {
        if (message->what == kGo) {
          for (int32 i = 0; i < kBurst; ++i) self->PostMessage(kData);
        } else if (message->what == kData) {
          if (++received == kBurst) all.CountDown();
        } else if (message->what == kPing) {
          pinged.CountDown();
        }
      },
      100);
  looper->SignalOnDestruction(&destroyed);
  ASSERT_GT(looper->Run(), 0);
  // Taken with the looper already running, so its start-up costs are not counted as growth.
  const size_t before = testsupport::HeapInUse();
  ASSERT_EQ(B_OK, looper->PostMessage(kGo));
  ASSERT_TRUE(all.Wait()) << received.load();
  // Handled after the burst's last batch was done with.
  ASSERT_EQ(B_OK, looper->PostMessage(kPing));
  ASSERT_TRUE(pinged.Wait());
  // 64 KiB is 65536 bytes, less than one byte for each of the 100000 messages, so a queue that
  // kept even one pointer per message would go over the limit.
  EXPECT_LT(testsupport::HeapInUse(), before + 64 * 1024) << "before " << before;
  ASSERT_TRUE(looper->Lock());
  looper->Quit();
  ASSERT_TRUE(destroyed.Wait());
}

TEST(LooperDeadlockFreedom, ALooperPostingItselfABatchLargerThanItsQueueDoesNotBlock) {
  constexpr int32 kCapacity = 10;
  constexpr int32 kBatch = 250;
  std::atomic<status_t> status{B_ERROR};
  std::atomic<int32> sent{-1};
  // Needs no lock: the looper's thread fills it, and the test reads it only after the latch opened
  // by the last entry.
  std::vector<int32> seen;  // the looper's thread only, until `all` opens
  Latch all, destroyed;
  auto* looper = new TestLooper(
      [&](TestLooper* self, BMessage* message) {
        if (message->what == kGo) {
          std::vector<BMessage*> batch = NumberedBatch(0, kBatch);
          int32 taken = 0;
          // The batch is 25 times the capacity and its sender is the only thread that could make
          // room, so it has to go in whole.
          status = BMessenger(self).SendOwnedMessages(batch.data(), kBatch, &taken);
          // Stored before this handler returns, and so before the first data message is handled.
          // Both results are therefore final when `all` opens.
          sent = taken;
          DeleteFrom(batch, taken);
        } else if (message->what == kData) {
          int32 n = -1;
          message->FindInt32("n", &n);
          seen.push_back(n);
          if (seen.size() == kBatch) all.CountDown();
        }
      },
      kCapacity);
  looper->SignalOnDestruction(&destroyed);
  ASSERT_GT(looper->Run(), 0);
  ASSERT_EQ(B_OK, looper->PostMessage(kGo));
  ASSERT_TRUE(all.Wait());
  EXPECT_EQ(B_OK, status.load());
  EXPECT_EQ(kBatch, sent.load());
  EXPECT_EQ(Range(0, kBatch), seen);
  ASSERT_TRUE(looper->Lock());
  looper->Quit();
  ASSERT_TRUE(destroyed.Wait());
}

// A chain of three loopers, each flooding the next from its handler, the
// last one flooding the first: the wait-for cycle is three long.
TEST(LooperDeadlockFreedom, ARingOfThreeFloodingLoopersFinishes) {
  constexpr int32 kBurst = 20000;
  constexpr int32 kCapacity = 8;
  constexpr int kRing = 3;
  struct Node {
    std::atomic<int32> received{0};
    Latch all, destroyed;
    TestLooper* looper = nullptr;
    BMessenger next;
  } ring[kRing];
  for (Node& node : ring) {
    node.looper = new TestLooper(
        [&node](TestLooper*, BMessage* message) {
          if (message->what == kGo) {
            // The results are not looked at here. A send that failed would leave the next node
            // short of kBurst, and its latch would stay shut.
            for (int32 i = 0; i < kBurst; ++i) node.next.SendMessage(kData);
          } else if (message->what == kData && ++node.received == kBurst) {
            node.all.CountDown();
          }
        },
        kCapacity);
    node.looper->SignalOnDestruction(&node.destroyed);
  }
  // Node 0 feeds 1, 1 feeds 2 and 2 feeds 0. The links are set before Run, since the handlers read
  // them unlocked.
  for (int i = 0; i < kRing; ++i) ring[i].next = BMessenger(ring[(i + 1) % kRing].looper);
  for (Node& node : ring) ASSERT_GT(node.looper->Run(), 0);
  for (Node& node : ring) ASSERT_EQ(B_OK, node.looper->PostMessage(kGo));
  for (Node& node : ring) {
    ASSERT_TRUE(node.all.Wait()) << node.received.load();
    EXPECT_EQ(kBurst, node.received.load());
  }
  // Reached only after all the nodes have their full count, so nobody is still sending to a looper
  // being quit.
  for (Node& node : ring) {
    ASSERT_TRUE(node.looper->Lock());
    node.looper->Quit();
    ASSERT_TRUE(node.destroyed.Wait());
  }
}
