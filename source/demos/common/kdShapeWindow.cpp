/*
 * Runs the frame loop of the shape windows: try the lock, let the subclass draw, count, sleep,
 * report. A failed lock attempt skips the drawing, yet the sleep and the report still happen. The
 * lock is released before Pause, so the window can handle its messages between frames.
 */
#include "kdShapeWindow.h"

#include <View.h>

#include <algorithm>

#include "kdDemoRandom.h"
#include "kdStatReporter.h"
#include "kdTempo.h"

// The 0 is the first message's code; any code will do, as MessageReceived starts the thread on
// whatever arrives.
kdShapeWindow::kdShapeWindow(BRect frame, const char* title, BMessenger worker,
                             const char* threadName)
    : kdDrawingWindow(frame, title, worker, threadName, 0),
      fView(new BView(BRect(0, 0, 1280, 1024), "drawing view", B_FOLLOW_ALL, 0)) {
  AddChild(fView);
}

kdShapeWindow::~kdShapeWindow() { StopDrawThread(); }

BPoint kdShapeWindow::RandomPointIn(BRect rect) const { return kdRandomPointIn(rect); }

BRect kdShapeWindow::RectBetween(BPoint corner, BPoint opposite) {
  return BRect(std::min(corner.x, opposite.x), std::min(corner.y, opposite.y),
               std::max(corner.x, opposite.x), std::max(corner.y, opposite.y));
}

int32 kdShapeWindow::DrawThread() {
  kdStatReporter reporter(WorkerMessenger());
  while (KeepDrawing()) {
    // A window busy elsewhere costs this frame, never a wait.
    if (LockWithTimeout(0) == B_OK) {
      const int32 shapes = DrawShapes(fView, Frame());
      Unlock();
      reporter.Count(shapes);
    }
    Pause(kdShapePeriod(Tempo()));
    reporter.ReportWhenDue();
  }
  return 0;
}
