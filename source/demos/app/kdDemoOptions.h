// The demo application's command line: how long to run, where headless
// windows leave their snapshots, and the usage text. Plain data and pure
// functions; any thread.
#ifndef _KD_DEMO_OPTIONS_H
#define _KD_DEMO_OPTIONS_H

#include <cstdio>
#include <string>

struct kdDemoOptions {
  double seconds = 10.0;    // how long the workers draw before the tree ends
  std::string snapshotDir;  // empty: a new directory under the temporary one
  bool localOnly = false;   // -l: no server of our own, every node in this process
  bool help = false;        // -h: print the usage and do nothing else
  bool version = false;     // --version: print the version and do nothing else
};

// Fills `options` from argv; false (with `error` saying why) on an unknown
// option, a missing value or a duration that is not a positive number.
bool kdParseDemoOptions(int argc, char** argv, kdDemoOptions& options, std::string& error);

void kdPrintDemoUsage(std::FILE* out, const char* program);

#endif  // _KD_DEMO_OPTIONS_H
