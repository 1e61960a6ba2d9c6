// StrokeWindow: each frame draws 250 lines between random points, in one
// line array. Owned by itself (it ends by quitting); threads as for every
// demo window (kdDrawingWindow.h).
#ifndef _STROKE_WINDOW_H
#define _STROKE_WINDOW_H

#include <kdShapeWindow.h>

class StrokeWindow : public kdShapeWindow {
 public:
  StrokeWindow(BRect frame, const char* title, BMessenger worker);
  ~StrokeWindow() override;

 protected:
  int32 DrawShapes(BView* view, BRect frame) override;
};

#endif  // _STROKE_WINDOW_H
