// How the tree scales, four series in one run, each with its throughput
// (items_per_second) and its round trip (round_trip_p50_us): against the
// depth of a chain of local nodes (1..8), the fan-out of a broadcast to local
// nodes, to completion (1..1,000), the number of node processes (1..16) and
// the size of a message to a worker in a node process (100 B..16 MiB).
#include <KelpnetDefs.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "RemoteWorkerBench.h"
#include "ServerTestProtocol.h"
#include "ServerTestSupport.h"

namespace {

using namespace kntest;
using Clock = std::chrono::steady_clock;

constexpr size_t kPayloadBytes = 100;

// A tree in this process, with servers for its remote children; every node
// named in `workerNodes` gets the server tests' worker.
class ScalingTree {
 public:
  // Adds `children` (local when `port` < 0) below `parent`, waiting for one
  // success reply per child; false when one is missing.
  bool AddChildren(const std::string& parent, const std::vector<std::string>& names, int port) {
    BMessage add = AddCommand(parent.c_str());
    for (const std::string& name : names) {
      const KNNodeSpec child =
          port < 0 ? KNNodeSpec(name.c_str()) : RemoteChild(name.c_str(), port);
      add.AddFlat(KN_NAME_CHILDREN, &child);
    }
    return Command(add, names.size());
  }

  bool AddWorker(const std::string& node) {
    BMessage add = AddCommand(node.c_str());
    BMessage worker = WorkerArchive("w");
    add.AddMessage(KN_NAME_WORKERS, &worker);
    return Command(add, 1);
  }

  // Sends `count` loads to `to`, then a ping; true once `workers` pongs came.
  bool Burst(const std::string& to, int count, size_t payloadBytes, size_t workers) {
    BMessage load(servertest::kLoad);
    load.AddString(KN_NAME_TO, to.c_str());
    const std::string payload(payloadBytes, 'p');
    load.AddData("payload", B_RAW_TYPE, payload.data(), static_cast<ssize_t>(payload.size()));
    for (int i = 0; i < count; i++) tree.Send(load);
    return PingAll(to, workers);
  }

  bool PingAll(const std::string& to, size_t workers) {
    BMessage ping(servertest::kPing);
    ping.AddString(KN_NAME_TO, to.c_str());
    tree.Send(ping);
    const bool answered =
        tree.App().WaitFor(WithCode(servertest::kPong), workers).size() == workers;
    tree.App().Forget();
    return answered;
  }

  // Sends `count` messages to `to` and waits for all their completions.
  bool Broadcast(const std::string& to, size_t count = 1) {
    BMessage message(servertest::kLoad);
    message.AddString(KN_NAME_TO, to.c_str());
    BMessage done = ReplyTemplate(kDone);
    message.AddMessage(KN_NAME_WHENDONE, &done);
    for (size_t i = 0; i < count; i++) tree.Send(message);
    const bool completed = tree.App().WaitFor(WithCode(kDone), count).size() == count;
    tree.App().Forget();
    return completed;
  }

 private:
  bool Command(BMessage& command, size_t replies) {
    tree.Send(command);
    const bool ok = tree.App().WaitFor(WithCode(kSuccess), replies).size() == replies;
    tree.App().Forget();
    return ok;
  }

  TestTree tree;
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// A chain d0/d1/.../d<depth-1> with the worker at its far end.
std::string MakeChain(ScalingTree& tree, int depth) {
  std::string path;
  for (int level = 0; level < depth; level++) {
    const std::string name = "d" + std::to_string(level);
    if (!tree.AddChildren(path, {name}, -1)) return "";
    path = path.empty() ? name : path + "/" + name;
  }
  return tree.AddWorker(path) ? path : "";
}

void BM_ChainDepth(benchmark::State& state) {
  ScalingTree tree;
  const std::string bottom = MakeChain(tree, static_cast<int>(state.range(0)));
  if (bottom.empty()) {
    state.SkipWithError("no chain");
    return;
  }
  const int burst = 10000;
  std::vector<double> micros;
  for (auto _ : state) {
    if (!tree.Burst(bottom, burst, kPayloadBytes, 1)) {
      state.SkipWithError("the worker missed messages");
      return;
    }
    state.PauseTiming();
    for (int i = 0; i < 50; i++) {
      const Clock::time_point start = Clock::now();
      tree.PingAll(bottom, 1);
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * burst);
  state.counters["round_trip_p50_us"] = Median(micros);
}
BENCHMARK(BM_ChainDepth)->DenseRange(1, 8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Broadcasts to "*" below the root with `fan-out` local children: bursts of
// them, each to its completion, and the round trip of one alone (sent, then
// completed everywhere). Items are nodes reached.
void BM_FanOutBroadcast(benchmark::State& state) {
  ScalingTree tree;
  const int fanOut = static_cast<int>(state.range(0));
  std::vector<std::string> names;
  for (int i = 0; i < fanOut; i++) names.push_back("f" + std::to_string(i));
  if (!tree.AddChildren("", names, -1)) {
    state.SkipWithError("no children");
    return;
  }
  const size_t burst = 20;
  std::vector<double> micros;
  for (auto _ : state) {
    if (!tree.Broadcast("*", burst)) {
      state.SkipWithError("no completion");
      return;
    }
    state.PauseTiming();
    for (int i = 0; i < 5; i++) {
      const Clock::time_point start = Clock::now();
      if (!tree.Broadcast("*")) {
        state.SkipWithError("no completion");
        return;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(burst) * fanOut);
  state.counters["round_trip_p50_us"] = Median(micros);
}
BENCHMARK(BM_FanOutBroadcast)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// `processes` node processes below the root, one worker each; bursts to all
// of them at once ("*"), and the round trip to all.
void BM_NodeProcesses(benchmark::State& state) {
  ServerProcess server;
  if (!server.Launch()) {
    state.SkipWithError("no server");
    return;
  }
  ScalingTree tree;
  const int processes = static_cast<int>(state.range(0));
  std::vector<std::string> names;
  for (int i = 0; i < processes; i++) names.push_back("p" + std::to_string(i));
  if (!tree.AddChildren("", names, server.Port())) {
    state.SkipWithError("no remote children");
    return;
  }
  for (const std::string& name : names)
    if (!tree.AddWorker(name)) {
      state.SkipWithError("no worker");
      return;
    }
  const int burst = 1000;
  std::vector<double> micros;
  for (auto _ : state) {
    if (!tree.Burst("*", burst, kPayloadBytes, static_cast<size_t>(processes))) {
      state.SkipWithError("a worker missed messages");
      return;
    }
    state.PauseTiming();
    for (int i = 0; i < 20; i++) {
      const Clock::time_point start = Clock::now();
      tree.PingAll("*", static_cast<size_t>(processes));
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    state.ResumeTiming();
  }
  // Messages delivered: each of the burst reaches every process.
  state.SetItemsProcessed(state.iterations() * burst * processes);
  state.counters["round_trip_p50_us"] = Median(micros);
}
BENCHMARK(BM_NodeProcesses)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Messages of range(0) bytes to a worker in a node process: bursts of about
// 64 MiB, and the round trip of one message (sent, then answered by a pong
// the worker sends once it has it).
void BM_MessageSize(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  remote_bench::RemoteWorker remote("none", KN_ENCODING_NONE, size);
  if (!remote.Ready()) {
    state.SkipWithError("no remote child");
    return;
  }
  const int burst =
      static_cast<int>(std::max<size_t>(1, std::min<size_t>(10000, (64u << 20) / size)));
  std::vector<double> micros;
  for (auto _ : state) {
    if (!remote.Burst(burst)) {
      state.SkipWithError("the worker missed messages");
      return;
    }
    state.PauseTiming();
    for (int i = 0; i < 5; i++) {
      const Clock::time_point start = Clock::now();
      if (!remote.Burst(1)) {
        state.SkipWithError("the worker missed a message");
        return;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * burst);
  state.SetBytesProcessed(state.iterations() * burst * static_cast<int64_t>(size));
  state.counters["round_trip_p50_us"] = Median(micros);
}
BENCHMARK(BM_MessageSize)
    ->Arg(100)
    ->Arg(1 << 10)
    ->Arg(16 << 10)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
