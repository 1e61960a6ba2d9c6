// BWindow: a looper with a frame on the screen, a title and a tree of views
// that draw into the window's own 32-bit frame buffer. A window deletes
// itself when it quits, with its views; it starts its thread at the first
// Show. Any thread may call Lock / LockWithTimeout / Show / Hide / Activate;
// everything else needs the window locked (or the window not yet shown).
//
// Presenting. When the library was built with X11, DISPLAY names a display
// and it opens, each window shows in an X window of its own; a process
// keeps one X connection, used only by its presenter thread, while any
// window or BScreen exists. A user closing that X window sends
// B_QUIT_REQUESTED to the window (QuitRequested decides). Without a display
// windows run headless. Settings, read from the environment whenever the
// process's first window or BScreen appears:
//   KITS_HEADLESS=1                never open a display
//   KITS_SCREEN_SIZE=<w>x<h>       the headless screen (default 1024x768)
//   KITS_SNAPSHOT_DIR=<directory>  save a PNG of every shown window there at
//                                  each interval when its pixels changed,
//                                  named "<title>-<window number>-<sequence>.png"
//                                  (title with '/' and control characters as '_')
//   KITS_SNAPSHOT_INTERVAL_MS=<n>  the interval (default 1000)
#ifndef _WINDOW_H
#define _WINDOW_H

#include <Looper.h>
#include <Rect.h>

#include <memory>
#include <vector>

class BView;

namespace kits {
class PresenterHandle;
class WindowLink;
class WindowAccess;
struct PixelRect;
}  // namespace kits

enum window_type : uint32 {
  B_UNTYPED_WINDOW = 0,
  B_TITLED_WINDOW = 1,    // title bar and border
  B_DOCUMENT_WINDOW = 2,  // as titled
  B_BORDERED_WINDOW = 3,  // no title bar
  B_NO_BORDER_WINDOW = 4,
};

// Window flags.
enum : uint32 {
  B_NOT_CLOSABLE = 0x0001,   // a user's close request is ignored
  B_NOT_RESIZABLE = 0x0002,  // the user cannot change the size
};

enum : uint32 {
  B_CURRENT_WORKSPACE = 0,
  B_ALL_WORKSPACES = 0xffffffff,
};

class BWindow : public BLooper {
 public:
  // `frame` in screen coordinates (inclusive edges: (0, 0, 299, 299) is 300 x
  // 300 pixels). The window starts hidden, with no thread. There is one
  // workspace, so `workspace` is accepted and has no effect.
  BWindow(BRect frame, const char* title, window_type type, uint32 flags,
          uint32 workspace = B_CURRENT_WORKSPACE);
  // Runs on the window's thread once it has quit (or in Quit for a window
  // never shown): deletes the views.
  ~BWindow() override;

  // --- Hooks (window thread, lock held) ---------------------------------------
  // When the frame's size changed; new Bounds() width and height.
  virtual void FrameResized(float newWidth, float newHeight);
  // When the frame's left-top corner moved (screen coordinates).
  virtual void FrameMoved(BPoint newPosition);
  // When the window became, or stopped being, the active one.
  virtual void WindowActivated(bool active);

  void DispatchMessage(BMessage* message, BHandler* handler) override;
  // Starts the window's thread; Show does so the first time.
  thread_id Run() override;

  // --- Visibility (any thread) ------------------------------------------------
  // Show and Hide nest: a window shows while Show has been called at least as
  // often as Hide. The first Show starts the thread.
  void Show();
  void Hide();
  bool IsHidden() const;
  // Brings the window to the front and gives it the focus; false takes the
  // activation from a headless window (a display decides that for itself).
  // IsActive follows once the window's thread has handled it.
  void Activate(bool active = true);
  bool IsActive() const;

  // --- Title and frame (lock held) ---------------------------------------------
  const char* Title() const;
  void SetTitle(const char* title);
  window_type Type() const;
  uint32 Flags() const;
  BRect Frame() const;   // screen coordinates
  BRect Bounds() const;  // (0, 0, width, height)
  void MoveTo(BPoint where);
  void MoveTo(float x, float y);
  void MoveBy(float dx, float dy);
  // Sizes below 0 count as 0 (one pixel); the frame buffer follows.
  void ResizeTo(float width, float height);
  void ResizeBy(float dw, float dh);

  // --- Views (lock held) ------------------------------------------------------
  // As BView::AddChild: the window takes `child` and deletes it at the end.
  void AddChild(BView* child, BView* before = nullptr);
  bool RemoveChild(BView* child);
  int32 CountChildren() const;
  BView* ChildAt(int32 index) const;
  BView* FindView(const char* name) const;

  // Ask for the window to be presented soon; neither waits.
  void Flush() const;
  void Sync() const;

 private:
  friend class BView;
  friend class kits::WindowAccess;

  // Applies a frame asked for by the program or (`fromDisplay`) reported by
  // the display, which needs no telling.
  void setFrame(BRect frame, bool fromDisplay);
  // Paints the backgrounds in `damage` and asks for Draw there.
  void repaint(const std::vector<kits::PixelRect>& damage);
  void postUpdate(const kits::PixelRect& area);
  void handleUpdate();
  void setActive(bool active);
  void changed();

  // Constant after construction.
  const window_type fType;
  const uint32 fFlags;
  const std::unique_ptr<kits::PresenterHandle> fPresenter;
  // Shared with the presenter; holds the state it reads (title, frame,
  // visibility, frame buffer), guarded by the window lock.
  const std::shared_ptr<kits::WindowLink> fLink;
  // Guarded by the window lock.
  BView* fTopView;
  bool fActive;
  bool fUpdatePosted;
  BRect fUpdateRect;  // whole pixels
};

#endif  // _WINDOW_H
