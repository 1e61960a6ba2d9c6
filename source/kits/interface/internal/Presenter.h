// Presenter: the process's one link to the screen. While any window or
// BScreen holds a PresenterHandle it exists; it opens the display (if any)
// and runs the presenter thread, which alone makes display calls: it copies
// each window's changed pixels under the window's lock, then shows them (or
// saves snapshots) without it, and turns display events into messages to the
// windows. It never waits for a window lock for long nor for room in a
// window's queue. The last handle to go stops the thread and closes the
// display. Every public call is thread-safe. Internal to the kit.
#ifndef KITS_INTERFACE_PRESENTER_H
#define KITS_INTERFACE_PRESENTER_H

#include <Rect.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "InterfaceSettings.h"

namespace kits {

class WindowLink;

class Presenter {
 public:
  BRect ScreenFrame() const;
  // Whether windows appear on a display (false: headless, also once the
  // display was lost).
  bool HasDisplay() const;
  // Whether shown windows are saved as PNG files at an interval.
  bool TakesSnapshots() const;

  void AddWindow(const std::shared_ptr<WindowLink>& link);
  // The window is being destroyed: forget it (its display window goes soon).
  void RemoveWindow(const std::shared_ptr<WindowLink>& link);
  // The window's pixels or state changed: show them soon.
  void Changed(WindowLink& link);
  // Headless activation: makes `link` the active window (or, with `active`
  // false, none if it was the one). Returns whether that changed the link's
  // own state; *deactivated is another window that stopped being active.
  bool SetActive(const std::shared_ptr<WindowLink>& link, bool active,
                 std::shared_ptr<WindowLink>* deactivated);

 private:
  friend class PresenterHandle;
  struct Record;
  struct Copy;

  explicit Presenter(const InterfaceSettings& settings);
  ~Presenter();  // stops the thread and waits for it

  void wake();
  void run();
  bool openSnapshotDirectory();
  bigtime_t waitTime(bigtime_t now) const;
  void takeChanges();
  void handleDisplayEvents();
  void deliverNotices();
  void refresh(Record& record);
  bool copyWindow(Record& record, Copy* copy);
  void showOnDisplay(Record& record, const Copy& copy);
  void saveSnapshot(Record& record, const std::string& title);
  void saveLastSnapshot(Record& record);
  void forgetDisplay();
  Record* findRecord(uint64 displayWindow);

  // Constant after construction.
  const InterfaceSettings fSettings;
  int fWakeFd;
  // Set by the presenter thread before the constructor returns; then
  // constant, except that a lost display clears fHasDisplay.
  std::atomic<bool> fHasDisplay;
  bool fTakesSnapshots;
  BRect fScreenFrame;

  // Guarded by fMutex.
  mutable std::mutex fMutex;
  std::vector<std::shared_ptr<WindowLink>> fAdded;
  std::vector<std::shared_ptr<WindowLink>> fRemoved;
  std::shared_ptr<WindowLink> fActive;
  bool fStopping;

  // Owned by the presenter thread.
  struct ThreadState;
  std::unique_ptr<ThreadState> fThreadState;
  std::thread fThread;
};

// Keeps the process's presenter up while it exists; the first one starts it
// (reading the settings), the last one stops it. Any thread.
class PresenterHandle {
 public:
  PresenterHandle();
  ~PresenterHandle();

  PresenterHandle(const PresenterHandle&) = delete;
  PresenterHandle& operator=(const PresenterHandle&) = delete;

  Presenter* operator->() const { return fPresenter; }

 private:
  Presenter* fPresenter;
};

}  // namespace kits

#endif  // KITS_INTERFACE_PRESENTER_H
