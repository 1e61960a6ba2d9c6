// Costs of the message operations on the hot paths: building, finding,
// copying, flattening and unflattening a typical 10-field message, and
// flattening a 1 MiB data field against a plain memcpy of 1 MiB.
#include <Message.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Memory from aligned_alloc has to go back through free; the default deleter of unique_ptr would
// call delete on it.
struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};
using Aligned = std::unique_ptr<char, FreeDeleter>;

// 64-byte aligned, so memcpy speed does not hinge on where malloc put it.
Aligned AlignedBuffer(size_t size) {
  // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up: 64
  // stays 64, and 65 becomes 128.
  Aligned buffer(static_cast<char*>(aligned_alloc(64, (size + 63) / 64 * 64)));
  // Writing every requested byte makes the system map the pages now, so that first-touch page
  // faults do not land in a timed loop.
  memset(buffer.get(), 1, size);
  return buffer;
}

// Ints, strings and one nested message, as the framework's routed messages
// carry them.
void AddTenFields(BMessage& m) {
  m.AddInt32("knCID", 12);
  m.AddString("knTo", "/root/child/*");
  // A second value under the same name: the message ends up with ten names but eleven values, and
  // BM_FindString asks for this one by index 1.
  m.AddString("knTo", "/root/other");
  m.AddInt32("knTagRef", 7);
  m.AddString("knFrom", "/root");
  m.AddInt64("stamp", 1234567890123ll);
  m.AddBool("urgent", true);
  m.AddString("payload", "some text of a few dozen bytes for the worker");
  m.AddInt32("count", 3);
  BMessage reply('rply');
  reply.AddString("knFrom", "/root/child");
  reply.AddInt32("code", 1);
  m.AddMessage("knOnSuccess", &reply);
  m.AddDouble("ratio", 0.5);
}

BMessage TenFields() {
  BMessage m('user');
  AddTenFields(m);
  return m;
}

// Construction and destruction of the message, and of the nested reply, are inside the timed loop
// along with the adds.
void BM_AddTenFields(benchmark::State& state) {
  for (auto _ : state) {
    BMessage m('user');
    AddTenFields(m);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_AddTenFields);

void BM_FindInt32(benchmark::State& state) {
  const BMessage m = TenFields();
  int32 value = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.FindInt32("count", &value));
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_FindInt32);

void BM_FindString(benchmark::State& state) {
  const BMessage m = TenFields();
  for (auto _ : state) benchmark::DoNotOptimize(m.FindString("knTo", 1));
}
BENCHMARK(BM_FindString);

void BM_CopyTenFields(benchmark::State& state) {
  const BMessage m = TenFields();
  for (auto _ : state) {
    BMessage copy(m);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyTenFields);

// Each iteration makes two move assignments, there and back, so that a holds the full message
// again when the next one starts. The time shown is for the pair.
void BM_MoveTenFields(benchmark::State& state) {
  BMessage a = TenFields();
  BMessage b;
  for (auto _ : state) {
    b = std::move(a);
    a = std::move(b);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_MoveTenFields);

void BM_FlattenTenFields(benchmark::State& state) {
  const BMessage m = TenFields();
  // The buffer is sized and allocated once, so the loop times the flattening alone.
  std::vector<char> buffer(m.FlattenedSize());
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.Flatten(buffer.data(), buffer.size()));
    benchmark::ClobberMemory();
  }
  state.counters["bytes"] = buffer.size();
}
BENCHMARK(BM_FlattenTenFields);

void BM_UnflattenTenFields(benchmark::State& state) {
  const BMessage m = TenFields();
  std::vector<char> buffer(m.FlattenedSize());
  m.Flatten(buffer.data(), buffer.size());
  // One target is reused across iterations, so from the second one on Unflatten also has to
  // replace the fields left by the previous pass.
  BMessage target;
  for (auto _ : state) {
    if (target.Unflatten(buffer.data(), buffer.size()) != B_OK) state.SkipWithError("unflatten");
    benchmark::DoNotOptimize(target);
  }
}
BENCHMARK(BM_UnflattenTenFields);

const size_t kMiB = 1 << 20;

void BM_FlattenMiB(benchmark::State& state) {
  Aligned blob = AlignedBuffer(kMiB);
  BMessage m('mega');
  m.AddData("knData", B_ANY_TYPE, blob.get(), kMiB);
  const size_t size = m.FlattenedSize();
  // The capacity is rounded up to 64 bytes, but Flatten is still told the exact flattened size.
  Aligned buffer = AlignedBuffer(size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.Flatten(buffer.get(), size));
    benchmark::ClobberMemory();
  }
  // Only the payload is counted, not the bytes the message format adds, which keeps the rate
  // directly comparable with BM_MemcpyMiB.
  state.SetBytesProcessed(int64_t(state.iterations()) * kMiB);
}
BENCHMARK(BM_FlattenMiB);

void BM_MemcpyMiB(benchmark::State& state) {
  Aligned source = AlignedBuffer(kMiB);
  Aligned destination = AlignedBuffer(kMiB);
  for (auto _ : state) {
    memcpy(destination.get(), source.get(), kMiB);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kMiB);
}
BENCHMARK(BM_MemcpyMiB);

}  // namespace

BENCHMARK_MAIN();
