/*
 * Draws one batch of randomly coloured rays from a common centre for each DrawShapes call.
 */
#include "StarburstWindow.h"

#include <View.h>

#include <kdDemoRandom.h>

#include <cmath>

namespace {
const int32 kRaysPerFrame = 250;
}

StarburstWindow::StarburstWindow(BRect frame, const char* title, BMessenger worker)
    : kdShapeWindow(frame, title, worker, "StarburstWindow line drawing thread") {}

StarburstWindow::~StarburstWindow() { StopDrawThread(); }

int32 StarburstWindow::DrawShapes(BView* view, BRect frame) {
  // Halves are whole numbers: a width of 300.5 rounds up to 301 and puts the centre at 150.
  const int32 width = static_cast<int32>(std::ceil(frame.right - frame.left));
  const int32 height = static_cast<int32>(std::ceil(frame.bottom - frame.top));
  const BPoint centre(static_cast<float>(width / 2), static_cast<float>(height / 2));
  // The array must be announced with room for each AddLine that follows.
  view->BeginLineArray(kRaysPerFrame);
  for (int32 i = 0; i < kRaysPerFrame; i++) {
    const rgb_color color = kdRandomColor();
    view->AddLine(centre, RandomPointIn(frame), color);
  }
  view->EndLineArray();
  return kRaysPerFrame;
}
