/*
 * Lets a caller wait for the presenter to catch up with a window. Both waits read a counter under
 * the window's lock, release it, and then block on the WindowLink until the presenter reports that
 * value or a later one.
 */
#include "WindowAccess.h"

#include <Window.h>

#include "Presenter.h"
#include "WindowLink.h"

namespace kits {

namespace {

// The window's state serial (`pixels` false) or pixel generation now; false
// when it cannot be locked.
KN_NO_THREAD_SAFETY_ANALYSIS bool Current(BWindow* window, const WindowLink& link, bool pixels,
                                          bigtime_t timeout, uint64* value) {
  // The lock is held only for the read; the presenter needs it to copy the pixels being waited
  // for.
  if (window->LockWithTimeout(timeout) != B_OK) return false;
  *value = pixels ? link.state.surface.Generation() : link.state.serial;
  window->Unlock();
  return true;
}

}  // namespace

std::shared_ptr<WindowLink> WindowAccess::Link(BWindow* window) { return window->fLink; }

bool WindowAccess::HasDisplay(BWindow* window) { return (*window->fPresenter)->HasDisplay(); }

status_t WindowAccess::WaitUntilPresented(BWindow* window, bigtime_t timeout) {
  if (!HasDisplay(window)) return B_NO_INIT;
  const std::shared_ptr<WindowLink> link = window->fLink;
  uint64 serial;
  if (!Current(window, *link, false, timeout, &serial)) return B_BAD_VALUE;
  (*window->fPresenter)->Changed(*link);
  // `timeout` applies separately to the lock and to this wait, so the call can take up to twice as
  // long.
  return link->WaitPresented(serial, timeout);
}

status_t WindowAccess::WaitUntilSaved(BWindow* window, bigtime_t timeout, std::string* path) {
  const std::shared_ptr<WindowLink> link = window->fLink;
  uint64 generation;
  if (!Current(window, *link, true, timeout, &generation)) return B_BAD_VALUE;
  // Checked after the lock, so a window that cannot be locked gives B_BAD_VALUE even when no
  // snapshots are taken.
  if (!(*window->fPresenter)->TakesSnapshots()) return B_NO_INIT;
  return link->WaitSnapshot(generation, timeout, path) ? B_OK : B_TIMED_OUT;
}

}  // namespace kits
