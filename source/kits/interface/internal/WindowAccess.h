// WindowAccess: what tests and benchmarks may see of a window's insides, to
// wait for the presenter instead of sleeping. Internal to the kit; any
// thread, without the window locked.
#ifndef KITS_INTERFACE_WINDOW_ACCESS_H
#define KITS_INTERFACE_WINDOW_ACCESS_H

#include <SupportDefs.h>

#include <memory>
#include <string>

class BWindow;

namespace kits {

class WindowLink;

class WindowAccess {
 public:
  static std::shared_ptr<WindowLink> Link(BWindow* window);
  // Waits until the window's pixels as they are now have reached the display
  // (B_OK), B_TIMED_OUT, B_NO_INIT without a display (also once it is lost),
  // or B_BAD_VALUE for a window that cannot be locked.
  static status_t WaitUntilPresented(BWindow* window, bigtime_t timeout);
  // Waits until a snapshot of the pixels as they are now was saved, giving
  // its file in *path; B_NO_INIT when no snapshots are taken.
  static status_t WaitUntilSaved(BWindow* window, bigtime_t timeout, std::string* path);
  // Whether windows are shown on a display.
  static bool HasDisplay(BWindow* window);
};

}  // namespace kits

#endif  // KITS_INTERFACE_WINDOW_ACCESS_H
