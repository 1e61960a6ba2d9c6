// Colours, fill patterns and pixel formats of the drawing calls. Plain values
// and constants: copy them freely; safe from any thread.
#ifndef _GRAPHICS_DEFS_H
#define _GRAPHICS_DEFS_H

#include <SupportDefs.h>

struct rgb_color {
  uint8 red;
  uint8 green;
  uint8 blue;
  uint8 alpha;

  rgb_color& set_to(uint8 r, uint8 g, uint8 b, uint8 a = 255) {
    red = r;
    green = g;
    blue = b;
    alpha = a;
    return *this;
  }
  bool operator==(const rgb_color& other) const {
    return red == other.red && green == other.green && blue == other.blue && alpha == other.alpha;
  }
  bool operator!=(const rgb_color& other) const { return !(*this == other); }
};

inline constexpr rgb_color make_color(uint8 red, uint8 green, uint8 blue, uint8 alpha = 255) {
  return rgb_color{red, green, blue, alpha};
}

// A view whose view colour is this one paints no background of its own.
inline constexpr rgb_color B_TRANSPARENT_COLOR = {0x77, 0x74, 0x77, 0x00};

// An 8 x 8 pixel mask, one byte per row, the most significant bit leftmost: a
// set bit takes the high colour, a clear bit the low colour. It repeats from
// the left-top corner of the window or bitmap drawn into.
struct pattern {
  uint8 data[8];
};

inline constexpr pattern B_SOLID_HIGH = {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};
inline constexpr pattern B_SOLID_LOW = {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};
inline constexpr pattern B_MIXED_COLORS = {{0xaa, 0x55, 0xaa, 0x55, 0xaa, 0x55, 0xaa, 0x55}};

// Pixel formats. B_RGB32 keeps one 32-bit word per pixel, in memory the bytes
// blue, green, red and a fourth that drawing sets to 255 (the word
// 0xFFRRGGBB on a little-endian machine).
enum color_space : uint32 {
  B_NO_COLOR_SPACE = 0,
  B_RGB32 = 1,
};

#endif  // _GRAPHICS_DEFS_H
