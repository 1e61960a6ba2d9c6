// Message passing between loopers: throughput looper to looper, from a plain
// thread through a messenger, and ping-pong latency.
#include <Looper.h>
#include <Message.h>
#include <Messenger.h>
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <functional>
#include <mutex>

namespace {

enum : uint32 {
  kGo = B_MAKE_TYPE_CODE('g', 'o', ' ', ' '),
  kData = B_MAKE_TYPE_CODE('d', 'a', 't', 'a'),
  kBall = B_MAKE_TYPE_CODE('b', 'a', 'l', 'l')
};

constexpr int32 kBatch = 20000;

// Counts down to zero; the benchmark thread waits for it.
class Countdown {
 public:
  void Reset(int32 count) {
    std::lock_guard<std::mutex> lock(fMutex);
    fLeft = count;
  }
  void Hit() {
    std::lock_guard<std::mutex> lock(fMutex);
    if (--fLeft == 0) fZero.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(fMutex);
    fZero.wait(lock, [&] { return fLeft <= 0; });
  }

 private:
  std::mutex fMutex;
  std::condition_variable fZero;
  int32 fLeft = 0;
};

class FunctionLooper : public BLooper {
 public:
  explicit FunctionLooper(std::function<void(BMessage*)> handling)
      : BLooper("bench looper"), fHandling(std::move(handling)) {}
  void MessageReceived(BMessage* message) override { fHandling(message); }

 private:
  std::function<void(BMessage*)> fHandling;
};

// Ends a running looper.
void Stop(BLooper* looper) {
  if (looper->Lock()) looper->Quit();
}

BMessage SmallMessage() {
  BMessage message(kData);
  message.AddInt32("n", 7);
  return message;
}

// One looper posts a batch of copies to another from inside its handler.
void BM_LooperToLooper(benchmark::State& state) {
  Countdown received;
  auto* receiver = new FunctionLooper([&](BMessage* message) {
    if (message->what == kData) received.Hit();
  });
  const BMessenger toReceiver(receiver);
  auto* sender = new FunctionLooper([&](BMessage* message) {
    if (message->what != kGo) return;
    BMessage small = SmallMessage();
    for (int32 i = 0; i < kBatch; ++i) toReceiver.SendMessage(&small);
  });
  receiver->Run();
  sender->Run();
  for (auto _ : state) {
    received.Reset(kBatch);
    sender->PostMessage(kGo);
    received.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  Stop(sender);
  Stop(receiver);
}

BENCHMARK(BM_LooperToLooper)->UseRealTime()->Unit(benchmark::kMillisecond);

// The benchmark's own (plain) thread sends a batch through a messenger.
void BM_MessengerFromPlainThread(benchmark::State& state) {
  Countdown received;
  auto* receiver = new FunctionLooper([&](BMessage* message) {
    if (message->what == kData) received.Hit();
  });
  receiver->Run();
  const BMessenger toReceiver(receiver);
  BMessage small = SmallMessage();
  for (auto _ : state) {
    received.Reset(kBatch);
    for (int32 i = 0; i < kBatch; ++i) toReceiver.SendMessage(&small);
    received.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  Stop(receiver);
}
BENCHMARK(BM_MessengerFromPlainThread)->UseRealTime()->Unit(benchmark::kMillisecond);

// A ball bounces between two loopers; one round trip is two posts and two
// dispatches, each waking the other thread.
void BM_PingPongRoundTrip(benchmark::State& state) {
  constexpr int32 kRoundTrips = 2000;
  Countdown finished;
  BMessenger toA, toB;
  int32 left = 0;  // touched only by looper A's thread while a rally runs
  auto* a = new FunctionLooper([&](BMessage* message) {
    if (message->what == kGo) left = kRoundTrips;
    if (message->what == kBall && --left == 0) {
      finished.Hit();
      return;
    }
    toB.SendMessage(kBall);
  });
  auto* b = new FunctionLooper([&](BMessage* message) {
    if (message->what == kBall) toA.SendMessage(kBall);
  });
  toA = BMessenger(a);
  toB = BMessenger(b);
  a->Run();
  b->Run();
  for (auto _ : state) {
    finished.Reset(1);
    a->PostMessage(kGo);
    finished.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
  // Seconds per round trip, printed with an SI prefix.
  state.counters["round_trip"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kRoundTrips),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  Stop(a);
  Stop(b);
}
BENCHMARK(BM_PingPongRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
