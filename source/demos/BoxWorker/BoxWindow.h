// BoxWindow: each frame fills 50 rectangles of random colour between two
// random corners. Owned by itself (it ends by quitting); threads as for
// every demo window (kdDrawingWindow.h).
#ifndef _BOX_WINDOW_H
#define _BOX_WINDOW_H

#include <kdShapeWindow.h>

class BoxWindow : public kdShapeWindow {
 public:
  BoxWindow(BRect frame, const char* title, BMessenger worker);
  ~BoxWindow() override;

 protected:
  int32 DrawShapes(BView* view, BRect frame) override;
};

#endif  // _BOX_WINDOW_H
