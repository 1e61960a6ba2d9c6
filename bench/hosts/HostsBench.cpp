// Figures of a tree across hosts (network namespaces on a bridge, as in the
// multi-host tests; needs root, iproute2 and nftables):
//
//   bench_hosts notice [runs=10] [keepalive=5]
//     time from the fault to the failure reply of the remote child, for a
//     node process killed with -9, its host cut off with the link idle, and
//     cut off with data outstanding; p50 and max over the runs
//   bench_hosts traffic [messages=20000] [pings=500]
//     messages per second and ping round trip to a worker in a node process
//     on a namespace host and on loopback, with the NONE and BATCH encodings
//
// Run from the build directory (it starts ./libkelpnet.so).
#include <KNDefaultAccessPolicy.h>
#include <KelpnetDefs.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HostNetwork.h"
#include "ServerTestProtocol.h"
#include "ServerTestSupport.h"

namespace {

using namespace kntest;
using Clock = std::chrono::steady_clock;

double Millis(Clock::duration elapsed) {
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5)];
}

std::string RegardingName(const BMessage& reply) {
  KNNodeSpec spec;
  if (reply.FindFlat(KN_NAME_REGARDING, &spec) != B_OK) return "";
  return spec.GetNodeName();
}

std::function<bool(const BMessage&)> Regarding(uint32 what, const std::string& name) {
  return [what, name](const BMessage& reply) {
    return reply.what == what && RegardingName(reply) == name;
  };
}

// The value of `name=` among the arguments, or `otherwise`.
int Argument(int argc, char** argv, const char* name, int otherwise) {
  const size_t length = std::strlen(name);
  for (int i = 2; i < argc; i++)
    if (std::strncmp(argv[i], name, length) == 0 && argv[i][length] == '=')
      return std::atoi(argv[i] + length + 1);
  return otherwise;
}

void Report(const char* what, const std::vector<double>& millis) {
  if (millis.empty()) {
    std::printf("%-36s no run succeeded\n", what);
    return;
  }
  std::printf("%-36s p50 %8.1f ms   max %8.1f ms   (%zu runs)\n", what, Percentile(millis, 0.5),
              *std::max_element(millis.begin(), millis.end()), millis.size());
}

enum class Fault { kKill, kCutIdle, kCutBusy };

// One run: a new remote child on host 0, the fault, and the time until its
// failure reply; negative when something failed.
double TimeToNotice(HostNetwork& hosts, TestTree& tree, Fault fault, int serial) {
  const std::string name = "c" + std::to_string(serial);
  BMessage add = AddCommand("");
  const KNNodeSpec child = hosts.Child(name.c_str(), 0);
  add.AddFlat(KN_NAME_CHILDREN, &child);
  tree.Send(add);
  if (tree.App().WaitFor(Regarding(kSuccess, name), 1).size() != 1) return -1;
  if (!hosts.WaitForNodeProcesses(0, 1)) return -1;
  const pid_t process = hosts.NodeProcesses(0)[0];

  const Clock::time_point start = Clock::now();
  if (fault == Fault::kKill) {
    kill(process, SIGKILL);
  } else {
    if (!hosts.Partition(0)) return -1;
    if (fault == Fault::kCutBusy) {
      BMessage load(servertest::kLoad);
      load.AddString(KN_NAME_TO, name.c_str());
      load.AddData("payload", B_RAW_TYPE, std::string(1000, 'p').data(), 1000);
      for (int i = 0; i < 100; i++) tree.Send(load);
    }
  }
  const bool noticed =
      tree.App().WaitFor(Regarding(kFailure, name), 1, std::chrono::seconds(300)).size() == 1;
  const double elapsed = Millis(Clock::now() - start);
  if (fault != Fault::kKill) hosts.Heal(0);
  // The node process ends by itself: killed, or its own parent went silent.
  if (!hosts.WaitForNodeProcesses(0, 0, std::chrono::seconds(300))) return -1;
  tree.App().Forget();
  return noticed ? elapsed : -1;
}

int Notice(int argc, char** argv) {
  const int runs = Argument(argc, argv, "runs", 10);
  const std::string keepalive = std::to_string(Argument(argc, argv, "keepalive", 5));
  HostNetwork hosts;
  if (!hosts.Create(1, {"keepalive=" + keepalive})) {
    std::fprintf(stderr, "no hosts: %s\n", hosts.Error().c_str());
    return 1;
  }
  BMessage settings;
  settings.AddString("keepalive", keepalive.c_str());
  TestTree tree(new KNDefaultAccessPolicy(&settings));
  std::printf("keepalive=%s s on both sides\n", keepalive.c_str());
  const struct {
    Fault fault;
    const char* name;
  } kinds[] = {
      {Fault::kKill, "kill -9 of the node process"},
      {Fault::kCutIdle, "host cut off, link idle"},
      {Fault::kCutBusy, "host cut off, data outstanding"},
  };
  int serial = 0;
  for (const auto& kind : kinds) {
    std::vector<double> millis;
    for (int run = 0; run < runs; run++) {
      const double elapsed = TimeToNotice(hosts, tree, kind.fault, serial++);
      if (elapsed >= 0) millis.push_back(elapsed);
    }
    Report(kind.name, millis);
  }
  return 0;
}

// A tree whose root has one remote child "child" with the test worker, on
// `spec`, both directions using `encoding`.
class RemoteWorker {
 public:
  RemoteWorker(const KNNodeSpec& spec, uint32 encoding) {
    BMessage parameters(KN_COMMAND_SETPARAMETERS);
    parameters.AddString(KN_NAME_TO, "");
    parameters.AddInt32(KN_NAME_TRANSMISSIONENCODING, static_cast<int32>(encoding));
    tree.Send(parameters);
    BMessage add = AddCommand("");
    add.AddFlat(KN_NAME_CHILDREN, &spec);
    tree.Send(add);
    if (tree.App().WaitFor(WithCode(kSuccess), 1).size() != 1) return;
    add = AddCommand("child");
    BMessage worker = WorkerArchive("w");
    add.AddMessage(KN_NAME_WORKERS, &worker);
    tree.Send(add);
    ready = tree.App().WaitFor(WithCode(kSuccess), 2).size() == 2;
    tree.App().Forget();
  }
  bool Ready() const { return ready; }

  // Round trips of a ping, in microseconds.
  std::vector<double> Pings(int count) {
    std::vector<double> micros;
    for (int i = 0; i < count; i++) {
      BMessage ping(servertest::kPing);
      ping.AddString(KN_NAME_TO, "child");
      const Clock::time_point start = Clock::now();
      tree.Send(ping);
      if (tree.App().WaitFor(WithCode(servertest::kPong), 1).size() != 1) break;
      micros.push_back(Millis(Clock::now() - start) * 1000);
      tree.App().Forget();
    }
    return micros;
  }

  // Messages per second: `count` loads of 100 bytes, closed by a ping whose
  // pong says the worker saw them all; 0 when it did not.
  double Rate(int count) {
    BMessage load(servertest::kLoad);
    load.AddString(KN_NAME_TO, "child");
    load.AddData("payload", B_RAW_TYPE, std::string(100, 'p').data(), 100);
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < count; i++) tree.Send(load);
    BMessage ping(servertest::kPing);
    ping.AddString(KN_NAME_TO, "child");
    tree.Send(ping);
    const std::vector<BMessage> pongs =
        tree.App().WaitFor(WithCode(servertest::kPong), 1, std::chrono::seconds(120));
    const double seconds = Millis(Clock::now() - start) / 1000;
    tree.App().Forget();
    int32 loads = 0;
    if (pongs.size() != 1 || pongs[0].FindInt32(servertest::kLoads, &loads) != B_OK) return 0;
    const bool all = loads - seen == count;
    seen = loads;
    return all ? count / seconds : 0;
  }

 private:
  TestTree tree;
  bool ready = false;
  int32 seen = 0;
};

void Measure(const char* where, const char* encodingName, const KNNodeSpec& spec, uint32 encoding,
             int messages, int pings) {
  RemoteWorker remote(spec, encoding);
  if (!remote.Ready()) {
    std::printf("%-10s %-6s no remote child\n", where, encodingName);
    return;
  }
  remote.Rate(messages / 10);  // warms up the worker and the connection
  std::vector<double> rates;
  for (int i = 0; i < 5; i++) rates.push_back(remote.Rate(messages));
  const std::vector<double> micros = remote.Pings(pings);
  std::printf("%-10s %-6s %10.0f msg/s (median of 5)   round trip p50 %7.1f us  p99 %7.1f us\n",
              where, encodingName, Percentile(rates, 0.5),
              micros.empty() ? 0.0 : Percentile(micros, 0.5),
              micros.empty() ? 0.0 : Percentile(micros, 0.99));
}

int Traffic(int argc, char** argv) {
  const int messages = Argument(argc, argv, "messages", 20000);
  const int pings = Argument(argc, argv, "pings", 500);
  const struct {
    const char* name;
    uint32 code;
  } encodings[] = {{"none", KN_ENCODING_NONE}, {"batch", KN_ENCODING_BATCH}};
  for (const auto& encoding : encodings) {
    const std::string argument = std::string("encoding=") + encoding.name;
    {
      HostNetwork hosts;
      if (!hosts.Create(1, {argument})) {
        std::fprintf(stderr, "no hosts: %s\n", hosts.Error().c_str());
        return 1;
      }
      Measure("namespace", encoding.name, hosts.Child("child", 0), encoding.code, messages, pings);
    }
    ServerProcess server;
    if (!server.Launch({argument})) {
      std::fprintf(stderr, "no loopback server\n");
      return 1;
    }
    Measure("loopback", encoding.name, RemoteChild("child", server.Port()), encoding.code,
            messages, pings);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string why = HostNetwork::WhyUnavailable();
  if (!why.empty()) {
    std::fprintf(stderr, "bench_hosts: %s\n", why.c_str());
    return 1;
  }
  if (argc >= 2 && std::strcmp(argv[1], "notice") == 0) {
    if (!HostNetwork::WhyNoPartitions().empty()) {
      std::fprintf(stderr, "bench_hosts: %s\n", HostNetwork::WhyNoPartitions().c_str());
      return 1;
    }
    return Notice(argc, argv);
  }
  if (argc >= 2 && std::strcmp(argv[1], "traffic") == 0) return Traffic(argc, argv);
  std::fprintf(stderr, "usage: bench_hosts notice [runs=10] [keepalive=5]\n"
                       "       bench_hosts traffic [messages=20000] [pings=500]\n");
  return 2;
}
