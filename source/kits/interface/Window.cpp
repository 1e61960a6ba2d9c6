/*
 * Joins a looper thread, a tree of views and the presenter through a shared link whose state holds
 * the title, frame, surface and show level. Changes to that state raise a serial and notify the
 * presenter; frame and focus changes come back as messages that DispatchMessage handles. Damage
 * from the views is painted with their backgrounds at once and gathered into one pending
 * rectangle, which a later message turns into Draw calls. The first Show() starts the thread.
 */
#include <Message.h>
#include <View.h>
#include <Window.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "internal/Presenter.h"
#include "internal/Raster.h"
#include "internal/WindowLink.h"

using kits::PixelRect;

namespace {

constexpr rgb_color kWhite = {255, 255, 255, 255};

// Raised before use, so the first window gets number 1; atomic because windows may be created on
// several threads at once.
std::atomic<int32> gWindowNumbers{0};

// A frame the surface can follow: a size of 0 to the largest side, a place
// that X can take. Frames with NaN keep the old one.
bool UsableFrame(BRect frame, BRect* usable) {
  if (std::isnan(frame.left) || std::isnan(frame.top) || std::isnan(frame.right) ||
      std::isnan(frame.bottom)) {
    return false;
  }
  // The limit counts pixels, while a width with inclusive edges is one less than its pixels.
  const float maxSide = float(kits::Surface::kMaxSide - 1);
  // Only the place is clamped here; the size is taken from the original frame, so a frame from
  // 40000 to 40100 becomes 30000 to 30100.
  const float left = std::clamp(frame.left, -30000.0f, 30000.0f);
  const float top = std::clamp(frame.top, -30000.0f, 30000.0f);
  *usable = BRect(left, top, left + std::clamp(frame.Width(), 0.0f, maxSide),
                  top + std::clamp(frame.Height(), 0.0f, maxSide));
  return true;
}

// Pixels across a frame: inclusive edges, so one more than the width.
int32 PixelsAcross(float extent) { return int32(std::floor(double(extent) + 0.5)) + 1; }

}  // namespace

BWindow::BWindow(BRect frame, const char* title, window_type type, uint32 flags, uint32)
    : BLooper(title != nullptr ? title : "", B_DISPLAY_PRIORITY),
      fType(type),
      fFlags(flags),
      fPresenter(std::make_unique<kits::PresenterHandle>()),
      fLink(std::make_shared<kits::WindowLink>(++gWindowNumbers, type, flags)),
      fTopView(nullptr),
      fActive(false),
      fUpdatePosted(false) {
  kits::WindowState& state = fLink->state;
  state.title = title != nullptr ? title : "";
  // A frame with NaN has no old one to fall back on here, so it becomes a single pixel at the
  // origin.
  if (!UsableFrame(frame, &state.frame)) state.frame = BRect(0, 0, 0, 0);
  // A size too large for memory leaves a surface of none: nothing draws.
  state.surface.SetSize(PixelsAcross(state.frame.Width()), PixelsAcross(state.frame.Height()),
                        kits::PixelOf(kWhite));
  fTopView = new BView(Bounds(), "top view", B_FOLLOW_ALL, 0);
  // Must be set before attach(), which would otherwise register the top view as a handler.
  fTopView->fIsRoot = true;
  fTopView->attach(this, nullptr, &state.surface);
  fTopView->replace();
  // The link is given to the presenter last, when its surface and messenger are in place.
  fLink->messenger = BMessenger(this);
  (*fPresenter)->AddWindow(fLink);
}

BWindow::~BWindow() {
  // The views go first: their destructors unregister them from this looper, and they point into
  // the link's surface.
  delete fTopView;
  fTopView = nullptr;
  (*fPresenter)->RemoveWindow(fLink);
}

// --- Hooks -----------------------------------------------------------------------

void BWindow::FrameResized(float, float) {}

void BWindow::FrameMoved(BPoint) {}

void BWindow::WindowActivated(bool) {}

// Handles the presenter's notices only when they are addressed to the window itself, and does not
// pass them on to BLooper. Anything else takes the usual way.
void BWindow::DispatchMessage(BMessage* message, BHandler* handler) {
  if (handler == this) {
    switch (message->what) {
      case kits::kMessageFrameChanged: {
        int32 x, y, width, height;
        // Width and height count pixels, so x 10 and width 100 give a right edge of 109. An
        // incomplete or empty size is ignored.
        if (message->FindInt32("x", &x) == B_OK && message->FindInt32("y", &y) == B_OK &&
            message->FindInt32("width", &width) == B_OK &&
            message->FindInt32("height", &height) == B_OK && width > 0 && height > 0) {
          setFrame(BRect(float(x), float(y), float(x + width - 1), float(y + height - 1)), true);
        }
        return;
      }
      case kits::kMessageActivated: {
        bool active;
        if (message->FindBool("active", &active) == B_OK) setActive(active);
        return;
      }
      case kits::kMessageUpdate:
        handleUpdate();
        return;
      default:
        break;
    }
  }
  BLooper::DispatchMessage(message, handler);
}

thread_id BWindow::Run() {
  // A running window is deleted only by its own thread, after its lock is
  // gone, so the presenter may lock it from now on. Once the thread runs,
  // `this` may be gone at any moment: hold on to the link.
  if (Thread() >= 0) return B_ALREADY_RUNNING;
  const std::shared_ptr<kits::WindowLink> link = fLink;
  // Raised before the thread can run and taken back if the start fails.
  link->started.store(true);
  const thread_id thread = BLooper::Run();
  if (thread < 0) link->started.store(false);
  return thread;
}

// --- Visibility --------------------------------------------------------------------

void BWindow::Show() {
  if (!Lock()) return;
  kits::WindowState& state = fLink->state;
  // The level counts hides against shows, and the window is visible at 0 or below: going from 2 to
  // 1 leaves it hidden, from 1 to 0 shows it.
  const bool wasHidden = state.showLevel > 0;
  --state.showLevel;
  if (Thread() < 0) {
    // Asks for a Draw of the whole surface at first showing. If added views have an update pending
    // already, that one is widened instead of a second being posted.
    postUpdate(fLink->state.surface.Bounds());
    Run();
  }
  if (wasHidden && state.showLevel <= 0) changed();
  Unlock();
}

void BWindow::Hide() {
  if (!Lock()) return;
  kits::WindowState& state = fLink->state;
  const bool wasShown = state.showLevel <= 0;
  ++state.showLevel;
  bool deactivated = false;
  if (wasShown && state.showLevel > 0) {
    changed();
    std::shared_ptr<kits::WindowLink> unused;
    // Without a display no focus event will come, so the presenter is told here that the window is
    // no longer active.
    if (!(*fPresenter)->HasDisplay()) deactivated = (*fPresenter)->SetActive(fLink, false, &unused);
  }
  Unlock();
  if (deactivated) {
    BMessage notice(kits::kMessageActivated);
    notice.AddBool("active", false);
    PostMessage(&notice);
  }
}

bool BWindow::IsHidden() const { return fLink->state.showLevel > 0; }

// A hidden window cannot be made active, though it can be deactivated. Without a display, the
// presenter returns the window that lost its active state, if there is one, and both learn of the
// change by message.
void BWindow::Activate(bool active) {
  if (!Lock()) return;
  if (active && IsHidden()) {
    Unlock();
    return;
  }
  if ((*fPresenter)->HasDisplay()) {
    // The display decides, and says so by focus events.
    if (active) {
      ++fLink->state.activateSerial;
      changed();
    }
    Unlock();
    return;
  }
  std::shared_ptr<kits::WindowLink> deactivated;
  const bool ownChange = (*fPresenter)->SetActive(fLink, active, &deactivated);
  // Released before the notices go out, so this window's lock is not held while another window is
  // messaged.
  Unlock();
  BMessage notice(kits::kMessageActivated);
  notice.AddBool("active", active);
  if (ownChange) PostMessage(&notice);
  if (deactivated != nullptr) {
    BMessage lost(kits::kMessageActivated);
    lost.AddBool("active", false);
    deactivated->messenger.SendMessage(&lost);
  }
}

bool BWindow::IsActive() const { return fActive; }

// Sets the flag before the hook, so IsActive() agrees with the argument inside WindowActivated. A
// repeated notice does not call the hook again.
void BWindow::setActive(bool active) {
  if (active == fActive) return;
  fActive = active;
  WindowActivated(active);
}

// --- Title and frame -----------------------------------------------------------------

const char* BWindow::Title() const { return fLink->state.title.c_str(); }

void BWindow::SetTitle(const char* title) {
  fLink->state.title = title != nullptr ? title : "";
  SetName(fLink->state.title.c_str());
  // Before Run() there is no thread to rename.
  if (Thread() >= 0) rename_thread(Thread(), fLink->state.title.c_str());
  changed();
}

window_type BWindow::Type() const { return fType; }

uint32 BWindow::Flags() const { return fFlags; }

BRect BWindow::Frame() const { return fLink->state.frame; }

BRect BWindow::Bounds() const {
  const BRect frame = fLink->state.frame;
  return BRect(0, 0, frame.Width(), frame.Height());
}

void BWindow::MoveTo(BPoint where) { MoveTo(where.x, where.y); }

void BWindow::MoveTo(float x, float y) {
  BRect frame = Frame();
  frame.OffsetTo(x, y);
  setFrame(frame, false);
}

void BWindow::MoveBy(float dx, float dy) { MoveTo(Frame().left + dx, Frame().top + dy); }

void BWindow::ResizeTo(float width, float height) {
  const BRect frame = Frame();
  setFrame(BRect(frame.left, frame.top, frame.left + width, frame.top + height), false);
}

void BWindow::ResizeBy(float dw, float dh) {
  ResizeTo(Frame().Width() + dw, Frame().Height() + dh);
}

// Both the program's own changes and those reported by the display end here. An unusable or
// unchanged frame does nothing, so a report that repeats the current frame calls no hooks.
void BWindow::setFrame(BRect requested, bool fromDisplay) {
  kits::WindowState& state = fLink->state;
  BRect frame;
  if (!UsableFrame(requested, &frame) || frame == state.frame) return;
  const BRect old = state.frame;
  state.frame = frame;
  // Raised only for changes made by the program; one that came from the display is not counted as
  // a new request.
  if (!fromDisplay) ++state.geometrySerial;
  const bool resized = frame.Width() != old.Width() || frame.Height() != old.Height();
  if (resized) {
    // The surface must have its new size before the views are placed, because the top view is
    // clipped to the surface's bounds. A mere move leaves both alone.
    state.surface.SetSize(PixelsAcross(frame.Width()), PixelsAcross(frame.Height()),
                          kits::PixelOf(kWhite));
    fTopView->changeFrame(Bounds(), true);
  }
  changed();
  // The hooks come last, when the frame, surface and views already agree.
  if (resized) FrameResized(frame.Width(), frame.Height());
  if (frame.LeftTop() != old.LeftTop()) FrameMoved(frame.LeftTop());
}

// --- Views ----------------------------------------------------------------------------

void BWindow::AddChild(BView* child, BView* before) { fTopView->AddChild(child, before); }

bool BWindow::RemoveChild(BView* child) { return fTopView->RemoveChild(child); }

int32 BWindow::CountChildren() const { return fTopView->CountChildren(); }

BView* BWindow::ChildAt(int32 index) const { return fTopView->ChildAt(index); }

BView* BWindow::FindView(const char* name) const { return fTopView->FindView(name); }

void BWindow::Flush() const { (*fPresenter)->Changed(*fLink); }

void BWindow::Sync() const { Flush(); }

// Raises the serial before notifying, which tells a real change from a plain Flush().
void BWindow::changed() {
  ++fLink->state.serial;
  (*fPresenter)->Changed(*fLink);
}

void BWindow::repaint(const std::vector<PixelRect>& damage) {
  PixelRect all = PixelRect::Empty();
  for (const PixelRect& area : damage) {
    // Each damaged area gets its background separately, while Draw is later asked for the
    // rectangle around all of them.
    fTopView->paintBackground(area);
    all = all.Union(area);
  }
  postUpdate(all);
}

void BWindow::postUpdate(const PixelRect& area) {
  // No message is posted when no view that draws shows in the area.
  if (area.IsEmpty() || !fTopView->wantsDraw(area)) return;
  const BRect rect(float(area.left), float(area.top), float(area.right), float(area.bottom));
  // A pending update grows to cover the new area: 0 to 9 joined with 20 to 29 gives 0 to 29.
  fUpdateRect = fUpdatePosted ? (fUpdateRect | rect) : rect;
  if (fUpdatePosted) return;
  // If posting fails the flag stays false, so the next damage tries again.
  fUpdatePosted = PostMessage(kits::kMessageUpdate) == B_OK;
}

void BWindow::handleUpdate() {
  if (!fUpdatePosted) return;
  // Cleared before drawing, so that an Invalidate from within Draw posts a new update instead of
  // widening the one being handled.
  fUpdatePosted = false;
  const PixelRect area = {int32(fUpdateRect.left), int32(fUpdateRect.top), int32(fUpdateRect.right),
                          int32(fUpdateRect.bottom)};
  fTopView->drawUpdate(area);
}
