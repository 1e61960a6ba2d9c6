// The software raster: fills, lines and copies into 32-bit pixel memory,
// clipped to a rectangle, in whole-pixel coordinates. Internal to the
// interface kit. The functions keep no state; the caller holds whatever lock
// guards the pixels.
#ifndef KITS_INTERFACE_RASTER_H
#define KITS_INTERFACE_RASTER_H

#include <GraphicsDefs.h>

#include "Surface.h"

namespace kits {

// The B_RGB32 word of a colour; its fourth byte is always 255.
constexpr uint32 PixelOf(rgb_color color) {
  return 0xff000000u | (uint32(color.red) << 16) | (uint32(color.green) << 8) | color.blue;
}

// Coordinates are bounded so that the raster's arithmetic cannot overflow;
// anything farther out is drawn as if it lay at the bound.
constexpr int32 kCoordinateLimit = 1 << 28;

// The pixel a coordinate falls on (the nearest integer, halves rounding up),
// clamped to +-kCoordinateLimit; false for a value that is not a number.
bool ToPixel(float value, int32* pixel);

// What fills a shape: the high colour where the pattern has a bit set, the
// low colour elsewhere; the pattern repeats from the buffer's (0, 0).
struct Paint {
  uint32 high;
  uint32 low;
  pattern fill;

  static Paint Solid(uint32 pixel) { return Paint{pixel, pixel, B_SOLID_HIGH}; }
  // The single word every pixel gets, when the pattern makes one.
  bool IsSolid(uint32* pixel) const;
  uint32 At(int32 x, int32 y) const { return (fill.data[y & 7] >> (7 - (x & 7))) & 1 ? high : low; }
};

// Pixels that may be drawn into: `stride` words per row, and the part that
// may change (which the caller keeps inside the buffer).
struct Canvas {
  uint32* pixels;
  int32 stride;
  PixelRect clip;
};

// Each returns the rect of the pixels it wrote (empty for none).
PixelRect FillRect(const Canvas& canvas, const PixelRect& area, const Paint& paint);
// The ellipse inscribed in `box`: a pixel is in when its centre lies in the
// ellipse that touches the outer edges of the box's border pixels.
PixelRect FillEllipse(const Canvas& canvas, const PixelRect& box, const Paint& paint);
// The pixels of the line between the two points, both included: one per
// column (or per row when it is steeper), the one nearest the exact line.
PixelRect StrokeLine(const Canvas& canvas, int32 x0, int32 y0, int32 x1, int32 y1,
                     const Paint& paint);
// Copies `width` x `height` pixels (rows `sourceStride` words apart) with
// their left-top corner at (x, y). The source must not overlap the canvas.
PixelRect CopyPixels(const Canvas& canvas, const uint32* source, int32 sourceStride, int32 width,
                     int32 height, int32 x, int32 y);

}  // namespace kits

#endif  // KITS_INTERFACE_RASTER_H
