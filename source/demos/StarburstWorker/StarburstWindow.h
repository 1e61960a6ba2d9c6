// StarburstWindow: each frame draws 250 rays from the window's centre to
// random points, in one line array. Owned by itself (it ends by quitting);
// threads as for every demo window (kdDrawingWindow.h).
#ifndef _STARBURST_WINDOW_H
#define _STARBURST_WINDOW_H

#include <kdShapeWindow.h>

class StarburstWindow : public kdShapeWindow {
 public:
  StarburstWindow(BRect frame, const char* title, BMessenger worker);
  ~StarburstWindow() override;

 protected:
  int32 DrawShapes(BView* view, BRect frame) override;
};

#endif  // _STARBURST_WINDOW_H
