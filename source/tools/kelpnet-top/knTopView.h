// What kelpnet-top shows: one status listener's answer read into rows, and
// the rows as an indented table or as JSON. Plain data and functions.
#ifndef _KN_TOP_VIEW_H
#define _KN_TOP_VIEW_H

#include <Message.h>
#include <SupportDefs.h>

#include <map>
#include <string>
#include <vector>

struct knTopNode {
  std::string path;
  bool hasStats = false;  // false: the node answered without counters
  std::string host;
  int32 pid = 0;
  std::vector<std::string> workers;
  uint64 in = 0;
  uint64 out = 0;
  uint64 failures = 0;
  uint64 drops = 0;
  uint64 queue = 0;
  uint64 queueHigh = 0;
  int32 encoding = 0;
  // Messages per second since the sample before; negative: not known.
  double inRate = -1;
  double outRate = -1;
};

struct knTopSample {
  std::vector<knTopNode> nodes;  // by path, each once
  bool complete = false;
  bigtime_t taken = 0;
};

// The rows of a listener's answer taken at `taken` (µs), with rates against
// `previous` when it is not null.
knTopSample knReadTopSample(const BMessage& answer, bigtime_t taken, const knTopSample* previous);

std::string knTopTable(const knTopSample& sample);
std::string knTopJson(const knTopSample& sample);

#endif  // _KN_TOP_VIEW_H
