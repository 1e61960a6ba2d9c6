// How fast each demo draws, headless: frames per second and the process CPU
// one window costs, at tempo 5 (no sleep) and tempo 3 (20 ms a frame), taken
// from the reports a worker sends up a real tree between two arrivals. Run
// from the build directory, where the add-ons sit at add-ons/x86/<Worker>,
// with KITS_HEADLESS=1 for the headless figures (or DISPLAY for a display's).
#include <KNRootNode.h>
#include <KelpnetDefs.h>
#include <Message.h>
#include <Messenger.h>
#include <OS.h>
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>

#include "DemoDefs.h"
#include "DemoTestSupport.h"

namespace {

double ProcessCpuSeconds() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

// An application whose root node holds one demo worker at a fixed tempo.
class PacedTree {
 public:
  PacedTree(const char* member, int32 tempo) : fRoot(KNCreateRootNode(BMessenger(app.Looper()))) {
    fRootThread = fRoot->Run();
    BMessage add(KN_COMMAND_ADDCOMPONENTS);
    BMessage archive = kdtest::DemoArchive(member, "paced");
    add.AddMessage(KN_NAME_WORKERS, &archive);
    BMessenger(fRoot).SendMessage(&add);
    // Queued behind the window's opening, before its first frame is done.
    BMessage tempoMessage(KD_SET_TEMPO);
    tempoMessage.AddInt32(KD_NAME_TEMPO, tempo);
    BMessenger(fRoot).SendMessage(&tempoMessage);
  }
  ~PacedTree() {
    BMessenger(fRoot).SendMessage(KN_COMMAND_QUIT);
    status_t exitValue;
    wait_for_thread(fRootThread, &exitValue);
  }

  // Shapes in the next report; -1 when none came.
  int32 NextShapes() {
    std::optional<BMessage> stat = app.log.Next(KD_STAT);
    return stat ? kdtest::Int32Of(*stat, KD_NAME_STAT) : -1;
  }

  kdtest::RunningRecorder app;

 private:
  BLooper* const fRoot;
  thread_id fRootThread;
};

void Pace(benchmark::State& state, const char* member) {
  const int32 tempo = static_cast<int32>(state.range(0));
  PacedTree tree(member, tempo);
  // The first report follows the first frame; the intervals after it are
  // all drawn at the tempo.
  if (tree.NextShapes() < 0) {
    state.SkipWithError("no first report");
    return;
  }
  bigtime_t last = system_time();
  double cpuLast = ProcessCpuSeconds();
  double frames = 0, seconds = 0, cpu = 0;
  for (auto _ : state) {
    const int32 shapes = tree.NextShapes();
    if (shapes < 0) {
      state.SkipWithError("no report");
      return;
    }
    const bigtime_t now = system_time();
    const double cpuNow = ProcessCpuSeconds();
    frames += static_cast<double>(shapes) / kdtest::ShapesPerFrame(member);
    seconds += (now - last) / 1e6;
    cpu += cpuNow - cpuLast;
    state.SetIterationTime((now - last) / 1e6);
    last = now;
    cpuLast = cpuNow;
  }
  state.counters["frames_per_s"] = frames / seconds;
  state.counters["cpu_percent"] = 100.0 * cpu / seconds;
}

#define KD_PACE(Member)                    \
  BENCHMARK_CAPTURE(Pace, Member, #Member) \
      ->Arg(5)                             \
      ->Arg(3)                             \
      ->Iterations(1)                      \
      ->UseManualTime()                    \
      ->Unit(benchmark::kMillisecond)

KD_PACE(StrokeWorker);
KD_PACE(StarburstWorker);
KD_PACE(OvalWorker);
KD_PACE(BoxWorker);
KD_PACE(PennantWorker);

}  // namespace

BENCHMARK_MAIN();
