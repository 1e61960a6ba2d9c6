// Side-by-side figures: a Kelpnet path and the peer a user would compare it
// with, measured in alternated rounds of one run, so that whatever else the
// machine does weighs on both alike. Only the medians and their ratio are
// meant to be quoted.
#ifndef PEER_ROUNDS_H
#define PEER_ROUNDS_H

#include <functional>
#include <string>
#include <vector>

namespace peers {

// One figure of one round: a rate (higher is better) or a time (lower is
// better), or NaN when the round failed.
using Round = std::function<double()>;

enum class Better { kHigher, kLower };

// Both sides of a row, made when the row starts and dropped when it ends,
// so that only one row's servers and processes run at a time.
struct Sides {
  Round kelpnet;
  Round peer;
};

struct Row {
  std::string path;      // what Kelpnet does
  std::string peerName;  // what it is compared with
  std::string unit;      // of both figures
  Better better;
  // The target of kelpnet/peer: at least this for rates, at most for times;
  // NaN when the peer is only a reference.
  double target;
  std::function<Sides()> make;
};

// Runs `rounds` alternated rounds of each row whose path contains `filter` (Kelpnet first in odd
// rounds, the peer first in even ones) and prints one table line per row as it finishes: both
// medians, their ratio and the target.
void RunRows(const std::vector<Row>& rows, int rounds, const std::string& filter);

double Median(std::vector<double> values);

}  // namespace peers

#endif  // PEER_ROUNDS_H
