#include "kdTempo.h"

namespace {

// The periods both kinds of window share; `other` is what any other tempo
// gets.
bigtime_t Period(int32 tempo, bigtime_t other) {
  switch (tempo) {
    case 1:
      return 500000;
    case 2:
      return 100000;
    case 3:
      return 20000;
    case 4:
      return 5000;
    case 5:
      return 0;
    default:
      return other;
  }
}

}  // namespace

bigtime_t kdShapePeriod(int32 tempo) { return Period(tempo, 500000); }

bigtime_t kdFlagPeriod(int32 tempo) { return Period(tempo, 0); }
