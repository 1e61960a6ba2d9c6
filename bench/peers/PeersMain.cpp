// Kelpnet beside the peers users compare it with, in one run: each row
// alternates rounds of a Kelpnet path and of its peer and prints both
// medians and their ratio.
//
//   bench_peers [--rounds N] [--filter TEXT]
//
// Run it in the build directory (it starts the server program from there).
#include <KelpnetDefs.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "PeerRounds.h"
#include "Peers.h"
#include "RemoteChainBench.h"
#include "RemoteWorkerBench.h"
#include "ServerTestProtocol.h"
#include "ServerTestSupport.h"

namespace {

using namespace peers;
using Clock = std::chrono::steady_clock;
using remote_bench::RemoteWorker;

constexpr size_t kSmall = 100;
constexpr size_t kLarge = 1 << 20;
constexpr int kLocalCount = 100000;
constexpr int kRemoteBurst = 10000;
constexpr int kLargeBurst = 64;
constexpr int kRoundTrips = 2000;
constexpr size_t kAddOnBytes = 16 << 20;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The application's root node with the server tests' worker at the root:
// one hop from the poster to the worker's thread.
class LocalWorker {
 public:
  // Adding the worker is itself a command sent through the tree, so the constructor blocks until
  // its success reply comes. The empty path names the root. Without that one reply `ready` stays
  // false and LocalHop uses a failed round in its place.
  LocalWorker() {
    using namespace kntest;
    BMessage add = AddCommand("");
    BMessage worker = WorkerArchive("w");
    add.AddMessage(KN_NAME_WORKERS, &worker);
    tree.Send(add);
    ready = tree.App().WaitFor(WithCode(kSuccess), 1).size() == 1;
    tree.App().Forget();
  }
  bool Ready() const { return ready; }

  // Messages per second of a burst of `count`, closed by a ping whose pong
  // proves every load arrived; NaN when one went missing.
  double Rate(int count) {
    // The load and the ping are built once, before the clock starts, so the figure covers sending
    // and delivery but not the making of messages.
    BMessage load(servertest::kLoad);
    load.AddString(KN_NAME_TO, "");
    const std::string payload(kSmall, 'p');
    load.AddData("payload", B_RAW_TYPE, payload.data(), static_cast<ssize_t>(payload.size()));
    BMessage ping(servertest::kPing);
    ping.AddString(KN_NAME_TO, "");
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < count; i++) tree.Send(load);
    tree.Send(ping);
    // The pongs are held by value, so the count can still be read after Forget below. Since() is
    // taken before that clean-up, which therefore stays out of the timing.
    const std::vector<BMessage> pongs = tree.App().WaitFor(kntest::WithCode(servertest::kPong), 1);
    const double seconds = Since(start);
    tree.App().Forget();
    // The worker reports a running total, not a count per round, so the previous total is
    // subtracted. With 100,000 loads a round the second pong says 200,000, and 200,000 - 100,000
    // matches `count`. The size test comes first because pongs[0] exists only when a pong came.
    int32 loads = 0;
    if (pongs.size() != 1 || pongs[0].FindInt32(servertest::kLoads, &loads) != B_OK ||
        loads - loadsSeen != count)
      return NAN;
    loadsSeen = loads;
    return count / seconds;
  }

 private:
  kntest::TestTree tree;
  bool ready = false;
  // The worker's total at the last round that succeeded; it has to outlive a round because the
  // worker keeps counting across them.
  int32 loadsSeen = 0;
};

// Times one call of `burst`, which must return only once the far side has everything, since the
// clock is read right after it. The condition of the ternary runs before Since(), so the order
// holds. A false result becomes NaN.
template <typename Burst>
double RateOf(int count, Burst burst) {
  const Clock::time_point start = Clock::now();
  return burst() ? count / Since(start) : NAN;
}

// CPU microseconds (both processes) per message of `bursts` bursts.
template <typename Burst>
double CpuPerMessage(pid_t far, int bursts, int count, Burst burst) {
  // The sender's and the receiver's CPU time are added up before and after, so only the difference
  // counts and set-up cost drops out. For example, 5 bursts of 10,000 that use 0.1 s together give
  // 0.1 * 1e6 / 50,000 = 2 us per message.
  const double before = OwnCpuSeconds() + ProcessCpuSeconds(far);
  for (int i = 0; i < bursts; i++)
    if (!burst()) return NAN;
  return (OwnCpuSeconds() + ProcessCpuSeconds(far) - before) * 1e6 / (bursts * count);
}

// Each round trip is timed on its own, and the next starts only when the last has returned, so
// this measures latency without queueing. One failed trip makes the whole round NaN instead of
// dropping a sample.
double MedianRoundTripMicros(const std::function<bool()>& roundTrip) {
  std::vector<double> micros;
  for (int i = 0; i < kRoundTrips; i++) {
    const Clock::time_point start = Clock::now();
    if (!roundTrip()) return NAN;
    micros.push_back(Since(start) * 1e6);
  }
  return Median(micros);
}

// Stands in for a side whose set-up failed: the row still gets two callable rounds, and this one
// gives NaN each time.
Round Failed() {
  return [] { return NAN; };
}

// The lambda holds the shared_ptr by value, so the tree and its worker live as long as the round
// does and serve every round. The peer functions take no state, so nothing is captured for them.
Sides LocalHop(bool condvar) {
  auto local = std::make_shared<LocalWorker>();
  Round ours = local->Ready() ? Round([local] { return local->Rate(kLocalCount); }) : Failed();
  Round theirs = condvar ? Round([] { return CondvarQueueRate(kLocalCount, kSmall); })
                         : Round([] { return InprocZmqRate(kLocalCount, kSmall); });
  return {ours, theirs};
}

// Both sides are set up here, before any round runs, so starting processes is never timed. Each
// round then reuses the same connection.
Sides RemoteSmall(const char* encodingName, uint32 encoding) {
  auto remote = std::make_shared<RemoteWorker>(encodingName, encoding, kSmall);
  auto zmq = std::make_shared<ZmqPushPeer>();
  return {remote->Ready() ? Round([remote] {
            return RateOf(kRemoteBurst, [&] { return remote->Burst(kRemoteBurst); });
          })
                          : Failed(),
          zmq->Ready() ? Round([zmq] {
            return RateOf(kRemoteBurst, [&] { return zmq->Burst(kRemoteBurst, kSmall); });
          })
                       : Failed()};
}

// The same bursts as RemoteSmall, but measured in CPU time, so each side also needs the process id
// of its receiver. A round is 5 bursts of 10,000, or 50,000 messages.
Sides RemoteSmallCpu() {
  auto remote = std::make_shared<RemoteWorker>("none", KN_ENCODING_NONE, kSmall);
  auto zmq = std::make_shared<ZmqPushPeer>();
  return {remote->Ready() ? Round([remote] {
            return CpuPerMessage(remote->NodePid(), 5, kRemoteBurst,
                                 [&] { return remote->Burst(kRemoteBurst); });
          })
                          : Failed(),
          zmq->Ready() ? Round([zmq] {
            return CpuPerMessage(zmq->FarPid(), 5, kRemoteBurst,
                                 [&] { return zmq->Burst(kRemoteBurst, kSmall); });
          })
                       : Failed()};
}

Sides RoundTrip() {
  auto remote = std::make_shared<RemoteWorker>("none", KN_ENCODING_NONE, kSmall);
  auto zmq = std::make_shared<ZmqRequestPeer>();
  // The ping number is shared by all copies of the round and carries on between rounds: the first
  // round uses 0 to 1,999, the next starts at 2,000. A number is thus not used twice on this
  // connection, and a late pong can't pass for a new one by repeating it.
  auto seq = std::make_shared<int32>(0);
  return {remote->Ready() ? Round([remote, seq] {
            return MedianRoundTripMicros([&] { return remote->PingPong((*seq)++); });
          })
                          : Failed(),
          zmq->Ready() ? Round([zmq] {
            return MedianRoundTripMicros([&] { return zmq->RoundTrip(kSmall); });
          })
                       : Failed()};
}

// Bytes per second, in GB/s.
Round LargeRemote(const std::shared_ptr<RemoteWorker>& remote) {
  if (!remote->Ready()) return Failed();
  return [remote] {
    // Messages per second times bytes per message, in decimal gigabytes: 64 messages in 0.05 s are
    // 1,280 a second, times 1,048,576 bytes gives about 1.34 GB/s. A NaN from a failed burst
    // passes through the product unchanged.
    return RateOf(kLargeBurst, [&] { return remote->Burst(kLargeBurst); }) * kLarge / 1e9;
  };
}

Sides LargeAgainstTcp() {
  auto tcp = std::make_shared<TcpSinkPeer>();
  return {LargeRemote(std::make_shared<RemoteWorker>("none", KN_ENCODING_NONE, kLarge)),
          tcp->Ready() ? Round([tcp] {
            // The same count, block size and conversion as in LargeRemote; change them together or
            // the ratio of the row loses its meaning.
            return RateOf(kLargeBurst, [&] { return tcp->Burst(kLargeBurst, kLarge); }) * kLarge /
                   1e9;
          })
                       : Failed()};
}

// Both sides are Kelpnet here and differ only in the encoding, so the ratio shows what batching
// does to large messages.
Sides LargeBatchAgainstNone() {
  return {LargeRemote(std::make_shared<RemoteWorker>("batch", KN_ENCODING_BATCH, kLarge)),
          LargeRemote(std::make_shared<RemoteWorker>("none", KN_ENCODING_NONE, kLarge))};
}

// Milliseconds of one shipment of the file at `path`, the copies of the last
// one removed first; NaN when it did not arrive.
template <typename Side>
Round Shipments(const std::shared_ptr<Side>& side, const std::string& path) {
  return [side, path] {
    // Old copies go before the clock starts, so their removal isn't timed and the shipment has to
    // write its files anew.
    side->Forget(path);
    const Clock::time_point start = Clock::now();
    return side->Ship(path) ? Since(start) * 1e3 : NAN;
  };
}

// The relays' side of a shipment, named as the chain's is.
struct Relays {
  explicit Relays(const std::string& directory) : peer(directory) {}
  // Shipments passes the path to both kinds of side; the relays ignore it because FileRelayPeer
  // keeps the names of its own two copies.
  void Forget(const std::string&) { peer.Forget(); }
  bool Ship(const std::string& path) { return peer.Ship(path); }
  FileRelayPeer peer;
};

Sides AddOnThroughTwoHops() {
  using remote_chain::RemoteChain;
  auto chain = std::make_shared<RemoteChain>();
  const bool started = chain->Start();
  const std::string data = RemoteChain::MakeDataFile("addon.bin", kAddOnBytes);
  const std::string relayDirectory = RemoteChain::Directory("relays");
  // The directory has to exist before the relays are started, as they write their copies below it.
  std::filesystem::create_directories(relayDirectory);
  auto relays = std::make_shared<Relays>(relayDirectory);
  return {started ? Shipments(chain, data) : Failed(),
          relays->peer.Ready() ? Shipments(relays, data) : Failed()};
}

// The default bound of the send queue against one too large to bind: what
// flow control costs a sender that never fills its queue (100 B) and one that
// does (1 MiB, 64 MiB a burst). `measure` makes one round's figure of a side.
template <typename Measure>
Sides BoundAgainstUnbound(size_t payloadBytes, Measure measure) {
  // About 2.1 billion, against the 67,108,864 payload bytes of the largest burst used here, so a
  // whole burst fits below the limit.
  const int32 kUnbound = std::numeric_limits<int32>::max();
  // Builds one side with its own remote worker; the two differ in `limit` alone. `measure` is
  // copied into each round and gets the worker by reference, which lets BurstRate and BurstCpu
  // serve either payload size.
  auto side = [payloadBytes, measure](int32 limit) {
    auto remote = std::make_shared<RemoteWorker>("none", KN_ENCODING_NONE, payloadBytes, limit);
    return remote->Ready() ? Round([remote, measure] { return measure(*remote); }) : Failed();
  };
  // A limit of 0 selects the default bound. It comes first, so the bounded queue is the measured
  // side and the unbounded one its peer.
  return {side(0), side(kUnbound)};
}

// Messages per second of one burst of `count`.
auto BurstRate(int count) {
  // `count` is captured by value because the closure outlives this call; it runs later, once per
  // round.
  return
      [count](RemoteWorker& remote) { return RateOf(count, [&] { return remote.Burst(count); }); };
}

// CPU microseconds of both processes per message, over `bursts` bursts.
auto BurstCpu(int bursts, int count) {
  return [bursts, count](RemoteWorker& remote) {
    return CpuPerMessage(remote.NodePid(), bursts, count, [&] { return remote.Burst(count); });
  };
}

// Each row carries a function that makes its sides, not the sides themselves, so building this
// list starts no process or worker. The sizes and burst lengths in the labels are plain text and
// must be edited along with the constants.
std::vector<Row> Rows() {
  return {
      {"app -> worker one hop, 100 B", "ZeroMQ inproc PUSH/PULL", "msg/s", Better::kHigher, 1.0,
       [] { return LocalHop(false); }},
      {"app -> worker one hop, 100 B (reference)", "mutex+condvar queue", "msg/s", Better::kHigher,
       NAN, [] { return LocalHop(true); }},
      {"remote 100 B BATCH, bursts of 10,000", "ZeroMQ PUSH/PULL tcp", "msg/s", Better::kHigher,
       1.0, [] { return RemoteSmall("batch", KN_ENCODING_BATCH); }},
      {"remote 100 B NONE, bursts of 10,000", "ZeroMQ PUSH/PULL tcp", "msg/s", Better::kHigher, 0.5,
       [] { return RemoteSmall("none", KN_ENCODING_NONE); }},
      {"CPU per remote 100 B NONE message, both processes", "ZeroMQ PUSH/PULL tcp", "us",
       Better::kLower, NAN, RemoteSmallCpu},
      {"round trip app -> remote worker -> app, p50", "ZeroMQ REQ/REP tcp", "us", Better::kLower,
       1.0, RoundTrip},
      {"remote 1 MiB NONE", "raw TCP, one write per MiB", "GB/s", Better::kHigher, 0.8,
       LargeAgainstTcp},
      {"remote 1 MiB BATCH", "remote 1 MiB NONE", "GB/s", Better::kHigher, 1.0,
       LargeBatchAgainstNone},
      {"16 MiB add-on through two remote hops, each caching it",
       "two plain socket copies, each written to a file", "ms", Better::kLower, 1.5,
       AddOnThroughTwoHops},
      {"remote 100 B NONE, send queue bound 8 MiB", "the same, no bound", "msg/s", Better::kHigher,
       0.95, [] { return BoundAgainstUnbound(kSmall, BurstRate(kRemoteBurst)); }},
      {"remote 1 MiB NONE, send queue bound 8 MiB", "the same, no bound", "msg/s", Better::kHigher,
       0.95, [] { return BoundAgainstUnbound(kLarge, BurstRate(kLargeBurst)); }},
      {"CPU per remote 100 B NONE message, send queue bound 8 MiB, both processes",
       "the same, no bound", "us", Better::kLower, 1.05,
       [] { return BoundAgainstUnbound(kSmall, BurstCpu(5, kRemoteBurst)); }},
      {"CPU per remote 1 MiB NONE message, send queue bound 8 MiB, both processes",
       "the same, no bound", "us", Better::kLower, 1.05,
       [] { return BoundAgainstUnbound(kLarge, BurstCpu(2, kLargeBurst)); }},
  };
}

}  // namespace

int main(int argc, char** argv) {
  // This must come before the options are read: a peer process is this same program with role
  // arguments, which the loop below would reject with the usage text and status 2.
  const int role = RunPeerRole(argc, argv);
  if (role >= 0) return role;
  int rounds = 5;
  std::string filter;
  for (int i = 1; i < argc; i++) {
    // An option given last without its value fails the i + 1 test and ends in the usage message,
    // so argv is not read past its end.
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--filter") == 0 && i + 1 < argc) {
      filter = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N] [--filter TEXT]\n", argv[0]);
      return 2;
    }
  }
  // atoi gives 0 for text that isn't a number, so "--rounds abc" runs one round, as do zero and
  // negative values.
  if (rounds < 1) rounds = 1;
  RunRows(Rows(), rounds, filter);
  return 0;
}
