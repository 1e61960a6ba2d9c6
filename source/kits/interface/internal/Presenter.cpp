/*
 * Carries window contents to a display, to PNG snapshots, or to both, on one thread shared by the
 * process's windows. Other threads queue added and removed windows under fMutex, or set a link's
 * pending flag, and then wake the thread through an eventfd. The loop in run() takes those
 * changes, handles display events, and refreshes windows at a limited rate. A refresh copies the
 * pixels under the window's lock and does the slow display and file work from the copy. News from
 * the display goes back to the windows as messages. With neither output wanted, no thread exists.
 */
#include "Presenter.h"

#include <Message.h>
#include <OS.h>
#include <Window.h>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>

#include "DisplayConnection.h"
#include "PngFile.h"
#include "WindowLink.h"
#include "kernel/internal/knSyscall.h"

namespace kits {

namespace {

// How often a changing window reaches the display, at most.
constexpr bigtime_t kFramePeriod = 16000;
// How long the presenter waits for a busy window's lock before it tries again
// at the next frame. Waiting at all (not just trying) puts it in the lock's
// queue, so a thread that relocks at once cannot starve it.
constexpr bigtime_t kLockWait = 50000;
// The longest part of a title that goes into a snapshot's file name.
constexpr size_t kMaxFileTitle = 100;

// Serialises the start and stop of the one Presenter; fMutex inside it guards the queues and the
// active window instead.
std::mutex gHandleMutex;
Presenter* gPresenter = nullptr;  // guarded by gHandleMutex
int64 gHandles = 0;               // guarded by gHandleMutex

// A screen coordinate in whole pixels (halves up), within what X can take.
int32 ScreenPixel(float value) {
  // NaN has to go first, because converting it to an integer is undefined. Otherwise 2.5 gives 3,
  // -2.5 gives -2, and 1e9 is held at 30000.
  if (std::isnan(value)) return 0;
  return int32(std::clamp(std::floor(double(value) + 0.5), -30000.0, 30000.0));
}

std::string FileTitle(const std::string& title) {
  std::string name = title.substr(0, kMaxFileTitle);
  for (char& c : name) {
    // Replacing '/' keeps the title from naming another directory: "a/b" becomes "a_b".
    if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  }
  return name.empty() ? "window" : name;
}

// Makes `path` and the directories above it; false (errno set) when it
// cannot.
bool MakeDirectories(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  const size_t slash = path.find_last_of('/');
  // Parents are made first. The test for slash > 0 ends the recursion at the root, and a relative
  // path without a slash has no parent to make.
  if (slash != std::string::npos && slash > 0 && !MakeDirectories(path.substr(0, slash))) {
    return false;
  }
  // EEXIST counts as success: another process may have made the directory since the stat, and for
  // "a/b/" the recursion has already made "a/b".
  return ::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST;
}

}  // namespace

// What the presenter keeps of one window. Owned by the presenter thread.
struct Presenter::Record {
  std::shared_ptr<WindowLink> link;
  // Also the source for redrawing exposed areas, so an exposure needs no window lock.
  Surface copy;  // the window's pixels as last copied
  uint64 copiedGeneration = 0;

  DisplayWindow window = 0;
  std::string title;
  bool visible = false;   // asked to show
  bool viewable = false;  // mapped on the screen
  bool activateWhenViewable = false;
  // The serials of the last requests applied to the display; a differing serial in a Copy means a
  // new request.
  uint32 geometrySerial = 0;
  uint32 activateSerial = 0;
  // The geometry last sent to or reported by the display. An event that repeats it is no news and
  // causes no notice.
  DisplayGeometry known = {0, 0, 0, 0};
  // Notices for the window that its queue had no room for yet.
  bool sendGeometry = false;
  bool sendFocus = false;
  bool focused = false;

  // Equal to copiedGeneration when the current copy is already on disk, which lets an unchanged
  // window skip a snapshot.
  uint64 savedGeneration = 0;
  int32 sequence = 0;
};

// What copyWindow read under the window's lock.
struct Presenter::Copy {
  std::string title;
  BRect frame;
  bool hidden;
  uint32 geometrySerial;
  uint32 activateSerial;
  // Handed to NotePresented after the display has caught up, to tell which state of the window got
  // there.
  uint64 serial;
  PixelRect changed;
};

struct Presenter::ThreadState {
  std::unique_ptr<DisplayConnection> display;
  std::vector<std::unique_ptr<Record>> records;
  bigtime_t nextFrame = 0;
  bigtime_t nextSnapshot = 0;
  bool reportedSaveError = false;
};

// --- Handles -------------------------------------------------------------------

PresenterHandle::PresenterHandle() {
  std::lock_guard<std::mutex> lock(gHandleMutex);
  // Only the step from 0 to 1 reads the environment and starts a presenter; later handles share
  // it.
  if (gHandles++ == 0) gPresenter = new Presenter(InterfaceSettings::FromEnvironment());
  fPresenter = gPresenter;
}

PresenterHandle::~PresenterHandle() {
  // Stopping under the mutex keeps a new presenter from starting (and
  // opening a second connection) before the old one is done. The presenter
  // thread never takes this mutex.
  std::lock_guard<std::mutex> lock(gHandleMutex);
  if (--gHandles == 0) {
    delete gPresenter;
    gPresenter = nullptr;
  }
}

// --- Any thread ------------------------------------------------------------------

Presenter::Presenter(const InterfaceSettings& settings)
    : fSettings(settings),
      fWakeFd(-1),
      fHasDisplay(false),
      fTakesSnapshots(false),
      fScreenFrame(0, 0, float(settings.screenWidth - 1), float(settings.screenHeight - 1)),
      fStopping(false) {
  const bool wantsDisplay = !settings.forceHeadless && !settings.display.empty();
  const bool wantsSnapshots = !settings.snapshotDirectory.empty();
  if (!wantsDisplay && !wantsSnapshots) return;
  // Non-blocking, because run() reads it after every poll, including those that ended on a timeout
  // or a display event.
  fWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fWakeFd < 0) {
    std::printf("BWindow: no presenter thread (%s); windows run headless\n", std::strerror(errno));
    std::fflush(stdout);
    return;
  }
  fThreadState = std::make_unique<ThreadState>();
  std::promise<void> started;
  // The display is opened on this thread because all its calls must come from one thread. The
  // constructor waits for the promise, so fScreenFrame and both capability flags are settled
  // before callers can read them, and the captured local stays alive until then.
  fThread = std::thread([this, wantsDisplay, wantsSnapshots, &started] {
    pthread_setname_np(pthread_self(), "kits presenter");
    if (wantsDisplay) {
      fThreadState->display = OpenDisplay(fSettings.display);
      if (fThreadState->display != nullptr) {
        fHasDisplay = true;
        fScreenFrame = BRect(0, 0, float(fThreadState->display->ScreenWidth() - 1),
                             float(fThreadState->display->ScreenHeight() - 1));
      }
    }
    fTakesSnapshots = wantsSnapshots && openSnapshotDirectory();
    const bool needed = fHasDisplay || fTakesSnapshots;
    started.set_value();
    if (needed) run();
  });
  started.get_future().wait();
  // With no output available the thread has already skipped run(). Joining it makes joinable()
  // false, which the other methods take to mean that no presenter thread is running.
  if (!fHasDisplay && !fTakesSnapshots) fThread.join();
}

Presenter::~Presenter() {
  if (fThread.joinable()) {
    {
      std::lock_guard<std::mutex> lock(fMutex);
      fStopping = true;
    }
    // Without the wake, a thread sleeping with no deadline would not notice fStopping and the join
    // would hang.
    wake();
    fThread.join();
  }
  if (fWakeFd >= 0) ::close(fWakeFd);
}

BRect Presenter::ScreenFrame() const { return fScreenFrame; }

bool Presenter::HasDisplay() const { return fHasDisplay.load(); }

bool Presenter::TakesSnapshots() const { return fTakesSnapshots; }

void Presenter::AddWindow(const std::shared_ptr<WindowLink>& link) {
  if (!fThread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(fMutex);
    // The queue holds a shared reference, so the link outlives the caller's own until the thread
    // takes it.
    fAdded.push_back(link);
  }
  wake();
}

void Presenter::RemoveWindow(const std::shared_ptr<WindowLink>& link) {
  {
    std::lock_guard<std::mutex> lock(fMutex);
    // Done even without a thread, since SetActive keeps track of the active window in headless
    // processes too.
    if (fActive == link) fActive.reset();
    if (fThread.joinable()) fRemoved.push_back(link);
  }
  wake();
}

void Presenter::Changed(WindowLink& link) {
  // The exchange lets just the first change since the last refresh write to the eventfd; a hundred
  // drawing calls within a frame cost one wake. Snapshots need no wake here, as they run on their
  // own timer.
  if (fHasDisplay.load() && !link.pending.exchange(true)) wake();
}

bool Presenter::SetActive(const std::shared_ptr<WindowLink>& link, bool active,
                          std::shared_ptr<WindowLink>* deactivated) {
  std::lock_guard<std::mutex> lock(fMutex);
  // Nothing to do when an active window is activated again, or when a window that is not the
  // active one gives up activation. The latter keeps a late deactivation from clearing another
  // window's turn.
  if (active == (fActive == link)) return false;
  if (active) {
    *deactivated = std::move(fActive);
    fActive = link;
  } else {
    fActive.reset();
  }
  return true;
}

void Presenter::wake() {
  if (fWakeFd < 0) return;
  const uint64 one = 1;
  // Writes add up in the eventfd's counter, so several wakes before the thread runs merge into
  // one.
  knRetryOnEintr([&] { return ::write(fWakeFd, &one, sizeof one); });
}

// --- The presenter thread ----------------------------------------------------------

bool Presenter::openSnapshotDirectory() {
  if (MakeDirectories(fSettings.snapshotDirectory)) return true;
  std::printf("BWindow: cannot make the snapshot directory '%s' (%s); no snapshots\n",
              fSettings.snapshotDirectory.c_str(), std::strerror(errno));
  std::fflush(stdout);
  return false;
}

void Presenter::run() {
  ThreadState& state = *fThreadState;
  state.nextSnapshot = system_time() + fSettings.snapshotInterval;
  for (;;) {
    pollfd fds[2] = {{fWakeFd, POLLIN, 0}, {-1, POLLIN, 0}};
    if (state.display != nullptr) fds[1].fd = state.display->FileDescriptor();
    // Events already read into memory do not make the descriptor readable, so poll must not sleep
    // while some are queued.
    const bigtime_t wait =
        state.display != nullptr && state.display->HasQueuedEvents() ? 0 : waitTime(system_time());
    // Microseconds are rounded up to milliseconds: 15001 becomes 16. Rounding down would turn the
    // last 999 into a timeout of 0 and spin until the deadline. A negative wait means sleep until
    // woken.
    const int timeout = wait < 0 ? -1 : int(std::min<bigtime_t>((wait + 999) / 1000, 3600000));
    knRetryOnEintr([&] { return ::poll(fds, state.display != nullptr ? 2 : 1, timeout); });
    uint64 count;
    // Drained before the stop flag and the queues are looked at. A wake that comes later leaves
    // the descriptor readable, so the next poll returns at once and nothing is missed.
    knRetryOnEintr([&] { return ::read(fWakeFd, &count, sizeof count); });
    {
      std::lock_guard<std::mutex> lock(fMutex);
      if (fStopping) break;
    }
    takeChanges();
    if (state.display != nullptr) {
      // Events come before notices, so a move or focus change read now is sent to its window in
      // the same pass.
      handleDisplayEvents();
      deliverNotices();
    }
    const bigtime_t now = system_time();
    if (state.display != nullptr && now >= state.nextFrame) {
      bool presented = false;
      for (auto& record : state.records) {
        // Cleared before the copy is made: a change that arrives during the refresh sets the flag
        // again and gets a later frame.
        if (record->link->pending.exchange(false)) {
          refresh(*record);
          presented = true;
        }
      }
      // The period counts from the last presented frame, so a window that changes after a quiet
      // spell is shown without delay.
      if (presented) state.nextFrame = now + kFramePeriod;
    }
    if (fTakesSnapshots && now >= state.nextSnapshot) {
      for (auto& record : state.records) {
        // Refreshes windows whether or not they are pending, because in a process without a
        // display Changed() does not set the flag.
        refresh(*record);
      }
      state.nextSnapshot = now + fSettings.snapshotInterval;
    }
    if (state.display != nullptr) {
      state.display->Flush();
      // Checked once per pass; until then the calls on a broken connection do nothing.
      if (state.display->IsLost()) forgetDisplay();
    }
  }
  // The last windows went just before the stop: they leave their pictures.
  takeChanges();
  if (state.display != nullptr) {
    for (auto& record : state.records) {
      if (record->window != 0) state.display->DestroyWindow(record->window);
    }
    // Makes sure the display has handled the destroy requests before the connection is closed.
    state.display->Sync();
  }
  state.records.clear();
  state.display.reset();
}

bigtime_t Presenter::waitTime(bigtime_t now) const {
  const ThreadState& state = *fThreadState;
  // -1 stands for no deadline. It stays that way for an idle process, whose thread then sleeps
  // until a wake or a display event.
  bigtime_t wait = -1;
  if (state.display != nullptr) {
    for (const auto& record : state.records) {
      // Undelivered notices count as well as pending pixels, so a window whose queue was full is
      // tried again without any new event.
      if (record->link->pending.load() || record->sendGeometry || record->sendFocus) {
        wait = std::max<bigtime_t>(0, state.nextFrame - now);
        break;
      }
    }
  }
  // With no windows the snapshot timer is ignored; AddWindow wakes the loop when there is
  // something to save.
  if (fTakesSnapshots && !state.records.empty()) {
    const bigtime_t untilSnapshot = std::max<bigtime_t>(0, state.nextSnapshot - now);
    wait = wait < 0 ? untilSnapshot : std::min(wait, untilSnapshot);
  }
  return wait;
}

void Presenter::takeChanges() {
  ThreadState& state = *fThreadState;
  std::vector<std::shared_ptr<WindowLink>> added;
  std::vector<std::shared_ptr<WindowLink>> removed;
  {
    // Swapping keeps the mutex held briefly, so threads adding or removing windows do not wait for
    // the display calls and file writes below.
    std::lock_guard<std::mutex> lock(fMutex);
    added.swap(fAdded);
    removed.swap(fRemoved);
  }
  // Additions go first, so a window both added and removed since the last pass has a record to be
  // found, and can still leave its last picture.
  for (auto& link : added) {
    auto record = std::make_unique<Record>();
    record->link = std::move(link);
    state.records.push_back(std::move(record));
  }
  for (const auto& link : removed) {
    auto gone = std::find_if(state.records.begin(), state.records.end(),
                             [&](const std::unique_ptr<Record>& r) { return r->link == link; });
    if (gone == state.records.end()) continue;
    if (state.display != nullptr && (*gone)->window != 0) {
      state.display->DestroyWindow((*gone)->window);
    }
    if (fTakesSnapshots) saveLastSnapshot(**gone);
    state.records.erase(gone);
  }
}

Presenter::Record* Presenter::findRecord(uint64 displayWindow) {
  for (auto& record : fThreadState->records) {
    if (record->window == displayWindow) return record.get();
  }
  return nullptr;
}

void Presenter::handleDisplayEvents() {
  DisplayConnection& display = *fThreadState->display;
  DisplayEvent event;
  while (display.NextEvent(&event)) {
    // Window 0 is excluded because records without a display window carry 0 too, and findRecord
    // would return one of those.
    Record* record = event.window != 0 ? findRecord(event.window) : nullptr;
    if (record == nullptr) continue;
    switch (event.kind) {
      case DisplayEvent::kConfigured:
        if (event.geometry != record->known) {
          // Overwrites the earlier value: ten move events during a drag leave one notice with the
          // final position.
          record->known = event.geometry;
          record->sendGeometry = true;
        }
        break;
      case DisplayEvent::kCloseRequested:
        if ((record->link->flags & B_NOT_CLOSABLE) == 0) {
          // A full queue drops the request, as a busy window ignores a click.
          BMessage request(B_QUIT_REQUESTED);
          record->link->messenger.SendMessage(&request, nullptr, 0);
        }
        break;
      case DisplayEvent::kFocusChanged:
        record->sendFocus = true;
        record->focused = event.focused;
        break;
      case DisplayEvent::kExposed:
        display.Put(record->window, record->copy, event.area);
        break;
      case DisplayEvent::kMapped:
        record->viewable = true;
        // Completes an activation that showOnDisplay made while the window was not yet mapped.
        if (record->activateWhenViewable) {
          record->activateWhenViewable = false;
          display.Activate(record->window, true);
        }
        break;
      case DisplayEvent::kUnmapped:
        record->viewable = false;
        break;
    }
  }
}

void Presenter::deliverNotices() {
  for (auto& record : fThreadState->records) {
    const BMessenger& window = record->link->messenger;
    if (record->sendGeometry) {
      BMessage notice(kMessageFrameChanged);
      notice.AddInt32("x", record->known.x);
      notice.AddInt32("y", record->known.y);
      notice.AddInt32("width", record->known.width);
      notice.AddInt32("height", record->known.height);
      const status_t status = window.SendMessage(&notice, nullptr, 0);
      // A full queue or a timeout keeps the flag for another try. Other errors drop the notice,
      // and success clears it.
      record->sendGeometry = status == B_WOULD_BLOCK || status == B_TIMED_OUT;
    }
    if (record->sendFocus) {
      BMessage notice(kMessageActivated);
      notice.AddBool("active", record->focused);
      const status_t status = window.SendMessage(&notice, nullptr, 0);
      record->sendFocus = status == B_WOULD_BLOCK || status == B_TIMED_OUT;
    }
  }
}

// Takes a consistent snapshot of the window's state and brings record.copy up to date, all within
// one hold of the window's lock. Returns false when there is nothing usable to show. The lock is
// taken through the messenger, which the static lock analysis cannot follow.
KN_NO_THREAD_SAFETY_ANALYSIS bool Presenter::copyWindow(Record& record, Copy* copy) {
  WindowLink& link = *record.link;
  if (!link.started.load()) return false;
  const status_t locked = link.messenger.LockTargetWithTimeout(kLockWait);
  if (locked != B_OK) {
    // Busy: try again at the next frame. Gone: RemoveWindow follows.
    if (locked == B_TIMED_OUT) link.pending.store(true);
    return false;
  }
  // The messenger locked its target; the looper pointer is needed to unlock it again.
  BLooper* looper = nullptr;
  link.messenger.Target(&looper);
  WindowState& state = link.state;
  copy->title = state.title;
  copy->frame = state.frame;
  copy->hidden = state.showLevel > 0;
  copy->geometrySerial = state.geometrySerial;
  copy->activateSerial = state.activateSerial;
  copy->serial = state.serial;
  Surface& source = state.surface;
  // Takes the area changed since the last copy, so a small change in a large window copies only
  // its own rectangle.
  PixelRect changed = source.TakeChanged();
  bool copied = true;
  // After a resize the old copy has the wrong dimensions, so it is remade and the whole surface is
  // copied.
  if (record.copy.Width() != source.Width() || record.copy.Height() != source.Height()) {
    copied = record.copy.SetSize(source.Width(), source.Height(), 0) == B_OK;
    changed = source.Bounds();
  }
  if (copied) {
    record.copy.CopyFrom(source, changed);
    record.copiedGeneration = source.Generation();
  } else {
    source.MarkChanged(changed);  // keep it for the next try
  }
  // Released before the display and file work, so a slow display or disk does not hold up the
  // window's own drawing.
  looper->Unlock();
  copy->changed = changed;
  return copied;
}

void Presenter::refresh(Record& record) {
  Copy copy;
  if (!copyWindow(record, &copy)) return;
  if (fThreadState->display != nullptr) {
    showOnDisplay(record, copy);
    // A round trip: the pixels are on the display when the note says so,
    // and a slow display slows us down instead of queueing frames. A
    // connection lost on the way showed nothing; the loop notes the loss.
    fThreadState->display->Sync();
    if (!fThreadState->display->IsLost()) record.link->NotePresented(copy.serial);
  }
  // A hidden window gets no picture. If its content is still unsaved when it is shown again, the
  // next refresh saves it.
  if (fTakesSnapshots && !copy.hidden && record.copiedGeneration != record.savedGeneration) {
    saveSnapshot(record, copy.title);
  }
}

void Presenter::showOnDisplay(Record& record, const Copy& copy) {
  DisplayConnection& display = *fThreadState->display;
  const DisplayGeometry geometry = {ScreenPixel(copy.frame.left), ScreenPixel(copy.frame.top),
                                    record.copy.Width(), record.copy.Height()};
  const uint32 flags = record.link->flags;
  const bool resizable = (flags & B_NOT_RESIZABLE) == 0;
  // The display window is made at the first successful copy, even for a hidden window; SetVisible
  // below is what shows it. Recording the geometry as known keeps a display report of the same
  // values from going back as a change.
  if (record.window == 0) {
    const window_type type = record.link->type;
    const bool decorated = type != B_BORDERED_WINDOW && type != B_NO_BORDER_WINDOW;
    record.window = display.CreateWindow(geometry, decorated, resizable);
    if (record.window == 0) return;
    record.known = geometry;
    record.geometrySerial = copy.geometrySerial;
    record.activateSerial = copy.activateSerial;
    record.title.clear();
    display.SetTitle(record.window, copy.title);
    record.title = copy.title;
  }
  if (copy.title != record.title) {
    display.SetTitle(record.window, copy.title);
    record.title = copy.title;
  }
  // Compares serials, not frames. When the user has moved the window but its thread has not
  // handled the notice, copy.frame is still the old place, and comparing it with known would push
  // the window back.
  if (copy.geometrySerial != record.geometrySerial) {
    display.SetGeometry(record.window, geometry, resizable);
    record.geometrySerial = copy.geometrySerial;
    record.known = geometry;
  }
  const bool visible = !copy.hidden;
  if (visible != record.visible) {
    display.SetVisible(record.window, visible);
    record.visible = visible;
  }
  // Follows SetVisible, so a window shown and activated in one step is already asked to appear. If
  // it is not mapped yet, the activation is repeated at kMapped.
  if (copy.activateSerial != record.activateSerial) {
    record.activateSerial = copy.activateSerial;
    if (visible) {
      display.Activate(record.window, record.viewable);
      record.activateWhenViewable = !record.viewable;
    }
  }
  // Comes after creation and resizing so that the target has its new size. Changes made while
  // hidden stay in record.copy, from which a later exposure draws them.
  if (visible) display.Put(record.window, record.copy, copy.changed);
}

void Presenter::saveLastSnapshot(Record& record) {
  // The window has gone: nothing draws into the surface its link keeps any
  // more, so it is read without the window's lock. A window that lived
  // shorter than the interval, or changed since its last picture, still
  // leaves its last one.
  const WindowState& state = record.link->state;
  const Surface& source = state.surface;
  // Skips a hidden window and one whose latest pixels are already on disk.
  if (state.showLevel > 0 || source.Generation() == record.savedGeneration) return;
  if (record.copy.SetSize(source.Width(), source.Height(), 0) != B_OK) return;
  record.copy.CopyFrom(source, source.Bounds());
  record.copiedGeneration = source.Generation();
  saveSnapshot(record, state.title);
}

void Presenter::saveSnapshot(Record& record, const std::string& title) {
  char suffix[48];
  // Title "a/b", window number 3 and no earlier picture give "a_b-3-000001.png". Two ints of at
  // most 11 characters and the fixed parts fit well within the buffer.
  std::snprintf(suffix, sizeof suffix, "-%d-%06d.png", int(record.link->number),
                int(record.sequence + 1));
  const std::string path = fSettings.snapshotDirectory + "/" + FileTitle(title) + suffix;
  const status_t status = WritePng(path, record.copy);
  if (status != B_OK) {
    ThreadState& state = *fThreadState;
    // Reported once per presenter, or a full disk would print a line at every interval.
    // savedGeneration stays as it was, so the next snapshot tries again.
    if (!state.reportedSaveError) {
      std::printf("BWindow: cannot write the snapshot '%s' (error %d)\n", path.c_str(),
                  int(status));
      std::fflush(stdout);
      state.reportedSaveError = true;
    }
    return;
  }
  // Advances only after a successful write, so the numbers in the file names have no gaps.
  ++record.sequence;
  record.savedGeneration = record.copiedGeneration;
  record.link->NoteSnapshot(record.copiedGeneration, path);
}

void Presenter::forgetDisplay() {
  ThreadState& state = *fThreadState;
  std::printf("BWindow: lost the connection to the display; windows go on headless\n");
  std::fflush(stdout);
  // Atomic because Changed() reads it on other threads; from here on they stop waking the
  // presenter for frames.
  fHasDisplay.store(false);
  for (auto& record : state.records) {
    // The old window numbers mean nothing without the connection. Undelivered notices are dropped
    // too, and each link is told of the loss so that it does not count on further presentation.
    record->window = 0;
    record->visible = false;
    record->viewable = false;
    record->sendGeometry = false;
    record->sendFocus = false;
    record->link->NoteDisplayLost();
  }
  // The loop goes on with a null display: poll watches just the eventfd, and snapshots continue if
  // they were enabled.
  state.display.reset();
}

}  // namespace kits
