// Windows on an X display: a virtual X server (Xvfb) of the test's own,
// looked at through a second X connection. Skipped, saying why, when Xvfb is
// not installed.
#include <Screen.h>
#include <View.h>
#include <Window.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "InterfaceTestSupport.h"
#include "XvfbServer.h"
#include "interface/internal/WindowAccess.h"

// Last: Xlib's macros (None, Status, Bool) would clash with what comes above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using interface_test::CloseWindow;
using interface_test::kHangGuardMicros;
using interface_test::Latch;
using interface_test::XvfbServer;

namespace {

constexpr int kScreenWidth = 800;
constexpr int kScreenHeight = 600;

// The server every test here shares, started before the first test.
class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Cleared before the first test, so that values inherited from the caller's environment cannot
    // influence the windows under test.
    for (const char* name : {"KITS_HEADLESS", "KITS_SCREEN_SIZE", "KITS_SNAPSHOT_DIR"}) {
      unsetenv(name);
    }
    if (server.Start(kScreenWidth, kScreenHeight, &why)) {
      setenv("DISPLAY", server.Display().c_str(), 1);
    } else {
      // With no server of its own the test must not open windows on whatever display the caller
      // uses. Display() then stays empty, which is how OnXvfb::SetUp knows to skip.
      unsetenv("DISPLAY");
    }
  }
  void TearDown() override { server.Stop(); }

  XvfbServer server;
  std::string why;
};

// Registered during static initialisation, so it is in place before the tests run. googletest owns
// the environment and deletes it; this pointer only borrows it.
XvfbEnvironment* const gXvfb =
    static_cast<XvfbEnvironment*>(::testing::AddGlobalTestEnvironment(new XvfbEnvironment));

// The test's own look at the server.
class XProbe {
 public:
  // XOpenDisplay gives null when it cannot connect. The query methods use fDisplay unchecked, so
  // IsOpen must have been true before they are called.
  explicit XProbe(const std::string& display) : fDisplay(XOpenDisplay(display.c_str())) {}
  ~XProbe() {
    if (fDisplay != nullptr) XCloseDisplay(fDisplay);
  }
  bool IsOpen() const { return fDisplay != nullptr; }

  // Asks the server for the root's direct children, in stacking order from the bottom up. Windows
  // nested deeper do not appear.
  std::vector<Window> TopWindows() {
    Window root, parent;
    Window* children = nullptr;
    unsigned count = 0;
    std::vector<Window> windows;
    if (XQueryTree(fDisplay, DefaultRootWindow(fDisplay), &root, &parent, &children, &count)) {
      // A root without children leaves the pointer null and the count 0, which makes an empty
      // vector; only a real list is handed to XFree.
      windows.assign(children, children + count);
      if (children != nullptr) XFree(children);
    }
    return windows;
  }
  // The first top window with this title, or 0.
  Window Find(const std::string& title) {
    for (Window window : TopWindows()) {
      if (Title(window) == title) return window;
    }
    return 0;
  }
  // Gives an empty string when the window has no name. The text belongs to Xlib, so it is copied
  // before XFree.
  std::string Title(Window window) {
    char* name = nullptr;
    std::string title;
    if (XFetchName(fDisplay, window, &name) && name != nullptr) {
      title = name;
      XFree(name);
    }
    return title;
  }
  // Position on the screen and size, or nothing for a window that is gone.
  std::optional<BRect> Geometry(Window window) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(fDisplay, window, &attributes)) return std::nullopt;
    int x, y;
    Window child;
    // The attributes hold a position relative to the parent, so the window's own origin is
    // translated to root coordinates instead. BRect edges are inclusive: a window 100 wide at x =
    // 50 ends at 50 + 100 - 1 = 149.
    XTranslateCoordinates(fDisplay, window, DefaultRootWindow(fDisplay), 0, 0, &x, &y, &child);
    return BRect(float(x), float(y), float(x + attributes.width - 1),
                 float(y + attributes.height - 1));
  }
  // IsViewable requires the window and its ancestors to be mapped, so a window that exists but is
  // hidden gives false.
  bool Viewable(Window window) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(fDisplay, window, &attributes) &&
           attributes.map_state == IsViewable;
  }
  // The pixel as 0xRRGGBB.
  std::optional<uint32> Pixel(Window window, int x, int y) {
    // Reads one pixel back from the server, in window coordinates. The window has to be viewable
    // and the point inside it, or the request fails. The mask below keeps the 24 colour bits and
    // drops the unused top byte.
    XImage* image = XGetImage(fDisplay, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return std::nullopt;
    const uint32 pixel = uint32(XGetPixel(image, 0, 0)) & 0xffffff;
    XDestroyImage(image);
    return pixel;
  }
  // What a window manager sends when the user clicks the close box.
  void RequestClose(Window window) {
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(fDisplay, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(fDisplay, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window, here the kit's own connection.
    XSendEvent(fDisplay, window, False, NoEventMask, &event);
    // Returns only after the server has handled the event, so two calls in a row reach the server
    // in call order.
    XSync(fDisplay, False);
  }
  void MoveResize(Window window, int x, int y, int width, int height) {
    XMoveResizeWindow(fDisplay, window, x, y, unsigned(width), unsigned(height));
    XSync(fDisplay, False);
  }
  Window Focus() {
    Window focus;
    int revert;
    XGetInputFocus(fDisplay, &focus, &revert);
    return focus;
  }
  std::vector<long> Property(Window window, const char* name) {
    // False creates the atom if nobody has used the name yet, so a property that was never set
    // reads as an empty vector.
    const Atom atom = XInternAtom(fDisplay, name, False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::vector<long> values;
    // The length counts 32-bit units, so at most 64 values of format 32 are read.
    if (XGetWindowProperty(fDisplay, window, atom, 0, 64, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr) {
      if (format == 32) {
        // Xlib hands out format 32 items as an array of long, even where long has 64 bits; reading
        // them as 32-bit integers would split each value there.
        const long* longs = reinterpret_cast<const long*>(data);
        values.assign(longs, longs + count);
      }
      XFree(data);
    }
    return values;
  }
  bool SizeHints(Window window, XSizeHints* hints) {
    long supplied;
    return XGetWMNormalHints(fDisplay, window, hints, &supplied) != 0;
  }

 private:
  ::Display* fDisplay;
};

// A window that records what its callbacks receive. They run in the window's thread while the test
// waits in its own, hence the atomics, the mutex and the latches. The latch pointers are borrowed
// and may stay null; a latch that is set must live until the window has gone.
class TestWindow : public BWindow {
 public:
  TestWindow(BRect frame, const char* title, window_type type = B_TITLED_WINDOW, uint32 flags = 0)
      : BWindow(frame, title, type, flags) {
    // The window owns the view once it is added. B_FOLLOW_ALL makes the view grow and shrink with
    // the window.
    view = new BView(Bounds(), "view", B_FOLLOW_ALL, 0);
    AddChild(view);
  }
  ~TestWindow() override {
    // Runs before BWindow's destructor, so an open latch means that destruction has begun, not
    // that it is complete.
    if (destroyed != nullptr) destroyed->CountDown();
  }
  bool QuitRequested() override {
    ++quitRequests;
    if (quitAsked != nullptr) quitAsked->CountDown();
    // The answer decides whether the window closes; with false it stays and can be asked again.
    return allowQuit.load();
  }
  void FrameResized(float, float) override {
    if (resized != nullptr) resized->CountDown();
  }
  void WindowActivated(bool active) override {
    std::lock_guard<std::mutex> lock(fMutex);
    fActivations.push_back(active);
    fChanged.notify_all();
  }
  // Waits for at least `count` entries but returns the whole history. After a timeout it returns
  // what there is, so the caller's comparison fails and shows it.
  std::vector<bool> WaitActivations(size_t count) {
    std::unique_lock<std::mutex> lock(fMutex);
    fChanged.wait_for(lock, interface_test::kHangGuard,
                      [&] { return fActivations.size() >= count; });
    return fActivations;
  }
  // Fills `rect` of the view in the colour and waits until the display shows it.
  status_t Paint(BRect rect, rgb_color color) {
    if (!Lock()) return B_ERROR;
    view->SetHighColor(color);
    view->FillRect(rect);
    // Drawing needs the window's lock. It is released before the wait so that the window's thread
    // is not held up meanwhile.
    Unlock();
    return kits::WindowAccess::WaitUntilPresented(this, kHangGuardMicros);
  }

  BView* view;
  Latch* destroyed = nullptr;
  Latch* quitAsked = nullptr;
  Latch* resized = nullptr;
  std::atomic<bool> allowQuit{true};
  std::atomic<int> quitRequests{0};

 private:
  std::mutex fMutex;
  std::condition_variable fChanged;
  std::vector<bool> fActivations;
};

class OnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp and the test body does not run, so a null probe is never used.
    if (gXvfb->server.Display().empty()) GTEST_SKIP() << gXvfb->why;
    probe = std::make_unique<XProbe>(gXvfb->server.Display());
    ASSERT_TRUE(probe->IsOpen());
  }
  // Shows a new window and waits until it is on the display.
  TestWindow* ShowWindow(BRect frame, const char* title, window_type type = B_TITLED_WINDOW,
                         uint32 flags = 0) {
    // The window deletes itself when it quits, so the caller must end it through CloseWindow or a
    // close request, not with delete.
    auto* window = new TestWindow(frame, title, type, flags);
    window->Show();
    EXPECT_EQ(kits::WindowAccess::WaitUntilPresented(window, kHangGuardMicros), B_OK);
    return window;
  }

  std::unique_ptr<XProbe> probe;
};

TEST_F(OnXvfb, TheScreenIsTheDisplays) {
  BScreen screen;
  // Inclusive edges again: 800 x 600 pixels are BRect(0, 0, 799, 599).
  EXPECT_EQ(screen.Frame(), BRect(0, 0, kScreenWidth - 1, kScreenHeight - 1));
  EXPECT_EQ(screen.ColorSpace(), B_RGB32);
}

TEST_F(OnXvfb, AShownWindowAppearsWithItsTitlePlaceAndPixels) {
  TestWindow* window = ShowWindow(BRect(50, 60, 149, 139), "on the display");
  const Window x = probe->Find("on the display");
  ASSERT_NE(x, 0u);
  EXPECT_TRUE(probe->Viewable(x));
  EXPECT_EQ(probe->Geometry(x), BRect(50, 60, 149, 139));
  EXPECT_EQ(probe->Pixel(x, 50, 50), 0xffffffu) << "the view colour";
  // Covers pixels 5 to 9 in both directions: (9, 9) is the last red one and (10, 10) is background
  // again.
  ASSERT_EQ(window->Paint(BRect(5, 5, 9, 9), make_color(255, 0, 0)), B_OK);
  EXPECT_EQ(probe->Pixel(x, 5, 5), 0xff0000u);
  EXPECT_EQ(probe->Pixel(x, 9, 9), 0xff0000u);
  EXPECT_EQ(probe->Pixel(x, 10, 10), 0xffffffu);
  // The last ten rows of an 80 pixel high window. The first square must survive this second
  // update.
  ASSERT_EQ(window->Paint(BRect(0, 70, 99, 79), make_color(0, 0, 255)), B_OK);
  EXPECT_EQ(probe->Pixel(x, 99, 79), 0x0000ffu);
  EXPECT_EQ(probe->Pixel(x, 5, 5), 0xff0000u);
  CloseWindow(window);
  EXPECT_EQ(probe->Find("on the display"), 0u) << "the X window outlived its window";
}

TEST_F(OnXvfb, AWindowRunBeforeItIsShownAppearsToo) {
  auto* window = new TestWindow(BRect(0, 0, 29, 29), "run first");
  ASSERT_GE(window->Run(), 0);
  // Show normally starts the thread of a window that is not yet running; here it finds one that
  // already runs.
  EXPECT_EQ(window->Run(), B_ALREADY_RUNNING);
  window->Show();
  ASSERT_EQ(kits::WindowAccess::WaitUntilPresented(window, kHangGuardMicros), B_OK);
  EXPECT_TRUE(probe->Viewable(probe->Find("run first")));
  CloseWindow(window);
}

TEST_F(OnXvfb, HideTitleAndFrameChangesReachTheDisplay) {
  TestWindow* window = ShowWindow(BRect(10, 10, 59, 59), "changing");
  const Window x = probe->Find("changing");
  ASSERT_NE(x, 0u);
  // The window's thread is running by now, so the test changes the window only under its lock.
  ASSERT_TRUE(window->Lock());
  window->Hide();
  window->Unlock();
  ASSERT_EQ(kits::WindowAccess::WaitUntilPresented(window, kHangGuardMicros), B_OK);
  EXPECT_FALSE(probe->Viewable(x));
  ASSERT_TRUE(window->Lock());
  window->SetTitle("changed");
  window->MoveTo(200, 150);
  // ResizeTo takes right minus left, one less than the pixel count: 79 and 39 give 80 x 40, so the
  // frame ends at 200 + 79 = 279 and 150 + 39 = 189.
  window->ResizeTo(79, 39);
  window->Show();
  window->Unlock();
  ASSERT_EQ(kits::WindowAccess::WaitUntilPresented(window, kHangGuardMicros), B_OK);
  // Still the id found at the start: hiding unmaps the X window and showing maps the same one
  // again.
  EXPECT_TRUE(probe->Viewable(x));
  EXPECT_EQ(probe->Title(x), "changed");
  EXPECT_EQ(probe->Geometry(x), BRect(200, 150, 279, 189));
  ASSERT_EQ(window->Paint(BRect(70, 30, 79, 39), make_color(0, 255, 0)), B_OK);
  // The window was 50 pixels wide before, so x = 75 exists only if the buffer grew with it.
  EXPECT_EQ(probe->Pixel(x, 75, 35), 0x00ff00u) << "the new part of the frame buffer";
  CloseWindow(window);
}

TEST_F(OnXvfb, ClosingTheXWindowAsksQuitRequested) {
  Latch firstAsk;
  Latch destroyed;
  TestWindow* window = ShowWindow(BRect(0, 0, 49, 49), "closing");
  window->quitAsked = &firstAsk;
  window->destroyed = &destroyed;
  window->allowQuit = false;
  const Window x = probe->Find("closing");
  ASSERT_NE(x, 0u);
  probe->RequestClose(x);
  ASSERT_TRUE(firstAsk.Wait());
  EXPECT_FALSE(destroyed.IsOpen());
  EXPECT_TRUE(probe->Viewable(x)) << "a refused close closed the window";
  // Read while the window still exists; after the next request it deletes itself and the pointer
  // must not be used.
  const thread_id thread = window->Thread();
  window->allowQuit = true;
  probe->RequestClose(x);
  ASSERT_TRUE(destroyed.Wait());
  status_t exitValue;
  // The latch opens at the start of destruction. Waiting for the thread lets the rest finish, so
  // the X window must be gone by the check below.
  wait_for_thread(thread, &exitValue);
  EXPECT_EQ(probe->Find("closing"), 0u);
}

TEST_F(OnXvfb, AWindowThatIsNotClosableIgnoresTheRequest) {
  TestWindow* fixed =
      ShowWindow(BRect(0, 0, 49, 49), "not closable", B_TITLED_WINDOW, B_NOT_CLOSABLE);
  TestWindow* other = ShowWindow(BRect(100, 0, 149, 49), "closable");
  Latch otherAsked;
  other->quitAsked = &otherAsked;
  // Refusing keeps this window alive, so the pointer is still valid for CloseWindow.
  other->allowQuit = false;
  probe->RequestClose(probe->Find("not closable"));
  probe->RequestClose(probe->Find("closable"));
  // Requests are handled in order: the second arrived, so the first did.
  ASSERT_TRUE(otherAsked.Wait());
  EXPECT_EQ(fixed->quitRequests.load(), 0);
  CloseWindow(fixed);
  CloseWindow(other);
}

TEST_F(OnXvfb, ActivateGivesTheFocus) {
  TestWindow* first = ShowWindow(BRect(0, 0, 49, 49), "first");
  TestWindow* second = ShowWindow(BRect(100, 0, 149, 49), "second");
  first->Activate();
  EXPECT_EQ(first->WaitActivations(1), std::vector<bool>({true}));
  EXPECT_EQ(probe->Focus(), probe->Find("first"));
  second->Activate();
  EXPECT_EQ(second->WaitActivations(1), std::vector<bool>({true}));
  // Activating the second window also has to tell the first that it lost the focus, which adds the
  // false.
  EXPECT_EQ(first->WaitActivations(2), std::vector<bool>({true, false}));
  EXPECT_EQ(probe->Focus(), probe->Find("second"));
  CloseWindow(first);
  CloseWindow(second);
}

TEST_F(OnXvfb, AFrameTheDisplayChangesReachesTheWindow) {
  Latch resized;
  TestWindow* window = ShowWindow(BRect(10, 10, 109, 109), "resized by the user");
  window->resized = &resized;
  // Expected right and bottom edges: 300 + 120 - 1 = 419 and 200 + 90 - 1 = 289. The view and the
  // drawing buffer must follow to 120 x 90.
  probe->MoveResize(probe->Find("resized by the user"), 300, 200, 120, 90);
  ASSERT_TRUE(resized.Wait());
  ASSERT_TRUE(window->Lock());
  EXPECT_EQ(window->Frame(), BRect(300, 200, 419, 289));
  EXPECT_EQ(window->view->Frame(), BRect(0, 0, 119, 89));
  window->Unlock();
  int32 width, height;
  ASSERT_TRUE(interface_test::WindowBufferSize(window, &width, &height));
  EXPECT_EQ(width, 120);
  EXPECT_EQ(height, 90);
  CloseWindow(window);
}

TEST_F(OnXvfb, WindowTypesAndFlagsGiveTheirHints) {
  TestWindow* plain = ShowWindow(BRect(0, 0, 49, 49), "bare", B_NO_BORDER_WINDOW, B_NOT_RESIZABLE);
  TestWindow* titled = ShowWindow(BRect(100, 0, 149, 49), "titled");
  const Window bare = probe->Find("bare");
  // flags: decorations given; decorations: none.
  EXPECT_EQ(probe->Property(bare, "_MOTIF_WM_HINTS"), std::vector<long>({2, 0, 0, 0, 0}));
  EXPECT_TRUE(probe->Property(probe->Find("titled"), "_MOTIF_WM_HINTS").empty());
  XSizeHints hints;
  ASSERT_TRUE(probe->SizeHints(bare, &hints));
  // The flags say which fields were supplied. Equal minimum and maximum fix the size; a frame from
  // 0 to 49 is 50 pixels wide.
  EXPECT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize));
  EXPECT_EQ(hints.min_width, 50);
  EXPECT_EQ(hints.max_width, 50);
  CloseWindow(plain);
  CloseWindow(titled);
}

TEST_F(OnXvfb, AHundredWindowsLeaveNoXWindowThreadOrDescriptorBehind) {
  auto openAndClose = [&](int count) {
    std::vector<TestWindow*> windows;
    for (int i = 0; i < count; ++i) {
      // Windows overlap in steps of 20; the tenth spans 180 to 279, still on the 800 pixel screen.
      windows.push_back(ShowWindow(BRect(float(i * 20), 0, float(i * 20) + 99, 99), "many"));
      EXPECT_EQ(windows.back()->Paint(BRect(0, 0, 9, 9), make_color(0, 0, 0)), B_OK);
    }
    for (TestWindow* window : windows) CloseWindow(window);
  };
  // Baselines are taken with the probe's own connection already open, so it does not count as a
  // leak.
  const size_t xWindows = probe->TopWindows().size();
  const int threads = interface_test::CountThreads();
  const int descriptors = interface_test::CountDescriptors();
  // While one window stays, the connection stays: each window that goes
  // must take its own X window along.
  TestWindow* keeper = ShowWindow(BRect(500, 500, 509, 509), "keeper");
  // Includes the threads that exist as long as any window is shown, which must not grow over the
  // rounds.
  const int keeperThreads = interface_test::CountThreads();
  for (int round = 0; round < 10; ++round) openAndClose(10);
  // A window that goes leaves its X window to the presenter thread, which
  // destroys it on one of its next rounds; the display shows that later.
  size_t left = 0;
  EXPECT_TRUE(testsupport::Eventually([&] {
    left = probe->TopWindows().size();
    return left == xWindows + 1;
  })) << left
      << " X windows, " << xWindows << " before and the keeper";
  // The shared connection must still present for the keeper after a hundred other windows have
  // gone.
  EXPECT_EQ(keeper->Paint(BRect(0, 0, 1, 1), make_color(0, 0, 0)), B_OK);
  EXPECT_LE(interface_test::SettledThreadCount(keeperThreads), keeperThreads);
  CloseWindow(keeper);
  EXPECT_EQ(probe->TopWindows().size(), xWindows);
  EXPECT_LE(interface_test::SettledThreadCount(threads), threads);
  EXPECT_EQ(interface_test::CountDescriptors(), descriptors);
}

// A server of its own, killed while a window shows on it.
TEST(LostDisplay, WindowsGoOnHeadlessWhenTheServerDies) {
  // Killing the shared server would take the display from the other tests.
  XvfbServer server;
  std::string why;
  if (!server.Start(320, 240, &why)) GTEST_SKIP() << why;
  // Copied into a string, because setenv may invalidate the pointer getenv returned.
  const std::string shared = getenv("DISPLAY") != nullptr ? getenv("DISPLAY") : "";
  setenv("DISPLAY", server.Display().c_str(), 1);
  // Captured from before the window connects until after it closes, so the message is caught
  // whenever the loss is noticed.
  testing::internal::CaptureStdout();
  auto* window = new TestWindow(BRect(0, 0, 49, 49), "doomed");
  window->Show();
  ASSERT_EQ(kits::WindowAccess::WaitUntilPresented(window, kHangGuardMicros), B_OK);
  // SIGKILL gives the server no chance to shut down in order; the connection simply breaks.
  server.Stop(true);
  // Drawing goes on; presenting cannot, and says so instead of hanging.
  EXPECT_EQ(window->Paint(BRect(0, 0, 9, 9), make_color(255, 0, 0)), B_NO_INIT);
  // Read from the window's own buffer, which received the drawing although presenting failed.
  EXPECT_EQ(interface_test::WindowPixel(window, 5, 5), interface_test::Word(255, 0, 0));
  CloseWindow(window);
  const std::string printed = testing::internal::GetCapturedStdout();
  setenv("DISPLAY", shared.c_str(), 1);
  EXPECT_NE(printed.find("BWindow: lost the connection to the display; windows go on headless\n"),
            std::string::npos)
      << printed;
}

}  // namespace
