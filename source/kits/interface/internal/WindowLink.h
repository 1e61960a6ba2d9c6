// WindowLink: what a window shares with the presenter (which shows it on a
// display or saves snapshots of it): its state and frame buffer, guarded by
// the window's lock, a messenger to it, and progress notes that tests and
// benchmarks wait on. The window and the presenter each hold a shared_ptr,
// so the link outlives whichever of them ends first. Internal to the kit.
#ifndef KITS_INTERFACE_WINDOW_LINK_H
#define KITS_INTERFACE_WINDOW_LINK_H

#include <Messenger.h>
#include <Rect.h>
#include <Window.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "Surface.h"

namespace kits {

// Messages the kit posts to a window, handled before its MessageReceived.
enum : uint32 {
  // From the display: "x", "y", "width", "height" (int32) of the content.
  kMessageFrameChanged = B_MAKE_TYPE_CODE('_', 'k', 'f', 'c'),
  // "active" (bool).
  kMessageActivated = B_MAKE_TYPE_CODE('_', 'k', 'a', 'c'),
  // Draw hooks are due for the window's pending update rect.
  kMessageUpdate = B_MAKE_TYPE_CODE('_', 'k', 'u', 'p'),
};

// Guarded by the window's lock.
struct WindowState {
  std::string title;
  BRect frame;
  int32 showLevel = 1;  // hidden while above 0
  // Counted up by the program's own moves and resizes, and by Activate, so
  // the presenter tells them from the changes the display reported.
  uint32 geometrySerial = 0;
  uint32 activateSerial = 0;
  // Counts every change to show: pixels, title, frame, visibility.
  uint64 serial = 0;
  Surface surface;
};

class WindowLink {
 public:
  WindowLink(int32 number, window_type type, uint32 flags)
      : number(number), type(type), flags(flags) {}

  WindowLink(const WindowLink&) = delete;
  WindowLink& operator=(const WindowLink&) = delete;

  // Constant after construction: the window's number in the process (from
  // 1), its type and flags.
  const int32 number;
  const window_type type;
  const uint32 flags;
  // Set by the window before the presenter sees the link; constant after.
  BMessenger messenger;
  // Set at the first Show, when the window's thread starts: the presenter
  // locks only windows that have one (others may be deleted at any time).
  std::atomic<bool> started{false};
  // The window changed since the presenter last copied it.
  std::atomic<bool> pending{false};

  WindowState state;

  // --- Progress (any thread) -------------------------------------------------
  // The presenter showed the window as it was at state `serial`, or saved
  // pixels of surface `generation` in `path`.
  void NotePresented(uint64 serial);
  void NoteSnapshot(uint64 generation, const std::string& path);
  // The display went away: nothing will be presented any more.
  void NoteDisplayLost();
  // Wait until a state serial of at least `serial` was presented: B_OK,
  // B_TIMED_OUT when `timeout` (µs) passed first, B_NO_INIT once the display
  // is lost.
  status_t WaitPresented(uint64 serial, bigtime_t timeout);
  // Likewise for a saved snapshot, giving its file in *path.
  bool WaitSnapshot(uint64 generation, bigtime_t timeout, std::string* path);

 private:
  std::mutex fProgressMutex;
  std::condition_variable fProgress;
  // Guarded by fProgressMutex.
  uint64 fPresented = 0;
  uint64 fSaved = 0;
  std::string fLastSnapshot;
  bool fDisplayLost = false;
};

}  // namespace kits

#endif  // KITS_INTERFACE_WINDOW_LINK_H
