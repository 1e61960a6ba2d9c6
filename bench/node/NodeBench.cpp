// Local trees at work: messages per second from the application to a worker
// two hops below the root, the time a broadcast over a thousand nodes takes
// to complete, and the memory an idle node holds.
#include <KNDefaultAccessPolicy.h>
#include <KNFileSpec.h>
#include <KNNodeSpec.h>
#include <KNRootNode.h>
#include <KNWorker.h>
#include <KelpnetDefs.h>
#include <Looper.h>
#include <Message.h>
#include <Messenger.h>
#include <OS.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

enum : uint32 {
  kWork = B_MAKE_TYPE_CODE('w', 'o', 'r', 'k'),
  kDone = B_MAKE_TYPE_CODE('d', 'o', 'n', 'e'),
};

// Counts events and lets one thread wait for a number of them.
class Counter {
 public:
  void Hit() {
    std::lock_guard<std::mutex> lock(fMutex);
    if (++fCount >= fWanted) fReached.notify_all();
  }
  void WaitFor(int64 count) {
    std::unique_lock<std::mutex> lock(fMutex);
    fWanted = count;
    fReached.wait(lock, [&] { return fCount >= fWanted; });
  }
  int64 Count() {
    std::lock_guard<std::mutex> lock(fMutex);
    return fCount;
  }

 private:
  std::mutex fMutex;
  std::condition_variable fReached;
  int64 fCount = 0;
  int64 fWanted = 0;
};

Counter gWorked;

// Counts every message it gets.
class CountingWorker : public KNWorker {
 public:
  explicit CountingWorker(BMessage* archive) : KNWorker(archive) {}
  ~CountingWorker() override { Stop(); }
  static BArchivable* Instantiate(BMessage* archive) {
    if (!validate_instantiation(archive, "CountingWorker")) return nullptr;
    return new CountingWorker(archive);
  }
  const char* GetName() const override { return "counter"; }
  void MessageReceived(BMessage*) override { gWorked.Hit(); }
};

}  // namespace

B_EXPORT_INSTANTIATION(CountingWorker)

namespace {

// The application side: counts what comes up, completions apart.
class AppLooper : public BLooper {
 public:
  void MessageReceived(BMessage* message) override {
    if (message->what == kDone) done.Hit();
  }
  Counter done;
};

// The archive of a worker whose class is part of this program: its spec's
// one flavor is this program's file, not an add-on.
BMessage CountingWorkerArchive() {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  self[length > 0 ? length : 0] = '\0';
  BMessage archive;
  archive.AddString("class", "CountingWorker");
  KNFileSpec spec;
  spec.AddFlavor(KNFlavor(self, KN_ARCHITECTURE_X86, false));
  archive.AddFlat(KN_NAME_ADDONSPEC, &spec);
  return archive;
}

// A root node with its application looper; commands wait for completion.
class Tree {
 public:
  Tree() {
    app = new AppLooper;
    app->Run();
    root = KNCreateRootNode(BMessenger(app), nullptr);
    root->Run();
    to = BMessenger(root);
  }
  ~Tree() {
    BMessage quit(KN_COMMAND_QUIT);
    to.SendMessage(&quit);
    // The root goes first; its destructor ends the rest.
    while (to.IsValid()) snooze(1000);
    if (app->Lock()) app->Quit();
  }

  void SendAndWait(BMessage message) {
    BMessage done(kDone);
    done.AddString(KN_NAME_TO, "/..");
    message.AddMessage(KN_NAME_WHENDONE, &done);
    const int64 before = app->done.Count();
    to.SendMessage(&message);
    app->done.WaitFor(before + 1);
  }

  void AddChildren(const char* parents, int32 count) {
    BMessage add(KN_COMMAND_ADDCOMPONENTS);
    add.AddString(KN_NAME_TO, parents);
    for (int32 i = 0; i < count; i++) {
      KNNodeSpec spec(("n" + std::to_string(i)).c_str());
      add.AddFlat(KN_NAME_CHILDREN, &spec);
    }
    SendAndWait(add);
  }

  // 1 + 9 + 90 + 900 nodes.
  void BuildThousand() {
    AddChildren("", 9);
    AddChildren("*", 10);
    AddChildren("*/*", 10);
  }

  AppLooper* app;
  BLooper* root;
  BMessenger to;
};

size_t ResidentBytes() {
  long pages = 0, resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(statm);
  return static_cast<size_t>(resident) * sysconf(_SC_PAGESIZE);
}

// Registered first: it needs a process whose freed thread stacks have not yet
// been cached for reuse by the trees of the other benchmarks. Run it alone
// (--benchmark_filter=IdleNodeMemory) for one figure per fresh process.
void BM_IdleNodeMemory(benchmark::State& state) {
  for (auto _ : state) {
    Tree tree;
    const size_t before = ResidentBytes();
    tree.BuildThousand();
    const size_t after = ResidentBytes();
    state.counters["KiB_per_node"] = (after - before) / 1000.0 / 1024.0;
  }
}
BENCHMARK(BM_IdleNodeMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_MessagesToAWorkerTwoHopsDown(benchmark::State& state) {
  Tree tree;
  tree.AddChildren("", 1);
  tree.AddChildren("n0", 1);
  BMessage add(KN_COMMAND_ADDCOMPONENTS);
  add.AddString(KN_NAME_TO, "n0/n0");
  BMessage archive = CountingWorkerArchive();
  add.AddMessage(KN_NAME_WORKERS, &archive);
  tree.SendAndWait(add);

  const int32 batch = static_cast<int32>(state.range(0));
  BMessage work(kWork);
  work.AddString(KN_NAME_TO, "n0/n0");
  work.AddInt32("payload", 42);
  int64 sent = gWorked.Count();
  for (auto _ : state) {
    for (int32 i = 0; i < batch; i++) tree.to.SendMessage(&work);
    sent += batch;
    gWorked.WaitFor(sent);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_MessagesToAWorkerTwoHopsDown)
    ->Arg(20000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_BroadcastCompletionOverAThousandNodes(benchmark::State& state) {
  Tree tree;
  tree.BuildThousand();
  BMessage broadcast(kWork);
  for (auto _ : state) tree.SendAndWait(broadcast);
}
BENCHMARK(BM_BroadcastCompletionOverAThousandNodes)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
