// Figures of a tree across hosts (network namespaces on a bridge, as in the
// multi-host tests; needs root, iproute2 and nftables):
//
//   bench_hosts notice [runs=10] [keepalive=5]
//     time from the fault to the failure reply of the remote child, for a
//     node process killed with -9, its host cut off with the link idle, and
//     cut off with data outstanding; p50 and max over the runs
//   bench_hosts traffic [messages=20000] [pings=500]
//     messages per second (median of 5 bursts) and ping round trip (p50,
//     p99) to a worker in a node process on a namespace host and on
//     loopback, with the NONE and BATCH encodings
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
#include "RemoteWorkerBench.h"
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

// Messages per second (bursts of `messages` loads of 100 bytes, each closed
// by a ping whose pong says the worker saw them all; median of 5) and the
// ping round trip (p50 and p99 of `pings`) to the worker of `remote`.
void Measure(const char* where, const char* encodingName, remote_bench::RemoteWorker& remote,
             int messages, int pings) {
  if (!remote.Ready()) {
    std::printf("%-10s %-6s no remote child\n", where, encodingName);
    return;
  }
  remote.Burst(messages / 10);  // warms up the worker and the connection
  std::vector<double> rates;
  for (int i = 0; i < 5; i++) {
    const Clock::time_point start = Clock::now();
    if (!remote.Burst(messages)) break;
    rates.push_back(messages / (Millis(Clock::now() - start) / 1000));
  }
  std::vector<double> micros;
  for (int32 seq = 0; seq < pings; seq++) {
    const Clock::time_point start = Clock::now();
    if (!remote.PingPong(seq)) break;
    micros.push_back(Millis(Clock::now() - start) * 1000);
  }
  if (rates.empty() || micros.empty()) {
    std::printf("%-10s %-6s the worker did not answer\n", where, encodingName);
    return;
  }
  std::printf("%-10s %-6s %10.0f msg/s   round trip p50 %7.1f us  p99 %7.1f us\n", where,
              encodingName, Percentile(rates, 0.5), Percentile(micros, 0.5),
              Percentile(micros, 0.99));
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
      remote_bench::RemoteWorker remote(hosts.Child("child", 0), encoding.code);
      Measure("namespace", encoding.name, remote, messages, pings);
    }
    remote_bench::RemoteWorker remote(encoding.name, encoding.code);
    Measure("loopback", encoding.name, remote, messages, pings);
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
  std::fprintf(stderr,
               "usage: bench_hosts notice [runs=10] [keepalive=5]\n"
               "       bench_hosts traffic [messages=20000] [pings=500]\n");
  return 2;
}
