// The random choices the demo windows make, all from the C library's rand()
// (process-wide; only the flag-waving worker seeds it). Any thread may call
// these; the order of the rand() calls inside each is fixed.
#ifndef _KD_DEMO_RANDOM_H
#define _KD_DEMO_RANDOM_H

#include <GraphicsDefs.h>
#include <Point.h>
#include <Rect.h>

// The side of every demo window.
inline constexpr float KD_WINDOW_SIDE = 300.0f;

// A 300 x 300 frame at a random place inside `screen`: the left offset is
// drawn first, then the top one; a screen too small in one direction puts
// the window at that edge.
BRect kdRandomWindowFrame(BRect screen);

// The low bytes of four rand() results: red, blue, green, alpha.
rgb_color kdRandomColor();

// x = rand() mod ceil(width), then y likewise from the height, relative to
// the rectangle's own origin; a coordinate whose extent is not positive is 0
// and draws nothing.
BPoint kdRandomPointIn(BRect rect);

// rand() scaled into [0, 1).
float kdRandom01();

#endif  // _KD_DEMO_RANDOM_H
