// How long a drawing thread sleeps between frames at each tempo (µs). Pure
// functions; safe from any thread.
#ifndef _KD_TEMPO_H
#define _KD_TEMPO_H

#include <SupportDefs.h>

// The shape windows: 2 → 100 ms, 3 → 20 ms, 4 → 5 ms, 5 → no sleep; 1 and
// every value outside 2 to 5 → 500 ms.
bigtime_t kdShapePeriod(int32 tempo);

// The flag window: 1 → 500 ms, 2 → 100 ms, 3 → 20 ms, 4 → 5 ms; 5 and every
// value outside 1 to 4 → no sleep.
bigtime_t kdFlagPeriod(int32 tempo);

#endif  // _KD_TEMPO_H
