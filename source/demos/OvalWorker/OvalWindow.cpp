/*
 * Draws one batch of randomly coloured filled ellipses for each DrawShapes call.
 */
#include "OvalWindow.h"

#include <View.h>

#include <kdDemoRandom.h>

namespace {
const int32 kEllipsesPerFrame = 15;
}

OvalWindow::OvalWindow(BRect frame, const char* title, BMessenger worker)
    : kdShapeWindow(frame, title, worker, "OvalWindow line drawing thread") {}

OvalWindow::~OvalWindow() { StopDrawThread(); }

int32 OvalWindow::DrawShapes(BView* view, BRect frame) {
  for (int32 i = 0; i < kEllipsesPerFrame; i++) {
    const rgb_color color = kdRandomColor();
    // Separate statements fix the order of the random draws; as two arguments of one call their
    // order would be unspecified.
    const BPoint corner = RandomPointIn(frame);
    const BPoint opposite = RandomPointIn(frame);
    view->SetHighColor(color);
    view->FillEllipse(RectBetween(corner, opposite), B_SOLID_HIGH);
  }
  return kEllipsesPerFrame;
}
