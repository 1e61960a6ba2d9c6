/*
 * Measures each selected row by calling its two sides in turn, then reduces each side's rounds to
 * a median and prints a Markdown table line. NaN carries two meanings through the code: a failed
 * round, which Median drops, and a row without a target, which prints as a dash.
 */
#include "PeerRounds.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace peers {

// Takes its own copy because it removes and sorts. An even count averages the two middle values,
// so 1, 2, 4, 9 gives 3; with no valid round left the result is NaN.
double Median(std::vector<double> values) {
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }),
               values.end());
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void RunRows(const std::vector<Row>& rows, int rounds, const std::string& filter) {
  std::printf("| path | Kelpnet | peer | peer figure | ratio | target |\n");
  std::printf("|---|---:|---|---:|---:|---:|\n");
  std::fflush(stdout);
  for (const Row& row : rows) {
    // An empty filter is found in every path and so selects all rows.
    if (row.path.find(filter) == std::string::npos) continue;
    // The sides live until the end of this loop pass, so whatever they own is released before the
    // next row is made.
    const Sides sides = row.make();
    std::vector<double> ours, theirs;
    for (int round = 0; round < rounds; round++) {
      if (round % 2 == 0) {
        ours.push_back(sides.kelpnet());
        theirs.push_back(sides.peer());
      } else {
        theirs.push_back(sides.peer());
        ours.push_back(sides.kelpnet());
      }
    }
    const double mine = Median(ours);
    const double peer = Median(theirs);
    const double ratio = mine / peer;
    std::string target = "-";
    if (!std::isnan(row.target)) {
      // A NaN ratio fails both comparisons, so a side whose rounds all failed shows as missed.
      const bool met = row.better == Better::kHigher ? ratio >= row.target : ratio <= row.target;
      char text[32];
      std::snprintf(text, sizeof text, "%s %.2f%s",
                    row.better == Better::kHigher ? ">=" : "<=", row.target, met ? "" : " missed");
      target = text;
    }
    std::printf("| %s | %.4g %s | %s | %.4g %s | %.2f | %s |\n", row.path.c_str(), mine,
                row.unit.c_str(), row.peerName.c_str(), peer, row.unit.c_str(), ratio,
                target.c_str());
    std::fflush(stdout);
  }
}

}  // namespace peers
