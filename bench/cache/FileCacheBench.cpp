// Shipping files down a tree of local nodes, each with a cache directory of
// its own, against copying the same bytes over a loopback TCP socket; and
// the memory a large file costs on its way through three levels.
#include <KNDefaultAccessPolicy.h>
#include <KNFileSpec.h>
#include <KNFlavor.h>
#include <KNNodeSpec.h>
#include <KNRootNode.h>
#include <KelpnetDefs.h>
#include <Looper.h>
#include <Message.h>
#include <Messenger.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uint32 kDone = B_MAKE_TYPE_CODE('b', 'd', 'o', 'n');
constexpr char kScratch[] = "filecache-bench";

// Counts the completions the tree posts up to it.
class DoneLooper : public BLooper {
 public:
  void MessageReceived(BMessage* message) override {
    if (message->what != kDone) return;
    std::lock_guard<std::mutex> lock(fMutex);
    fDone++;
    fArrived.notify_all();
  }
  void WaitFor(int count) {
    std::unique_lock<std::mutex> lock(fMutex);
    fArrived.wait(lock, [&] { return fDone >= count; });
  }

 private:
  std::mutex fMutex;
  std::condition_variable fArrived;
  int fDone = 0;  // guarded by fMutex
};

// A root with the chain "/a" and "/a/b" below it, each child with its own
// cache directory.
class Chain {
 public:
  Chain() {
    fs::remove_all(kScratch);
    fs::create_directories(kScratch);
    fApp = new DoneLooper;
    fApp->Run();
    fRoot = KNCreateRootNode(
        BMessenger(fApp),
        new KNDefaultAccessPolicy(2958, 0, nullptr, B_NORMAL_PRIORITY, KN_ENCODING_NONE));
    fRootMessenger = BMessenger(fRoot);
    fRoot->Run();
    AddChild("", "a");
    AddChild("a", "b");
  }
  ~Chain() {
    BMessage quit(KN_COMMAND_QUIT);
    fRootMessenger.SendMessage(&quit);
    // The root's end is seen by its messenger failing.
    while (fRootMessenger.IsValid()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (fApp->Lock()) fApp->Quit();
    fs::remove_all(kScratch);
  }

  static std::string CacheOf(const char* name) { return std::string(kScratch) + "/" + name; }

  // Sends `command` to `path` and waits until it has completed everywhere.
  void SendAndWait(BMessage command, const char* path) {
    command.AddString(KN_NAME_TO, path);
    BMessage done(kDone);
    done.AddString(KN_NAME_TO, "/..");
    done.AddString(KN_NAME_WHICHSORTER, "wildpath");
    command.AddMessage(KN_NAME_WHENDONE, &done);
    fRootMessenger.SendMessage(&command);
    fApp->WaitFor(++fSent);
  }

  void Cache(const KNFileSpec& spec, const char* path) {
    BMessage add(KN_COMMAND_ADDCOMPONENTS);
    add.AddFlat(KN_NAME_FILES, &spec);
    SendAndWait(add, path);
  }

  // Empties both children's caches, so that the next request fetches again.
  static void Forget() {
    fs::remove_all(CacheOf("a"));
    fs::remove_all(CacheOf("b"));
  }

 private:
  void AddChild(const char* parent, const char* name) {
    BMessage specMessage;
    specMessage.AddString(KN_NAME_CACHEROOT, CacheOf(name).c_str());
    KNNodeSpec spec(name, specMessage);
    BMessage add(KN_COMMAND_ADDCOMPONENTS);
    add.AddFlat(KN_NAME_CHILDREN, &spec);
    SendAndWait(add, parent);
  }

  DoneLooper* fApp;
  BLooper* fRoot;
  BMessenger fRootMessenger;
  int fSent = 0;
};

std::string MakeDataFile(const char* name, size_t size) {
  const std::string path = std::string(kScratch) + "/" + name;
  std::string contents(size, '\0');
  for (size_t i = 0; i < size; i++) contents[i] = static_cast<char>((i * 2654435761u) >> 24);
  std::ofstream(path, std::ios::binary) << contents;
  return path;
}

KNFileSpec SpecOf(const std::string& path) {
  KNFileSpec spec;
  spec.AddFlavor(KNFlavor(path.c_str()));
  return spec;
}

// The process's peak resident size so far, in KiB.
long PeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Registered first, so that the peak it reports is its own.
void BM_Ship64MiBThroughThreeLevels(benchmark::State& state) {
  Chain chain;
  const std::string data = MakeDataFile("big.bin", 64u << 20);
  const long before = PeakKiB();
  for (auto _ : state) {
    state.PauseTiming();
    Chain::Forget();
    state.ResumeTiming();
    chain.Cache(SpecOf(data), "a/b");
  }
  state.counters["peak_MiB"] = static_cast<double>(PeakKiB()) / 1024;
  state.counters["peak_growth_MiB"] = static_cast<double>(PeakKiB() - before) / 1024;
}
BENCHMARK(BM_Ship64MiBThroughThreeLevels)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Ship16MiBThroughTwoLocalHops(benchmark::State& state) {
  Chain chain;
  const std::string data = MakeDataFile("addon.bin", 16u << 20);
  for (auto _ : state) {
    state.PauseTiming();
    Chain::Forget();
    state.ResumeTiming();
    chain.Cache(SpecOf(data), "a/b");
  }
  state.SetBytesProcessed(state.iterations() * (16 << 20));
}
BENCHMARK(BM_Ship16MiBThroughTwoLocalHops)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- The baseline: the same bytes over one loopback socket, twice --------------

ssize_t Retried(ssize_t (*call)(int, void*, size_t, int), int fd, void* data, size_t size) {
  ssize_t done;
  do done = call(fd, data, size, 0);
  while (done < 0 && errno == EINTR);
  return done;
}

ssize_t SendSome(int fd, void* data, size_t size, int flags) { return send(fd, data, size, flags); }

void BM_Copy16MiBOverLoopbackTwice(benchmark::State& state) {
  const size_t size = 16u << 20;
  std::vector<char> out(size, 'x');
  std::vector<char> in(size);
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int sender = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    state.SkipWithError("no loopback connection");
    return;
  }
  const int receiver = accept(listener, nullptr, nullptr);
  for (auto _ : state) {
    for (int copy = 0; copy < 2; copy++) {
      std::thread reading([&] {
        for (size_t got = 0; got < size;) {
          const ssize_t n = Retried(recv, receiver, in.data() + got, size - got);
          if (n <= 0) return;
          got += static_cast<size_t>(n);
        }
      });
      for (size_t sent = 0; sent < size;) {
        const ssize_t n = Retried(SendSome, sender, out.data() + sent, size - sent);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      reading.join();
    }
    benchmark::DoNotOptimize(in.data());
  }
  state.SetBytesProcessed(state.iterations() * 2 * static_cast<int64_t>(size));
  close(sender);
  close(receiver);
  close(listener);
}
BENCHMARK(BM_Copy16MiBOverLoopbackTwice)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
