// OvalWindow: each frame fills 15 ellipses of random colour, each in the
// rectangle two random corners span. Owned by itself (it ends by quitting);
// threads as for every demo window (kdDrawingWindow.h).
#ifndef _OVAL_WINDOW_H
#define _OVAL_WINDOW_H

#include <kdShapeWindow.h>

class OvalWindow : public kdShapeWindow {
 public:
  OvalWindow(BRect frame, const char* title, BMessenger worker);
  ~OvalWindow() override;

 protected:
  int32 DrawShapes(BView* view, BRect frame) override;
};

#endif  // _OVAL_WINDOW_H
