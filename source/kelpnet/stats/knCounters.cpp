/*
 * Turns a drop reason into the fixed text that names its count in a node's stats; an unlisted
 * value gives "?".
 */
#include "knCounters.h"

const char* knDropReasonName(knDropReason reason) {
  switch (reason) {
    case kDropQuitting:
      return "quitting";
    case kDropNoSorter:
      return "no such sorter";
    case kDropNoStream:
      return "no such stream";
    case kDropSendFailed:
      return "not taken";
    case kDropChildGone:
      return "child gone";
    case kDropWrongWay:
      return "file from below";
    case kDropReasonCount:
      break;
  }
  return "?";
}
