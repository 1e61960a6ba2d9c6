// Drawing and presenting costs of the interface kit: fill rates into a
// 300 x 300 buffer (the demos' window), a demo frame of each kind, and the
// parts of presenting a window: the copy made under the window lock, the
// push to an X display (a virtual one the benchmark starts) and a snapshot.
#include <Bitmap.h>
#include <View.h>
#include <Window.h>
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "XvfbServer.h"
#include "interface/internal/DisplayConnection.h"
#include "interface/internal/PngFile.h"
#include "interface/internal/Surface.h"

namespace {

constexpr float kSide = 299;  // 300 x 300 pixels
constexpr int64 kPixels = 300 * 300;

// A 300 x 300 bitmap with a view over it, locked.
struct Canvas {
  Canvas() : bitmap(BRect(0, 0, kSide, kSide), B_RGB32, true) {
    view = new BView(bitmap.Bounds(), "canvas", B_FOLLOW_ALL, 0);
    bitmap.AddChild(view);
    bitmap.Lock();
  }
  ~Canvas() { bitmap.Unlock(); }
  BBitmap bitmap;
  BView* view;
};

float RandomCoordinate() { return float(std::rand() % 300); }

rgb_color RandomColor() {
  return make_color(uint8(std::rand()), uint8(std::rand()), uint8(std::rand()));
}

void BM_FillRectWhole(benchmark::State& state) {
  Canvas canvas;
  for (auto _ : state) {
    canvas.view->SetHighColor(RandomColor());
    canvas.view->FillRect(BRect(0, 0, kSide, kSide));
  }
  state.SetItemsProcessed(state.iterations() * kPixels);
}
BENCHMARK(BM_FillRectWhole);

void BM_FillEllipseWhole(benchmark::State& state) {
  Canvas canvas;
  for (auto _ : state) {
    canvas.view->SetHighColor(RandomColor());
    canvas.view->FillEllipse(BRect(0, 0, kSide, kSide));
  }
  // The ellipse covers pi/4 of the box.
  state.SetItemsProcessed(state.iterations() * kPixels * 785 / 1000);
}
BENCHMARK(BM_FillEllipseWhole);

// One frame of a box-drawing demo: 50 boxes between random corners.
void BM_FrameOfBoxes(benchmark::State& state) {
  Canvas canvas;
  for (auto _ : state) {
    for (int i = 0; i < 50; ++i) {
      canvas.view->SetHighColor(RandomColor());
      const float left = RandomCoordinate();
      const float top = RandomCoordinate();
      canvas.view->FillRect(BRect(left, top, RandomCoordinate(), RandomCoordinate()));
    }
  }
  state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_FrameOfBoxes);

// One frame of an oval demo: 15 ellipses.
void BM_FrameOfEllipses(benchmark::State& state) {
  Canvas canvas;
  for (auto _ : state) {
    for (int i = 0; i < 15; ++i) {
      canvas.view->SetHighColor(RandomColor());
      const float left = RandomCoordinate();
      const float top = RandomCoordinate();
      canvas.view->FillEllipse(
          BRect(left, top, left + RandomCoordinate() / 2, top + RandomCoordinate() / 2));
    }
  }
  state.SetItemsProcessed(state.iterations() * 15);
}
BENCHMARK(BM_FrameOfEllipses);

// One frame of a line demo: a line array of 250 random lines.
void BM_FrameOfLines(benchmark::State& state) {
  Canvas canvas;
  for (auto _ : state) {
    canvas.view->BeginLineArray(250);
    for (int i = 0; i < 250; ++i) {
      canvas.view->AddLine(BPoint(RandomCoordinate(), RandomCoordinate()),
                           BPoint(RandomCoordinate(), RandomCoordinate()), RandomColor());
    }
    canvas.view->EndLineArray();
  }
  state.SetItemsProcessed(state.iterations() * 250);
}
BENCHMARK(BM_FrameOfLines);

// The same boxes into a window's view, where every call checks the window
// lock.
void BM_FrameOfBoxesInAWindow(benchmark::State& state) {
  setenv("KITS_HEADLESS", "1", 1);
  auto* window = new BWindow(BRect(0, 0, kSide, kSide), "bench", B_TITLED_WINDOW, 0);
  BView* view = new BView(window->Bounds(), "view", B_FOLLOW_ALL, 0);
  window->AddChild(view);
  window->Show();
  window->Lock();
  for (auto _ : state) {
    for (int i = 0; i < 50; ++i) {
      view->SetHighColor(RandomColor());
      const float left = RandomCoordinate();
      const float top = RandomCoordinate();
      view->FillRect(BRect(left, top, RandomCoordinate(), RandomCoordinate()));
    }
  }
  window->Quit();
  unsetenv("KITS_HEADLESS");
  state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_FrameOfBoxesInAWindow);

// What the presenter does while it holds a window's lock: copy what changed
// (here all of a 301 x 301 window, the demos' frame) into its own buffer.
void BM_PresentCopyUnderLock(benchmark::State& state) {
  kits::Surface window;
  kits::Surface copy;
  window.SetSize(301, 301, 0xffffffff);
  copy.SetSize(301, 301, 0);
  for (auto _ : state) {
    copy.CopyFrom(window, window.Bounds());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 301 * 301 * 4);
}
BENCHMARK(BM_PresentCopyUnderLock);

// Pushing a whole 301 x 301 frame to an X display and waiting until it is
// there, as the presenter does once per frame of a changing window.
void BM_PresentPushToX(benchmark::State& state) {
  interface_test::XvfbServer server;
  std::string why;
  if (!server.Start(1024, 768, &why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::unique_ptr<kits::DisplayConnection> display = kits::OpenDisplay(server.Display());
  if (display == nullptr) {
    state.SkipWithError("cannot open the display");
    return;
  }
  kits::Surface frame;
  frame.SetSize(301, 301, 0xff336699);
  const kits::DisplayWindow window = display->CreateWindow({0, 0, 301, 301}, true, true);
  display->SetVisible(window, true);
  display->Sync();
  for (auto _ : state) {
    display->Put(window, frame, frame.Bounds());
    display->Sync();
  }
  display->DestroyWindow(window);
  display->Sync();
  state.SetBytesProcessed(state.iterations() * 301 * 301 * 4);
}
BENCHMARK(BM_PresentPushToX)->Unit(benchmark::kMicrosecond);

// A headless window's snapshot: a 301 x 301 PNG written and renamed.
void BM_PresentSnapshot(benchmark::State& state) {
  kits::Surface frame;
  frame.SetSize(301, 301, 0xff000000);
  for (int32 i = 0; i < 2000; ++i) frame.Pixels()[std::rand() % (301 * 301)] = uint32(std::rand());
  const std::string path = "/tmp/kits-bench-snapshot-" + std::to_string(getpid()) + ".png";
  for (auto _ : state) {
    if (kits::WritePng(path, frame) != B_OK) {
      state.SkipWithError("cannot write the snapshot");
      break;
    }
  }
  unlink(path.c_str());
}
BENCHMARK(BM_PresentSnapshot)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
