// What TLS costs a remote child, as ratios from one run: throughput (bursts
// of loads to a worker in a node process, each closed by a ping whose pong
// proves the worker saw them) and round trip (one load and its pong), with
// TLS beside the same without it, for the encodings none and batch and
// payloads of 100 B and 1 MiB. Plain and TLS rounds alternate, so that the
// machine's load falls on both alike; each figure is the median of its
// rounds. A plain program: prints one table.
//
//   bench_tls [rounds]   (default 15)
#include <KNDefaultAccessPolicy.h>
#include <KelpnetDefs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "RemoteWorkerBench.h"
#include "TestCredentials.h"

namespace {

using Clock = std::chrono::steady_clock;
using remote_bench::RemoteWorker;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

struct Credentials {
  std::vector<std::string> server;  // the server's settings
  std::vector<std::pair<std::string, std::string>> root;
};

KNAccessPolicy* RootPolicy(const Credentials* credentials) {
  BMessage archive;
  if (credentials != nullptr)
    for (const auto& setting : credentials->root)
      archive.AddString(setting.first.c_str(), setting.second.c_str());
  return new KNDefaultAccessPolicy(&archive);
}

struct Figures {
  double burstSeconds = 0;
  double roundTripSeconds = 0;
};

// The median time of one burst and of one round trip, over `rounds`.
bool Measure(RemoteWorker& remote, int burst, int rounds, std::vector<double>* bursts,
             std::vector<double>* trips) {
  for (int i = 0; i < rounds; i++) {
    Clock::time_point start = Clock::now();
    if (!remote.Burst(burst)) return false;
    bursts->push_back(Seconds(start));
    start = Clock::now();
    if (!remote.Burst(1)) return false;
    trips->push_back(Seconds(start));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const std::string directory = testsupport::MakeScratchDirectory("bench-tls");
  testsupport::TestAuthority authority(directory, "bench");
  const testsupport::IssuedCredentials server =
      authority.Issue("server", testsupport::LocalNames());
  const testsupport::IssuedCredentials app = authority.Issue("app", testsupport::LocalNames());
  if (!authority.Valid() || server.key.empty() || app.key.empty()) {
    std::fprintf(stderr, "no credentials could be made\n");
    return 1;
  }
  const Credentials credentials{{"tls-cert=" + server.certificate, "tls-key=" + server.key,
                                 "tls-ca=" + authority.CertificatePath()},
                                {{"tls-cert", app.certificate},
                                 {"tls-key", app.key},
                                 {"tls-ca", authority.CertificatePath()}}};

  struct Case {
    const char* encodingName;
    uint32 encoding;
    size_t payload;
    int burst;
  } cases[] = {
      {"none", KN_ENCODING_NONE, 100, 2000},
      {"batch", KN_ENCODING_BATCH, 100, 2000},
      {"none", KN_ENCODING_NONE, 1 << 20, 32},
      {"batch", KN_ENCODING_BATCH, 1 << 20, 32},
  };
  std::printf("%-6s %8s | %14s %14s %7s | %12s %12s %7s\n", "enc", "payload", "plain MB/s",
              "TLS MB/s", "ratio", "plain RTT us", "TLS RTT us", "ratio");
  bool failed = false;
  for (const Case& c : cases) {
    RemoteWorker plain(c.encodingName, c.encoding, c.payload, {}, RootPolicy(nullptr));
    RemoteWorker tls(c.encodingName, c.encoding, c.payload, credentials.server,
                     RootPolicy(&credentials));
    if (!plain.Ready() || !tls.Ready()) {
      std::fprintf(stderr, "no remote child (%s, %zu B)\n", c.encodingName, c.payload);
      failed = true;
      continue;
    }
    std::vector<double> plainBursts, tlsBursts, plainTrips, tlsTrips;
    // A warm-up round each, then alternating rounds.
    bool fine = Measure(plain, c.burst, 1, &plainBursts, &plainTrips) &&
                Measure(tls, c.burst, 1, &tlsBursts, &tlsTrips);
    plainBursts.clear(), tlsBursts.clear(), plainTrips.clear(), tlsTrips.clear();
    for (int i = 0; fine && i < rounds; i++)
      fine = Measure(plain, c.burst, 1, &plainBursts, &plainTrips) &&
             Measure(tls, c.burst, 1, &tlsBursts, &tlsTrips);
    if (!fine) {
      std::fprintf(stderr, "the worker missed messages (%s, %zu B)\n", c.encodingName, c.payload);
      failed = true;
      continue;
    }
    const double bytes = double(c.payload) * c.burst;
    const double plainRate = bytes / Median(plainBursts) / 1e6;
    const double tlsRate = bytes / Median(tlsBursts) / 1e6;
    const double plainTrip = Median(plainTrips) * 1e6;
    const double tlsTrip = Median(tlsTrips) * 1e6;
    std::printf("%-6s %8zu | %14.1f %14.1f %7.2f | %12.0f %12.0f %7.2f\n", c.encodingName,
                c.payload, plainRate, tlsRate, tlsRate / plainRate, plainTrip, tlsTrip,
                tlsTrip / plainTrip);
    std::fflush(stdout);
  }
  testsupport::RemoveDirectory(directory);
  return failed ? 1 : 0;
}
