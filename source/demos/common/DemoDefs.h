// The messages that pass between the demo workers, their windows and the
// application that built the tree, with the names of their fields. Plain
// constants; safe from any thread.
#ifndef _DEMO_DEFS_H
#define _DEMO_DEFS_H

#include <SupportDefs.h>

enum : uint32 {
  // From a worker's constructor to its own looper: create and show the window.
  KD_OPEN_WINDOW = B_MAKE_TYPE_CODE('l', 'd', 'w', 's'),
  // From the window's destructor to its worker: the window has gone.
  KD_WINDOW_CLOSED = B_MAKE_TYPE_CODE('l', 'd', 'w', 'c'),
  // Routed through the tree: bring the window to the front.
  KD_TO_FRONT = B_MAKE_TYPE_CODE('k', 'd', 'w', 'f'),
  // Routed through the tree: set the drawing pace ("kdTempo").
  KD_SET_TEMPO = B_MAKE_TYPE_CODE('k', 'D', 'm', 0x86),
  // From the drawing thread to its worker, and on up to the application:
  // shapes drawn since the previous report ("kdStat"); the worker signs it
  // with "knFrom" and "kdWorkerName" on the way.
  KD_STAT = B_MAKE_TYPE_CODE('k', 'd', 'w', 's'),
  // From a worker being destroyed, up to the application ("knFrom",
  // "kdWorkerName").
  KD_WORKER_GONE = B_MAKE_TYPE_CODE('k', 'd', 'w', 'q'),
};

inline constexpr char KD_NAME_TEMPO[] = "kdTempo";             // int32
inline constexpr char KD_NAME_STAT[] = "kdStat";               // int32
inline constexpr char KD_NAME_WORKER_NAME[] = "kdWorkerName";  // string
// Archive fields of the demo workers.
inline constexpr char KD_NAME_NAME[] = "ldwName";      // string
inline constexpr char KD_NAME_COLUMNS[] = "fwwWidth";  // int32, the flag's grid
inline constexpr char KD_NAME_ROWS[] = "fwwHeight";    // int32

// Where every report of a worker goes: up the tree to the application.
inline constexpr char KD_PATH_TO_APPLICATION[] = "/..";

// The tempo a window starts with.
enum { KD_DEFAULT_TEMPO = 3 };

#endif  // _DEMO_DEFS_H
