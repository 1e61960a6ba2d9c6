/*
 * Animates a grid of swaying squares on a thread of its own. DrawThread builds the points, then
 * each round moves them with UpdatePoint and the common amplitude with MoveSwing, takes the
 * window's size, paints the points into the bitmap and copies that to the view. Positions are
 * fractions of the frame until DrawPoint scales them to pixels, so a resize needs no change to the
 * points. The window lock is only tried, so a busy window costs a frame on screen but not the
 * motion.
 */
#include "PennantWindow.h"

#include <Bitmap.h>
#include <Screen.h>
#include <View.h>

#include <kdDemoRandom.h>
#include <kdStatReporter.h>
#include <kdTempo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

namespace {

const uint32 kStartDrawing = 123;
const double kPeriod = 6.28;
const rgb_color kBlack = {0, 0, 0, 255};

// A colour component divided by the depth factor, capped at 255 (which is
// also what a quotient that is not a number gives).
uint8 Dimmed(uint8 component, float divisor) {
  // With a divisor of 0.5 a component of 200 gives 400 and is capped at 255; with 2 it gives 100.
  const float value = static_cast<float>(component) / divisor;
  return value < 255.0f ? static_cast<uint8>(value) : 255;
}

}  // namespace

// The grid's points, one heap object each, at index row * columns + column.
class PennantWindow::PointGrid {
 public:
  // Empty when `count` is not positive or the memory is not there.
  explicit PointGrid(int64 count) : fCount(0) {
    if (count < 1 || count > INT32_MAX) return;
    fPoints.reset(new (std::nothrow) FlagPoint*[count]());
    if (fPoints == nullptr) return;
    for (int64 i = 0; i < count; i++) {
      fPoints[i] = new (std::nothrow) FlagPoint();
      if (fPoints[i] == nullptr) {
        // Only the first i points exist, so Clear must delete just those.
        fCount = static_cast<int32>(i);
        Clear();
        return;
      }
    }
    fCount = static_cast<int32>(count);
  }
  ~PointGrid() { Clear(); }

  int32 Count() const { return fCount; }
  FlagPoint& operator[](int32 index) const { return *fPoints[index]; }

 private:
  void Clear() {
    for (int32 i = 0; i < fCount; i++) delete fPoints[i];
    fCount = 0;
  }

  std::unique_ptr<FlagPoint*[]> fPoints;
  int32 fCount;
};

PennantWindow::PennantWindow(BRect frame, const char* title, BMessenger worker, int32 columns,
                             int32 rows)
    : kdDrawingWindow(frame, title, worker, "PennantWindow line drawing thread", kStartDrawing),
      fView(new BView(BScreen().Frame(), "drawing view", B_FOLLOW_ALL, 0)),
      fBitmap(new BBitmap(BScreen().Frame(), BScreen().ColorSpace(), true)),
      fBackView(new BView(BScreen().Frame(), "back view", B_FOLLOW_ALL, 0)),
      fColumns(columns),
      fRows(rows),
      fAmplitude(0.6f),
      fAmplitudeTarget(0.4f),
      fAmplitudeSpeed(-0.008f),
      fAmplitudeAccel(0.00003f) {
  AddChild(fView);
  fBitmap->AddChild(fBackView);
  for (int32 i = 0; i < kTableSize; i++) {
    const double angle = i * kPeriod / kTableSize;
    fSinTable[i] = static_cast<float>(std::sin(angle));
    fCosTable[i] = static_cast<float>(std::cos(angle));
  }
  // Needs fColumns and fRows; the size set here is what DrawThread falls back on when the window
  // is busy at its start.
  TakeFrame(frame);
}

PennantWindow::~PennantWindow() {
  // The thread paints into the bitmap, so it must have ended before the bitmap is deleted.
  StopDrawThread();
  delete fBitmap;
}

float PennantWindow::Sin(float a) const { return fSinTable[TableIndex(a)]; }

float PennantWindow::Cos(float a) const { return fCosTable[TableIndex(a)]; }

float PennantWindow::rand01() { return kdRandom01(); }

int32 PennantWindow::TableIndex(float a) {
  // An angle of -3.14 gives step -3140; fmod keeps the sign, and adding 6280 makes it index 3140.
  const double step = std::trunc(static_cast<double>(a) / kPeriod * kTableSize);
  // Not finite: the angle cannot be placed in any period.
  if (!std::isfinite(step)) return 0;
  double index = std::fmod(step, static_cast<double>(kTableSize));
  if (index < 0) index += kTableSize;
  return std::clamp(static_cast<int32>(index), int32(0), kTableSize - 1);
}

void PennantWindow::InitializePoint(FlagPoint& p, int32 column, int32 row) {
  const float ax = static_cast<float>(column) / static_cast<float>(fColumns) * 6.28f;
  const float ay = static_cast<float>(row) / static_cast<float>(fRows) * 6.28f;
  p.x0 = 0.5f;
  p.y0 = 0.5f;
  p.z0 = 2.0f;
  p.x = fAmplitude * Cos(ax + rand01()) + p.x0;
  p.y = fAmplitude * Sin(ay + rand01()) * 4 + p.y0;
  p.yTarget = p.y;
  p.sway = rand01() * 0.2f;
  p.z = fAmplitude * Sin(ax + rand01()) + p.z0;
  p.swaySpeed = 0;
  p.phaseStep = rand01() * 0.05f;
  p.phase = rand01() * 6.28f;
  p.color = kdRandomColor();
  p.baseColor = p.color;
  p.visible = true;
}

void PennantWindow::UpdatePoint(FlagPoint& p) {
  // Works like a spring: the speed is pushed against the sign of sway and damped by 0.1 percent,
  // so sway swings around zero.
  if (p.sway > 0) p.swaySpeed -= 0.0001f;
  if (p.sway < 0) p.swaySpeed += 0.0001f;
  p.swaySpeed *= 0.999f;
  p.sway += p.swaySpeed;
  if (std::fabs(p.x - fAmplitude) < 0.0004f && std::fabs(p.swaySpeed) < 0.0004f)
    p.swaySpeed = (rand01() - 0.5f) * 0.08f;

  const float s = fAmplitude + p.sway;
  // Uses y from the frame before. Should s be zero, the quotient is not finite, TableIndex picks
  // entry 0 and c is 1.
  const float c = Cos(std::fabs(p.y - p.y0) / s);
  p.phase += p.phaseStep + 0.04f;
  p.z = p.z0 + Sin(p.phase) * s;
  p.y = p.y0 + (p.yTarget - p.y0) * s;
  p.x = p.x0 + c * Cos(p.phase) * s;

  // Dividing by a depth near or below zero would give huge or inverted squares. The point keeps
  // moving while hidden, so it can come back.
  if (p.z < 0.1f) {
    p.visible = false;
    return;
  }
  p.visible = true;
  const float h = p.z * 0.5f;
  // Dimming starts from baseColor each time; starting from color would add up over the frames. At
  // z = 2 the divisor is 1 and the colour is unchanged.
  p.color.red = Dimmed(p.baseColor.red, h);
  p.color.green = Dimmed(p.baseColor.green, h);
  p.color.blue = Dimmed(p.baseColor.blue, h);
  // These are half sides: at z = 2 the square is one cell wide, at z = 1 two cells.
  const float hw = fCellWidth / p.z;
  const float hh = fCellHeight / p.z;
  p.rect.Set(p.x - hw, p.y - hh, p.x + hw, p.y + hh);
}

void PennantWindow::DrawPoint(FlagPoint& p) {
  if (!p.visible) return;
  fBackView->SetHighColor(p.color);
  fBackView->FillRect(BRect(p.rect.left * fFrameWidth, p.rect.top * fFrameHeight,
                            p.rect.right * fFrameWidth, p.rect.bottom * fFrameHeight),
                      B_SOLID_HIGH);
}

float PennantWindow::Amplitude() const { return fAmplitude; }

BBitmap* PennantWindow::Bitmap() const { return fBitmap; }

void PennantWindow::MoveSwing() {
  // From the starting values the first call gives 0.6 - 0.008 = 0.592, still above 0.4, so the
  // speed becomes -0.00803.
  fAmplitude += fAmplitudeSpeed;
  if (fAmplitude < fAmplitudeTarget) fAmplitudeSpeed += fAmplitudeAccel;
  if (fAmplitude > fAmplitudeTarget) fAmplitudeSpeed -= fAmplitudeAccel;
}

void PennantWindow::ComposeFrame(const PointGrid& points) {
  if (!fBitmap->Lock()) return;
  fBackView->SetHighColor(kBlack);
  fBackView->FillRect(BRect(0, 0, fFrameWidth, fFrameHeight), B_SOLID_HIGH);
  for (int32 i = 0; i < points.Count(); i++) DrawPoint(points[i]);
  // Waits until the drawing has reached the bitmap, or DrawBitmap could copy an unfinished frame.
  fBackView->Sync();
  fBitmap->Unlock();
}

void PennantWindow::TakeFrame(BRect frame) {
  fFrameWidth = frame.right - frame.left;
  fFrameHeight = frame.bottom - frame.top;
  fCellWidth = fColumns > 0 ? 1.0f / static_cast<float>(fColumns) : 0.0f;
  fCellHeight = fRows > 0 ? 1.0f / static_cast<float>(fRows) : 0.0f;
}

int32 PennantWindow::DrawThread() {
  const int64 wanted = static_cast<int64>(fColumns) * fRows;
  PointGrid points(wanted);
  if (points.Count() == 0) {
    // A grid too large to hold is reported like an empty one.
    printf("PennantWindow:  Error, no points (%i)!\n",
           static_cast<int>(std::clamp<int64>(wanted, INT32_MIN, INT32_MAX)));
    // With both at zero the loops below build nothing and the thread goes on with an empty black
    // frame.
    fColumns = 0;
    fRows = 0;
  }
  const int32 n = points.Count();

  // Never waits for the window: while it is busy, the frame it was made
  // with stands.
  BRect frame(0, 0, fFrameWidth, fFrameHeight);
  if (LockWithTimeout(0) == B_OK) {
    frame = Frame();
    Unlock();
  }
  TakeFrame(frame);
  for (int32 column = 0; column < fColumns; column++)
    for (int32 row = 0; row < fRows; row++)
      InitializePoint(points[row * fColumns + column], column, row);

  kdStatReporter reporter(WorkerMessenger());
  while (KeepDrawing()) {
    for (int32 i = 0; i < n; i++) UpdatePoint(points[i]);
    MoveSwing();
    if (LockWithTimeout(0) == B_OK) {
      frame = Frame();
      Unlock();
      TakeFrame(frame);
      reporter.Count(n);
      ComposeFrame(points);
      // The lock was given up while composing, so the window stayed free; if it is busy now, this
      // copy is skipped.
      if (LockWithTimeout(0) == B_OK) {
        fView->DrawBitmap(fBitmap, BPoint(0, 0));
        Unlock();
      }
    }
    Pause(kdFlagPeriod(Tempo()));
    reporter.ReportWhenDue();
  }
  return 0;
}
