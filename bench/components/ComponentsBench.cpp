// Routing one message at a node with 100 children through the wild-path
// sorter, and building and destroying a worker whose add-on is loaded.
// Run from the build directory, where the test add-on lives.
#include <KNDefaultAccessPolicy.h>
#include <KNDistributableObject.h>
#include <KNFileSpec.h>
#include <KNNodeSpec.h>
#include <KNWildPathSorter.h>
#include <KelpnetDefs.h>
#include <Message.h>
#include <Messenger.h>
#include <benchmark/benchmark.h>
#include <knNode.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// A christened node that never runs, as the sorter's home.
std::unique_ptr<knNode> MakeNode(const char* path) {
  auto node = std::make_unique<knNode>(
      BMessenger(), 11, 10, BMessage(), KNNodeSpec("bench"), false,
      new KNDefaultAccessPolicy(2958, 0, nullptr, B_NORMAL_PRIORITY, KN_ENCODING_NONE));
  BMessage christening(KN_INTERNAL_NODEPATH);
  christening.AddString(KN_NAME_PATH, path);
  node->Christen(&christening);
  return node;
}

// What a node asks its sorter for one message: up, each child, locally,
// then the rewrite for the next hop.
void RouteAtNodeWith100Children(benchmark::State& state, const char* target) {
  std::unique_ptr<knNode> node = MakeNode("/");
  KNWildPathSorter sorter;
  sorter.setNode(node.get());
  std::vector<KNNodeSpec> children;
  children.emplace_back("a");
  for (int i = 1; i < 100; i++) children.emplace_back(("n" + std::to_string(i)).c_str());
  const KNNodeSpec self("bench");
  BMessage message(B_MAKE_TYPE_CODE('u', 's', 'e', 'r'));
  message.AddString(KN_NAME_TO, target);

  int64_t chosen = 0;
  for (auto _ : state) {
    BMessage copy(message);
    bool up = sorter.DoesMessageGoToNode(copy, self, KN_STREAM_FLAG_PARENT | KN_STREAM_FLAG_LOCAL);
    for (const KNNodeSpec& child : children)
      chosen += sorter.DoesMessageGoToNode(copy, child, KN_STREAM_FLAG_LOCAL);
    bool local = sorter.DoesMessageDistributeLocally(copy);
    sorter.BeforeMessageRelay(copy);
    benchmark::DoNotOptimize(up);
    benchmark::DoNotOptimize(local);
    benchmark::DoNotOptimize(copy);
  }
  state.counters["chosen/msg"] =
      benchmark::Counter(static_cast<double>(chosen) / static_cast<double>(state.iterations()));
  sorter.setNode(nullptr);
}

void BM_WildPathRoute_Literal(benchmark::State& state) {
  RouteAtNodeWith100Children(state, "a/b/c");
}
BENCHMARK(BM_WildPathRoute_Literal);

void BM_WildPathRoute_Wildcard(benchmark::State& state) {
  RouteAtNodeWith100Children(state, "n*/b/c");
}
BENCHMARK(BM_WildPathRoute_Wildcard);

void BM_CreateDeleteLoadedWorker(benchmark::State& state) {
  BMessage archive;
  archive.AddString("class", "TestWorker");
  KNFileSpec spec;
  spec.AddFlavor(KNFlavor("add-ons/x86/TestWorker", KN_ARCHITECTURE_X86, true));
  archive.AddFlat(KN_NAME_ADDONSPEC, &spec);
  // Keeps the add-on loaded, so each pair only shares it.
  KNDistributableObject* holder = KNCreateDistributableObject(archive);
  if (holder == nullptr) {
    state.SkipWithError("add-ons/x86/TestWorker not found: run from the build directory");
    return;
  }
  for (auto _ : state) {
    KNDistributableObject* object = KNCreateDistributableObject(archive);
    benchmark::DoNotOptimize(object);
    KNDeleteDistributableObject(object);
  }
  KNDeleteDistributableObject(holder);
}
BENCHMARK(BM_CreateDeleteLoadedWorker);

}  // namespace

BENCHMARK_MAIN();
