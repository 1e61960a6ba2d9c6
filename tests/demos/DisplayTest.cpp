// Demo windows on a real display: a private Xvfb server when one is
// installed (the test says so and skips otherwise). Each worker's window
// appears 300 x 300 inside the screen and draws; closing it as a user does
// (the window manager's delete request) removes the worker from its node,
// which tells the application.
#include <KNRootNode.h>
#include <KelpnetDefs.h>
#include <Message.h>
#include <Messenger.h>
#include <OS.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DemoDefs.h"
#include "DemoTestSupport.h"

// Last: Xlib's macros (None, Bool, Status...) would clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

const uint32 kAdded = B_MAKE_TYPE_CODE('a', 'd', 'd', 'd');

// A private Xvfb server of 1024 x 768 for the life of the object.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    for (int number = 90 + getpid() % 100; number < 300; number++) {
      if (access(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), F_OK) == 0) continue;
      fName = ":" + std::to_string(number);
      break;
    }
    std::vector<std::string> args = {"Xvfb",        fName,       "-screen", "0",
                                     "1024x768x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&fServer, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) fServer = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (fServer > 0)
      kdtest::Eventually([&] { return (fDisplay = XOpenDisplay(fName.c_str())) != nullptr; });
  }
  ~VirtualDisplay() {
    if (fDisplay != nullptr) XCloseDisplay(fDisplay);
    if (fServer > 0) {
      kill(fServer, SIGTERM);
      int status;
      waitpid(fServer, &status, 0);
    }
  }

  const std::string& Name() const { return fName; }
  // The test's own connection, or null when the server did not come up.
  Display* Connection() const { return fDisplay; }

  // The top-level window titled `title`, or 0.
  Window FindWindow(const std::string& title) const {
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (!XQueryTree(fDisplay, DefaultRootWindow(fDisplay), &root, &parent, &children, &count))
      return 0;
    for (unsigned int i = 0; i < count && found == 0; i++) {
      char* name = nullptr;
      if (XFetchName(fDisplay, children[i], &name) && name != nullptr) {
        if (title == name) found = children[i];
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  // The window's pixels as the server holds them.
  std::vector<unsigned long> Pixels(Window window) const {
    XWindowAttributes attributes;
    std::vector<unsigned long> pixels;
    if (!XGetWindowAttributes(fDisplay, window, &attributes)) return pixels;
    XImage* image =
        XGetImage(fDisplay, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (image == nullptr) return pixels;
    for (int y = 0; y < attributes.height; y++)
      for (int x = 0; x < attributes.width; x++) pixels.push_back(XGetPixel(image, x, y));
    XDestroyImage(image);
    return pixels;
  }

  // What a window manager sends when the user closes the window.
  void RequestClose(Window window) const {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(fDisplay, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(fDisplay, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(fDisplay, window, False, NoEventMask, &event);
    XFlush(fDisplay);
  }

 private:
  std::string fName;
  pid_t fServer = -1;
  Display* fDisplay = nullptr;
};

TEST(DemoDisplay, WindowsAppearInsideTheScreenDrawAndCloseLikeAUsersWindow) {
  if (std::system("command -v Xvfb >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "Xvfb is not installed: the demo windows were tested headless only";
  VirtualDisplay display;
  ASSERT_NE(nullptr, display.Connection()) << "Xvfb did not start on " << display.Name();
  // Read by the kit when the process's first window appears.
  setenv("DISPLAY", display.Name().c_str(), 1);
  unsetenv("KITS_HEADLESS");

  kdtest::RunningRecorder app;
  BLooper* root = KNCreateRootNode(BMessenger(app.Looper()));
  ASSERT_NE(nullptr, root);
  const thread_id rootThread = root->Run();
  for (const char* member : kdtest::kMembers) {
    BMessage add(KN_COMMAND_ADDCOMPONENTS);
    BMessage archive = kdtest::DemoArchive(member, (std::string("x ") + member).c_str());
    add.AddMessage(KN_NAME_WORKERS, &archive);
    BMessage added(kAdded);
    added.AddString(KN_NAME_TO, KD_PATH_TO_APPLICATION);
    add.AddMessage(KN_NAME_ONSUCCESS, &added);
    ASSERT_EQ(B_OK, BMessenger(root).SendMessage(&add));
    ASSERT_TRUE(app.log.Next(kAdded).has_value()) << member;
  }

  for (const char* member : kdtest::kMembers) {
    const std::string title = std::string("x ") + member;
    Window window = 0;
    ASSERT_TRUE(kdtest::Eventually([&] { return (window = display.FindWindow(title)) != 0; }))
        << member;
    XWindowAttributes attributes;
    ASSERT_TRUE(XGetWindowAttributes(display.Connection(), window, &attributes));
    EXPECT_EQ(301, attributes.width) << member;
    EXPECT_EQ(301, attributes.height) << member;
    EXPECT_GE(attributes.x, 0) << member;
    EXPECT_GE(attributes.y, 0) << member;
    EXPECT_LE(attributes.x + attributes.width, 1024) << member;
    EXPECT_LE(attributes.y + attributes.height, 768) << member;
    const std::vector<unsigned long> first = display.Pixels(window);
    EXPECT_TRUE(kdtest::Eventually([&] { return display.Pixels(window) != first; })) << member;

    display.RequestClose(window);
    std::optional<BMessage> gone = app.log.Next(KD_WORKER_GONE);
    ASSERT_TRUE(gone.has_value()) << member;
    EXPECT_STREQ(title.c_str(), gone->FindString(KD_NAME_WORKER_NAME));
    EXPECT_STREQ("/", gone->FindString(KN_NAME_FROM));
    EXPECT_TRUE(kdtest::Eventually([&] {
      return kdtest::CountThreads(kdtest::DrawingThreadName(member).c_str()) == 0;
    })) << member;
  }

  BMessenger(root).SendMessage(KN_COMMAND_QUIT);
  status_t exitValue;
  wait_for_thread(rootThread, &exitValue);
}

}  // namespace
