// The example: a tree that spans this process and a server's node
// processes. It adds a local child and two remote children, ships its worker
// to every node, sends jobs to paths with wildcards, prints the replies and
// completions as they arrive, and quits the whole tree.
//
//   kelpnet-example [host=NAME] [port=N] [password=WORD]
//
// Without a host it starts a server of its own on this machine (the library
// file run as a program) with a password made up for the run, and stops it
// at the end. That server and its node processes run in a fresh directory
// without the worker's add-on, so the add-on travels there from this process
// by the file cache.
#include <KNDefaultAccessPolicy.h>
#include <KNFileSpec.h>
#include <KNLoopbackServer.h>
#include <KNNodeSpec.h>
#include <KNRootNode.h>
#include <KNStatusListener.h>
#include <KelpnetDefs.h>
#include <KelpnetVersion.h>
#include <Looper.h>
#include <Message.h>
#include <Messenger.h>
#include <OS.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ExampleProtocol.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kPatience(30);

// Codes the application picks for its own reply templates. The tree sends the templates back with
// these codes, which is how the Reporter tells the outcomes apart.
enum : uint32 {
  kChildUp = B_MAKE_TYPE_CODE('x', 'C', 'u', 'p'),
  kChildFailed = B_MAKE_TYPE_CODE('x', 'C', 'n', 'o'),
  kWorkerUp = B_MAKE_TYPE_CODE('x', 'W', 'u', 'p'),
  kWorkerFailed = B_MAKE_TYPE_CODE('x', 'W', 'n', 'o'),
  kDone = B_MAKE_TYPE_CODE('x', 'D', 'o', 'n'),
  kStats = B_MAKE_TYPE_CODE('x', 'S', 't', 'a'),
};
// The file step's size: well over a mebibyte, so that it takes a while.
constexpr int32 kFileBytes = 16 << 20;
constexpr char kWhat[] = "what";

// --- The application's side of the tree ---------------------------------------

// Prints what the root sends up as it arrives and counts it by code.
class Reporter : public BLooper {
 public:
  Reporter() : BLooper("reporter") {}

  // Runs on the reporter's own thread while Walk waits on the main one. Printing comes before the
  // lock, so output does not hold up a thread in Count or WaitFor, and a message's line is out
  // before its count rises. Stats replies are not printed, since WatchFile asks for them in a
  // tight loop.
  void MessageReceived(BMessage* message) override {
    if (message->what != kStats) Print(*message);
    std::lock_guard<std::mutex> lock(mutex);
    counts[message->what]++;
    // Done under the same lock as the count, so whoever sees the new kStats count also finds its
    // stats in LastStats.
    if (message->what == kStats) message->FindMessage(KN_NAME_STATS, &lastStats);
    if (message->what == example::kResult) {
      int32 count = 0;
      message->FindInt32(example::kCount, &count);
      int32 job = 0;
      message->FindInt32(example::kJob, &job);
      totals[job] += count;
    }
    arrived.notify_all();
  }

  // Waits until `count` messages of code `what` have come in all.
  bool WaitFor(uint32 what, int count) {
    // Counts run from the start of the program and are not reset, so callers pass running totals.
    // The predicate is checked before sleeping too, so messages that came in earlier count at
    // once; after kPatience without enough of them the answer is false.
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, kPatience, [&] { return counts[what] >= count; });
  }
  int Count(uint32 what) {
    std::lock_guard<std::mutex> lock(mutex);
    return counts[what];
  }
  int32 Total(int32 job) {
    std::lock_guard<std::mutex> lock(mutex);
    return totals[job];
  }
  // The "knStats" of the last stats reply.
  BMessage LastStats() {
    std::lock_guard<std::mutex> lock(mutex);
    return lastStats;
  }

 private:
  static void Print(const BMessage& message) {
    const char* from = message.FindString(KN_NAME_FROM);
    KNNodeSpec spec;
    const char* regarding = message.FindString(KN_NAME_REGARDING);
    switch (message.what) {
      case kChildUp:
      case kChildFailed: {
        message.FindFlat(KN_NAME_REGARDING, &spec);
        const std::string where = spec.GetHostName()[0] == '\0'
                                      ? std::string(" (local)")
                                      : " on " + std::string(spec.GetHostName()) + ":" +
                                            std::to_string(spec.GetPortNumber()) +
                                            " (node process)";
        std::printf("  %s child %s%s\n", message.what == kChildUp ? "+ added" : "! FAILED to add",
                    spec.GetNodeName(), where.c_str());
        break;
      }
      case kWorkerUp:
      case kWorkerFailed:
        std::printf("  %s worker [%s] on %s\n",
                    message.what == kWorkerUp ? "+ started" : "! FAILED to start",
                    regarding != nullptr ? regarding : "?", from != nullptr ? from : "?");
        break;
      case example::kResult: {
        int32 job = 0, first = 0, last = 0, count = 0, pid = 0;
        message.FindInt32(example::kJob, &job);
        message.FindInt32(example::kFrom, &first);
        message.FindInt32(example::kTo, &last);
        message.FindInt32(example::kCount, &count);
        message.FindInt32(example::kPid, &pid);
        const char* path = message.FindString(example::kNodePath);
        // The worker's pid shows where it ran: if it equals ours, the node lives in this process,
        // as the root and /here do.
        std::printf("  job %li: %-6s (pid %li%s) counted %li primes in [%li, %li)\n",
                    static_cast<long>(job), path != nullptr ? path : "?", static_cast<long>(pid),
                    pid == getpid() ? ", this process" : ", node process", static_cast<long>(count),
                    static_cast<long>(first), static_cast<long>(last));
        break;
      }
      case kDone:
        std::printf("  = %s: done on every node it reached\n", message.FindString(kWhat));
        break;
      case example::kFile: {
        ssize_t size = 0;
        const void* data;
        message.FindData(example::kData, B_RAW_TYPE, &data, &size);
        const char* path = message.FindString(example::kNodePath);
        std::printf("  file of %zd bytes from %s arrived\n", size, path != nullptr ? path : "?");
        break;
      }
      default:
        std::printf("  ? message %08lx from the tree\n", static_cast<unsigned long>(message.what));
    }
    std::fflush(stdout);
  }

  std::mutex mutex;
  std::condition_variable arrived;
  std::map<uint32, int> counts;   // guarded by mutex
  std::map<int32, int32> totals;  // guarded by mutex
  BMessage lastStats;             // guarded by mutex
};

// The path "/.." leads from the root up to the application, which here is the Reporter.
BMessage Template(uint32 what) {
  BMessage reply(what);
  reply.AddString(KN_NAME_TO, "/..");
  return reply;
}

// The command carries two ready-made messages, and the one that fits the outcome comes back.
// AddMessage copies them, so the locals may go out of scope.
void AddReplies(BMessage& command, uint32 success, uint32 failure) {
  BMessage onSuccess = Template(success);
  BMessage onFailure = Template(failure);
  command.AddMessage(KN_NAME_ONSUCCESS, &onSuccess);
  command.AddMessage(KN_NAME_ONFAILURE, &onFailure);
}

void AddCompletion(BMessage& command, const char* what) {
  BMessage done = Template(kDone);
  done.AddString(kWhat, what);
  command.AddMessage(KN_NAME_WHENDONE, &done);
}

// Says whether the node processes' directory now holds the worker's add-on,
// as large as ours.
bool ReportShippedAddOn(const std::string& directory) {
  namespace fs = std::filesystem;
  const fs::path copy = fs::path(directory) / example::kWorkerAddOn;
  std::error_code error;
  const uintmax_t size = fs::file_size(copy, error);
  // Checks in order that the copy could be read, that the sizes agree and that our own file could
  // be read; the second file_size call reports through the same `error`, hence the second test of
  // it.
  if (error || size != fs::file_size(example::kWorkerAddOn, error) || error) {
    std::printf("The worker's add-on did not arrive in %s.\n", directory.c_str());
    return false;
  }
  std::printf("   the add-on came by the file cache: %s (%ju bytes)\n", copy.c_str(), size);
  return true;
}

// --- The walk through the tree ------------------------------------------------

struct Settings {
  std::string host;
  int port = 2958;
  std::string password;
  std::string serverDirectory;  // set when the server is our own
};

// Splits at the first '=', so a value may itself contain '='; a repeated name overwrites the
// earlier value. An argument without '=' or with an unknown name makes the whole call false.
bool ParseArguments(int argc, char** argv, Settings& settings) {
  for (int i = 1; i < argc; i++) {
    const char* equals = std::strchr(argv[i], '=');
    if (equals == nullptr) return false;
    const std::string name(argv[i], static_cast<size_t>(equals - argv[i]));
    const char* value = equals + 1;
    if (name == "host")
      settings.host = value;
    else if (name == "port")
      settings.port = std::atoi(value);
    else if (name == "password")
      settings.password = value;
    else
      return false;
  }
  return true;
}

KNNodeSpec Child(const char* name, const Settings& settings) {
  BMessage specMessage;
  if (!settings.password.empty()) specMessage.AddString("password", settings.password.c_str());
  return KNNodeSpec(name, settings.host.c_str(), settings.port, specMessage);
}

// Describes a worker instead of creating one. The class name must be the one
// ExampleWorker::Instantiate checks for, and the spec names the file that holds the class, by a
// path relative to the current directory.
BMessage WorkerArchive() {
  BMessage archive;
  archive.AddString("class", "ExampleWorker");
  KNFileSpec spec;
  spec.AddFlavor(KNFlavor(example::kWorkerAddOn, KN_ARCHITECTURE_X86, true));
  archive.AddFlat(KN_NAME_ADDONSPEC, &spec);
  return archive;
}

// Each path becomes one more entry of the same field, so one job can go to several places; job 3
// names two.
BMessage Job(int32 job, int32 from, int32 to, const std::vector<const char*>& paths) {
  BMessage message(example::kCountPrimes);
  message.AddInt32(example::kJob, job);
  message.AddInt32(example::kFrom, from);
  message.AddInt32(example::kTo, to);
  for (const char* path : paths) message.AddString(KN_NAME_TO, path);
  return message;
}

bool WatchFile(const BMessenger& root, Reporter& reporter);

// Runs the walk; false after saying what did not happen in time.
bool Walk(const BMessenger& root, Reporter& reporter, const Settings& settings) {
  auto expect = [&](uint32 what, int count, const char* step) {
    if (reporter.WaitFor(what, count)) return true;
    std::printf("Gave up waiting: %s.\n", step);
    return false;
  };

  std::printf("1. Children: /here in this process, /far1 and /far2 on %s:%d\n",
              settings.host.c_str(), settings.port);
  BMessage add(KN_COMMAND_ADDCOMPONENTS);
  // The field has to be present: a command without it reaches every node, which step 2 does on
  // purpose.
  add.AddString(KN_NAME_TO, "");
  const KNNodeSpec children[] = {KNNodeSpec("here"), Child("far1", settings),
                                 Child("far2", settings)};
  for (const KNNodeSpec& child : children) add.AddFlat(KN_NAME_CHILDREN, &child);
  AddReplies(add, kChildUp, kChildFailed);
  root.SendMessage(&add);
  // Failures do not count here, so a child that fails to come up costs the full 30 seconds before
  // the walk gives up.
  if (!reporter.WaitFor(kChildUp, 3)) {
    std::printf("Not every child came up (is the server at %s:%d, with that password?).\n",
                settings.host.c_str(), settings.port);
    return false;
  }

  std::printf("2. The worker, shipped to every node (a command without \"knTo\" reaches all)\n");
  BMessage ship(KN_COMMAND_ADDCOMPONENTS);
  BMessage worker = WorkerArchive();
  ship.AddMessage(KN_NAME_WORKERS, &worker);
  AddReplies(ship, kWorkerUp, kWorkerFailed);
  AddCompletion(ship, "shipping the worker");
  root.SendMessage(&ship);
  // Waits for the completion and not for the starts, so a failed start shows up in the count below
  // instead of as a timeout. The 4 there are the root and its three children.
  if (!expect(kDone, 1, "the worker's completion")) return false;
  if (reporter.Count(kWorkerUp) != 4) {
    std::printf("The worker did not start on every node.\n");
    return false;
  }
  // Can be checked only for our own server, whose directory is known; with a host given the string
  // is empty.
  if (!settings.serverDirectory.empty() && !ReportShippedAddOn(settings.serverDirectory))
    return false;

  std::printf(
      "3. Jobs routed by path: the primes below 200000, a quarter per node\n"
      "   (a completion comes once every node reached has handled the job; the\n"
      "   workers answer in their own time)\n");
  const char* const quarters[] = {"/", "here", "far1", "far2"};
  // The half-open ranges meet without overlap: i = 1 gives [50000, 100000) to "here". All four
  // jobs carry number 1, so Total(1) is the sum of the quarters.
  for (int32 i = 0; i < 4; i++) {
    BMessage job = Job(1, i * 50000, (i + 1) * 50000, {quarters[i]});
    AddCompletion(job, (std::string("job 1 for ") + quarters[i]).c_str());
    root.SendMessage(&job);
  }
  if (!expect(example::kResult, 4, "the results of job 1")) return false;
  std::printf("   job 1 in all: %li primes below 200000\n", static_cast<long>(reporter.Total(1)));

  std::printf("4. One job to \"far*\": both node processes answer\n");
  BMessage wild = Job(2, 0, 10000, {"far*"});
  AddCompletion(wild, "job 2");
  root.SendMessage(&wild);
  // A running total: 4 results from job 1 plus 2 from the far nodes.
  if (!expect(example::kResult, 6, "the results of job 2")) return false;

  std::printf("5. One job to \"*\" and \"/\": every child and the root answer\n");
  BMessage all = Job(3, 0, 1000, {"*", "/"});
  AddCompletion(all, "job 3");
  root.SendMessage(&all);
  // 6 so far plus 4 more: three children by "*" and the root by "/".
  if (!expect(example::kResult, 10, "the results of job 3")) return false;
  // 1 for shipping the worker, 4 for the quarters, and 1 each for jobs 2 and 3.
  if (!expect(kDone, 7, "every completion")) return false;
  return WatchFile(root, reporter);
}

// How far the frame from the child `child` has come, from the root's stats:
// false when none is on its way.
bool FrameProgress(const BMessage& stats, const char* child, int64* received, int64* total) {
  BMessage stream;
  for (int32 i = 0; stats.FindMessage(KN_NAME_STATS_STREAMS, i, &stream) == B_OK; i++) {
    const char* name = stream.FindString(KN_NAME_NODENAME);
    // A stream without a node name is passed over; the first one that matches decides the result.
    if (name == nullptr || std::strcmp(name, child) != 0) continue;
    return stream.FindInt64(KN_NAME_STATS_FRAMERECEIVED, received) == B_OK &&
           stream.FindInt64(KN_NAME_STATS_FRAMETOTAL, total) == B_OK && *total > 0;
  }
  return false;
}

// A large file from far1's worker up to the application, its progress read
// off the root's counters of its connection to far1 while it arrives.
bool WatchFile(const BMessenger& root, Reporter& reporter) {
  std::printf(
      "6. A %li MiB file from far1 up to the application, watched on the root's\n"
      "   counters of its connection to far1\n",
      static_cast<long>(kFileBytes >> 20));
  BMessage send(example::kSendFile);
  send.AddString(KN_NAME_TO, "far1");
  send.AddInt32(example::kBytes, kFileBytes);
  root.SendMessage(&send);
  const auto end = Clock::now() + kPatience;
  int asked = 0;
  int64 shown = -1;
  // Each round sends one query and waits for its reply, so the replies pace the loop without a
  // sleep and queries do not pile up. It ends when the file is in, when the 30 seconds are over or
  // when a reply fails to come.
  while (reporter.Count(example::kFile) == 0 && Clock::now() < end) {
    BMessage query(KN_INTERNAL_GETSTATS);
    query.AddString(KN_NAME_TO, "/");
    BMessage reply = Template(kStats);
    query.AddMessage(KN_NAME_ONSUCCESS, &reply);
    root.SendMessage(&query);
    // Only this loop asks for kStats, so the number of queries sent is also the count to wait for:
    // the third query waits for 3.
    if (!reporter.WaitFor(kStats, ++asked)) break;
    int64 received = 0, total = 0;
    // Prints only when the number has moved. Frames of 1 MiB or less are ignored, so that small
    // messages on the same connection are not taken for the file, whose 16 MiB are well above
    // that.
    if (FrameProgress(reporter.LastStats(), "far1", &received, &total) && received != shown &&
        total > (1 << 20)) {
      std::printf("   on its way: %.1f of %.1f MiB\n", double(received) / (1 << 20),
                  double(total) / (1 << 20));
      shown = received;
    }
  }
  if (shown < 0) std::printf("   (it came too quickly to watch on its way)\n");
  // Returns at once if the file is here; after a loop that broke off, the file still gets up to 30
  // seconds more.
  return reporter.WaitFor(example::kFile, 1);
}

}  // namespace

// Returns 0 when the walk went through, 1 when it or the server's start failed, and 2 for bad
// arguments. The teardown order matters: first the root, then the reporter that receives the
// root's messages, and last the server that the far nodes depend on.
int main(int argc, char** argv) {
  // Line buffering, set before the first output as setvbuf requires, makes lines appear promptly
  // even when stdout is a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("kelpnet-example %s\n", KELPNET_VERSION);
    return 0;
  }
  Settings settings;
  if (!ParseArguments(argc, argv, settings)) {
    std::printf("Usage: %s [host=NAME] [port=N] [password=WORD] | --version\n", argv[0]);
    return 2;
  }
  KNLoopbackServer server([](const std::string& line) {
    std::printf("    server| %s\n", line.c_str());
    std::fflush(stdout);
  });
  // The server object exists in any case but is started only without a host. Its port and password
  // then replace those from the command line.
  if (settings.host.empty()) {
    std::printf("Starting a server on this machine...\n");
    if (server.Start() != B_OK) {
      std::printf("Could not start a server.\n");
      return 1;
    }
    settings.host = "localhost";
    settings.port = server.Port();
    settings.password = server.Password();
    settings.serverDirectory = server.Directory();
    std::printf("The server and its node processes run in %s, without the worker's add-on.\n",
                server.Directory().c_str());
  }

  // On the heap, because a BLooper deletes itself when it quits; that is why no delete follows.
  auto* reporter = new Reporter;
  reporter->Run();
  BLooper* root = KNCreateRootNode(BMessenger(reporter), nullptr);
  bool walked = false;
  if (root != nullptr) {
    // Kept now, because the looper object is gone after the quit, while its thread can still be
    // waited for by id.
    const thread_id rootThread = root->Run();
    const BMessenger rootMessenger(root);
    // Lives to the end of this block, past the wait for the root's thread, so the root ends before
    // its listener is deleted.
    std::unique_ptr<KNStatusListener> status(KNStartStatusListenerFromEnvironment(root));
    if (status != nullptr)
      std::printf("Status listener at %s (kelpnet-top %s --password-file FILE)\n",
                  status->GetAddress().c_str(), status->GetAddress().c_str());
    walked = Walk(rootMessenger, *reporter, settings);

    std::printf("7. Quit: a quit without \"knTo\" ends every node and node process\n");
    // Sent after a failed walk too, so that nodes already added are told to end as well.
    BMessage quit(KN_COMMAND_QUIT);
    rootMessenger.SendMessage(&quit);
    status_t ignored;
    wait_for_thread(rootThread, &ignored);
  }
  // Read before Quit, which needs the looper locked and deletes it, so the reporter must not be
  // touched afterwards.
  const thread_id reporterThread = reporter->Thread();
  if (reporter->Lock()) reporter->Quit();
  status_t ignored;
  wait_for_thread(reporterThread, &ignored);
  server.Stop();
  std::printf(walked ? "Done.\n" : "Stopped early.\n");
  return walked ? 0 : 1;
}
