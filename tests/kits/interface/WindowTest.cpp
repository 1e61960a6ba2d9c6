// Windows without a display: the screen, the lifecycle of a window and its
// thread, drawing into its frame buffer, updates, resizing and activation.
#include <Message.h>
#include <Screen.h>
#include <View.h>
#include <Window.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "HeapUse.h"
#include "InterfaceTestSupport.h"

using interface_test::CloseWindow;
using interface_test::Latch;
using interface_test::ScopedEnvironment;
using interface_test::WindowBufferSize;
using interface_test::WindowPixel;
using interface_test::Word;

namespace {

// Word sets the top byte to 0xff, so white is 0xffffffff, which can be compared directly with what
// WindowPixel returns.
constexpr uint32 kWhiteWord = Word(255, 255, 255);
constexpr uint32 kPing = B_MAKE_TYPE_CODE('p', 'i', 'n', 'g');
// Carried by the messages of OnWindowThread. Job does not look at it, since its handler runs its
// work for whatever message it receives.
constexpr uint32 kJob = B_MAKE_TYPE_CODE('j', 'o', 'b', ' ');

// A window that reports its hooks and its end.
class TestWindow : public BWindow {
 public:
  // With inclusive edges the default frame is 40 pixels wide (10 to 49) and 30 high (20 to 49).
  explicit TestWindow(BRect frame = BRect(10, 20, 49, 49), const char* title = "test window",
                      uint32 flags = 0)
      : BWindow(frame, title, B_TITLED_WINDOW, flags) {}
  // Opens the latch from the destructor, whichever thread that runs on. The latch therefore has to
  // outlive the window.
  ~TestWindow() override {
    if (destroyed != nullptr) destroyed->CountDown();
  }

  // Runs on the window's thread while the test may be changing allowQuit, hence the atomics. The
  // latch opens before the answer is returned, so a test that wakes up here cannot yet tell
  // whether the window stays.
  bool QuitRequested() override {
    ++quitRequests;
    if (quitAsked != nullptr) quitAsked->CountDown();
    return allowQuit.load();
  }
  void MessageReceived(BMessage* message) override {
    if (message->what == kPing && pinged != nullptr) pinged->CountDown();
  }
  void FrameResized(float width, float height) override {
    resizedWidth = width;
    resizedHeight = height;
  }
  // Records the calls in order under a mutex of its own, so that a test thread can wait for them
  // without holding the window's lock.
  void WindowActivated(bool active) override {
    std::lock_guard<std::mutex> lock(activationMutex);
    activations.push_back(active);
    activationChanged.notify_all();
  }
  // Waits until WindowActivated has been called `count` times in all.
  std::vector<bool> WaitActivations(size_t count) {
    std::unique_lock<std::mutex> lock(activationMutex);
    // A timeout is not reported separately: the list is returned as it stands, and the caller's
    // comparison then fails on a short list instead of hanging.
    activationChanged.wait_for(lock, interface_test::kHangGuard,
                               [&] { return activations.size() >= count; });
    return activations;
  }

  // Borrowed from the test, and null when the test does not care. They are set before Show,
  // because the window's thread reads them without a lock.
  Latch* destroyed = nullptr;
  Latch* quitAsked = nullptr;
  Latch* pinged = nullptr;
  std::atomic<bool> allowQuit{true};
  std::atomic<int> quitRequests{0};
  // Negative until the first FrameResized, which no accepted size would give.
  float resizedWidth = -1;
  float resizedHeight = -1;

 private:
  std::mutex activationMutex;
  std::condition_variable activationChanged;
  std::vector<bool> activations;
};

// A view that counts its Draw calls.
class DrawingView : public BView {
 public:
  DrawingView(BRect frame, uint32 mode, uint32 flags) : BView(frame, "drawing", mode, flags) {}
  // The rectangle is stored before the latch opens, so a test woken by the latch finds it in the
  // list.
  void Draw(BRect updateRect) override {
    updates.push_back(updateRect);
    if (drawn != nullptr) drawn->CountDown();
  }
  std::vector<BRect> updates;  // window lock
  Latch* drawn = nullptr;
};

// Runs `work` on the window's thread and waits for it.
void OnWindowThread(BWindow* window, const std::function<void()>& work) {
  // A handler added to the window for one message. Its MessageReceived runs on the window's
  // thread, as for the window's own handlers, and it keeps its own copy of the work.
  class Job : public BHandler {
   public:
    explicit Job(std::function<void()> work) : fWork(std::move(work)) {}
    void MessageReceived(BMessage*) override {
      // The work comes first: once `done` opens, the caller may rely on its results.
      fWork();
      done.CountDown();
    }
    Latch done;

   private:
    std::function<void()> fWork;
  };
  Job job(work);
  // The handler must belong to the window before a message can be addressed to it, and the list of
  // handlers may be changed only under the lock.
  ASSERT_TRUE(window->Lock());
  window->AddHandler(&job);
  window->Unlock();
  BMessage run(kJob);
  // The lock has been released by now, as the window's thread needs it to dispatch the message.
  // Messages queued earlier are handled before this one, which lets tests use the call as a
  // barrier.
  ASSERT_EQ(window->PostMessage(&run, &job), B_OK);
  ASSERT_TRUE(job.done.Wait());
  // A looper holds its lock while it dispatches, so getting it here means that MessageReceived has
  // returned. Without that, `job` could leave this stack frame while the window's thread is still
  // inside it.
  ASSERT_TRUE(window->Lock());
  window->RemoveHandler(&job);
  window->Unlock();
}

// --- The screen ------------------------------------------------------------------

TEST(Screen, HeadlessScreenHasTheDefaultSize) {
  BScreen screen;
  ASSERT_TRUE(screen.IsValid());
  // Inclusive edges again: 1024 x 768 pixels end at 1023 and 767.
  EXPECT_EQ(screen.Frame(), BRect(0, 0, 1023, 767));
  EXPECT_EQ(screen.ColorSpace(), B_RGB32);
  // Naming the main screen must give the same screen as the default constructor.
  BScreen again(B_MAIN_SCREEN_ID);
  EXPECT_EQ(again.Frame(), screen.Frame());
}

// The setting is in place before the BScreen is made, since it is read when the first screen or
// window appears. 640 x 480 gives the edges 639 and 479.
TEST(Screen, TheSizeSettingChangesTheHeadlessScreen) {
  ScopedEnvironment size("KITS_SCREEN_SIZE", "640x480");
  BScreen screen;
  EXPECT_EQ(screen.Frame(), BRect(0, 0, 639, 479));
}

TEST(Screen, AnUnusableSizeSettingIsReportedAndIgnored) {
  ScopedEnvironment size("KITS_SCREEN_SIZE", "wide");
  testing::internal::CaptureStdout();
  // Declared outside the inner block so that it survives the screen, which is gone before the
  // output is collected.
  BRect frame;
  {
    BScreen screen;
    frame = screen.Frame();
  }
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(frame, BRect(0, 0, 1023, 767));
  EXPECT_EQ(printed, "BScreen: KITS_SCREEN_SIZE 'wide' is not <width>x<height>; using 1024x768\n");
}

// A failed attempt to open the named display would print a message, so the empty output shows that
// KITS_HEADLESS was obeyed before DISPLAY was looked at.
TEST(Screen, HeadlessIsForcedEvenWithADisplayNamed) {
  ScopedEnvironment display("DISPLAY", ":77");
  ScopedEnvironment headless("KITS_HEADLESS", "1");
  testing::internal::CaptureStdout();
  BScreen screen;
  EXPECT_EQ(screen.Frame(), BRect(0, 0, 1023, 767));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "a display was tried";
}

#ifdef KITS_TEST_HAVE_X11
// Relies on no display server answering at ':77'. The same frame as the default screen proves the
// fallback, and the message must name the display that failed.
TEST(Screen, AnUnreachableDisplayFallsBackToHeadless) {
  ScopedEnvironment display("DISPLAY", ":77");
  testing::internal::CaptureStdout();
  BRect frame;
  {
    BScreen screen;
    frame = screen.Frame();
  }
  EXPECT_EQ(frame, BRect(0, 0, 1023, 767));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "BWindow: cannot open the display ':77'; windows run headless\n");
}
#endif

// An id other than the main screen's gives an object that is safe to ask but reports itself, its
// frame and its colour space as invalid.
TEST(Screen, OnlyTheMainScreenExists) {
  BScreen other(screen_id{3});
  EXPECT_FALSE(other.IsValid());
  EXPECT_FALSE(other.Frame().IsValid());
  EXPECT_EQ(other.ColorSpace(), B_NO_COLOR_SPACE);
}

// --- Lifecycle -------------------------------------------------------------------

TEST(WindowLifecycle, AWindowStartsHiddenWithoutAThreadAndShowStartsIt) {
  // Both edges count, so 100 to 400 makes a buffer 301 pixels wide, while Bounds starts at zero
  // and ends at 300.
  auto* window = new TestWindow(BRect(100, 100, 400, 400), "first");
  EXPECT_TRUE(window->IsHidden());
  EXPECT_LT(window->Thread(), 0);
  EXPECT_STREQ(window->Title(), "first");
  EXPECT_EQ(window->Type(), B_TITLED_WINDOW);
  EXPECT_EQ(window->Frame(), BRect(100, 100, 400, 400));
  EXPECT_EQ(window->Bounds(), BRect(0, 0, 300, 300));
  int32 width, height;
  // Checked before Show: the frame buffer exists without a thread or a visible window.
  ASSERT_TRUE(WindowBufferSize(window, &width, &height));
  EXPECT_EQ(width, 301);
  EXPECT_EQ(height, 301);
  window->Show();
  EXPECT_FALSE(window->IsHidden());
  EXPECT_GE(window->Thread(), 0);
  CloseWindow(window);
}

// Shows and Hides are counted against each other. Two Shows need two Hides: the first leaves the
// window visible, the second hides it, and a single Show then brings it back.
TEST(WindowLifecycle, ShowAndHideNest) {
  auto* window = new TestWindow();
  window->Show();
  window->Show();
  ASSERT_TRUE(window->Lock());
  window->Hide();
  EXPECT_FALSE(window->IsHidden()) << "one Hide undid two Shows";
  window->Hide();
  EXPECT_TRUE(window->IsHidden());
  window->Unlock();
  window->Show();
  EXPECT_FALSE(window->IsHidden());
  CloseWindow(window);
}

TEST(WindowLifecycle, QuitEndsTheThreadAndTheWindow) {
  Latch destroyed;
  auto* window = new TestWindow();
  window->destroyed = &destroyed;
  window->Show();
  // Saved while the window still exists, to be waited for after Quit.
  const thread_id thread = window->Thread();
  ASSERT_TRUE(window->Lock());
  window->Quit();
  ASSERT_TRUE(destroyed.Wait());
  status_t exitValue;
  const status_t waited = wait_for_thread(thread, &exitValue);
  // The thread may have ended and been forgotten before the wait began, so an unknown id is as
  // good as a normal end.
  EXPECT_TRUE(waited == B_OK || waited == B_BAD_THREAD_ID);
  EXPECT_FALSE(window->Lock()) << "a window outlived its Quit";
  EXPECT_EQ(window->LockWithTimeout(0), B_BAD_VALUE);
}

// Without a thread there is no one to hand the deletion to, so it has to happen inside Quit. That
// is why the latch is checked with IsOpen and not waited for.
TEST(WindowLifecycle, QuitOnAWindowNeverShownDeletesItAtOnce) {
  Latch destroyed;
  auto* window = new TestWindow();
  window->destroyed = &destroyed;
  ASSERT_TRUE(window->Lock());
  window->Quit();
  EXPECT_TRUE(destroyed.IsOpen());
}

TEST(WindowLifecycle, AQuitRequestAsksQuitRequested) {
  Latch destroyed;
  Latch asked;
  Latch pinged;
  auto* window = new TestWindow();
  window->destroyed = &destroyed;
  window->quitAsked = &asked;
  window->pinged = &pinged;
  // Set before Show and before the first request, so that the request is refused.
  window->allowQuit = false;
  window->Show();
  const thread_id thread = window->Thread();
  ASSERT_EQ(window->PostMessage(B_QUIT_REQUESTED), B_OK);
  ASSERT_TRUE(asked.Wait());
  // Refused: the window goes on handling messages.
  ASSERT_EQ(window->PostMessage(kPing), B_OK);
  // The ping was queued behind the quit request. Its arrival proves that the refusal has been
  // dealt with and the loop still runs; opening `asked` alone would not, as that happens before
  // QuitRequested returns.
  ASSERT_TRUE(pinged.Wait());
  EXPECT_FALSE(destroyed.IsOpen());
  window->allowQuit = true;
  ASSERT_EQ(window->PostMessage(B_QUIT_REQUESTED), B_OK);
  // The accepted request deletes the window from its own thread, with no call to Quit by the test.
  ASSERT_TRUE(destroyed.Wait());
  status_t exitValue;
  wait_for_thread(thread, &exitValue);
  EXPECT_FALSE(window->Lock());
}

// The watched view is a grandchild of the window, so its end shows that deletion goes down through
// the whole tree and not just to the direct children.
TEST(WindowLifecycle, TheWindowDeletesItsViews) {
  Latch viewGone;
  class Watched : public BView {
   public:
    explicit Watched(Latch* gone)
        : BView(BRect(0, 0, 9, 9), "watched", B_FOLLOW_NONE, 0), fGone(gone) {}
    ~Watched() override { fGone->CountDown(); }

   private:
    Latch* fGone;
  };
  auto* window = new TestWindow();
  BView* parent = new BView(BRect(0, 0, 20, 20), "parent", B_FOLLOW_NONE, 0);
  window->AddChild(parent);
  parent->AddChild(new Watched(&viewGone));
  EXPECT_EQ(window->FindView("watched"), parent->ChildAt(0));
  EXPECT_EQ(parent->Window(), window);
  EXPECT_EQ(parent->ChildAt(0)->Window(), window);
  EXPECT_EQ(parent->Looper(), window) << "views are the window's handlers";
  window->Show();
  CloseWindow(window);
  // CloseWindow has waited for the window's thread, so the view must be gone already and no
  // further wait is needed.
  EXPECT_TRUE(viewGone.IsOpen());
}

// The attempts come from a second thread, because the thread that holds a looper's lock may take
// it again. A timeout of 0 tries once; 20000 waits for 20 ms. The results are checked after the
// join, so they need no protection.
TEST(WindowLifecycle, LockWithTimeoutGivesUpWhileAnotherThreadHoldsTheLock) {
  auto* window = new TestWindow();
  window->Show();
  ASSERT_TRUE(window->Lock());
  status_t tried = B_OK;
  status_t waited = B_OK;
  std::thread other([&] {
    tried = window->LockWithTimeout(0);
    waited = window->LockWithTimeout(20000);
  });
  other.join();
  EXPECT_EQ(tried, B_TIMED_OUT);
  EXPECT_EQ(waited, B_TIMED_OUT);
  window->Unlock();
  CloseWindow(window);
}

// The demos' drawing loop: try the lock without waiting, draw, let go.
TEST(WindowLifecycle, ADrawingThreadThatOnlyTriesTheLockNeverWaitsForIt) {
  // The drawer counts its failed tries as misses and its drawn frames as frames. The test then
  // holds and releases the window's lock to see each counter move on.
  auto* window = new TestWindow(BRect(0, 0, 99, 99));
  BView* view = new BView(window->Bounds(), "drawing", B_FOLLOW_ALL, 0);
  window->AddChild(view);
  window->Show();
  std::mutex mutex;
  std::condition_variable progress;
  int misses = 0;
  int frames = 0;
  std::atomic<bool> stop{false};
  std::thread drawer([&] {
    while (!stop.load()) {
      const bool locked = window->LockWithTimeout(0) == B_OK;
      if (locked) {
        view->FillRect(BRect(0, 0, 9, 9));
        window->Unlock();
      }
      // This mutex guards the two counters. It is taken after the window's lock has been released,
      // so the two locks are not held together here.
      std::lock_guard<std::mutex> lock(mutex);
      ++(locked ? frames : misses);
      progress.notify_all();
    }
  });
  auto waitFor = [&](int* counter, int more) {
    std::unique_lock<std::mutex> lock(mutex);
    // The target is relative to the count at the time of the call: with 12 misses so far, waiting
    // for 50 more ends at 62. What happened earlier does not count.
    const int target = *counter + more;
    return progress.wait_for(lock, interface_test::kHangGuard, [&] { return *counter >= target; });
  };
  // While the test holds the lock, progress is possible only if LockWithTimeout(0) returns. A
  // drawer blocked on the lock would make no misses and the wait would time out.
  ASSERT_TRUE(window->Lock());
  EXPECT_TRUE(waitFor(&misses, 50)) << "the drawing thread blocked on the lock";
  window->Unlock();
  EXPECT_TRUE(waitFor(&frames, 5)) << "the drawing thread never drew once the lock was free";
  // The drawer uses the window and the view, so it must have ended before the window is closed.
  stop = true;
  drawer.join();
  CloseWindow(window);
}

// --- Drawing into the window -----------------------------------------------------

TEST(WindowDrawing, ViewsPaintTheirViewColourAndDrawIntoTheFrameBuffer) {
  // The view covers (10, 5) to (19, 14) of the window, and drawing coordinates are relative to its
  // corner: its (2, 2) is the window's (12, 7).
  auto* window = new TestWindow(BRect(0, 0, 39, 29));
  BView* view = new BView(BRect(10, 5, 19, 14), "view", B_FOLLOW_NONE, 0);
  view->SetViewColor(0, 0, 200);
  window->AddChild(view);
  // These pixels are read before Show, so adding the view must have painted its background
  // already.
  EXPECT_EQ(WindowPixel(window, 0, 0), kWhiteWord);
  EXPECT_EQ(WindowPixel(window, 10, 5), Word(0, 0, 200));
  EXPECT_EQ(WindowPixel(window, 19, 14), Word(0, 0, 200));
  EXPECT_EQ(WindowPixel(window, 20, 14), kWhiteWord);
  window->Show();
  ASSERT_TRUE(window->Lock());
  view->SetHighColor(0, 255, 0);
  view->FillRect(BRect(2, 2, 3, 3));
  // The ellipse is far larger than the view and covers the points just outside it that are read
  // below. If clipping failed, (9, 5) and (20, 15) would turn green.
  view->FillEllipse(BRect(-50, -50, 100, 100));  // clipped to the view
  window->Unlock();
  EXPECT_EQ(WindowPixel(window, 12, 7), Word(0, 255, 0));
  EXPECT_EQ(WindowPixel(window, 9, 5), kWhiteWord);
  EXPECT_EQ(WindowPixel(window, 20, 15), kWhiteWord);
  CloseWindow(window);
}

// The drawing calls come from the test's thread without the lock and must be ignored, both the
// single call and the line array. A black mark at either point would show that one of them got
// through.
TEST(WindowDrawing, NothingIsDrawnWithoutTheWindowLocked) {
  auto* window = new TestWindow(BRect(0, 0, 39, 29));
  BView* view = new BView(window->Bounds(), "view", B_FOLLOW_ALL, 0);
  window->AddChild(view);
  window->Show();
  view->FillRect(BRect(0, 0, 5, 5));
  view->BeginLineArray(1);
  view->AddLine(BPoint(0, 7), BPoint(10, 7), make_color(0, 0, 0));
  view->EndLineArray();
  EXPECT_EQ(WindowPixel(window, 1, 1), kWhiteWord);
  EXPECT_EQ(WindowPixel(window, 5, 7), kWhiteWord);
  CloseWindow(window);
}

TEST(WindowDrawing, RemovingAViewShowsWhatLiesBeneath) {
  auto* window = new TestWindow(BRect(0, 0, 39, 29));
  BView* view = new BView(BRect(0, 0, 9, 9), "view", B_FOLLOW_NONE, 0);
  view->SetViewColor(255, 0, 0);
  window->AddChild(view);
  ASSERT_EQ(WindowPixel(window, 5, 5), Word(255, 0, 0));
  ASSERT_TRUE(window->Lock());
  // RemoveChild hands the view back to the caller, which is why it is deleted below; CloseWindow
  // would no longer do it.
  EXPECT_TRUE(window->RemoveChild(view));
  window->Unlock();
  EXPECT_EQ(WindowPixel(window, 5, 5), kWhiteWord);
  delete view;
  CloseWindow(window);
}

// The two views differ in the B_WILL_DRAW flag and in their place, and only the one with the flag
// may see Draw. The first update must cover its whole bounds, later ones just the invalid part.
TEST(WindowDrawing, DrawIsAskedForOnShowOnlyOfViewsThatWillDraw) {
  auto* window = new TestWindow(BRect(0, 0, 39, 29));
  auto* drawing = new DrawingView(BRect(0, 0, 19, 9), B_FOLLOW_NONE, B_WILL_DRAW);
  auto* silent = new DrawingView(BRect(0, 10, 19, 19), B_FOLLOW_NONE, 0);
  Latch drawn;
  drawing->drawn = &drawn;
  window->AddChild(drawing);
  window->AddChild(silent);
  window->Show();
  ASSERT_TRUE(drawn.Wait());
  // A message handled after the update shows whether more came.
  OnWindowThread(window, [&] {
    // Read on the window's thread, where Draw fills the lists. The barrier runs after the first
    // update, so a second Draw already queued would be seen here.
    ASSERT_EQ(drawing->updates.size(), 1u);
    EXPECT_EQ(drawing->updates[0], drawing->Bounds());
    EXPECT_TRUE(silent->updates.empty());
  });
  // A latch does not close again, so the second update needs a fresh one.
  Latch again;
  ASSERT_TRUE(window->Lock());
  // Swapped under the lock, so that the window's thread cannot be in Draw at the same moment.
  drawing->drawn = &again;
  drawing->SetViewColor(0, 0, 255);
  // Changing the view colour is not expected to repaint by itself. Only (2, 2) to (5, 5) may turn
  // blue, which the two pixels at the end tell apart: (3, 3) inside and (7, 7) outside.
  drawing->Invalidate(BRect(2, 2, 5, 5));
  window->Unlock();
  ASSERT_TRUE(again.Wait());
  OnWindowThread(window, [&] {
    ASSERT_EQ(drawing->updates.size(), 2u);
    EXPECT_EQ(drawing->updates[1], BRect(2, 2, 5, 5));
  });
  EXPECT_EQ(WindowPixel(window, 3, 3), Word(0, 0, 255)) << "the background was not repainted";
  EXPECT_EQ(WindowPixel(window, 7, 7), kWhiteWord) << "more than the invalid rect was repainted";
  CloseWindow(window);
}

// The window grows from 20 x 20 to 30 x 25 pixels. One view stretches with it, while the other
// keeps its size and stays at the bottom right corner.
TEST(WindowDrawing, ResizingKeepsThePixelsAndPaintsWhatIsNew) {
  auto* window = new TestWindow(BRect(0, 0, 19, 19));
  BView* all = new BView(window->Bounds(), "all", B_FOLLOW_ALL, 0);
  all->SetViewColor(0, 0, 255);
  window->AddChild(all);
  BView* corner = new BView(BRect(15, 15, 19, 19), "corner", B_FOLLOW_RIGHT | B_FOLLOW_BOTTOM, 0);
  corner->SetViewColor(0, 255, 0);
  window->AddChild(corner);
  window->Show();
  ASSERT_TRUE(window->Lock());
  all->SetHighColor(255, 0, 0);
  all->FillRect(BRect(0, 0, 4, 4));
  window->ResizeTo(29, 24);
  EXPECT_EQ(window->Bounds(), BRect(0, 0, 29, 24));
  EXPECT_EQ(all->Frame(), BRect(0, 0, 29, 24));
  // The width grew by 10 and the height by 5, so the corner view moves from (15, 15) to (25, 20)
  // and keeps its 5 x 5 pixels.
  EXPECT_EQ(corner->Frame(), BRect(25, 20, 29, 24));
  // Read while the lock is still held, so FrameResized must have run before ResizeTo returned. It
  // gets the right and bottom edges, 29 and 24, not the pixel counts.
  EXPECT_EQ(window->resizedWidth, 29);
  EXPECT_EQ(window->resizedHeight, 24);
  window->Unlock();
  int32 width, height;
  ASSERT_TRUE(WindowBufferSize(window, &width, &height));
  EXPECT_EQ(width, 30);
  EXPECT_EQ(height, 25);
  EXPECT_EQ(WindowPixel(window, 2, 2), Word(255, 0, 0)) << "drawing was lost";
  EXPECT_EQ(WindowPixel(window, 25, 2), Word(0, 0, 255)) << "new area not painted";
  EXPECT_EQ(WindowPixel(window, 2, 22), Word(0, 0, 255));
  EXPECT_EQ(WindowPixel(window, 27, 22), Word(0, 255, 0)) << "the moved view was not repainted";
  // (17, 17) lay inside the corner view's old place, 15 to 19, and must now show the view beneath.
  EXPECT_EQ(WindowPixel(window, 17, 17), Word(0, 0, 255)) << "its old place still shows it";
  CloseWindow(window);
}

// Moving keeps the size: the frame stays 10 units across at each place. Negative sizes are raised
// to 0, which still means one pixel because the edges are inclusive.
TEST(WindowDrawing, MovesAndUnusableSizes) {
  auto* window = new TestWindow(BRect(10, 10, 20, 20));
  ASSERT_TRUE(window->Lock());
  window->MoveTo(50, 60);
  EXPECT_EQ(window->Frame(), BRect(50, 60, 60, 70));
  window->MoveBy(-5, 5);
  EXPECT_EQ(window->Frame(), BRect(45, 65, 55, 75));
  window->ResizeTo(-10, -10);
  EXPECT_EQ(window->Bounds(), BRect(0, 0, 0, 0));
  // One unusable value spoils the whole request: the valid height of 4 is not applied either.
  window->ResizeTo(std::nanf(""), 4);
  EXPECT_EQ(window->Bounds(), BRect(0, 0, 0, 0));
  window->Unlock();
  int32 width, height;
  ASSERT_TRUE(WindowBufferSize(window, &width, &height));
  EXPECT_EQ(width, 1);
  EXPECT_EQ(height, 1);
  CloseWindow(window);
}

// About 10^9 pixels each way would need some 4 * 10^18 bytes, so there can be no frame buffer.
// Creating, showing, drawing and closing must all get by without one.
TEST(WindowDrawing, AFrameTooLargeForMemoryDrawsNothingAndDoesNoHarm) {
  auto* window = new TestWindow(BRect(0, 0, 1e9f, 1e9f));
  BView* view = new BView(BRect(0, 0, 1e9f, 1e9f), "view", B_FOLLOW_ALL, 0);
  window->AddChild(view);
  window->Show();
  ASSERT_TRUE(window->Lock());
  view->FillRect(view->Bounds());
  view->StrokeLine(BPoint(0, 0), BPoint(1e9f, 1e9f));
  window->Unlock();
  // No pixel at (0, 0), a point inside any surface that has a size.
  EXPECT_EQ(WindowPixel(window, 0, 0), std::nullopt);
  CloseWindow(window);
}

// --- Activation ------------------------------------------------------------------

TEST(WindowActivation, ActivatingOneWindowDeactivatesTheOther) {
  // Activation is reported on each window's own thread, so the test waits for a number of calls
  // and compares the whole history. A stray extra call that arrived by then would fail the
  // comparison as well.
  auto* first = new TestWindow(BRect(0, 0, 9, 9), "first");
  auto* second = new TestWindow(BRect(20, 0, 29, 9), "second");
  first->Show();
  second->Show();
  first->Activate();
  EXPECT_EQ(first->WaitActivations(1), std::vector<bool>({true}));
  second->Activate(true);
  EXPECT_EQ(second->WaitActivations(1), std::vector<bool>({true}));
  // The first window must hear that it lost its place, though it was the second that was told to
  // activate.
  EXPECT_EQ(first->WaitActivations(2), std::vector<bool>({true, false}));
  second->Activate(false);
  EXPECT_EQ(second->WaitActivations(2), std::vector<bool>({true, false}));
  // IsActive is asked on the window's thread, behind whatever activation messages were queued
  // before.
  OnWindowThread(second, [&] { EXPECT_FALSE(second->IsActive()); });
  first->Activate();
  OnWindowThread(first, [&] { EXPECT_TRUE(first->IsActive()); });
  CloseWindow(first);
  CloseWindow(second);
}

TEST(WindowActivation, AHiddenWindowIsNotActivated) {
  auto* window = new TestWindow();
  window->Show();
  ASSERT_TRUE(window->Lock());
  window->Hide();
  window->Unlock();
  window->Activate();
  // Acts as a barrier: an activation queued by the call above would have been handled before this
  // check runs.
  OnWindowThread(window, [&] { EXPECT_FALSE(window->IsActive()); });
  CloseWindow(window);
}

// --- Nothing left behind -----------------------------------------------------------

TEST(WindowResources, AHundredWindowsLeaveNoThreadDescriptorOrMemoryBehind) {
  // Opens `count` windows, draws in each and keeps them all open until the last exists, so that
  // they live side by side. They are then closed one by one, each with its thread waited for.
  auto openAndClose = [](int count) {
    std::vector<BWindow*> windows;
    for (int i = 0; i < count; ++i) {
      auto* window = new TestWindow(BRect(float(i), 0, float(i) + 299, 299), "many");
      BView* view = new BView(window->Bounds(), "view", B_FOLLOW_ALL, 0);
      window->AddChild(view);
      window->Show();
      ASSERT_TRUE(window->Lock());
      view->FillEllipse(view->Bounds());
      window->Unlock();
      windows.push_back(window);
    }
    for (BWindow* window : windows) CloseWindow(window);
  };
  openAndClose(2);  // whatever the kits set up once
  // The baselines come after a first round, so that what the kits allocate once is not mistaken
  // for a leak.
  const int threads = interface_test::CountThreads();
  const int descriptors = interface_test::CountDescriptors();
  const size_t heap = testsupport::HeapInUse();
  // Ten rounds of ten windows. At 300 * 300 * 4 = 360000 bytes a buffer, three left behind would
  // already exceed the 1 MB allowed below.
  for (int round = 0; round < 10; ++round) openAndClose(10);
  // Threads that have ended may still be listed for a moment, hence the settled count; the
  // descriptors are compared at once and exactly.
  EXPECT_LE(interface_test::SettledThreadCount(threads), threads);
  EXPECT_EQ(interface_test::CountDescriptors(), descriptors);
  // Each window's frame buffer alone is 360 KB.
  EXPECT_LT(testsupport::HeapInUse(), heap + 1024 * 1024);
}

}  // namespace
