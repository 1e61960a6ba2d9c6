// A slow consumer across processes: 100,000 loads of 1 KB from the
// application to a worker in a node process that takes 500 µs over each.
// Reports how long the application took to hand over every load, how long
// until the worker had them all, and the application's peak resident size
// (the whole process's, so run one benchmark per process: pick one with
// --benchmark_filter). The argument is the send queue's bound: 0 for the
// default, 2147483647 for one too large to bind. One iteration: the run
// takes a minute.
#include <RemoteWorkerBench.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <limits>

namespace {

constexpr int32 kLoads = 100000;
constexpr size_t kLoadBytes = 1024;
constexpr int32 kWorkMicros = 500;

double Megabytes(long kilobytes) { return static_cast<double>(kilobytes) / 1024.0; }

void BM_SlowRemoteConsumer(benchmark::State& state) {
  remote_bench::RemoteWorker remote("none", KN_ENCODING_NONE, kLoadBytes,
                                    static_cast<int32>(state.range(0)));
  if (!remote.Ready()) {
    state.SkipWithError("no remote child");
    return;
  }
  const long rssBefore = kntest::ProcStatusValue(getpid(), "VmRSS");
  double handedOverSeconds = 0, allSeenSeconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!remote.NumberedBurst(kLoads, kWorkMicros, &handedOverSeconds)) {
      state.SkipWithError("the worker missed loads or saw them out of order");
      return;
    }
    allSeenSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["rss_before_MB"] = Megabytes(rssBefore);
  state.counters["peak_rss_MB"] = Megabytes(kntest::ProcStatusValue(getpid(), "VmHWM"));
  state.counters["handed_over_s"] = handedOverSeconds;
  state.counters["all_seen_s"] = allSeenSeconds;
  state.counters["loads_per_s"] = kLoads / allSeenSeconds;
}
BENCHMARK(BM_SlowRemoteConsumer)
    ->ArgName("send_queue_limit")
    ->Arg(0)
    ->Arg(std::numeric_limits<int32>::max())
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
