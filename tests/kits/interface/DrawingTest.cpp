// Drawing primitives into a bitmap's views, checked pixel by pixel.
#include <Bitmap.h>
#include <View.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <utility>

#include "InterfaceTestSupport.h"

using interface_test::Word;

namespace {

// The cases below write the last column and row as plain numbers, 39 and 29, so a change of size
// here means going through their expected sets as well.
constexpr int32 kWidth = 40;
constexpr int32 kHeight = 30;
constexpr rgb_color kRed = {255, 0, 0, 255};
// Whole 32-bit words are compared, fourth byte included. A drawn pixel has 255 in that byte, so
// even black differs from kEmpty.
constexpr uint32 kRedWord = Word(255, 0, 0);
constexpr uint32 kEmpty = 0;  // a new bitmap's pixels

using PixelSet = std::set<std::pair<int32, int32>>;

// A bitmap of kWidth x kHeight with one view over all of it, locked while
// the test runs.
class BitmapDrawing : public ::testing::Test {
 protected:
  // BRect edges are inclusive, hence the minus one: 0 to 39 is 40 columns. The last argument of
  // BBitmap lets it take views; without it AddChild is refused. The lock comes before the test
  // body because drawing without it leaves no pixels.
  void SetUp() override {
    bitmap = std::make_unique<BBitmap>(BRect(0, 0, kWidth - 1, kHeight - 1), B_RGB32, true);
    ASSERT_EQ(bitmap->InitCheck(), B_OK);
    view = new BView(bitmap->Bounds(), "canvas", B_FOLLOW_ALL, 0);
    bitmap->AddChild(view);
    ASSERT_TRUE(bitmap->Lock());
    view->SetHighColor(kRed);
  }
  // Gives back the one lock level SetUp took. A test that unlocks the bitmap itself has to lock it
  // again before it ends, or the levels no longer match.
  void TearDown() override { bitmap->Unlock(); }

  // Steps by BytesPerRow and not by width times four, since a row may be longer than its pixels.
  // It takes the bitmap as an argument so that a test can read a second one the same way. Nothing
  // checks x and y here; callers stay inside the bitmap.
  static uint32 PixelOf(const BBitmap& from, int32 x, int32 y) {
    const uint8* row = static_cast<const uint8*>(from.Bits()) + size_t(y) * from.BytesPerRow();
    return reinterpret_cast<const uint32*>(row)[x];
  }
  uint32 Pixel(int32 x, int32 y) const { return PixelOf(*bitmap, x, y); }
  // Matches one exact colour, where Changed takes whatever is not empty. Comparing both with the
  // same expected set shows that the right pixels were touched and that none of them got another
  // colour.
  PixelSet PixelsOf(uint32 word) const {
    PixelSet found;
    for (int32 y = 0; y < kHeight; ++y) {
      for (int32 x = 0; x < kWidth; ++x) {
        if (Pixel(x, y) == word) found.insert({x, y});
      }
    }
    return found;
  }
  // Sees everything drawn since the bits were last zero, not just the latest call. Tests that draw
  // several times clear the bits in between or expect the sum.
  PixelSet Changed() const {
    PixelSet found;
    for (int32 y = 0; y < kHeight; ++y) {
      for (int32 x = 0; x < kWidth; ++x) {
        if (Pixel(x, y) != kEmpty) found.insert({x, y});
      }
    }
    return found;
  }
  // The expected pixels of a filled rectangle, both corners included and cut to the bitmap:
  // Block(2, 3, 5, 7) is 4 x 5 = 20 pixels. An inverted rectangle gives the empty set, because the
  // loops never start.
  static PixelSet Block(int32 left, int32 top, int32 right, int32 bottom) {
    PixelSet block;
    for (int32 y = std::max(top, 0); y <= std::min(bottom, kHeight - 1); ++y) {
      for (int32 x = std::max(left, 0); x <= std::min(right, kWidth - 1); ++x) block.insert({x, y});
    }
    return block;
  }

  std::unique_ptr<BBitmap> bitmap;
  BView* view = nullptr;  // the bitmap's
};

// --- FillRect ------------------------------------------------------------------

struct RectCase {
  const char* what;
  BRect rect;
  PixelSet expected;
};

TEST_F(BitmapDrawing, FillRectCoversItsEdgesInclusively) {
  const float nan = std::nanf("");
  // Edges are rounded one by one: 1.4 goes to 1, 1.5 to 2, 3.49 to 3 and 3.5 to 4, which gives
  // Block(1, 2, 3, 4). A right edge equal to the left is still one column, and one less is
  // nothing. The 1e30 edges do not fit an int32, so they have to be limited before they become
  // pixel numbers.
  const RectCase cases[] = {
      {"whole pixels", BRect(2, 3, 5, 7), Block(2, 3, 5, 7)},
      {"one pixel", BRect(4, 4, 4, 4), Block(4, 4, 4, 4)},
      {"one row", BRect(0, 9, 39, 9), Block(0, 9, 39, 9)},
      {"fractions round to the nearest pixel", BRect(1.4f, 1.5f, 3.49f, 3.5f), Block(1, 2, 3, 4)},
      {"clipped at the left-top", BRect(-5, -5, 2, 2), Block(0, 0, 2, 2)},
      {"clipped at the right-bottom", BRect(38, 28, 100, 100), Block(38, 28, 39, 29)},
      {"far out covers everything", BRect(-1e30f, -1e30f, 1e30f, 1e30f), Block(0, 0, 39, 29)},
      {"right left of left", BRect(5, 5, 4, 9), {}},
      {"bottom above top", BRect(5, 5, 9, 4), {}},
      {"not a number", BRect(nan, 0, 5, 5), {}},
      {"entirely outside", BRect(50, 50, 60, 60), {}},
  };
  for (const RectCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one bitmap. Zeroing the bits brings back kEmpty, or the pixels of the case
    // before would count as changed in this one.
    std::memset(bitmap->Bits(), 0, size_t(bitmap->BitsLength()));
    view->FillRect(c.rect);
    EXPECT_EQ(Changed(), c.expected);
    EXPECT_EQ(PixelsOf(kRedWord), c.expected);
  }
}

TEST_F(BitmapDrawing, HighColourIsWhatFillsAndIsReadBack) {
  // SetUp sets no low colour, so this is the default a new view has.
  EXPECT_EQ(view->LowColor(), make_color(255, 255, 255));
  view->SetHighColor(10, 20, 30);
  EXPECT_EQ(view->HighColor(), make_color(10, 20, 30, 255));
  view->FillRect(BRect(0, 0, 0, 0));
  EXPECT_EQ(Pixel(0, 0), Word(10, 20, 30));
  // Alpha does not reach the pixel: B_RGB32's fourth byte is always 255.
  view->SetHighColor(make_color(1, 2, 3, 0));
  // Uses the pixel next to the first one, so the colour read can only come from this fill.
  view->FillRect(BRect(1, 0, 1, 0));
  EXPECT_EQ(Pixel(1, 0), Word(1, 2, 3));
}

TEST_F(BitmapDrawing, PatternsMixHighAndLowColours) {
  view->SetLowColor(0, 0, 255);
  view->FillRect(BRect(0, 0, 7, 7), B_MIXED_COLORS);
  for (int32 y = 0; y < 8; ++y) {
    for (int32 x = 0; x < 8; ++x) {
      // The high colour falls where x + y is even: (0, 0) is red, (1, 0) and (0, 1) are blue, (1,
      // 1) is red again.
      EXPECT_EQ(Pixel(x, y), (x + y) % 2 == 0 ? kRedWord : Word(0, 0, 255)) << x << "," << y;
    }
  }
  view->FillRect(BRect(10, 0, 12, 2), B_SOLID_LOW);
  for (int32 y = 0; y <= 2; ++y) {
    for (int32 x = 10; x <= 12; ++x) EXPECT_EQ(Pixel(x, y), Word(0, 0, 255)) << x << "," << y;
  }
}

TEST_F(BitmapDrawing, NothingIsDrawnWithoutTheBitmapLocked) {
  // Gives up the level SetUp took, so the two calls that follow run with no lock held.
  bitmap->Unlock();
  view->FillRect(BRect(0, 0, 9, 9));
  view->StrokeLine(BPoint(0, 0), BPoint(9, 9));
  // Taken again before looking at the pixels, and so that the Unlock in TearDown has a level to
  // give back.
  ASSERT_TRUE(bitmap->Lock());
  EXPECT_TRUE(Changed().empty());
}

// --- FillEllipse -----------------------------------------------------------------

TEST_F(BitmapDrawing, FillEllipseFillsTheInscribedEllipse) {
  // Edges 0 to 9 make a box ten pixels across, with its centre at 4.5. That is why both 4 and 5
  // count as the middle, and why the mirror image of x is 9 - x.
  view->FillEllipse(BRect(0, 0, 9, 9));
  const PixelSet filled = PixelsOf(kRedWord);
  // The centre and the middle of every edge are in, the corners are out,
  // and nothing outside the box is touched.
  for (auto in : {std::make_pair(4, 4), {5, 5}, {0, 4}, {0, 5}, {9, 4}, {4, 0}, {5, 9}}) {
    EXPECT_EQ(filled.count(in), 1u) << in.first << "," << in.second;
  }
  for (auto out : {std::make_pair(0, 0), {9, 0}, {0, 9}, {9, 9}, {1, 0}, {0, 1}}) {
    EXPECT_EQ(filled.count(out), 0u) << out.first << "," << out.second;
  }
  for (const auto& p : filled) {
    EXPECT_TRUE(p.first <= 9 && p.second <= 9);
    // Symmetric about both axes of the box.
    EXPECT_EQ(filled.count({9 - p.first, p.second}), 1u);
    EXPECT_EQ(filled.count({p.first, 9 - p.second}), 1u);
  }
  // About pi r^2 pixels for r = 5.
  EXPECT_NEAR(double(filled.size()), M_PI * 25, 8.0);
}

TEST_F(BitmapDrawing, FillEllipseCasesByBox) {
  struct Case {
    const char* what;
    std::function<void(BView*)> draw;
    size_t expectedMin;
    size_t expectedMax;
  };
  // Areas are worked out from pixel counts, with 5 percent either way. The wide box is 40 x 20, so
  // its half axes are 20 and 10 and the area is pi * 200, about 628: 596 to 659 pass. The clipped
  // one has radius 20 around (-0.5, -0.5), which leaves a quarter of pi * 400, about 314, on the
  // bitmap.
  const Case cases[] = {
      {"one pixel", [](BView* v) { v->FillEllipse(BRect(3, 3, 3, 3)); }, 1, 1},
      {"a flat box is a line", [](BView* v) { v->FillEllipse(BRect(2, 5, 11, 5)); }, 10, 10},
      {"wide ellipse", [](BView* v) { v->FillEllipse(BRect(0, 0, 39, 19)); },
       size_t(M_PI * 200 * 0.95), size_t(M_PI * 200 * 1.05)},
      {"inverted box", [](BView* v) { v->FillEllipse(BRect(9, 9, 0, 0)); }, 0, 0},
      {"not a number", [](BView* v) { v->FillEllipse(BRect(0, 0, std::nanf(""), 9)); }, 0, 0},
      {"clipped to the bitmap", [](BView* v) { v->FillEllipse(BRect(-20, -20, 19, 19)); },
       size_t(M_PI * 400 / 4 * 0.95), size_t(M_PI * 400 / 4 * 1.05)},
      {"from centre and radii", [](BView* v) { v->FillEllipse(BPoint(20, 15), 4.5f, 4.5f); }, 70,
       88},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::memset(bitmap->Bits(), 0, size_t(bitmap->BitsLength()));
    c.draw(view);
    const size_t count = Changed().size();
    EXPECT_GE(count, c.expectedMin);
    EXPECT_LE(count, c.expectedMax);
  }
}

TEST_F(BitmapDrawing, FillEllipseByCentreMatchesItsBox) {
  view->FillEllipse(BRect(10, 5, 20, 15));
  const PixelSet byBox = Changed();
  std::memset(bitmap->Bits(), 0, size_t(bitmap->BitsLength()));
  // Radii of 5 around (15, 10) reach from 10 to 20 and from 5 to 15, the same box as above.
  view->FillEllipse(BPoint(15, 10), 5, 5);
  EXPECT_EQ(Changed(), byBox);
}

// --- Lines ---------------------------------------------------------------------

PixelSet Line(std::initializer_list<std::pair<int32, int32>> points) { return PixelSet(points); }

TEST_F(BitmapDrawing, StrokeLineDrawsEveryPixelFromEndToEnd) {
  struct Case {
    const char* what;
    BPoint from;
    BPoint to;
    PixelSet expected;
  };
  // One pixel for each step along the longer axis, the other coordinate rounded to the nearest. In
  // the shallow case y is x / 3: 0.33 stays at 0, 0.67 goes to 1, 1.33 to 1 and 1.67 to 2. The
  // steep case is the same line with x and y exchanged.
  const Case cases[] = {
      {"horizontal", BPoint(2, 5), BPoint(6, 5), Line({{2, 5}, {3, 5}, {4, 5}, {5, 5}, {6, 5}})},
      {"vertical", BPoint(3, 1), BPoint(3, 4), Line({{3, 1}, {3, 2}, {3, 3}, {3, 4}})},
      {"diagonal", BPoint(0, 0), BPoint(3, 3), Line({{0, 0}, {1, 1}, {2, 2}, {3, 3}})},
      {"backwards diagonal", BPoint(3, 0), BPoint(0, 3), Line({{3, 0}, {2, 1}, {1, 2}, {0, 3}})},
      {"one point", BPoint(7, 7), BPoint(7, 7), Line({{7, 7}})},
      {"shallow", BPoint(0, 0), BPoint(6, 2),
       Line({{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 1}, {5, 2}, {6, 2}})},
      {"steep", BPoint(0, 0), BPoint(2, 6),
       Line({{0, 0}, {0, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 5}, {2, 6}})},
      {"clipped at the left", BPoint(-3, 2), BPoint(2, 2), Line({{0, 2}, {1, 2}, {2, 2}})},
      {"outside", BPoint(-10, -10), BPoint(-1, -5), {}},
      {"not a number", BPoint(std::nanf(""), 0), BPoint(5, 5), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::memset(bitmap->Bits(), 0, size_t(bitmap->BitsLength()));
    view->StrokeLine(c.from, c.to);
    EXPECT_EQ(Changed(), c.expected);
    // The pen moves to the end point even when no pixel was drawn, as in the outside and not a
    // number cases.
    EXPECT_EQ(view->PenLocation(), c.to);
  }
}

// The slope is 25 / 36, which puts one column exactly between two pixels: at x = 19 the line is at
// 2 + 18 * 25 / 36 = 14.5. Either row would be near enough, but both directions must choose the
// same one.
TEST_F(BitmapDrawing, ALineHasOnePixelPerStepNearTheExactLine) {
  const BPoint from(1, 2);
  const BPoint to(37, 27);
  view->StrokeLine(from, to);
  const PixelSet forwards = Changed();
  std::memset(bitmap->Bits(), 0, size_t(bitmap->BitsLength()));
  view->StrokeLine(to, from);
  EXPECT_EQ(Changed(), forwards) << "the direction changes the pixels";
  std::set<int32> columns;
  for (const auto& [x, y] : forwards) {
    columns.insert(x);
    const double exact = from.y + (x - from.x) * (to.y - from.y) / (to.x - from.x);
    EXPECT_LE(std::fabs(y - exact), 0.5) << x << "," << y;
  }
  // Columns are kept in a set, so two pixels sharing one would make it smaller than the pixel set.
  // Together with the next check, 37 columns for x from 1 to 37, this also rules out gaps.
  EXPECT_EQ(columns.size(), forwards.size()) << "two pixels in one column";
  EXPECT_EQ(columns.size(), size_t(to.x - from.x + 1));
}

TEST_F(BitmapDrawing, ClippingALineKeepsThePixelsItWouldHaveHad) {
  // The same line on a bitmap large enough to hold all of it.
  BBitmap large(BRect(0, 0, 1000, 600), B_RGB32, true);
  BView* whole = new BView(large.Bounds(), "whole", B_FOLLOW_ALL, 0);
  large.AddChild(whole);
  // The lock belongs to the bitmap, so the one SetUp holds on ours does not cover this one.
  ASSERT_TRUE(large.Lock());
  whole->SetHighColor(kRed);
  // Ours sees it through a kWidth x kHeight window at (400, 250).
  const BPoint from(13, 7);
  const BPoint to(997, 593);
  whole->StrokeLine(from, to);
  // The same line moved into our coordinates, from (-387, -243) to (597, 343). Both ends are far
  // outside, and it shows from about (21, 0) to (39, 11). Starting afresh from a rounded point on
  // the edge would change the slope and could shift pixels.
  view->StrokeLine(from - BPoint(400, 250), to - BPoint(400, 250));
  large.Unlock();
  PixelSet expected;
  for (int32 y = 0; y < kHeight; ++y) {
    for (int32 x = 0; x < kWidth; ++x) {
      if (PixelOf(large, x + 400, y + 250) != kEmpty) expected.insert({x, y});
    }
  }
  // If the window missed the line, two empty sets would compare equal and the test would show
  // nothing.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(Changed(), expected);
}

TEST_F(BitmapDrawing, StrokeLineFromThePen) {
  view->MovePenTo(2, 2);
  // Starts at the pen and leaves it at (4, 2), which is where the next call begins. The two lines
  // share that corner, so five pixels are expected, not six.
  view->StrokeLine(BPoint(4, 2));
  view->StrokeLine(BPoint(4, 4));
  EXPECT_EQ(Changed(), Line({{2, 2}, {3, 2}, {4, 2}, {4, 3}, {4, 4}}));
  EXPECT_EQ(view->PenLocation(), BPoint(4, 4));
}

TEST_F(BitmapDrawing, LineArraysDrawEachLineInItsColourWhenTheyEnd) {
  view->BeginLineArray(3);
  view->AddLine(BPoint(0, 0), BPoint(9, 0), make_color(255, 0, 0));
  view->AddLine(BPoint(0, 2), BPoint(9, 2), make_color(0, 255, 0));
  view->AddLine(BPoint(0, 4), BPoint(0, 9), make_color(0, 0, 255));
  EXPECT_TRUE(Changed().empty()) << "drawn before the batch ended";
  view->EndLineArray();
  EXPECT_EQ(PixelsOf(Word(255, 0, 0)), Block(0, 0, 9, 0));
  EXPECT_EQ(PixelsOf(Word(0, 255, 0)), Block(0, 2, 9, 2));
  EXPECT_EQ(PixelsOf(Word(0, 0, 255)), Block(0, 4, 0, 9));
  // 10 + 10 + 6 pixels. The three checks above each look for one colour; the total shows that no
  // pixel has a fourth.
  EXPECT_EQ(Changed().size(), 26u);
}

TEST_F(BitmapDrawing, LineArraysDropWhatDoesNotFit) {
  struct Case {
    const char* what;
    std::function<void(BView*)> draw;
    PixelSet expected;
  };
  // Three red pixels in columns 0 to 2 of the row given, so an expected Block names the rows that
  // were kept.
  auto add = [](BView* v, int32 row) {
    v->AddLine(BPoint(0, float(row)), BPoint(2, float(row)), make_color(255, 0, 0));
  };
  const Case cases[] = {
      {"beyond the count",
       [&](BView* v) {
         v->BeginLineArray(2);
         add(v, 0);
         add(v, 1);
         add(v, 2);
         v->EndLineArray();
       },
       Block(0, 0, 2, 1)},
      {"outside a batch",
       [&](BView* v) {
         add(v, 0);
         v->EndLineArray();
       },
       {}},
      {"a count below one",
       [&](BView* v) {
         v->BeginLineArray(0);
         add(v, 0);
         v->EndLineArray();
       },
       {}},
      {"a new begin drops the unfinished batch",
       [&](BView* v) {
         v->BeginLineArray(5);
         add(v, 0);
         // Row 0 was added to the first batch and must not appear; only row 3, added after this
         // call, is drawn.
         v->BeginLineArray(5);
         add(v, 3);
         v->EndLineArray();
       },
       Block(0, 3, 2, 3)},
      {"a huge count holds what comes",
       [&](BView* v) {
         // The count is an upper limit, not a number of lines that must follow: one line under the
         // largest int32 is drawn as usual.
         v->BeginLineArray(INT32_MAX);
         add(v, 5);
         v->EndLineArray();
       },
       Block(0, 5, 2, 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::memset(bitmap->Bits(), 0, size_t(bitmap->BitsLength()));
    c.draw(view);
    EXPECT_EQ(Changed(), c.expected);
  }
}

// --- DrawBitmap ----------------------------------------------------------------

// A 5 x 4 bitmap whose pixel (x, y) is Word(x + 1, y + 1, 7).
std::unique_ptr<BBitmap> NumberedBitmap() {
  auto source = std::make_unique<BBitmap>(BRect(0, 0, 4, 3), B_RGB32);
  for (int32 y = 0; y < 4; ++y) {
    uint32* row = reinterpret_cast<uint32*>(static_cast<uint8*>(source->Bits()) +
                                            size_t(y) * source->BytesPerRow());
    // Adding one keeps both coordinates off zero, and each of the 20 pixels has its own colour. A
    // copy that is shifted, mirrored or has x and y exchanged therefore shows up.
    for (int32 x = 0; x < 5; ++x) row[x] = Word(uint8(x + 1), uint8(y + 1), 7);
  }
  return source;
}

TEST_F(BitmapDrawing, DrawBitmapCopiesItsPixelsAtThePlaceGiven) {
  const std::unique_ptr<BBitmap> source = NumberedBitmap();
  struct Case {
    const char* what;
    BPoint where;
  };
  const Case cases[] = {
      {"inside", BPoint(3, 2)},
      {"over the left-top edge", BPoint(-2, -1)},
      {"over the right-bottom edge", BPoint(37, 28)},
      {"outside", BPoint(50, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::memset(bitmap->Bits(), 0, size_t(bitmap->BitsLength()));
    view->DrawBitmap(source.get(), c.where);
    for (int32 y = 0; y < kHeight; ++y) {
      for (int32 x = 0; x < kWidth; ++x) {
        // Works back from the target pixel to the source pixel it should hold. With the bitmap
        // placed at (-2, -1), pixel (0, 0) gives sx = 2 and sy = 1 and so expects Word(3, 2, 7);
        // pixels outside the source must still be empty.
        const int32 sx = x - int32(c.where.x);
        const int32 sy = y - int32(c.where.y);
        const bool covered = sx >= 0 && sx < 5 && sy >= 0 && sy < 4;
        ASSERT_EQ(Pixel(x, y), covered ? Word(uint8(sx + 1), uint8(sy + 1), 7) : kEmpty)
            << x << "," << y;
      }
    }
  }
}

TEST_F(BitmapDrawing, DrawBitmapAtThePenAndNotIntoItself) {
  const std::unique_ptr<BBitmap> source = NumberedBitmap();
  view->MovePenTo(10, 10);
  view->DrawBitmap(source.get());
  EXPECT_EQ(Pixel(10, 10), Word(1, 1, 7));
  EXPECT_EQ(Pixel(14, 13), Word(5, 4, 7));
  const PixelSet before = Changed();
  // Neither the bitmap as its own source nor a null one may change a pixel.
  view->DrawBitmap(bitmap.get(), BPoint(1, 1));
  view->DrawBitmap(nullptr, BPoint(0, 0));
  EXPECT_EQ(Changed(), before);
}

// --- Views inside views ----------------------------------------------------------

TEST_F(BitmapDrawing, ChildViewsDrawInTheirOwnCoordinatesClippedToTheirParents) {
  // Frames are in the parent's coordinates and offsets add up: the child's (5, 5) inside the
  // parent's (10, 5) is (15, 10) on the bitmap, and its far corner (14, 9) is (24, 14).
  BView* parent = new BView(BRect(10, 5, 29, 24), "parent", B_FOLLOW_NONE, 0);
  view->AddChild(parent);
  BView* child = new BView(BRect(5, 5, 14, 9), "child", B_FOLLOW_NONE, 0);
  parent->AddChild(child);
  child->SetHighColor(kRed);
  child->FillRect(child->Bounds());
  EXPECT_EQ(Changed(), Block(15, 10, 24, 14));

  std::memset(bitmap->Bits(), 0, size_t(bitmap->BitsLength()));
  child->FillRect(BRect(-100, -100, 100, 100));
  EXPECT_EQ(Changed(), Block(15, 10, 24, 14)) << "not clipped to the child";

  // A child reaching out of its parent shows only inside it.
  std::memset(bitmap->Bits(), 0, size_t(bitmap->BitsLength()));
  // On the bitmap this frame would be 25 to 40 across and 20 to 35 down. The parent ends at (29,
  // 24), so only that corner of it shows.
  BView* outer = new BView(BRect(15, 15, 30, 30), "outer", B_FOLLOW_NONE, 0);
  parent->AddChild(outer);
  outer->SetHighColor(kRed);
  outer->FillRect(outer->Bounds());
  EXPECT_EQ(Changed(), Block(25, 20, 29, 24));
  // The top view has no parent view, though it was added to the bitmap. Nor does a view in a
  // bitmap have a window, as the last check tells.
  EXPECT_EQ(view->Parent(), nullptr);
  EXPECT_EQ(parent->Parent(), view);
  EXPECT_EQ(child->Parent(), parent);
  EXPECT_EQ(bitmap->FindView("outer"), outer);
  EXPECT_EQ(child->Window(), nullptr);
}

TEST_F(BitmapDrawing, MovedViewsDrawAtTheirNewPlace) {
  BView* child = new BView(BRect(0, 0, 3, 3), "child", B_FOLLOW_NONE, 0);
  view->AddChild(child);
  child->MoveTo(20, 10);
  child->SetHighColor(kRed);
  child->FillRect(child->Bounds());
  EXPECT_EQ(Changed(), Block(20, 10, 23, 13));
  EXPECT_TRUE(view->RemoveChild(child));
  // Removing a view does not wipe what it drew, so the old block has to be cleared before looking
  // for new pixels.
  std::memset(bitmap->Bits(), 0, size_t(bitmap->BitsLength()));
  child->FillRect(child->Bounds());
  EXPECT_TRUE(Changed().empty()) << "a removed view still drew";
  EXPECT_FALSE(view->RemoveChild(child));
  // RemoveChild handed the view back, so the bitmap no longer deletes it.
  delete child;
}

// Counts the FrameResized calls and keeps the last size, so that a call too many is noticed as
// well as a missing one.
class FrameWatcher : public BView {
 public:
  FrameWatcher(BRect frame, uint32 mode, uint32 flags) : BView(frame, "watcher", mode, flags) {}
  void FrameResized(float width, float height) override {
    ++resizes;
    lastWidth = width;
    lastHeight = height;
  }
  int resizes = 0;
  float lastWidth = 0;
  float lastHeight = 0;
};

TEST_F(BitmapDrawing, ChildrenFollowTheirParentByResizingMode) {
  struct Case {
    const char* what;
    uint32 mode;
    BRect expected;
  };
  // The parent grows by 20 across and 10 down. Following the right and bottom edges shifts the
  // child by all of that, 10 to 30 and 10 to 20; following the centres shifts it by half, to 20
  // and 15. Following two opposite edges keeps the near one and moves the far one, so 29 becomes
  // 49.
  const Case cases[] = {
      {"left top", B_FOLLOW_LEFT | B_FOLLOW_TOP, BRect(10, 10, 29, 29)},
      {"none", B_FOLLOW_NONE, BRect(10, 10, 29, 29)},
      {"right bottom", B_FOLLOW_RIGHT | B_FOLLOW_BOTTOM, BRect(30, 20, 49, 39)},
      {"all sides", B_FOLLOW_ALL_SIDES, BRect(10, 10, 49, 39)},
      {"centres", B_FOLLOW_H_CENTER | B_FOLLOW_V_CENTER, BRect(20, 15, 39, 34)},
      {"left right, bottom", B_FOLLOW_LEFT_RIGHT | B_FOLLOW_BOTTOM, BRect(10, 20, 49, 39)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BView* parent = new BView(BRect(0, 0, 99, 99), "parent", B_FOLLOW_NONE, 0);
    view->AddChild(parent);
    auto* child = new FrameWatcher(BRect(10, 10, 29, 29), c.mode, B_FRAME_EVENTS);
    parent->AddChild(child);
    parent->ResizeBy(20, 10);
    EXPECT_EQ(child->Frame(), c.expected);
    // Width is right minus left, so the 20 pixels from 10 to 29 have a width of 19. A child that
    // was only shifted must not be told of a resize.
    const bool resized = c.expected.Width() != 19 || c.expected.Height() != 19;
    EXPECT_EQ(child->resizes, resized ? 1 : 0);
    if (resized) {
      EXPECT_EQ(child->lastWidth, c.expected.Width());
    }
    // Taken out before it is deleted, so that the view does not keep a pointer to it. The child
    // goes with its parent.
    view->RemoveChild(parent);
    delete parent;
  }
}

TEST_F(BitmapDrawing, FrameResizedOnlyForViewsThatAskForFrameEvents) {
  auto* quiet = new FrameWatcher(BRect(0, 0, 9, 9), B_FOLLOW_NONE, 0);
  auto* asking = new FrameWatcher(BRect(0, 0, 9, 9), B_FOLLOW_NONE, B_FRAME_EVENTS);
  view->AddChild(quiet);
  view->AddChild(asking);
  // The sizes are widths in BRect's sense: 20 by 5 gives bounds up to (20, 5), which is 21 x 6
  // pixels.
  quiet->ResizeTo(20, 5);
  asking->ResizeTo(20, 5);
  asking->MoveTo(3, 3);  // a move is not a resize
  EXPECT_EQ(quiet->resizes, 0);
  EXPECT_EQ(asking->resizes, 1);
  EXPECT_EQ(asking->lastWidth, 20);
  EXPECT_EQ(asking->lastHeight, 5);
  EXPECT_EQ(asking->Bounds(), BRect(0, 0, 20, 5));
}

TEST(ViewTree, AddChildRefusesViewsThatAlreadyHaveAPlace) {
  // The root lives on the stack and deletes the children it still has when it ends, so a and b
  // come from the heap. Accepting a view twice, or an ancestor as a child, would break that: a
  // double delete or a ring of views.
  BView root(BRect(0, 0, 9, 9), "root", B_FOLLOW_NONE, 0);
  BView* a = new BView(BRect(0, 0, 1, 1), "a", B_FOLLOW_NONE, 0);
  BView* b = new BView(BRect(0, 0, 1, 1), "b", B_FOLLOW_NONE, 0);
  root.AddChild(a);
  root.AddChild(a);    // twice
  a->AddChild(&root);  // an ancestor
  a->AddChild(a);      // itself
  root.AddChild(nullptr);
  root.AddChild(b, a);  // before a
  ASSERT_EQ(root.CountChildren(), 2);
  EXPECT_EQ(root.ChildAt(0), b);
  EXPECT_EQ(root.ChildAt(1), a);
  EXPECT_EQ(root.ChildAt(2), nullptr);
  EXPECT_EQ(root.ChildAt(-1), nullptr);
  EXPECT_EQ(a->CountChildren(), 0);
  EXPECT_TRUE(b->RemoveSelf());
  EXPECT_EQ(root.CountChildren(), 1);
  EXPECT_FALSE(b->RemoveSelf());
  // No longer in the tree, so the root does not delete it; a still is, and goes with the root.
  delete b;
}

// --- Rectangles ------------------------------------------------------------------

TEST(Rect, WholePixelsCommonPartsAndUnions) {
  const BRect a(0, 0, 9, 4);
  EXPECT_EQ(a.IntegerWidth(), 9);
  EXPECT_EQ(a.IntegerHeight(), 4);
  // Fractions round up: 2.2 becomes 3, where rounding to the nearest would give 2.
  EXPECT_EQ(BRect(0, 0, 2.2f, 1.5f).IntegerWidth(), 3);
  EXPECT_EQ(a.LeftBottom(), BPoint(0, 4));
  EXPECT_EQ(a.RightTop(), BPoint(9, 0));
  const BRect b(5, 2, 20, 20);
  // The common part takes the larger left and top and the smaller right and bottom; the union does
  // the opposite.
  EXPECT_EQ(a & b, BRect(5, 2, 9, 4));
  EXPECT_EQ(a | b, BRect(0, 0, 20, 20));
  EXPECT_TRUE(a.Intersects(b));
  EXPECT_TRUE(a.Intersects(BRect(9, 4, 12, 12))) << "edges belong to a rect";
  // Starts one column after a's last, 9, so they are neighbours with no pixel in common.
  EXPECT_FALSE(a.Intersects(BRect(10, 0, 12, 4)));
  EXPECT_FALSE(a.Intersects(BRect()));
  EXPECT_TRUE(b.Contains(BRect(5, 2, 20, 20)));
  EXPECT_FALSE(b.Contains(BRect(4, 2, 20, 20)));
}

// --- Bitmaps ---------------------------------------------------------------------

TEST(Bitmap, BoundsSizeAndBits) {
  BBitmap bitmap(BRect(10, 10, 19, 14), B_RGB32);
  ASSERT_EQ(bitmap.InitCheck(), B_OK);
  // Only the size of the rectangle given is kept; the bounds start at (0, 0).
  EXPECT_EQ(bitmap.Bounds(), BRect(0, 0, 9, 4));
  EXPECT_EQ(bitmap.ColorSpace(), B_RGB32);
  // Ten pixels of four bytes need at least 40. A longer row is allowed as long as it is a whole
  // number of pixels.
  EXPECT_GE(bitmap.BytesPerRow(), 40);
  EXPECT_EQ(bitmap.BytesPerRow() % 4, 0);
  EXPECT_EQ(bitmap.BitsLength(), bitmap.BytesPerRow() * 5);
  const uint8* bits = static_cast<const uint8*>(bitmap.Bits());
  ASSERT_NE(bits, nullptr);
  for (int32 i = 0; i < bitmap.BitsLength(); ++i) ASSERT_EQ(bits[i], 0) << i;
}

TEST(Bitmap, UnusableArgumentsGiveAnInvalidBitmap) {
  struct Case {
    const char* what;
    BRect bounds;
    color_space space;
  };
  // The too large case would need about four million million bytes, far beyond what an int32
  // length can hold.
  const Case cases[] = {
      {"no colour space", BRect(0, 0, 9, 9), B_NO_COLOR_SPACE},
      {"unknown colour space", BRect(0, 0, 9, 9), color_space(77)},
      {"inverted rect", BRect(0, 0, -5, 9), B_RGB32},
      {"too large", BRect(0, 0, 1e6f, 1e6f), B_RGB32},
      {"not a number", BRect(0, 0, std::nanf(""), 9), B_RGB32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BBitmap bitmap(c.bounds, c.space, true);
    EXPECT_EQ(bitmap.InitCheck(), B_BAD_VALUE);
    EXPECT_FALSE(bitmap.IsValid());
    EXPECT_EQ(bitmap.Bits(), nullptr);
    EXPECT_EQ(bitmap.BitsLength(), 0);
    BView* view = new BView(BRect(0, 0, 9, 9), "v", B_FOLLOW_ALL, 0);
    bitmap.AddChild(view);
    // An invalid bitmap takes no views even though it was asked to accept them, so ownership stays
    // with the caller.
    EXPECT_EQ(bitmap.CountChildren(), 0);
    delete view;  // refused, so still ours
  }
}

TEST(Bitmap, ABitmapWithoutViewsRefusesThem) {
  BBitmap bitmap(BRect(0, 0, 9, 9), B_RGB32, false);
  BView* view = new BView(BRect(0, 0, 9, 9), "v", B_FOLLOW_ALL, 0);
  bitmap.AddChild(view);
  EXPECT_EQ(bitmap.CountChildren(), 0);
  EXPECT_EQ(bitmap.FindView("v"), nullptr);
  delete view;
}

TEST(Bitmap, ItsLockIsReentrantAndPerThread) {
  BBitmap bitmap(BRect(0, 0, 9, 9), B_RGB32, true);
  EXPECT_FALSE(bitmap.IsLocked());
  ASSERT_TRUE(bitmap.Lock());
  ASSERT_TRUE(bitmap.Lock());
  EXPECT_TRUE(bitmap.IsLocked());
  // Starts as true, so the check below passes only if the other thread really wrote false. The
  // join before it makes the read safe to do without a lock.
  bool lockedElsewhere = true;
  std::thread other([&] { lockedElsewhere = bitmap.IsLocked(); });
  other.join();
  EXPECT_FALSE(lockedElsewhere);
  // Two Lock calls need two Unlock calls; after the first one this thread still holds the bitmap.
  bitmap.Unlock();
  EXPECT_TRUE(bitmap.IsLocked());
  bitmap.Unlock();
  EXPECT_FALSE(bitmap.IsLocked());
}

}  // namespace
