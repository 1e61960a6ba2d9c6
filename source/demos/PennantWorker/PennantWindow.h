// PennantWindow: animates a grid of coloured squares that sway and recede
// like a flag in the wind, each a point in three dimensions whose size and
// brightness fall with its depth. Frames are composed in an off-screen
// bitmap (owned by the window) and reach the window in one copy. Sines and
// cosines come from two tables filled once. The points and the swing belong
// to the drawing thread; Sin, Cos and the point operations may also be
// called by anyone while no drawing thread runs (the window never shown).
#ifndef _PENNANT_WINDOW_H
#define _PENNANT_WINDOW_H

#include <GraphicsDefs.h>
#include <Rect.h>

#include <kdDrawingWindow.h>

#include <array>

class BBitmap;
class BView;

class PennantWindow : public kdDrawingWindow {
 public:
  // One point of the grid.
  struct FlagPoint {
    rgb_color color = {0, 0, 0, 0};      // drawn in
    rgb_color baseColor = {0, 0, 0, 0};  // as first chosen
    BRect rect;                          // square to fill, in window units
    float x = 0, y = 0, z = 0;           // current position; z is depth
    float swaySpeed = 0;                 // rate of change of sway
    float phaseStep = 0;                 // extra phase per frame
    float x0 = 0, y0 = 0, z0 = 0;        // rest position
    float sway = 0;                      // own addition to the common amplitude
    float yTarget = 0;                   // y given at start
    float phase = 0;                     // angle of its swing
    bool visible = false;                // false while too near (z < 0.1)
  };

  // Entries per table: steps of 0.001 over one period of 6.28.
  static constexpr int32 kTableSize = 6280;

  // Builds the bitmap and both views with the screen's frame as bounds and
  // fills the tables; posts the message (code 123) that starts drawing.
  PennantWindow(BRect frame, const char* title, BMessenger worker, int32 columns, int32 rows);
  // Stops the drawing thread, then deletes the bitmap with its view.
  ~PennantWindow() override;

  // The table entry at trunc(a / 6.28 * 6280) reduced into one period. An
  // angle that is not finite reads entry 0 (the angle 0).
  float Sin(float a) const;
  float Cos(float a) const;
  // rand() scaled into [0, 1).
  static float rand01();

  void InitializePoint(FlagPoint& point, int32 column, int32 row);
  void UpdatePoint(FlagPoint& point);
  // Fills a visible point's square in the back view. REQUIRES: the bitmap
  // is locked.
  void DrawPoint(FlagPoint& point);

  float Amplitude() const;
  BBitmap* Bitmap() const;

 private:
  class PointGrid;

  int32 DrawThread() override;
  // Paints every visible point over black into the bitmap.
  void ComposeFrame(const PointGrid& points);
  // The common swing, oscillating around its target.
  void MoveSwing();
  // The frame size and the cell size, from the window's frame.
  void TakeFrame(BRect frame);
  static int32 TableIndex(float a);

  // Constant after construction.
  BView* const fView;      // "drawing view", a child of the window
  BBitmap* const fBitmap;  // owned; accepts views
  BView* const fBackView;  // "back view", a child of the bitmap
  std::array<float, kTableSize> fSinTable;
  std::array<float, kTableSize> fCosTable;

  // Owned by the drawing thread.
  int32 fColumns;
  int32 fRows;
  float fFrameWidth;
  float fFrameHeight;
  float fCellWidth;
  float fCellHeight;
  float fAmplitude;
  float fAmplitudeTarget;
  float fAmplitudeSpeed;
  float fAmplitudeAccel;
};

#endif  // _PENNANT_WINDOW_H
