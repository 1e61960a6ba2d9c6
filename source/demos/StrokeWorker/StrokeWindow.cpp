/*
 * Draws one batch of randomly coloured lines for each DrawShapes call.
 */
#include "StrokeWindow.h"

#include <View.h>

#include <kdDemoRandom.h>

namespace {
const int32 kLinesPerFrame = 250;
}

StrokeWindow::StrokeWindow(BRect frame, const char* title, BMessenger worker)
    : kdShapeWindow(frame, title, worker, "StrokeWindow line drawing thread") {}

StrokeWindow::~StrokeWindow() { StopDrawThread(); }

int32 StrokeWindow::DrawShapes(BView* view, BRect frame) {
  // The lines are collected between this call and EndLineArray and sent together, so the count
  // must cover the whole loop.
  view->BeginLineArray(kLinesPerFrame);
  for (int32 i = 0; i < kLinesPerFrame; i++) {
    const rgb_color color = kdRandomColor();
    const BPoint start = RandomPointIn(frame);
    const BPoint end = RandomPointIn(frame);
    view->AddLine(start, end, color);
  }
  view->EndLineArray();
  return kLinesPerFrame;
}
