// A few loopers at work, side by side: a ping-pong pair, a counter fed by
// plain threads, and two loopers flooding each other through small queues.
// Each part reports to the application, which prints one line per part,
// quits once all have reported, and waits for every looper to end.
#include <Application.h>
#include <Looper.h>
#include <Message.h>
#include <Messenger.h>
#include <OS.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

enum : uint32 {
  kReport = B_MAKE_TYPE_CODE('r', 'p', 'r', 't'),
  kBall = B_MAKE_TYPE_CODE('b', 'a', 'l', 'l'),
  kCount = B_MAKE_TYPE_CODE('c', 'n', 't', ' '),
  kFlood = B_MAKE_TYPE_CODE('f', 'l', 'd', ' '),
  kData = B_MAKE_TYPE_CODE('d', 'a', 't', 'a'),
};

constexpr int32 kRoundTrips = 40000;
constexpr int32 kFeeders = 4;
constexpr int32 kCountsPerFeeder = 100000;
constexpr int32 kFloodSize = 100000;
constexpr int32 kSmallQueue = 100;
constexpr int32 kParts = 3;

// Loopers still alive; main waits for none before it exits.
std::mutex liveMutex;
std::condition_variable noneLive;
int32 live = 0;  // guarded by liveMutex

// A looper whose handling is a function; counted while it lives.
class Worker : public BLooper {
 public:
  Worker(const char* name, int32 capacity = B_LOOPER_PORT_DEFAULT_CAPACITY)
      : BLooper(name, B_NORMAL_PRIORITY, capacity) {
    std::lock_guard<std::mutex> lock(liveMutex);
    ++live;
  }
  ~Worker() override {
    std::lock_guard<std::mutex> lock(liveMutex);
    if (--live == 0) noneLive.notify_all();
  }
  void SetHandling(std::function<void(BMessage*)> handling) { fHandling = std::move(handling); }
  void MessageReceived(BMessage* message) override { fHandling(message); }

 private:
  std::function<void(BMessage*)> fHandling;
};

double secondsSince(bigtime_t start) { return (system_time() - start) / 1e6; }

// Hands one printed line to the application.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));
void report(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  BMessage message(kReport);
  message.AddString("line", line);
  be_app_messenger.SendMessage(&message);
}

// One ball bounces between two loopers; "ping" ends the rally and both.
void startPingPong() {
  struct Rally {
    BMessenger ping, pong;
    int32 trips = 0;  // ping's thread only
    bigtime_t start = 0;
  };
  auto rally = std::make_shared<Rally>();
  auto* ping = new Worker("ping");
  auto* pong = new Worker("pong");
  ping->SetHandling([rally](BMessage* message) {
    if (message->what != kBall) return;
    if (++rally->trips < kRoundTrips) {
      rally->pong.SendMessage(kBall);
      return;
    }
    const double took = secondsSince(rally->start);
    report("ping-pong: %d round trips in %.2f s (%.1f us each)", kRoundTrips, took,
           took * 1e6 / kRoundTrips);
    rally->pong.SendMessage(B_QUIT_REQUESTED);
    rally->ping.SendMessage(B_QUIT_REQUESTED);
  });
  pong->SetHandling([rally](BMessage* message) {
    if (message->what == kBall) rally->ping.SendMessage(kBall);
  });
  rally->ping = BMessenger(ping);
  rally->pong = BMessenger(pong);
  ping->Run();
  pong->Run();
  rally->start = system_time();
  rally->pong.SendMessage(kBall);
}

// A counter looper fed by plain threads through one messenger each.
void startCounter(std::vector<std::thread>& feeders) {
  constexpr int32 kTotal = kFeeders * kCountsPerFeeder;
  auto* counter = new Worker("counter");
  auto count = std::make_shared<int32>(0);  // the counter's thread only
  const bigtime_t start = system_time();
  const BMessenger toCounter(counter);
  counter->SetHandling([count, start, toCounter](BMessage* message) {
    if (message->what != kCount || ++*count < kTotal) return;
    const double took = secondsSince(start);
    report("counter: %d messages from %d threads in %.2f s (%.2f M/s), count %d", kTotal, kFeeders,
           took, kTotal / took / 1e6, *count);
    toCounter.SendMessage(B_QUIT_REQUESTED);
  });
  counter->Run();
  for (int32 i = 0; i < kFeeders; ++i) {
    feeders.emplace_back([toCounter] {
      for (int32 n = 0; n < kCountsPerFeeder; ++n) toCounter.SendMessage(kCount);
    });
  }
}

// Two loopers each send a burst to the other from inside their handlers,
// through queues much smaller than the bursts.
void startFlood() {
  struct Flood {
    BMessenger side[2];
    int32 received[2] = {0, 0};  // each side's own thread
    std::atomic<int32> sidesDone{0};
    bigtime_t start = 0;
  };
  auto flood = std::make_shared<Flood>();
  Worker* sides[2] = {new Worker("flood a", kSmallQueue), new Worker("flood b", kSmallQueue)};
  for (int s = 0; s < 2; ++s) {
    sides[s]->SetHandling([flood, s](BMessage* message) {
      if (message->what == kFlood) {
        for (int32 i = 0; i < kFloodSize; ++i) flood->side[1 - s].SendMessage(kData);
        return;
      }
      if (message->what != kData || ++flood->received[s] < kFloodSize) return;
      if (++flood->sidesDone == 2) {
        report("flood: 2 x %d messages through queues of %d in %.2f s, none lost", kFloodSize,
               kSmallQueue, secondsSince(flood->start));
        flood->side[0].SendMessage(B_QUIT_REQUESTED);
        flood->side[1].SendMessage(B_QUIT_REQUESTED);
      }
    });
    flood->side[s] = BMessenger(sides[s]);
  }
  flood->start = system_time();
  for (Worker* side : sides) {
    side->Run();
    side->PostMessage(kFlood);
  }
}

class DemoApp : public BApplication {
 public:
  DemoApp() : BApplication("application/x-vnd.Kelpnet-LooperDemo") {}
  ~DemoApp() override {
    for (std::thread& feeder : fFeeders) feeder.join();
  }

  void ReadyToRun() override {
    printf("looper demo: 5 loopers and %d feeder threads exchange messages\n", kFeeders);
    startPingPong();
    startCounter(fFeeders);
    startFlood();
  }
  void MessageReceived(BMessage* message) override {
    if (message->what != kReport) return;
    printf("  %s\n", message->FindString("line"));
    fflush(stdout);
    if (++fReports == kParts) Quit();
  }

 private:
  std::vector<std::thread> fFeeders;  // the Run thread only
  int32 fReports = 0;
};

}  // namespace

int main() {
  const bigtime_t start = system_time();
  {
    DemoApp app;
    if (app.InitCheck() != B_OK) return 1;
    app.Run();
  }
  std::unique_lock<std::mutex> lock(liveMutex);
  noneLive.wait(lock, [] { return live == 0; });
  printf("every looper has quit; %.2f s in all\n", secondsSince(start));
  return 0;
}
