// BRect: an axis-aligned rectangle of float coordinates whose edges are
// inside it. A plain value: copy it freely; not synchronised.
#ifndef _RECT_H
#define _RECT_H

#include <Point.h>
#include <SupportDefs.h>

#include <algorithm>
#include <cmath>

class BRect {
 public:
  float left;
  float top;
  float right;
  float bottom;

  // An invalid rectangle (right < left).
  constexpr BRect() : left(0.0f), top(0.0f), right(-1.0f), bottom(-1.0f) {}
  constexpr BRect(float left, float top, float right, float bottom)
      : left(left), top(top), right(right), bottom(bottom) {}
  constexpr BRect(BPoint leftTop, BPoint rightBottom)
      : left(leftTop.x), top(leftTop.y), right(rightBottom.x), bottom(rightBottom.y) {}

  void Set(float newLeft, float newTop, float newRight, float newBottom) {
    left = newLeft;
    top = newTop;
    right = newRight;
    bottom = newBottom;
  }

  float Width() const { return right - left; }
  float Height() const { return bottom - top; }
  // Width and Height rounded up to whole pixels: a rect of integer edges
  // covers IntegerWidth() + 1 columns and IntegerHeight() + 1 rows.
  int32 IntegerWidth() const { return static_cast<int32>(std::ceil(right - left)); }
  int32 IntegerHeight() const { return static_cast<int32>(std::ceil(bottom - top)); }
  bool IsValid() const { return left <= right && top <= bottom; }
  bool Contains(BPoint point) const {
    return point.x >= left && point.x <= right && point.y >= top && point.y <= bottom;
  }
  bool Contains(const BRect& other) const {
    return other.left >= left && other.right <= right && other.top >= top && other.bottom <= bottom;
  }
  // Whether both are valid and share at least one point (edges count).
  bool Intersects(const BRect& other) const { return (*this & other).IsValid(); }

  BPoint LeftTop() const { return BPoint(left, top); }
  BPoint RightBottom() const { return BPoint(right, bottom); }
  BPoint LeftBottom() const { return BPoint(left, bottom); }
  BPoint RightTop() const { return BPoint(right, top); }

  void OffsetBy(float dx, float dy) {
    left += dx;
    right += dx;
    top += dy;
    bottom += dy;
  }
  void OffsetBy(BPoint delta) { OffsetBy(delta.x, delta.y); }
  // Moves the left-top corner to (x, y), keeping the size.
  void OffsetTo(float x, float y) { OffsetBy(x - left, y - top); }
  void OffsetTo(BPoint point) { OffsetTo(point.x, point.y); }
  // Moves every edge inwards (outwards for negative insets).
  void InsetBy(float dx, float dy) {
    left += dx;
    right -= dx;
    top += dy;
    bottom -= dy;
  }
  void InsetBy(BPoint inset) { InsetBy(inset.x, inset.y); }

  // The common part; invalid when they do not meet.
  BRect operator&(const BRect& other) const {
    return BRect(std::max(left, other.left), std::max(top, other.top), std::min(right, other.right),
                 std::min(bottom, other.bottom));
  }
  // The smallest rect holding both.
  BRect operator|(const BRect& other) const {
    return BRect(std::min(left, other.left), std::min(top, other.top), std::max(right, other.right),
                 std::max(bottom, other.bottom));
  }

  bool operator==(const BRect& other) const {
    return left == other.left && top == other.top && right == other.right && bottom == other.bottom;
  }
  bool operator!=(const BRect& other) const { return !(*this == other); }
};

#endif  // _RECT_H
