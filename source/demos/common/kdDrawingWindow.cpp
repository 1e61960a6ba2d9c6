/*
 * Runs a window whose drawing happens in a thread of its own. The constructor posts the window a
 * first message, whose arrival in MessageReceived starts that thread. The atomic fDrawThread is
 * both the thread's id and its permission to go on: a negative value makes KeepDrawing false.
 */
#include "kdDrawingWindow.h"

#include <Message.h>

#include "DemoDefs.h"

namespace {

// Ends a thread's current or next sleep early.
void WakeUp(thread_id thread) {
  if (suspend_thread(thread) == B_OK) resume_thread(thread);
}

}  // namespace

kdDrawingWindow::kdDrawingWindow(BRect frame, const char* title, BMessenger worker,
                                 const char* threadName, uint32 firstMessageCode)
    : BWindow(frame, title, B_TITLED_WINDOW, 0, B_CURRENT_WORKSPACE),
      fWorkerMessenger(worker),
      fThreadName(threadName),
      fDrawThread(-1),
      fTempo(KD_DEFAULT_TEMPO) {
  BMessage start(firstMessageCode);
  PostMessage(&start);
}

kdDrawingWindow::~kdDrawingWindow() {
  StopDrawThread();
  BMessage closed(KD_WINDOW_CLOSED);
  fWorkerMessenger.SendMessage(&closed);
}

void kdDrawingWindow::MessageReceived(BMessage*) {
  if (fDrawThread.load() < 0) StartDrawThread();
}

void kdDrawingWindow::SetTempo(int32 tempo) {
  // Stored before the wake-up, so that a thread roused from its sleep can read the new pace.
  fTempo.store(tempo);
  const thread_id thread = fDrawThread.load();
  if (thread >= 0) WakeUp(thread);
}

void kdDrawingWindow::StopDrawThread() {
  // The exchange withdraws the go-ahead and takes the id in one step, so of two calls only the
  // first waits for the thread and the second returns at once.
  const thread_id thread = fDrawThread.exchange(-1);
  if (thread < 0) return;
  // Closing never waits out the sleep of a slow tempo.
  WakeUp(thread);
  status_t exitValue;
  wait_for_thread(thread, &exitValue);
}

bool kdDrawingWindow::KeepDrawing() const { return fDrawThread.load() >= 0; }

int32 kdDrawingWindow::Tempo() const { return fTempo.load(); }

const BMessenger& kdDrawingWindow::WorkerMessenger() const { return fWorkerMessenger; }

void kdDrawingWindow::Pause(bigtime_t period) {
  if (period > 0) snooze(period);
}

int32 kdDrawingWindow::DrawThreadStub(void* window) {
  return static_cast<kdDrawingWindow*>(window)->DrawThread();
}

void kdDrawingWindow::StartDrawThread() {
  // A spawned thread starts suspended. If spawning fails, fDrawThread stays negative and a later
  // message tries again.
  const thread_id thread = spawn_thread(DrawThreadStub, fThreadName, B_LOW_PRIORITY, this);
  if (thread < 0) return;
  // Stored before the thread runs: its loop reads the id as its go-ahead.
  fDrawThread.store(thread);
  resume_thread(thread);
}
