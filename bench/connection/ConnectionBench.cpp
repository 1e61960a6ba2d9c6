// One loopback connection between two engines in this process, carrying
// 100-byte user messages (104 bytes flattened, the same message as the
// transport figures use). Each row posts through the sending looper's
// messenger, as an application does, and counts what the receiving target
// got, so a figure covers both ends and every thread in between. The raw
// rows move the same flattened bytes over a plain loopback socket, measured
// in the same run: one send per message, or 64 messages per send. Sockets
// keep their default delay settings, as connections do.
#include <KelpnetDefs.h>
#include <LoopbackBench.h>
#include <Looper.h>
#include <Messenger.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <knConnection.h>
#include <knEncoding.h>
#include <knRawConnection.h>
#include <knSharedConnectionImp.h>
#include <knSockIO.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace loopback_bench;

const int kBurst = 10000;
const int kRawPass = 64;

bool sendAll(int socket, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t sent = send(socket, bytes, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes += sent;
    size -= size_t(sent);
  }
  return true;
}

bool recvAll(int socket, char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t got = recv(socket, bytes, size, 0);
    if (got <= 0) return false;
    bytes += got;
    size -= size_t(got);
  }
  return true;
}

// The receiving application: counts messages, and echoes each one back
// through `echo` when that is set.
class Counter : public BLooper {
 public:
  Counter() : BLooper("bench counter") {}
  void MessageReceived(BMessage* message) override {
    if (message->what != B_MAKE_TYPE_CODE('u', 's', 'e', 'r')) return;
    if (echo.IsValid()) echo.SendMessage(message);
    std::lock_guard<std::mutex> hold(lock);
    if (++count >= awaited) arrived.notify_all();
  }
  void WaitFor(long total) {
    std::unique_lock<std::mutex> hold(lock);
    awaited = total;
    arrived.wait(hold, [&] { return count >= total; });
  }

  BMessenger echo;

 private:
  std::mutex lock;
  std::condition_variable arrived;
  long count = 0;
  long awaited = 0;
};

// Two connection loopers over one loopback connection, each delivering to a
// counter of its own.
class EnginePair {
 public:
  explicit EnginePair(int32 encoding) {
    int one, other;
    if (!MakeLoopbackPair(&one, &other, true)) std::abort();
    for (int side = 0; side < 2; side++) {
      counters[side] = new Counter;
      counters[side]->Run();
      loopers[side] = new knConnection(new knRawConnection(side == 0 ? one : other),
                                       BMessenger(counters[side]), -1, 100 + side, BMessage(0),
                                       KNNodeSpec("bench"), B_NORMAL_PRIORITY, encoding);
      loopers[side]->Run();
      loopers[side]->Lock();
      loopers[side]->StartThreads();
      loopers[side]->Unlock();
      messengers[side] = BMessenger(loopers[side]);
    }
  }
  ~EnginePair() {
    for (int side = 0; side < 2; side++) {
      if (loopers[side]->Lock()) loopers[side]->Quit();
      if (counters[side]->Lock()) counters[side]->QuitAndWait();
    }
  }

  knConnection* loopers[2];
  BMessenger messengers[2];
  Counter* counters[2];
};

void BM_Connection(benchmark::State& state) {
  EnginePair pair(int32(state.range(0)));
  BMessage message = HundredByteMessage(1);
  long expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; i++) pair.messengers[0].SendMessage(&message);
    expected += kBurst;
    pair.counters[1]->WaitFor(expected);
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_Connection)
    ->ArgName("encoding")
    ->Arg(KN_ENCODING_NONE)
    ->Arg(KN_ENCODING_BATCH)
    ->Arg(KN_ENCODING_ZLIBLIGHT)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same bytes with plain sockets: `perWrite` messages per send; the
// receiver reads what comes and counts whole messages.
void BM_RawSocket(benchmark::State& state) {
  const int perWrite = int(state.range(0));
  int sender, receiver;
  if (!MakeLoopbackPair(&sender, &receiver, true)) std::abort();
  std::string block;
  for (int i = 0; i < perWrite; i++) block += FlatBytes(HundredByteMessage(1));
  std::atomic<long> received{0};
  std::thread reader([&] {
    std::vector<char> buffer(256 * 1024);
    size_t bytes = 0;
    for (;;) {
      const ssize_t got = recv(receiver, buffer.data(), buffer.size(), 0);
      if (got <= 0) return;
      bytes += size_t(got);
      received.store(long(bytes / kMessageSize), std::memory_order_release);
    }
  });
  long expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; i += perWrite) sendAll(sender, block.data(), block.size());
    expected += kBurst / perWrite * perWrite;
    while (received.load(std::memory_order_acquire) < expected) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * (kBurst / perWrite * perWrite));
  shutdown(sender, SHUT_RDWR);
  reader.join();
  close(sender);
  close(receiver);
}
BENCHMARK(BM_RawSocket)
    ->ArgName("perWrite")
    ->Arg(1)
    ->Arg(kRawPass)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void reportPercentiles(benchmark::State& state, std::vector<double>& microseconds) {
  if (microseconds.empty()) return;
  std::sort(microseconds.begin(), microseconds.end());
  state.counters["p50_us"] = microseconds[microseconds.size() / 2];
  state.counters["p99_us"] = microseconds[microseconds.size() * 99 / 100];
}

// Message out, answer back: the far side's application echoes every message
// through its own connection.
void BM_ConnectionRoundTrip(benchmark::State& state) {
  EnginePair pair(KN_ENCODING_NONE);
  pair.counters[1]->echo = pair.messengers[1];
  BMessage message = HundredByteMessage(1);
  std::vector<double> latencies;
  long expected = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    pair.messengers[0].SendMessage(&message);
    pair.counters[0]->WaitFor(++expected);
    latencies.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  reportPercentiles(state, latencies);
}
BENCHMARK(BM_ConnectionRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RawSocketRoundTrip(benchmark::State& state) {
  int near, far;
  if (!MakeLoopbackPair(&near, &far, true)) std::abort();
  const std::string bytes = FlatBytes(HundredByteMessage(1));
  std::thread echo([&] {
    std::vector<char> buffer(bytes.size());
    while (recvAll(far, buffer.data(), buffer.size()) &&
           sendAll(far, buffer.data(), buffer.size())) {
    }
  });
  std::vector<char> answer(bytes.size());
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    sendAll(near, bytes.data(), bytes.size());
    recvAll(near, answer.data(), answer.size());
    latencies.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  reportPercentiles(state, latencies);
  shutdown(near, SHUT_RDWR);
  echo.join();
  close(near);
  close(far);
}
BENCHMARK(BM_RawSocketRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Bytes on the wire per message: one pass of `pass` messages, read off the
// socket (and unpacked, to know when the pass is complete) by a plain reader.
void BM_WireBytes(benchmark::State& state) {
  const int32 encoding = int32(state.range(0));
  const int pass = int(state.range(1));
  double perMessage = 0;
  for (auto _ : state) {
    int near, far;
    if (!MakeLoopbackPair(&near, &far, true)) std::abort();
    knConnection* looper =
        new knConnection(new knRawConnection(near), BMessenger(), -1, 1, BMessage(0),
                         KNNodeSpec("bench"), B_NORMAL_PRIORITY, encoding);
    looper->Run();
    for (int i = 0; i < pass; i++)
      looper->GetEngine()->PostNextMessage(new BMessage(HundredByteMessage(i)));
    looper->Lock();
    looper->StartThreads();
    looper->Unlock();
    knSockIO stream(far);
    size_t total = 0;
    int unpacked = 0;
    while (unpacked < pass) {
      BMessage onWire;
      if (onWire.Unflatten(&stream) != B_OK) std::abort();
      total += size_t(onWire.FlattenedSize());
      BList inner(20);
      if (BatchDecodeMessage(&onWire, inner)) {
        unpacked += inner.CountItems();
        for (int32 i = 0; i < inner.CountItems(); i++)
          delete static_cast<BMessage*>(inner.ItemAt(i));
      } else {
        unpacked++;
      }
    }
    if (looper->Lock()) looper->Quit();
    close(far);
    perMessage = double(total) / pass;
  }
  state.counters["bytes_per_msg"] = perMessage;
}
BENCHMARK(BM_WireBytes)
    ->ArgNames({"encoding", "pass"})
    ->ArgsProduct({{KN_ENCODING_NONE, KN_ENCODING_BATCH, KN_ENCODING_ZLIBLIGHT,
                    KN_ENCODING_ZLIBHEAVY},
                   {1, 64}})
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
