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

#include "ServerTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace kntest;

constexpr char kRemoteScratch[] = "filecache-bench-remote";

// Forgets the peak resident size this process reached so far, so that
// VmHWM shows the peak of what follows.
void ResetOwnPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The root here, "child" on the near server and "child/grand" on the far
// one.
class RemoteChain {
 public:
  RemoteChain() {
    fs::remove_all(kRemoteScratch);
    fs::create_directories(Directory("near"));
    fs::create_directories(Directory("far"));
    fs::create_directories(Directory("data"));
  }
  ~RemoteChain() {
    tree.reset();
    std::error_code ignored;
    fs::remove_all(kRemoteScratch, ignored);
  }

  // False when a server or a child did not come up.
  bool Start() {
    if (!nearServer.Launch({}, fs::absolute(Directory("near")).string()) ||
        !farServer.Launch({}, fs::absolute(Directory("far")).string()))
      return false;
    tree = std::make_unique<TestTree>();
    BMessage add = AddCommand("");
    const KNNodeSpec child = RemoteChild("child", nearServer.Port());
    add.AddFlat(KN_NAME_CHILDREN, &child);
    tree->Send(add);
    if (tree->App().WaitFor(WithString(kSuccess, KN_NAME_FROM, "/"), 1).size() != 1) return false;
    add = AddCommand("child");
    const KNNodeSpec grand = RemoteChild("grand", farServer.Port());
    add.AddFlat(KN_NAME_CHILDREN, &grand);
    tree->Send(add);
    return tree->App().WaitFor(WithString(kSuccess, KN_NAME_FROM, "/child"), 1).size() == 1 &&
           ChildrenOf(nearServer.Pid()).size() == 1 && ChildrenOf(farServer.Pid()).size() == 1;
  }

  static std::string Directory(const char* name) {
    return std::string(kRemoteScratch) + "/" + name;
  }

  // A file of `size` bytes, named relative to this process's directory as
  // the nodes will name it below theirs.
  static std::string MakeDataFile(const char* name, size_t size) {
    const std::string path = Directory("data") + "/" + name;
    std::string contents(size, '\0');
    for (size_t i = 0; i < size; i++) contents[i] = static_cast<char>((i * 2654435761u) >> 24);
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  // Has the grandchild cache the file (the child caches it on the way);
  // false when the command failed or the copy is not there.
  bool Ship(const std::string& path) {
    tree->App().Forget();
    KNFileSpec spec;
    spec.AddFlavor(KNFlavor(path.c_str()));
    BMessage add = AddCommand("child/grand");
    add.AddFlat(KN_NAME_FILES, &spec);
    BMessage done = ReplyTemplate(kDone);
    add.AddMessage(KN_NAME_WHENDONE, &done);
    tree->Send(add);
    if (tree->App().WaitFor(WithCode(kDone), 1).size() != 1) return false;
    std::error_code error;
    return tree->App().Kept(WithCode(kFailure)).empty() &&
           fs::file_size(Copy("far", path), error) == fs::file_size(path, error) && !error;
  }

  // Removes both node processes' copies, so that the next shipment fetches
  // again.
  static void Forget(const std::string& path) {
    fs::remove(Copy("near", path));
    fs::remove(Copy("far", path));
  }

  pid_t ChildPid() { return ChildrenOf(nearServer.Pid())[0].pid; }
  pid_t GrandchildPid() { return ChildrenOf(farServer.Pid())[0].pid; }

 private:
  static std::string Copy(const char* node, const std::string& path) {
    return Directory(node) + "/" + path;
  }

  ServerProcess nearServer;
  ServerProcess farServer;
  std::unique_ptr<TestTree> tree;  // ends before the servers
};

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
