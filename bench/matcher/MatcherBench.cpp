// What a routing decision pays for a name test: setting a simple expression
// and matching a short name, with the pattern compiled before or not.
#include <KNStringMatcher.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

const char* const kPatterns[] = {"worker*",       "a,b,c", "node?", "*.cache",
                                 "stroke*,oval*", "box",   "w*r",   "x\\,y"};

// The sorter's common case: the same pattern before every match.
void BM_SameSimpleExpression(benchmark::State& state) {
  KNStringMatcher matcher;
  for (auto _ : state) {
    matcher.SetSimpleExpression("worker*");
    benchmark::DoNotOptimize(matcher.Match("worker7"));
  }
}
BENCHMARK(BM_SameSimpleExpression);

// Patterns taking turns, each found in the process-wide cache.
void BM_CachedSimpleExpression(benchmark::State& state) {
  KNStringMatcher matcher;
  size_t next = 0;
  for (auto _ : state) {
    matcher.SetSimpleExpression(kPatterns[next]);
    benchmark::DoNotOptimize(matcher.Match("worker7"));
    next = (next + 1) % (sizeof(kPatterns) / sizeof(kPatterns[0]));
  }
}
BENCHMARK(BM_CachedSimpleExpression);

// A pattern never seen before each time: translation and compilation.
void BM_ColdSimpleExpression(benchmark::State& state) {
  std::vector<std::string> patterns;
  for (int i = 0; i < 100000; i++) patterns.push_back("worker" + std::to_string(i) + "*,node?");
  KNStringMatcher matcher;
  size_t next = 0;
  for (auto _ : state) {
    matcher.SetSimpleExpression(patterns[next].c_str());
    benchmark::DoNotOptimize(matcher.Match("worker7"));
    if (++next == patterns.size()) {
      // A fresh set, so that no pattern can still be cached.
      state.PauseTiming();
      for (std::string& pattern : patterns) pattern += "x";
      next = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_ColdSimpleExpression);

}  // namespace

BENCHMARK_MAIN();
