// BPoint: a point in a plane of float coordinates. A plain value: copy it
// freely; not synchronised.
#ifndef _POINT_H
#define _POINT_H

class BPoint {
 public:
  float x;
  float y;

  constexpr BPoint() : x(0.0f), y(0.0f) {}
  constexpr BPoint(float x, float y) : x(x), y(y) {}

  void Set(float newX, float newY) {
    x = newX;
    y = newY;
  }

  bool operator==(const BPoint& other) const { return x == other.x && y == other.y; }
  bool operator!=(const BPoint& other) const { return !(*this == other); }
  BPoint operator+(const BPoint& other) const { return BPoint(x + other.x, y + other.y); }
  BPoint operator-(const BPoint& other) const { return BPoint(x - other.x, y - other.y); }
  BPoint& operator+=(const BPoint& other) {
    x += other.x;
    y += other.y;
    return *this;
  }
  BPoint& operator-=(const BPoint& other) {
    x -= other.x;
    y -= other.y;
    return *this;
  }
};

#endif  // _POINT_H
