#include "kdDemoRandom.h"

#include <cmath>
#include <cstdlib>

namespace {

// rand() mod `room`; 0, without consuming a number, when there is no room.
int32 RandomOffset(int32 room) { return room > 0 ? std::rand() % room : 0; }

// Whole pixels of a non-negative extent; anything else (negative, or not a
// number at all) has no room.
int32 WholeRoom(float extent, bool roundUp) {
  if (!(extent > 0.0f)) return 0;
  const float whole = roundUp ? std::ceil(extent) : std::trunc(extent);
  return whole >= static_cast<float>(INT32_MAX) ? INT32_MAX : static_cast<int32>(whole);
}

uint8 LowByte(int value) { return static_cast<uint8>(value & 0xFF); }

}  // namespace

BRect kdRandomWindowFrame(BRect screen) {
  const int32 side = static_cast<int32>(KD_WINDOW_SIDE);
  const int32 roomX = WholeRoom(screen.right - screen.left, false) - side;
  const int32 roomY = WholeRoom(screen.bottom - screen.top, false) - side;
  const float left = screen.left + static_cast<float>(RandomOffset(roomX));
  const float top = screen.top + static_cast<float>(RandomOffset(roomY));
  return BRect(left, top, left + KD_WINDOW_SIDE, top + KD_WINDOW_SIDE);
}

rgb_color kdRandomColor() {
  rgb_color color;
  color.red = LowByte(std::rand());
  color.blue = LowByte(std::rand());
  color.green = LowByte(std::rand());
  color.alpha = LowByte(std::rand());
  return color;
}

BPoint kdRandomPointIn(BRect rect) {
  const float x = static_cast<float>(RandomOffset(WholeRoom(rect.right - rect.left, true)));
  const float y = static_cast<float>(RandomOffset(WholeRoom(rect.bottom - rect.top, true)));
  return BPoint(x, y);
}

float kdRandom01() {
  // A float cannot hold every value below 1 that rand() / 2^31 gives: the
  // largest ones would round up to 1 itself.
  static const float kBelowOne = std::nextafter(1.0f, 0.0f);
  const float scaled = static_cast<float>(std::rand()) * (1.0f / 2147483648.0f);
  return scaled < kBelowOne ? scaled : kBelowOne;
}
