// kelpnet-demo: a tree of nodes in this process and in a node process of a
// server it starts on the loopback interface, the five demo workers shipped
// into it by archive (the node process fetches their add-ons by the file
// cache), their reports printed as they come, the tempo
// changed and the windows brought to the front through the tree, and an
// orderly end after the set time or at Ctrl-C. Without a display the windows
// run headless and leave PNG snapshots in a directory named at the end.
#include <KNLoopbackServer.h>
#include <KNNodeSpec.h>
#include <KelpnetVersion.h>
#include <Message.h>
#include <OS.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "kdDemoOptions.h"
#include "kdDemoReporter.h"
#include "kdDemoTree.h"

namespace {

namespace fs = std::filesystem;

// The tree: the root with two children in this process, one of them with a
// child of its own, so that reports climb through "/.." from every depth, and
// (unless local only) a remote child "far" in a node process.
std::vector<kdPlacement> Placements(bool remote) {
  return {{"StrokeWorker", ""},
          {"StarburstWorker", "left"},
          {"OvalWorker", "right"},
          {"BoxWorker", "right/inner"},
          {"PennantWorker", remote ? "far" : "left"}};
}

// Workers are shipped with add-on paths relative to the working directory;
// when they are not there, the program's own directory (the build
// directory) holds them.
void FindAddOns() {
  const std::string probe = "add-ons/x86/StrokeWorker";
  std::error_code error;
  if (fs::exists(probe, error)) return;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return;
  if (fs::exists(self.parent_path() / probe, error)) fs::current_path(self.parent_path(), error);
}

bool Headless() {
  const char* headless = getenv("KITS_HEADLESS");
  const char* display = getenv("DISPLAY");
  return (headless != nullptr && std::strcmp(headless, "1") == 0) || display == nullptr ||
         display[0] == '\0';
}

// A new directory under the temporary one; empty on failure.
std::string MakeTempDirectory(const char* prefix) {
  std::error_code error;
  const fs::path base = fs::temp_directory_path(error);
  if (error) return "";
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  return mkdtemp(pattern.data()) != nullptr ? pattern : "";
}

// Makes the snapshot directory and tells the interface kit, before any
// window exists (and before the server starts, whose node processes inherit
// the setting); the absolute path, or empty on failure.
std::string PrepareSnapshots(const std::string& wanted) {
  std::string directory;
  if (wanted.empty()) {
    directory = MakeTempDirectory("kelpnet-demo");
  } else {
    std::error_code error;
    const fs::path path = fs::absolute(wanted, error);
    if (error) return "";
    fs::create_directories(path, error);
    if (error || !fs::is_directory(path)) return "";
    directory = path.string();
  }
  if (!directory.empty()) setenv("KITS_SNAPSHOT_DIR", directory.c_str(), 1);
  return directory;
}

// Says which files the node process received into its (at first empty)
// working directory, then removes that directory.
void ReportCachedFiles(const std::string& directory) {
  std::error_code error;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(directory, error))
    if (entry.is_regular_file(error))
      std::printf("File cache: the node process received %s\n",
                  fs::relative(entry.path(), directory, error).c_str());
  fs::remove_all(directory, error);
}

int CountPngs(const std::string& directory) {
  int count = 0;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory, error))
    if (entry.path().extension() == ".png") count++;
  return count;
}

// Waits up to `seconds` for one of `signals`; true when one came.
bool WaitForSignal(const sigset_t& signals, double seconds) {
  if (seconds <= 0) seconds = 0;
  timespec timeout;
  timeout.tv_sec = static_cast<time_t>(seconds);
  timeout.tv_nsec = static_cast<long>((seconds - double(timeout.tv_sec)) * 1e9);
  int received;
  do {
    received = sigtimedwait(&signals, nullptr, &timeout);
  } while (received < 0 && errno == EINTR);
  return received > 0;
}

// Lets a second Ctrl-C end the process at once while the tree winds down.
void RestoreSignals(const sigset_t& signals) { pthread_sigmask(SIG_UNBLOCK, &signals, nullptr); }

// The show: tempo changes at a third and two thirds of the time, and one
// window after another brought to the front each second. False when a
// signal cut it short.
bool RunFor(kdDemoTree& tree, const std::vector<kdPlacement>& placements, double seconds,
            const sigset_t& signals) {
  const bigtime_t start = system_time();
  const bigtime_t end = start + bigtime_t(seconds * 1e6);
  struct Step {
    bigtime_t at;
    int32 tempo;  // 0: bring the next window to the front instead
  };
  std::vector<Step> steps = {{start + (end - start) / 3, 5}, {start + 2 * (end - start) / 3, 2}};
  for (bigtime_t at = start + 1000000; at < end; at += 1000000) steps.push_back({at, 0});
  std::sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.at < b.at; });
  size_t next = 0;
  size_t front = 0;
  for (;;) {
    const bigtime_t until = next < steps.size() ? steps[next].at : end;
    if (WaitForSignal(signals, double(until - system_time()) / 1e6)) return false;
    if (next >= steps.size()) return true;
    if (steps[next].tempo != 0)
      tree.SetTempo(steps[next].tempo);
    else
      tree.ToFront(placements[front++ % placements.size()]);
    next++;
  }
}

// Waits until every worker has reported what it drew, for a busy machine may
// need longer than the run for a worker's first frame; at most a minute.
// False when a signal came first.
bool WaitForReports(kdDemoReporter& reporter, size_t workers, const sigset_t& signals) {
  const bigtime_t end = system_time() + 60000000;
  while (reporter.Reporting().size() < workers && system_time() < end)
    if (WaitForSignal(signals, 0.05)) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Blocked before any thread exists, so every thread inherits the mask and
  // only the main thread's wait takes the signals.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  kdDemoOptions options;
  std::string error;
  if (!kdParseDemoOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
    kdPrintDemoUsage(stderr, argv[0]);
    return 2;
  }
  if (options.version) {
    std::printf("kelpnet-demo %s\n", KELPNET_VERSION);
    return 0;
  }
  if (options.help) {
    kdPrintDemoUsage(stdout, argv[0]);
    return 0;
  }

  FindAddOns();
  std::string snapshots;
  if (Headless()) {
    snapshots = PrepareSnapshots(options.snapshotDir);
    if (snapshots.empty()) {
      std::fprintf(stderr, "%s: cannot make a snapshot directory\n", argv[0]);
      return 1;
    }
    std::printf("No display: the windows run headless, with snapshots in %s\n", snapshots.c_str());
  }

  KNLoopbackServer server([](const std::string& line) {
    std::printf("    server| %s\n", line.c_str());
    std::fflush(stdout);
  });
  std::string serverDirectory;
  if (!options.localOnly) {
    serverDirectory = MakeTempDirectory("kelpnet-demo-node");
    std::printf("Starting a server on this machine, working in %s\n", serverDirectory.c_str());
    if (serverDirectory.empty() || server.Start(serverDirectory) != B_OK) {
      std::printf("Could not start a server: every node stays in this process\n");
      options.localOnly = true;
    }
  }
  const std::vector<kdPlacement> placements = Placements(!options.localOnly);

  auto* reporter = new kdDemoReporter;
  const thread_id reporterThread = reporter->Run();
  bool ok = false;
  bool interrupted = false;
  {
    kdDemoTree tree(*reporter);
    std::vector<KNNodeSpec> children = {KNNodeSpec("left"), KNNodeSpec("right")};
    if (!options.localOnly) {
      children.push_back(server.ChildSpec("far"));
    }
    ok = tree.Start() && tree.AddChildren("", children) &&
         tree.AddChildren("right", {KNNodeSpec("inner")}) && tree.ShipWorkers(placements);
    if (ok) {
      std::printf("Running for %.1f s (Ctrl-C ends it early)\n", options.seconds);
      interrupted = !RunFor(tree, placements, options.seconds, signals) ||
                    !WaitForReports(*reporter, placements.size(), signals);
    } else {
      interrupted = WaitForSignal(signals, 0);
    }
    if (interrupted) std::printf("Interrupted: ending the tree\n");
    RestoreSignals(signals);
    ok = tree.End() && ok;
  }
  server.Stop();
  if (!serverDirectory.empty()) ReportCachedFiles(serverDirectory);

  const std::set<std::string> reporting = reporter->Reporting();
  if (reporter->Lock()) reporter->Quit();
  status_t ignored;
  wait_for_thread(reporterThread, &ignored);

  std::printf("%zu of %zu workers reported what they drew\n", reporting.size(), placements.size());
  if (!snapshots.empty())
    std::printf("PNG snapshots (%d) are in %s\n", CountPngs(snapshots), snapshots.c_str());
  std::printf(ok ? "Done.\n" : "Ended, but not everything went as planned.\n");
  return ok ? 0 : 1;
}
