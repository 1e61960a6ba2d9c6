// One burst of loads to a worker in a node process, sent with the send
// queue's default bound or with a bound too large to bind, and nothing else:
// a program for an instruction counter. Run it twice per bound with two
// counts; the difference of the totals is what the extra messages cost,
// without the set-up.
//
//   bench_send_queue_burst bound|unbound BYTES COUNT
//
// Run it in the build directory (it starts the server program from there).
// Exit status 0 once the worker has seen every load.
#include <KelpnetDefs.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "RemoteWorkerBench.h"

int main(int argc, char** argv) {
  const bool bound = argc == 4 && std::strcmp(argv[1], "bound") == 0;
  if (argc != 4 || (!bound && std::strcmp(argv[1], "unbound") != 0) || std::atol(argv[2]) <= 0 ||
      std::atoi(argv[3]) <= 0) {
    std::fprintf(stderr, "usage: %s bound|unbound BYTES COUNT\n", argv[0]);
    return 2;
  }
  const int32 limit = bound ? 0 : std::numeric_limits<int32>::max();
  remote_bench::RemoteWorker remote("none", KN_ENCODING_NONE, size_t(std::atol(argv[2])), limit);
  if (!remote.Ready()) {
    std::fprintf(stderr, "%s: no remote child\n", argv[0]);
    return 1;
  }
  if (!remote.Burst(std::atoi(argv[3]))) {
    std::fprintf(stderr, "%s: the worker missed loads\n", argv[0]);
    return 1;
  }
  return 0;
}
