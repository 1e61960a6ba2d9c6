// What a remote child costs: messages per second from the application to a
// worker in a node process, the round trip application -> remote worker ->
// application, and the time from ADDCOMPONENTS to the remote child's success
// reply. Each figure runs against a server started for it on loopback.
#include <KelpnetDefs.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "RemoteWorkerBench.h"
#include "ServerTestSupport.h"

namespace {

using namespace kntest;
using Clock = std::chrono::steady_clock;

using remote_bench::RemoteWorker;

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const size_t at = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[at];
}

// Bursts of range(0) messages, each closed by a ping whose pong proves that
// the worker saw them all. The end of a burst waits for the peer's delayed
// acknowledgement (the sockets keep their transmission delay), which short
// bursts show and long ones spread out.
void BM_MessagesToRemoteWorker(benchmark::State& state, const char* name, uint32 encoding) {
  RemoteWorker remote(name, encoding);
  if (!remote.Ready()) {
    state.SkipWithError("no remote child");
    return;
  }
  const int burst = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (!remote.Burst(burst)) {
      state.SkipWithError("the worker missed messages");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK_CAPTURE(BM_MessagesToRemoteWorker, none, "none", KN_ENCODING_NONE)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_MessagesToRemoteWorker, batch, "batch", KN_ENCODING_BATCH)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RoundTripToRemoteWorker(benchmark::State& state) {
  RemoteWorker remote("none", KN_ENCODING_NONE);
  if (!remote.Ready()) {
    state.SkipWithError("no remote child");
    return;
  }
  std::vector<double> micros;
  int32 seq = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    if (!remote.PingPong(seq++)) {
      state.SkipWithError("no pong");
      return;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.counters["p50_us"] = Percentile(micros, 0.50);
  state.counters["p99_us"] = Percentile(micros, 0.99);
}
BENCHMARK(BM_RoundTripToRemoteWorker)->Unit(benchmark::kMicrosecond)->UseRealTime();

// From an ADDCOMPONENTS with one remote child to its success reply; each
// child is removed again before the next is added.
void BM_AddRemoteChild(benchmark::State& state) {
  ServerProcess server;
  if (!server.Launch()) {
    state.SkipWithError("no server");
    return;
  }
  TestTree tree;
  std::vector<double> millis;
  int serial = 0;
  for (auto _ : state) {
    const std::string name = "child" + std::to_string(serial++);
    BMessage add = AddCommand("");
    const KNNodeSpec child = RemoteChild(name.c_str(), server.Port());
    add.AddFlat(KN_NAME_CHILDREN, &child);
    const Clock::time_point start = Clock::now();
    tree.Send(add);
    if (tree.App().WaitFor(WithCode(kSuccess), 1).size() != 1) {
      state.SkipWithError("no success reply");
      return;
    }
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    state.PauseTiming();
    BMessage remove(KN_COMMAND_REMOVECOMPONENTS);
    remove.AddString(KN_NAME_TO, "");
    remove.AddString(KN_NAME_CHILDREN, name.c_str());
    tree.Send(remove);
    WaitForChildren(server.Pid(), 0);
    tree.App().Forget();
    state.ResumeTiming();
  }
  state.counters["median_ms"] = Percentile(millis, 0.50);
}
BENCHMARK(BM_AddRemoteChild)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
