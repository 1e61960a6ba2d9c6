// The flag window on its own: its sine and cosine tables, the life of one
// point, drawing into the off-screen bitmap, and a shown window that
// composes frames and stops cleanly.
#include <Bitmap.h>
#include <Message.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "DemoDefs.h"
#include "DemoTestSupport.h"
#include "PennantWindow.h"

namespace {

using FlagPoint = PennantWindow::FlagPoint;

const BRect kFrame(100, 100, 400, 400);

// The table's value of `sine` or cosine at entry `index`.
float Entry(bool sine, int index) {
  const double angle = index * 6.28 / 6280;
  return static_cast<float>(sine ? std::sin(angle) : std::cos(angle));
}

// A window that is never shown, so no drawing thread competes for its
// points; it tells `worker` when it is gone.
class QuietWindow {
 public:
  QuietWindow(int32 columns = 30, int32 rows = 30)
      : window(new PennantWindow(kFrame, "flag", BMessenger(worker.Looper()), columns, rows)) {}
  ~QuietWindow() {
    if (window->Lock()) window->Quit();
  }
  kdtest::RunningRecorder worker;
  PennantWindow* const window;
};

TEST(PennantTables, QuantiseTheAngleToTheEntryBelowIt) {
  QuietWindow flag;
  struct {
    float angle;
    int index;
  } cases[] = {{0.0f, 0},    {1.0004f, 1000}, {3.1415f, 3141}, {6.2799f, 6279},
               {6.2801f, 0}, {12.5604f, 0},   {7.2804f, 1000}};
  for (const auto& c : cases) {
    EXPECT_EQ(Entry(true, c.index), flag.window->Sin(c.angle)) << c.angle;
    EXPECT_EQ(Entry(false, c.index), flag.window->Cos(c.angle)) << c.angle;
  }
}

TEST(PennantTables, NegativeAnglesReadTheEquivalentAngleInOnePeriod) {
  QuietWindow flag;
  // -1.0004 is 1000 steps below zero: entry 6280 - 1000.
  EXPECT_EQ(Entry(true, 5280), flag.window->Sin(-1.0004f));
  EXPECT_EQ(Entry(false, 5280), flag.window->Cos(-1.0004f));
  EXPECT_EQ(Entry(true, 6279), flag.window->Sin(-0.0015f));
  for (float angle : {-0.3f, -1.5f, -3.0f, -4.7f, -6.0f, -7.1f, -20.0f, -100.0f}) {
    // The same angle moved into [0, 6.28) by whole periods of the table.
    double equivalent = std::fmod(static_cast<double>(angle), 6.28);
    if (equivalent < 0) equivalent += 6.28;
    EXPECT_NEAR(std::sin(equivalent), flag.window->Sin(angle), 0.0011) << angle;
    EXPECT_NEAR(std::cos(equivalent), flag.window->Cos(angle), 0.0011) << angle;
  }
}

TEST(PennantTables, AnglesThatAreNotFiniteReadTheFirstEntry) {
  QuietWindow flag;
  const float kNotFinite[] = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()};
  for (float angle : kNotFinite) {
    EXPECT_EQ(0.0f, flag.window->Sin(angle)) << angle;
    EXPECT_EQ(1.0f, flag.window->Cos(angle)) << angle;
  }
  // Finite yet far beyond any index: still an entry of the table.
  for (float angle : {3e38f, -3e38f, 1e12f}) {
    EXPECT_LE(std::fabs(flag.window->Sin(angle)), 1.0f) << angle;
    EXPECT_LE(std::fabs(flag.window->Cos(angle)), 1.0f) << angle;
  }
}

TEST(PennantPoint, StartsAtRestWithItsColourFromTheSeventhToTenthRandomNumber) {
  QuietWindow flag;
  std::srand(31);
  int randoms[10];
  for (int& r : randoms) r = std::rand();
  std::srand(31);

  FlagPoint point;
  flag.window->InitializePoint(point, 7, 12);
  EXPECT_EQ(0.5f, point.x0);
  EXPECT_EQ(0.5f, point.y0);
  EXPECT_EQ(2.0f, point.z0);
  EXPECT_EQ(point.y, point.yTarget);
  EXPECT_EQ(0.0f, point.swaySpeed);
  EXPECT_TRUE(point.visible);
  // Six numbers place and swing the point; the colour takes the next four
  // as red, blue, green and alpha.
  EXPECT_FLOAT_EQ(randoms[2] / 2147483648.0f * 0.2f, point.sway);
  EXPECT_FLOAT_EQ(randoms[4] / 2147483648.0f * 0.05f, point.phaseStep);
  EXPECT_FLOAT_EQ(randoms[5] / 2147483648.0f * 6.28f, point.phase);
  EXPECT_EQ(randoms[6] & 0xFF, point.color.red);
  EXPECT_EQ(randoms[7] & 0xFF, point.color.blue);
  EXPECT_EQ(randoms[8] & 0xFF, point.color.green);
  EXPECT_EQ(randoms[9] & 0xFF, point.color.alpha);
  EXPECT_EQ(point.color, point.baseColor);
  // Within the common swing of 0.6 around the rest position.
  EXPECT_NEAR(0.5f, point.x, 0.6f);
  EXPECT_NEAR(0.5f, point.y, 2.4f);
  EXPECT_NEAR(2.0f, point.z, 0.6f);
  EXPECT_EQ(BRect(0, 0, -1, -1), point.rect);
}

// A point with a wide sway whose next phase is `phase`.
FlagPoint SwingingPoint(PennantWindow& window, float phase) {
  FlagPoint point;
  window.InitializePoint(point, 3, 4);
  point.sway = 2.5f;
  point.swaySpeed = 0;
  point.phaseStep = 0;
  point.phase = phase - 0.04f;
  return point;
}

TEST(PennantPoint, TooNearIsHiddenAndReturnsRescaledFromItsBaseColour) {
  QuietWindow flag;
  const float kThreeQuarters = 4.712f;  // the sine's low point: nearest
  FlagPoint point = SwingingPoint(*flag.window, kThreeQuarters);
  point.baseColor = make_color(100, 60, 255, 77);
  point.color = make_color(1, 2, 3, 77);
  point.rect = BRect(0.1f, 0.1f, 0.2f, 0.2f);

  flag.window->UpdatePoint(point);
  EXPECT_LT(point.z, 0.1f);
  EXPECT_FALSE(point.visible);
  EXPECT_EQ(make_color(1, 2, 3, 77), point.color);
  EXPECT_EQ(BRect(0.1f, 0.1f, 0.2f, 0.2f), point.rect);

  point.phase = 1.571f - 0.04f - point.phaseStep;  // far side
  flag.window->UpdatePoint(point);
  ASSERT_GT(point.z, 2.0f);
  EXPECT_TRUE(point.visible);
  const float h = point.z * 0.5f;
  EXPECT_EQ(static_cast<uint8>(100 / h), point.color.red);
  EXPECT_EQ(static_cast<uint8>(60 / h), point.color.green);
  EXPECT_EQ(static_cast<uint8>(255 / h), point.color.blue);
  EXPECT_EQ(77, point.color.alpha);
  // A square around the point, one cell (1/30) wide at depth 1.
  EXPECT_FLOAT_EQ(point.x, (point.rect.left + point.rect.right) / 2);
  EXPECT_FLOAT_EQ(point.y, (point.rect.top + point.rect.bottom) / 2);
  EXPECT_NEAR(2.0f / 30 / point.z, point.rect.Width(), 1e-6);
  EXPECT_NEAR(2.0f / 30 / point.z, point.rect.Height(), 1e-6);
}

TEST(PennantPoint, NearAndBrightComponentsAreCappedAt255) {
  QuietWindow flag;
  FlagPoint point = SwingingPoint(*flag.window, 1.571f);
  point.sway = -0.4f;  // s near 0.2
  point.z0 = 0.3f;     // z near 0.5, so h near 0.25 brightens fourfold
  point.baseColor = make_color(255, 250, 10, 255);
  flag.window->UpdatePoint(point);
  ASSERT_TRUE(point.visible);
  ASSERT_LT(point.z * 0.5f, 1.0f);
  EXPECT_EQ(255, point.color.red);
  EXPECT_EQ(255, point.color.green);
  EXPECT_EQ(static_cast<uint8>(10 / (point.z * 0.5f)), point.color.blue);
}

TEST(PennantPoint, AStillPointAtTheAmplitudeGetsARandomKick) {
  QuietWindow flag;
  FlagPoint point;
  flag.window->InitializePoint(point, 0, 0);
  point.sway = 0;
  point.swaySpeed = 0;
  point.x = flag.window->Amplitude();
  std::srand(8);
  const int kick = std::rand();
  std::srand(8);
  flag.window->UpdatePoint(point);
  EXPECT_FLOAT_EQ((kick / 2147483648.0f - 0.5f) * 0.08f, point.swaySpeed);

  // Away from the amplitude it keeps its (nearly zero) speed.
  FlagPoint moving;
  flag.window->InitializePoint(moving, 0, 0);
  moving.sway = 0;
  moving.swaySpeed = 0;
  moving.x = flag.window->Amplitude() + 0.1f;
  flag.window->UpdatePoint(moving);
  EXPECT_EQ(0.0f, moving.swaySpeed);
}

// The B_RGB32 pixel at (x, y) of a bitmap.
rgb_color PixelAt(const BBitmap* bitmap, int x, int y) {
  const uint8* row = static_cast<const uint8*>(bitmap->Bits()) + y * bitmap->BytesPerRow();
  const uint8* pixel = row + x * 4;
  return make_color(pixel[2], pixel[1], pixel[0], pixel[3]);
}

TEST(PennantPoint, DrawsOnlyAVisiblePointsSquareScaledToTheFrame) {
  QuietWindow flag;
  BBitmap* bitmap = flag.window->Bitmap();
  ASSERT_TRUE(bitmap->IsValid());
  ASSERT_TRUE(bitmap->Lock());
  FlagPoint point;
  point.visible = true;
  point.color = make_color(200, 100, 50);
  point.rect = BRect(0.1f, 0.2f, 0.3f, 0.4f);  // (30, 60)-(90, 120) in a 300 x 300 frame
  flag.window->DrawPoint(point);
  FlagPoint hidden = point;
  hidden.visible = false;
  hidden.color = make_color(0, 255, 0);
  hidden.rect = BRect(0.5f, 0.5f, 0.6f, 0.6f);
  flag.window->DrawPoint(hidden);

  EXPECT_EQ(make_color(200, 100, 50), PixelAt(bitmap, 30, 60));
  EXPECT_EQ(make_color(200, 100, 50), PixelAt(bitmap, 90, 120));
  EXPECT_EQ(make_color(200, 100, 50), PixelAt(bitmap, 60, 90));
  EXPECT_NE(make_color(200, 100, 50), PixelAt(bitmap, 29, 60));
  EXPECT_NE(make_color(200, 100, 50), PixelAt(bitmap, 91, 120));
  EXPECT_NE(make_color(0, 255, 0), PixelAt(bitmap, 165, 165));
  bitmap->Unlock();
}

// Whether the part of the bitmap the window shows holds black and some
// other colour.
bool HoldsAFlagOverBlack(BBitmap* bitmap) {
  if (!bitmap->Lock()) return false;
  bool black = false;
  bool coloured = false;
  for (int y = 0; y <= 300; y += 3)
    for (int x = 0; x <= 300; x += 3) {
      const rgb_color pixel = PixelAt(bitmap, x, y);
      const bool isBlack = pixel.red == 0 && pixel.green == 0 && pixel.blue == 0;
      (isBlack ? black : coloured) = true;
    }
  bitmap->Unlock();
  return black && coloured;
}

TEST(PennantDrawing, AShownWindowCountsItsWholeGridPerFrameAndStopsOnClose) {
  kdtest::RunningRecorder worker;
  PennantWindow* window = new PennantWindow(kFrame, "flag", BMessenger(worker.Looper()), 12, 5);
  window->Show();
  // Frames that found the window busy count nothing; the others the whole
  // grid, visible points or not.
  int32 shapes = 0;
  while (shapes == 0) {
    std::optional<BMessage> stat = worker.log.Next(KD_STAT);
    ASSERT_TRUE(stat.has_value());
    shapes = kdtest::Int32Of(*stat, KD_NAME_STAT);
    ASSERT_EQ(0, shapes % 60) << shapes;
  }
  EXPECT_GT(shapes, 0);
  EXPECT_EQ(1, kdtest::CountThreads("PennantWindow line drawing thread"));
  EXPECT_TRUE(kdtest::Eventually([&] { return HoldsAFlagOverBlack(window->Bitmap()); }));

  ASSERT_TRUE(window->Lock());
  window->Quit();
  ASSERT_TRUE(worker.log.Next(KD_WINDOW_CLOSED).has_value());
  // The drawing thread was waited for before the worker heard of it.
  EXPECT_EQ(0, kdtest::CountThreads("PennantWindow line drawing thread"));
}

TEST(PennantDrawing, AnEmptyGridSaysSoAndReportsNothingDrawn) {
  kdtest::RunningRecorder worker;
  testing::internal::CaptureStdout();
  PennantWindow* window = new PennantWindow(kFrame, "no flag", BMessenger(worker.Looper()), 0, 5);
  window->Show();
  std::optional<BMessage> stat = worker.log.Next(KD_STAT);
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(0, kdtest::Int32Of(*stat, KD_NAME_STAT));
  EXPECT_EQ("PennantWindow:  Error, no points (0)!\n", printed);
  ASSERT_TRUE(window->Lock());
  window->Quit();
  EXPECT_TRUE(worker.log.Next(KD_WINDOW_CLOSED).has_value());
}

}  // namespace
