/*
 * Draws one batch of randomly coloured filled rectangles for each DrawShapes call.
 */
#include "BoxWindow.h"

#include <View.h>

#include <kdDemoRandom.h>

namespace {
const int32 kBoxesPerFrame = 50;
}

BoxWindow::BoxWindow(BRect frame, const char* title, BMessenger worker)
    : kdShapeWindow(frame, title, worker, "BoxWindow line drawing thread") {}

// Stops the thread while DrawShapes still resolves to this class; once this body ends, a virtual
// call no longer reaches it.
BoxWindow::~BoxWindow() { StopDrawThread(); }

int32 BoxWindow::DrawShapes(BView* view, BRect frame) {
  for (int32 i = 0; i < kBoxesPerFrame; i++) {
    const rgb_color color = kdRandomColor();
    const BPoint corner = RandomPointIn(frame);
    const BPoint opposite = RandomPointIn(frame);
    view->SetHighColor(color);
    view->FillRect(RectBetween(corner, opposite), B_SOLID_HIGH);
  }
  return kBoxesPerFrame;
}
