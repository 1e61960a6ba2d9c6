// kdShapeWindow: a demo window whose drawing thread piles random coloured
// shapes into one view, a frame at a time, never erasing. A subclass says
// what one frame draws. The drawing thread calls DrawShapes with the window
// locked; every subclass destructor calls StopDrawThread() first.
#ifndef _KD_SHAPE_WINDOW_H
#define _KD_SHAPE_WINDOW_H

#include <Point.h>
#include <Rect.h>

#include "kdDrawingWindow.h"

class BView;

class kdShapeWindow : public kdDrawingWindow {
 public:
  // Adds the "drawing view", (0, 0)-(1280, 1024), following all sides.
  kdShapeWindow(BRect frame, const char* title, BMessenger worker, const char* threadName);
  ~kdShapeWindow() override;

  // A random point inside `rect`, relative to its own origin.
  BPoint RandomPointIn(BRect rect) const;

 protected:
  // Draws one frame for a window of `frame` (only its size matters) into
  // `view` and returns how many shapes that was.
  virtual int32 DrawShapes(BView* view, BRect frame) = 0;

  // The rectangle two corners span, in whichever order they came.
  static BRect RectBetween(BPoint corner, BPoint opposite);

 private:
  int32 DrawThread() override;

  // Constant after construction; a child of the window.
  BView* const fView;
};

#endif  // _KD_SHAPE_WINDOW_H
