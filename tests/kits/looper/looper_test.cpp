// Running a looper, dispatching, copies, the current message, quitting.
#include <Looper.h>
#include <Message.h>
#include <OS.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LooperTestSupport.h"
#include "Waiting.h"

using looper_test::Latch;
using looper_test::TestLooper;

namespace {

enum : uint32 {
  kPing = B_MAKE_TYPE_CODE('p', 'i', 'n', 'g'),
  kData = B_MAKE_TYPE_CODE('d', 'a', 't', 'a'),
  kDone = B_MAKE_TYPE_CODE('d', 'o', 'n', 'e'),
  kGate = B_MAKE_TYPE_CODE('g', 'a', 't', 'e'),
  kLate = B_MAKE_TYPE_CODE('l', 'a', 't', 'e'),
  kQuitNow = B_MAKE_TYPE_CODE('q', 'u', 'i', 't'),
};

// Waits until the kernel no longer knows `thread`.
bool WaitUntilThreadGone(thread_id thread) {
  const bigtime_t deadline = system_time() + testsupport::kHangGuardMicros;
  thread_info info;
  while (get_thread_info(thread, &info) == B_OK) {
    // The time is checked only after the thread was found alive, so a thread that is already gone
    // gives true even past the deadline.
    if (system_time() > deadline) return false;
    snooze(1000);
  }
  return true;
}

// Quits a running looper from the test thread and waits for its end.
void QuitAndWait(TestLooper* looper, Latch& destroyed) {
  // Quit from another thread is called with the lock held. A failed ASSERT returns from this
  // helper only, and the calling test goes on.
  ASSERT_TRUE(looper->Lock());
  looper->Quit();
  ASSERT_TRUE(destroyed.Wait());
}

}  // namespace

TEST(LooperRun, RunGivesAKitsThreadThatHandlesEveryMessage) {
  std::atomic<thread_id> handledIn{-1};
  // The handler and the looper's destructor use these locals by reference, so the test has to wait
  // for `destroyed` before they go out of scope. The other tests follow the same pattern.
  Latch handled, destroyed;
  auto* looper = new TestLooper([&](TestLooper*, BMessage* message) {
    if (message->what == kPing) {
      handledIn = find_thread(nullptr);
      handled.CountDown();
    }
  });
  looper->SignalOnDestruction(&destroyed);
  // Before Run there is no thread, and Thread() reports that as an error code instead of an id.
  EXPECT_EQ(B_ERROR, looper->Thread());

  const thread_id thread = looper->Run();
  ASSERT_GT(thread, 0);
  EXPECT_EQ(thread, looper->Thread());
  EXPECT_EQ(B_ALREADY_RUNNING, looper->Run());

  thread_info info;
  ASSERT_EQ(B_OK, get_thread_info(thread, &info));
  EXPECT_STREQ("test looper", info.name);

  ASSERT_EQ(B_OK, looper->PostMessage(kPing));
  ASSERT_TRUE(handled.Wait());
  EXPECT_EQ(thread, handledIn.load());
  EXPECT_NE(find_thread(nullptr), handledIn.load());

  QuitAndWait(looper, destroyed);
  // The latch has already waited for the thread to end; this also checks that its id is no longer
  // known.
  EXPECT_TRUE(WaitUntilThreadGone(thread));
}

TEST(LooperRun, MessagesFromOneSenderArriveInOrder) {
  constexpr int32 kCount = 5000;
  // Needs no lock: only the looper thread appends, and the test reads it after `done` has opened.
  std::vector<int32> seen;
  Latch done, destroyed;
  // With a capacity of 10 and 5000 posts, the sender can find the queue full many times, so the
  // order is also checked for posts that had to wait for room.
  auto* looper = new TestLooper(
      [&](TestLooper*, BMessage* message) {
        if (message->what == kDone) done.CountDown();
        int32 n;
        if (message->what == kData && message->FindInt32("n", &n) == B_OK) seen.push_back(n);
      },
      10);
  looper->SignalOnDestruction(&destroyed);
  ASSERT_GT(looper->Run(), 0);
  for (int32 i = 0; i < kCount; ++i) {
    BMessage message(kData);
    message.AddInt32("n", i);
    ASSERT_EQ(B_OK, looper->PostMessage(&message));
  }
  // Posted last by the same sender, so once it is handled every kData message has been handled
  // before it.
  ASSERT_EQ(B_OK, looper->PostMessage(kDone));
  ASSERT_TRUE(done.Wait());
  ASSERT_EQ(static_cast<size_t>(kCount), seen.size());
  for (int32 i = 0; i < kCount; ++i) ASSERT_EQ(i, seen[i]) << "at " << i;
  QuitAndWait(looper, destroyed);
}

TEST(LooperRun, PostMessageQueuesACopy) {
  std::vector<const BMessage*> pointers;
  std::vector<int32> values;
  Latch received(2), destroyed;
  auto* looper = new TestLooper([&](TestLooper*, BMessage* message) {
    int32 n = -1;
    message->FindInt32("n", &n);
    pointers.push_back(message);
    values.push_back(n);
    message->ReplaceInt32("n", 99);  // must not reach the sender's message
    received.CountDown();
  });
  looper->SignalOnDestruction(&destroyed);

  BMessage original(kData);
  original.AddInt32("n", 1);
  // Both posts are made before Run, so the first is still queued when the original changes from 1
  // to 2. Had the queue kept a pointer to the original, the handler would not see 1 and then 2.
  ASSERT_EQ(B_OK, looper->PostMessage(&original));
  original.ReplaceInt32("n", 2);
  ASSERT_EQ(B_OK, looper->PostMessage(&original));
  ASSERT_GT(looper->Run(), 0);
  ASSERT_TRUE(received.Wait());

  EXPECT_EQ((std::vector<int32>{1, 2}), values);
  for (const BMessage* pointer : pointers) EXPECT_NE(&original, pointer);
  int32 n = 0;
  ASSERT_EQ(B_OK, original.FindInt32("n", &n));
  // Still the sender's own 2: the handler's 99 went into the copies.
  EXPECT_EQ(2, n);
  QuitAndWait(looper, destroyed);
}

TEST(LooperRun, CurrentMessageIsTheOneHandledAndDetachingHandsItOver) {
  constexpr int kCount = 20;
  std::vector<BMessage*> detached;
  int currentMatched = 0, currentClearedByDetach = 0;
  Latch done, destroyed;
  auto* looper = new TestLooper([&](TestLooper* self, BMessage* message) {
    // Returns before detaching, so this message stays with the looper and `detached` holds only
    // the kData ones.
    if (message->what == kDone) {
      done.CountDown();
      return;
    }
    // Compared before detaching, because DetachCurrentMessage leaves the looper without a current
    // message.
    if (self->CurrentMessage() == message) ++currentMatched;
    BMessage* taken = self->DetachCurrentMessage();
    if (taken == message && self->CurrentMessage() == nullptr) ++currentClearedByDetach;
    // From here on the test owns the message and has to delete it, which it does after checking
    // its contents.
    detached.push_back(taken);
  });
  looper->SignalOnDestruction(&destroyed);
  ASSERT_GT(looper->Run(), 0);
  for (int32 i = 0; i < kCount; ++i) {
    BMessage message(kData);
    message.AddInt32("n", i);
    message.AddString("text", "kept alive by whoever detached it");
    ASSERT_EQ(B_OK, looper->PostMessage(&message));
  }
  ASSERT_EQ(B_OK, looper->PostMessage(kDone));
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(kCount, currentMatched);
  EXPECT_EQ(kCount, currentClearedByDetach);

  // The looper did not free what it gave away: the messages are intact.
  ASSERT_EQ(static_cast<size_t>(kCount), detached.size());
  for (int32 i = 0; i < kCount; ++i) {
    int32 n = -1;
    ASSERT_EQ(B_OK, detached[i]->FindInt32("n", &n));
    EXPECT_EQ(i, n);
    EXPECT_STREQ("kept alive by whoever detached it", detached[i]->FindString("text"));
    delete detached[i];
  }
  QuitAndWait(looper, destroyed);
}

TEST(LooperQuit, QuitRequestedMessageEndsTheLooperAndFreesWhatIsLeft) {
  Latch inGate, destroyed;
  Latch gate;
  std::atomic<int> lateHandled{0};
  auto* looper = new TestLooper([&](TestLooper*, BMessage* message) {
    if (message->what == kGate) {
      inGate.CountDown();
      // Holds the looper in this handler while the quit request and the late messages are queued.
      // Without the gate the looper could be gone before the late posts, and they would fail.
      gate.Wait();
    }
    if (message->what == kLate) ++lateHandled;
  });
  looper->SignalOnDestruction(&destroyed);
  ASSERT_GT(looper->Run(), 0);
  ASSERT_EQ(B_OK, looper->PostMessage(kGate));
  ASSERT_TRUE(inGate.Wait());
  // Queued behind the quit request: never handled, freed with the queue.
  ASSERT_EQ(B_OK, looper->PostMessage(B_QUIT_REQUESTED));
  for (int i = 0; i < 3; ++i) {
    BMessage late(kLate);
    late.AddData("payload", B_RAW_TYPE, std::string(4096, 'x').data(), 4096);
    ASSERT_EQ(B_OK, looper->PostMessage(&late));
  }
  gate.CountDown();
  ASSERT_TRUE(destroyed.Wait());
  // Read after the looper's end, when no handler can raise the count any more.
  EXPECT_EQ(0, lateHandled.load());
}

TEST(LooperQuit, QuitRequestedFalseKeepsItRunning) {
  Latch pinged, destroyed;
  auto* looper = new TestLooper([&](TestLooper*, BMessage* message) {
    if (message->what == kPing) pinged.CountDown();
  });
  looper->SignalOnDestruction(&destroyed);
  looper->allowQuit = false;
  ASSERT_GT(looper->Run(), 0);
  ASSERT_EQ(B_OK, looper->PostMessage(B_QUIT_REQUESTED));
  ASSERT_EQ(B_OK, looper->PostMessage(kPing));
  ASSERT_TRUE(pinged.Wait());
  // The ping was queued behind the quit request, so by now QuitRequested has run exactly once and
  // its refusal has taken effect.
  EXPECT_EQ(1, looper->quitRequests.load());
  EXPECT_FALSE(destroyed.IsOpen());
  // Getting the lock shows that the looper is still usable after refusing to quit.
  ASSERT_TRUE(looper->Lock());
  looper->Unlock();

  looper->allowQuit = true;
  ASSERT_EQ(B_OK, looper->PostMessage(B_QUIT_REQUESTED));
  ASSERT_TRUE(destroyed.Wait());
}

TEST(LooperQuit, QuitFromItsOwnThreadEndsAfterTheCurrentMessage) {
  Latch inGate, gate, destroyed;
  std::atomic<bool> quitReturned{false};
  std::atomic<int> handledAfterQuit{0};
  auto* looper = new TestLooper([&](TestLooper* self, BMessage* message) {
    switch (message->what) {
      case kGate:
        inGate.CountDown();
        gate.Wait();
        break;
      case kQuitNow:
        // No Lock call is needed here: the looper's thread already holds the lock while it
        // dispatches.
        self->Quit();
        quitReturned = true;  // Quit only marks; the handler finishes
        break;
      default:
        // Counts the five kLate messages if they get through. They are queued behind kQuitNow
        // while the gate is shut, so the expected count is 0.
        ++handledAfterQuit;
    }
  });
  looper->SignalOnDestruction(&destroyed);
  ASSERT_GT(looper->Run(), 0);
  ASSERT_EQ(B_OK, looper->PostMessage(kGate));
  ASSERT_TRUE(inGate.Wait());
  ASSERT_EQ(B_OK, looper->PostMessage(kQuitNow));
  for (int i = 0; i < 5; ++i) ASSERT_EQ(B_OK, looper->PostMessage(kLate));
  gate.CountDown();
  ASSERT_TRUE(destroyed.Wait());
  EXPECT_TRUE(quitReturned.load());
  EXPECT_EQ(0, handledAfterQuit.load());
  EXPECT_FALSE(looper->Lock());
}

TEST(LooperQuit, QuitOnALooperThatNeverRanDeletesItAtOnce) {
  Latch destroyed;
  // A capacity of 2 against the five posts below shows that none of them is refused or blocks.
  auto* looper = new TestLooper([](TestLooper*, BMessage*) {}, 2);
  looper->SignalOnDestruction(&destroyed);
  // With no thread yet the queue takes more than its capacity (whoever Runs
  // it may be this very thread); all of it is freed by Quit.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(B_OK, looper->PostMessage(kData));
  EXPECT_EQ(5, looper->CountMessages());
  ASSERT_TRUE(looper->Lock());
  looper->Quit();
  // IsOpen instead of Wait: the destructor must have run inside Quit, on this thread. Waiting
  // would also accept a looper deleted later.
  EXPECT_TRUE(destroyed.IsOpen());
  EXPECT_FALSE(looper->Lock());
}

TEST(LooperQuit, ManyLoopersLeaveNoThreadBehind) {
  constexpr int kLoopers = 48;
  // Taken before any looper runs, since the counts below are relative to it: 48 while all of them
  // run, 0 at the end.
  const testsupport::ThreadCensus census;
  Latch destroyed(kLoopers);
  std::vector<TestLooper*> loopers;
  for (int i = 0; i < kLoopers; ++i) {
    auto* looper = new TestLooper([](TestLooper*, BMessage*) {});
    looper->SignalOnDestruction(&destroyed);
    ASSERT_GT(looper->Run(), 0);
    loopers.push_back(looper);
  }
  EXPECT_EQ(census.Count(), kLoopers);
  // Half end from this thread, half by their own quit request.
  for (int i = 0; i < kLoopers; ++i) {
    // Even indexes take the direct way and odd ones the message, 24 loopers each.
    if (i % 2 == 0) {
      ASSERT_TRUE(loopers[i]->Lock());
      loopers[i]->Quit();
    } else {
      ASSERT_EQ(B_OK, loopers[i]->PostMessage(B_QUIT_REQUESTED));
    }
  }
  ASSERT_TRUE(destroyed.Wait());
  // The shared latch remembers a single looper thread and waits for that one only. Others may
  // still be ending when it opens, so the census is given time to fall to 0.
  EXPECT_TRUE(census.WaitForAtMost(0)) << census.Count() << " looper threads left";
}

TEST(LooperHandlers, MessagesForAHandlerReachItUntilItIsRemoved) {
  struct Recorder : BHandler {
    Recorder() : BHandler("recorder") {}
    void MessageReceived(BMessage* message) override { whats.push_back(message->what); }
    // Filled on the looper's thread and read by the test once `done` has opened; kDone is posted
    // after the recorder's message, so that one has been delivered by then.
    std::vector<uint32> whats;
  } recorder;
  std::vector<uint32> looperWhats;
  Latch done, destroyed;
  auto* looper = new TestLooper([&](TestLooper*, BMessage* message) {
    looperWhats.push_back(message->what);
    if (message->what == kDone) done.CountDown();
  });
  looper->SignalOnDestruction(&destroyed);
  ASSERT_TRUE(looper->Lock());
  looper->AddHandler(&recorder);
  EXPECT_EQ(looper, recorder.Looper());
  // The looper counts as its own first handler, so one added handler makes two and the recorder
  // sits at index 1.
  EXPECT_EQ(2, looper->CountHandlers());
  EXPECT_EQ(looper, looper->HandlerAt(0));
  EXPECT_EQ(&recorder, looper->HandlerAt(1));
  looper->Unlock();
  EXPECT_EQ(looper, looper->Looper());

  BMessage data(kData);
  ASSERT_GT(looper->Run(), 0);
  ASSERT_EQ(B_OK, looper->PostMessage(&data, &recorder));
  ASSERT_EQ(B_OK, looper->PostMessage(kPing));
  ASSERT_EQ(B_OK, looper->PostMessage(kDone));
  ASSERT_TRUE(done.Wait());

  ASSERT_TRUE(looper->Lock());
  // Only the first removal succeeds: the second finds the recorder gone, and a looper cannot be
  // removed from itself.
  EXPECT_TRUE(looper->RemoveHandler(&recorder));
  EXPECT_FALSE(looper->RemoveHandler(&recorder));
  EXPECT_FALSE(looper->RemoveHandler(looper));
  looper->Unlock();
  EXPECT_EQ(nullptr, recorder.Looper());
  // The post itself fails, because the recorder no longer belongs to this looper; nothing is
  // passed on to the looper instead.
  EXPECT_EQ(B_MISMATCHED_VALUES, looper->PostMessage(&data, &recorder));

  EXPECT_EQ((std::vector<uint32>{kData}), recorder.whats);
  // kData is missing here because a message aimed at the recorder bypasses the looper's own
  // MessageReceived.
  EXPECT_EQ((std::vector<uint32>{kPing, kDone}), looperWhats);
  QuitAndWait(looper, destroyed);
}
