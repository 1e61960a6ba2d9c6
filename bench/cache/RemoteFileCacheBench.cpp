// Shipping files down a chain of node processes: the root in this process,
// a remote child and a remote grandchild, each node process started by a
// server of its own that runs in a directory of its own (so each keeps its
// own cache). Compared, in the same run, with the loopback baseline of the
// other file; and the peak memory of every process of the chain when a large
// file passes through.
#include <KNFileSpec.h>
#include <KNFlavor.h>
#include <KNNodeSpec.h>
#include <KelpnetDefs.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "RemoteChainBench.h"
#include "ServerTestSupport.h"

namespace {

using namespace kntest;
using remote_chain::RemoteChain;

// Forgets the peak resident size this process reached so far, so that
// VmHWM shows the peak of what follows.
void ResetOwnPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_Ship16MiBThroughTwoRemoteHops(benchmark::State& state) {
  RemoteChain chain;
  if (!chain.Start()) {
    state.SkipWithError("the chain did not come up");
    return;
  }
  const std::string data = RemoteChain::MakeDataFile("addon.bin", 16u << 20);
  for (auto _ : state) {
    state.PauseTiming();
    RemoteChain::Forget(data);
    state.ResumeTiming();
    if (!chain.Ship(data)) {
      state.SkipWithError("the file did not arrive");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * (16 << 20));
}
BENCHMARK(BM_Ship16MiBThroughTwoRemoteHops)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peaks in MiB: of this process (the root) while the file passes, and of
// each node process over its whole life, with what it had before the file.
void BM_Ship64MiBThroughThreeRemoteLevels(benchmark::State& state) {
  RemoteChain chain;
  if (!chain.Start()) {
    state.SkipWithError("the chain did not come up");
    return;
  }
  const std::string data = RemoteChain::MakeDataFile("big.bin", 64u << 20);
  const pid_t child = chain.ChildPid();
  const pid_t grand = chain.GrandchildPid();
  const long childBefore = ProcStatusValue(child, "VmHWM");
  const long grandBefore = ProcStatusValue(grand, "VmHWM");
  ResetOwnPeak();
  const long rootBefore = ProcStatusValue(getpid(), "VmRSS");
  for (auto _ : state) {
    if (!chain.Ship(data)) {
      state.SkipWithError("the file did not arrive");
      return;
    }
  }
  const double MiB = 1024;
  state.counters["root_peak_MiB"] = ProcStatusValue(getpid(), "VmHWM") / MiB;
  state.counters["root_before_MiB"] = rootBefore / MiB;
  state.counters["child_peak_MiB"] = ProcStatusValue(child, "VmHWM") / MiB;
  state.counters["child_before_MiB"] = childBefore / MiB;
  state.counters["grand_peak_MiB"] = ProcStatusValue(grand, "VmHWM") / MiB;
  state.counters["grand_before_MiB"] = grandBefore / MiB;
}
BENCHMARK(BM_Ship64MiBThroughThreeRemoteLevels)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
