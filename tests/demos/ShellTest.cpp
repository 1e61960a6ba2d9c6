// The pieces of the demo shell that need no window: the pace of each tempo,
// where a window goes on the screen, the order in which random colours and
// points consume the C library's generator, and when statistics are sent.
#include <Message.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "DemoDefs.h"
#include "DemoTestSupport.h"
#include "kdDemoRandom.h"
#include "kdStatReporter.h"
#include "kdTempo.h"

namespace {

struct TempoCase {
  int32 tempo;
  bigtime_t shapePeriod;
  bigtime_t flagPeriod;
};

class TempoTest : public ::testing::TestWithParam<TempoCase> {};

TEST_P(TempoTest, SleepsThePeriodOfItsTempo) {
  EXPECT_EQ(GetParam().shapePeriod, kdShapePeriod(GetParam().tempo));
  EXPECT_EQ(GetParam().flagPeriod, kdFlagPeriod(GetParam().tempo));
}

// Outside 1 to 5 the shapes slow to a crawl while the flag runs flat out.
INSTANTIATE_TEST_SUITE_P(
    Tempi, TempoTest,
    ::testing::Values(TempoCase{1, 500000, 500000}, TempoCase{2, 100000, 100000},
                      TempoCase{3, 20000, 20000}, TempoCase{4, 5000, 5000}, TempoCase{5, 0, 0},
                      TempoCase{0, 500000, 0}, TempoCase{6, 500000, 0}, TempoCase{-1, 500000, 0},
                      TempoCase{INT32_MIN, 500000, 0}, TempoCase{INT32_MAX, 500000, 0}));

// The next `count` results of rand() after seeding with `seed`.
std::vector<int> RandomsAfter(unsigned seed, int count) {
  std::srand(seed);
  std::vector<int> results;
  for (int i = 0; i < count; i++) results.push_back(std::rand());
  std::srand(seed);
  return results;
}

struct FrameCase {
  const char* what;
  BRect screen;
  int roomX;  // 0: no random number is drawn for this offset
  int roomY;
};

class WindowFrameTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(WindowFrameTest, PlacesA300By300FrameInsideTheScreen) {
  const FrameCase& c = GetParam();
  const std::vector<int> randoms = RandomsAfter(4711, 2);
  const BRect frame = kdRandomWindowFrame(c.screen);

  // The left offset is drawn first; an axis without room draws nothing.
  int next = 0;
  const float expectLeft = c.screen.left + (c.roomX > 0 ? randoms[next++] % c.roomX : 0);
  const float expectTop = c.screen.top + (c.roomY > 0 ? randoms[next++] % c.roomY : 0);
  EXPECT_EQ(expectLeft, frame.left) << c.what;
  EXPECT_EQ(expectTop, frame.top) << c.what;
  EXPECT_EQ(300.0f, frame.Width()) << c.what;
  EXPECT_EQ(300.0f, frame.Height()) << c.what;
  if (c.roomX > 0) {
    EXPECT_LE(frame.right, c.screen.right) << c.what;
  }
  if (c.roomY > 0) {
    EXPECT_LE(frame.bottom, c.screen.bottom) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Screens, WindowFrameTest,
    ::testing::Values(FrameCase{"usual", BRect(0, 0, 1023, 767), 723, 467},
                      FrameCase{"offset", BRect(100, 50, 1379.5f, 1073), 979, 723},
                      FrameCase{"narrow", BRect(0, 0, 200, 767), 0, 467},
                      FrameCase{"low", BRect(0, 0, 1023, 120), 723, 0},
                      FrameCase{"exactly wide enough", BRect(10, 20, 310, 787), 0, 467},
                      FrameCase{"tiny", BRect(5, 6, 5, 6), 0, 0},
                      FrameCase{"inverted", BRect(0, 0, -50, -50), 0, 0}));

TEST(RandomColor, TakesRedBlueGreenAlphaFromTheLowBytesOfFourNumbers) {
  const std::vector<int> randoms = RandomsAfter(99, 5);
  const rgb_color color = kdRandomColor();
  EXPECT_EQ(randoms[0] & 0xFF, color.red);
  EXPECT_EQ(randoms[1] & 0xFF, color.blue);
  EXPECT_EQ(randoms[2] & 0xFF, color.green);
  EXPECT_EQ(randoms[3] & 0xFF, color.alpha);
  // Exactly four numbers were used.
  EXPECT_EQ(randoms[4], std::rand());
}

struct PointCase {
  const char* what;
  BRect rect;
  int extentX;  // ceil of the width; 0: no number is drawn
  int extentY;
};

class RandomPointTest : public ::testing::TestWithParam<PointCase> {};

TEST_P(RandomPointTest, DrawsXFirstRelativeToTheRectanglesOrigin) {
  const PointCase& c = GetParam();
  const std::vector<int> randoms = RandomsAfter(1234, 3);
  const BPoint point = kdRandomPointIn(c.rect);
  int next = 0;
  EXPECT_EQ(c.extentX > 0 ? randoms[next++] % c.extentX : 0, point.x) << c.what;
  EXPECT_EQ(c.extentY > 0 ? randoms[next++] % c.extentY : 0, point.y) << c.what;
  EXPECT_EQ(randoms[next], std::rand()) << c.what << ": numbers used";
}

INSTANTIATE_TEST_SUITE_P(Rects, RandomPointTest,
                         ::testing::Values(PointCase{"window", BRect(412, 97, 712, 397), 300, 300},
                                           PointCase{"fractional", BRect(0, 0, 10.25f, 3.5f), 11,
                                                     4},
                                           PointCase{"no width", BRect(5, 5, 5, 50), 0, 45},
                                           PointCase{"no height", BRect(0, 7, 80, 7), 80, 0},
                                           PointCase{"inverted", BRect(9, 9, 1, 1), 0, 0}));

TEST(Random01, ScalesRandIntoTheUnitInterval) {
  const std::vector<int> randoms = RandomsAfter(77, 200);
  for (int i = 0; i < 200; i++) {
    const float value = kdRandom01();
    EXPECT_GE(value, 0.0f);
    EXPECT_LT(value, 1.0f);
    EXPECT_NEAR(randoms[i] / 2147483648.0, value, 1e-6);
  }
}

// Sent to a recorder behind what a test looks for: once it has arrived, so
// has everything sent before it.
constexpr uint32 kSentinel = B_MAKE_TYPE_CODE('s', 'n', 't', 'l');

TEST(StatReporter, ReportsAfterTheFirstFrameAndThenWaitsSomeSeconds) {
  kdtest::RunningRecorder worker;
  kdStatReporter reporter{BMessenger(worker.Looper())};

  reporter.Count(250);
  reporter.ReportWhenDue();
  std::optional<BMessage> first = worker.log.Next(KD_STAT);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(250, kdtest::Int32Of(*first, KD_NAME_STAT));

  // A frame right after a report is counted but not reported yet.
  reporter.Count(15);
  reporter.ReportWhenDue();
  BMessenger(worker.Looper()).SendMessage(kSentinel);
  ASSERT_TRUE(worker.log.Next(kSentinel).has_value());
  EXPECT_EQ(0, worker.log.Held(KD_STAT));
}

TEST(StatReporter, NextReportCountsEveryFrameSinceTheLastAfterMoreThanThreeSeconds) {
  kdtest::RunningRecorder worker;
  kdStatReporter reporter{BMessenger(worker.Looper())};
  reporter.Count(1);
  const uint32 beforeFirst = real_time_clock();
  reporter.ReportWhenDue();
  ASSERT_TRUE(worker.log.Next(KD_STAT).has_value());

  // Each frame ends with a sentinel behind its report, if it made one: once
  // the sentinel is in, so is the report, before another frame is counted.
  int32 frames = 0;
  const bool reported = kdtest::Eventually([&] {
    reporter.Count(7);
    frames++;
    reporter.ReportWhenDue();
    BMessenger(worker.Looper()).SendMessage(kSentinel);
    if (!worker.log.Next(kSentinel).has_value()) return false;
    if (worker.log.Held(KD_STAT) > 0) return true;
    snooze(20000);
    return false;
  });
  ASSERT_TRUE(reported);
  std::optional<BMessage> second = worker.log.Next(KD_STAT);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(7 * frames, kdtest::Int32Of(*second, KD_NAME_STAT));
  // Whole seconds of wall time: more than three of them lie between.
  EXPECT_GE(real_time_clock(), beforeFirst + 4);
}

}  // namespace
