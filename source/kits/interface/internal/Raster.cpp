/*
 * Writes shapes straight into a canvas's pixel words. Each function cuts its shape down to
 * canvas.clip first and then indexes the buffer without another check, so the clip must already
 * lie inside the buffer. Rects and ellipses are written row by row through FillSpan, while longer
 * lines step along their major axis in WalkLine, which calls back for each step. The returned rect
 * bounds what was written, in the form Surface::MarkChanged takes.
 */
#include "Raster.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kits {

namespace {

// Both ends are included, hence the + 1 below; the caller has already clipped the span and made
// sure that left <= right.
void FillSpan(const Canvas& canvas, int32 y, int32 left, int32 right, const Paint& paint) {
  uint32* row = canvas.pixels + size_t(y) * size_t(canvas.stride);
  uint32 solid;
  if (paint.IsSolid(&solid)) {
    std::fill(row + left, row + right + 1, solid);
    return;
  }
  // The pattern is looked up by buffer position, not by distance from `left`, so neighbouring
  // shapes with the same pattern join without a seam.
  for (int32 x = left; x <= right; ++x) row[x] = paint.At(x, y);
}

void Plot(const Canvas& canvas, int32 x, int32 y, const Paint& paint, PixelRect* drawn) {
  canvas.pixels[size_t(y) * size_t(canvas.stride) + size_t(x)] = paint.At(x, y);
  *drawn = drawn->Union(PixelRect{x, y, x, y});
}

// Walks the line along its major axis (`major0` <= `major1`) over the part
// that the clip's [clipMin, clipMax] leaves, giving each step's minor
// coordinate: minor0 + round(k * dMinor / dMajor), halves away from the
// start, computed incrementally with the exact remainder.
template <class PlotAt>
void WalkLine(int64 major0, int64 minor0, int64 major1, int64 minor1, int64 clipMin, int64 clipMax,
              PlotAt plotAt) {
  const int64 dMajor = major1 - major0;
  const int64 dMinor = minor1 - minor0;
  const int64 step = dMinor < 0 ? -1 : 1;
  const int64 absMinor = dMinor < 0 ? -dMinor : dMinor;
  // Steps before the clip are skipped by computing the state at `first` directly, so a clipped
  // line has the same pixels as the unclipped one.
  const int64 first = std::max(major0, clipMin);
  const int64 last = std::min(major1, clipMax);
  if (first > last) return;
  // dMajor must be above 0, as it divides here; StrokeLine handles single points itself. Adding
  // dMajor to the numerator gives the rounding by half. With dMajor 4 and dMinor 2, the quotient
  // starts at 0 with remainder 4, and the minor offsets come out as 0, 1, 1, 2, 2.
  const int64 twoMajor = 2 * dMajor;
  const int64 numerator = 2 * (first - major0) * absMinor + dMajor;
  int64 quotient = numerator / twoMajor;
  int64 remainder = numerator % twoMajor;
  for (int64 major = first; major <= last; ++major) {
    plotAt(major, minor0 + step * quotient);
    remainder += 2 * absMinor;
    // One subtraction is enough: absMinor is at most dMajor, so a step adds at most twoMajor.
    if (remainder >= twoMajor) {
      remainder -= twoMajor;
      ++quotient;
    }
  }
}

bool Inside(const PixelRect& clip, int64 x, int64 y) {
  return x >= clip.left && x <= clip.right && y >= clip.top && y <= clip.bottom;
}

}  // namespace

bool ToPixel(float value, int32* pixel) {
  if (std::isnan(value)) return false;
  // Adding in double keeps the sum exact near a half: 0.49999997f + 0.5f would round to 1 in
  // float. 2.5 gives 3 and -2.5 gives -2. Infinities end in the clamps below.
  const double rounded = std::floor(double(value) + 0.5);
  if (rounded > kCoordinateLimit) {
    *pixel = kCoordinateLimit;
  } else if (rounded < -kCoordinateLimit) {
    *pixel = -kCoordinateLimit;
  } else {
    *pixel = int32(rounded);
  }
  return true;
}

bool Paint::IsSolid(uint32* pixel) const {
  bool allHigh = true;
  bool allLow = true;
  for (uint8 row : fill.data) {
    allHigh = allHigh && row == 0xff;
    allLow = allLow && row == 0x00;
  }
  // Equal colours make the pattern irrelevant. When no case matches, *pixel is left untouched.
  if (allHigh || high == low) {
    *pixel = high;
    return true;
  }
  if (allLow) {
    *pixel = low;
    return true;
  }
  return false;
}

PixelRect FillRect(const Canvas& canvas, const PixelRect& area, const Paint& paint) {
  const PixelRect visible = area.Intersect(canvas.clip);
  if (visible.IsEmpty()) return PixelRect::Empty();
  for (int32 y = visible.top; y <= visible.bottom; ++y) {
    FillSpan(canvas, y, visible.left, visible.right, paint);
  }
  return visible;
}

// Works row by row, solving the ellipse equation for the half width at the row's centre. For a box
// from (0, 0) to (4, 4) the centre is 2 and the radius 2.5: row 0 has dy -0.8 and half width 1.5,
// so it fills columns 1 to 3, and row 2 fills 0 to 4.
PixelRect FillEllipse(const Canvas& canvas, const PixelRect& box, const Paint& paint) {
  if (box.IsEmpty()) return PixelRect::Empty();
  const int32 top = std::max(box.top, canvas.clip.top);
  const int32 bottom = std::min(box.bottom, canvas.clip.bottom);
  const double centerX = (double(box.left) + box.right) / 2.0;
  const double centerY = (double(box.top) + box.bottom) / 2.0;
  // The extra 0.5 reaches from the border pixel's centre to its outer edge, and keeps the radius
  // above 0 for a box one pixel wide or high.
  const double radiusX = (double(box.right) - box.left) / 2.0 + 0.5;
  const double radiusY = (double(box.bottom) - box.top) / 2.0 + 0.5;
  PixelRect drawn = PixelRect::Empty();
  for (int32 y = top; y <= bottom; ++y) {
    const double dy = (y - centerY) / radiusY;
    const double rest = 1.0 - dy * dy;
    if (rest < 0.0) continue;
    const double half = radiusX * std::sqrt(rest);
    const int32 left = std::max(int32(std::ceil(centerX - half)), canvas.clip.left);
    const int32 right = std::min(int32(std::floor(centerX + half)), canvas.clip.right);
    // A row can miss every pixel centre: in a box two wide, a half width of 0.3 around 0.5 gives
    // left 1 and right 0.
    if (left > right) continue;
    FillSpan(canvas, y, left, right, paint);
    drawn = drawn.Union(PixelRect{left, y, right, y});
  }
  return drawn;
}

PixelRect StrokeLine(const Canvas& canvas, int32 x0, int32 y0, int32 x1, int32 y1,
                     const Paint& paint) {
  const PixelRect& clip = canvas.clip;
  PixelRect drawn = PixelRect::Empty();
  if (clip.IsEmpty()) return drawn;
  // Must come before WalkLine, which would divide by zero for a line of no length.
  if (x0 == x1 && y0 == y1) {
    if (Inside(clip, x0, y0)) Plot(canvas, x0, y0, paint, &drawn);
    return drawn;
  }
  uint32 solid = 0;
  const bool isSolid = paint.IsSolid(&solid);
  // A line is monotonic in both directions: its first and last pixels in the
  // clip span all the others.
  bool any = false;
  int32 first[2] = {0, 0};
  int32 last[2] = {0, 0};
  auto put = [&](int32 x, int32 y) {
    canvas.pixels[size_t(y) * size_t(canvas.stride) + size_t(x)] = isSolid ? solid : paint.At(x, y);
    if (!any) {
      first[0] = x;
      first[1] = y;
      any = true;
    }
    last[0] = x;
    last[1] = y;
  };
  // The differences are taken in 64 bits so that far-apart ends cannot overflow. An exact diagonal
  // is walked along x.
  if (std::llabs(int64(x1) - x0) >= std::llabs(int64(y1) - y0)) {
    // WalkLine needs an ascending major axis. Swapping whole points also makes a line cover the
    // same pixels whichever end it is drawn from.
    if (x1 < x0) {
      std::swap(x0, x1);
      std::swap(y0, y1);
    }
    // WalkLine clips the major axis only, so the minor coordinate is tested at each step.
    WalkLine(x0, y0, x1, y1, clip.left, clip.right, [&](int64 x, int64 y) {
      if (y >= clip.top && y <= clip.bottom) put(int32(x), int32(y));
    });
  } else {
    if (y1 < y0) {
      std::swap(x0, x1);
      std::swap(y0, y1);
    }
    // Here y is the major axis, so the callback receives y first.
    WalkLine(y0, x0, y1, x1, clip.top, clip.bottom, [&](int64 y, int64 x) {
      if (x >= clip.left && x <= clip.right) put(int32(x), int32(y));
    });
  }
  if (!any) return drawn;
  // The minor coordinate may fall along the walk, so either end can hold the smaller value.
  return PixelRect{std::min(first[0], last[0]), std::min(first[1], last[1]),
                   std::max(first[0], last[0]), std::max(first[1], last[1])};
}

PixelRect CopyPixels(const Canvas& canvas, const uint32* source, int32 sourceStride, int32 width,
                     int32 height, int32 x, int32 y) {
  if (width < 1 || height < 1) return PixelRect::Empty();
  // The far edges are summed in 64 bits and capped, since x + width - 1 may exceed an int32.
  const PixelRect target{x, y, int32(std::min<int64>(int64(x) + width - 1, INT32_MAX)),
                         int32(std::min<int64>(int64(y) + height - 1, INT32_MAX))};
  const PixelRect visible = target.Intersect(canvas.clip);
  if (visible.IsEmpty()) return visible;
  for (int32 row = visible.top; row <= visible.bottom; ++row) {
    // Skips the source rows and columns that the clip cut off: with x at -3 and visible.left at 0,
    // each row starts 3 words in.
    const uint32* from = source + size_t(row - y) * size_t(sourceStride) + size_t(visible.left - x);
    std::memcpy(canvas.pixels + size_t(row) * size_t(canvas.stride) + visible.left, from,
                size_t(visible.Width()) * 4);
  }
  return visible;
}

}  // namespace kits
