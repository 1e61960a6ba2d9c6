// PNG snapshots of headless windows, read back with libpng.
#include <View.h>
#include <Window.h>
#include <gtest/gtest.h>
#include <png.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "InterfaceTestSupport.h"
#include "interface/internal/InterfaceSettings.h"
#include "interface/internal/WindowAccess.h"

using interface_test::CloseWindow;
using interface_test::kHangGuardMicros;
using interface_test::ScopedEnvironment;

namespace {

// A decoded picture whose rows follow each other from the top without padding, so that a position
// can be computed from the width alone.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8> rgb;  // 3 bytes a pixel

  std::vector<uint8> At(int x, int y) const {
    // In a 40 x 30 image the last pixel (39, 29) starts at (29 * 40 + 39) * 3 = 3597, the last
    // three of 3600 bytes. The point must lie inside the image.
    const size_t at = (size_t(y) * size_t(width) + size_t(x)) * 3;
    return {rgb[at], rgb[at + 1], rgb[at + 2]};
  }
};

// Reads an 8-bit RGB PNG; false when it is not one.
bool ReadPng(const std::string& path, Image* image) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  bool ok = false;
  // libpng reports errors by jumping back here with a nonzero value. The body is then skipped,
  // `ok` is still false, and the cleanup below runs on that path too.
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, file);
    png_read_info(png, info);
    if (png_get_bit_depth(png, info) == 8 && png_get_color_type(png, info) == PNG_COLOR_TYPE_RGB) {
      image->width = int(png_get_image_width(png, info));
      image->height = int(png_get_image_height(png, info));
      image->rgb.resize(size_t(image->width) * size_t(image->height) * 3);
      for (int y = 0; y < image->height; ++y) {
        png_read_row(png, image->rgb.data() + size_t(y) * size_t(image->width) * 3, nullptr);
      }
      ok = true;
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  return ok;
}

// Gives an empty list when the directory cannot be opened. Skipping names that begin with a dot
// also keeps "." and ".." out, without which Remove would recurse into the directory itself and
// its parent.
std::vector<std::string> FilesIn(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(directory.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    }
    closedir(dir);
  }
  return names;
}

// A scratch directory, removed with what it holds.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    char pattern[] = "/tmp/kits-snapshots-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
    // not a string literal.
    fPath = mkdtemp(pattern);
  }
  ~ScratchDirectory() { Remove(fPath); }
  const std::string& Path() const { return fPath; }

 private:
  static void Remove(const std::string& path) {
    for (const std::string& name : FilesIn(path)) {
      const std::string inner = path + "/" + name;
      struct stat info;
      // lstat does not follow symbolic links: a link to a directory is unlinked like a file, and
      // what it points to stays untouched.
      if (lstat(inner.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        Remove(inner);
      } else {
        unlink(inner.c_str());
      }
    }
    // rmdir refuses a directory that still has entries, so this comes after the loop.
    rmdir(path.c_str());
  }
  std::string fPath;
};

// A window of 40 x 30 pixels, white with a red block at (5..9, 5..9).
BWindow* RedBlockWindow(const char* title) {
  // The edges of a BRect are inclusive: 0 to 39 is 40 pixels and 0 to 29 is 30.
  auto* window = new BWindow(BRect(0, 0, 39, 29), title, B_TITLED_WINDOW, 0);
  BView* view = new BView(window->Bounds(), "view", B_FOLLOW_ALL, 0);
  window->AddChild(view);
  // Drawn before it shows, so that even the first snapshot has the block.
  if (window->Lock()) {
    view->SetHighColor(255, 0, 0);
    view->FillRect(BRect(5, 5, 9, 9));
    window->Unlock();
  }
  window->Show();
  return window;
}

// Turns snapshots on for the length of one test, with a check every 20 ms. The order of the
// members matters: the directory's name is built from the scratch path, and destruction in reverse
// puts the environment back before the scratch directory is removed. Each test has to close its
// windows itself.
class Snapshots : public ::testing::Test {
 protected:
  Snapshots()
      : directory(scratch.Path() + "/made/here"),
        dirSetting("KITS_SNAPSHOT_DIR", directory),
        intervalSetting("KITS_SNAPSHOT_INTERVAL_MS", "20") {}

  ScratchDirectory scratch;
  const std::string directory;  // does not exist yet
  ScopedEnvironment dirSetting;
  ScopedEnvironment intervalSetting;
};

// Covers the file's name, its size and its pixels. The slash in the title must come out as an
// underscore, or the name would point into a further directory.
TEST_F(Snapshots, AShownWindowIsSavedAsAReadablePng) {
  BWindow* window = RedBlockWindow("Snap/shot");
  std::string path;
  ASSERT_EQ(kits::WindowAccess::WaitUntilSaved(window, kHangGuardMicros, &path), B_OK);
  const std::string prefix = directory + "/Snap_shot-";
  EXPECT_EQ(path.compare(0, prefix.size(), prefix), 0) << path;
  // The suffix "-000001.png" is 11 characters long, and the number shows that this is the window's
  // first file.
  EXPECT_EQ(path.substr(path.size() - 11), "-000001.png") << path;
  Image image;
  ASSERT_TRUE(ReadPng(path, &image)) << path;
  EXPECT_EQ(image.width, 40);
  EXPECT_EQ(image.height, 30);
  EXPECT_EQ(image.At(5, 5), std::vector<uint8>({255, 0, 0}));
  EXPECT_EQ(image.At(9, 9), std::vector<uint8>({255, 0, 0}));
  // The block's right edge, 9, is inclusive, so column 10 is the first white one.
  EXPECT_EQ(image.At(10, 9), std::vector<uint8>({255, 255, 255}));
  EXPECT_EQ(image.At(39, 29), std::vector<uint8>({255, 255, 255}));
  CloseWindow(window);
  // Runs after the window has closed, when no snapshot of it should be half written.
  for (const std::string& name : FilesIn(directory)) {
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << "a partial file was left: " << name;
  }
}

// The number in the file name tells how many snapshots were taken. The pause of 150 ms spans about
// seven intervals of 20 ms; if unchanged pixels were saved again, the blue block would arrive
// under a higher number than 2.
TEST_F(Snapshots, ANewSnapshotOnlyWhenThePixelsChanged) {
  BWindow* window = RedBlockWindow("changing");
  std::string first;
  ASSERT_EQ(kits::WindowAccess::WaitUntilSaved(window, kHangGuardMicros, &first), B_OK);
  // Several intervals without a change...
  snooze(150000);
  // The colour and the rectangle are applied under one lock, and the snapshot is awaited after the
  // unlock.
  ASSERT_TRUE(window->Lock());
  BView* view = window->FindView("view");
  view->SetHighColor(0, 0, 255);
  view->FillRect(BRect(20, 20, 22, 22));
  window->Unlock();
  std::string second;
  ASSERT_EQ(kits::WindowAccess::WaitUntilSaved(window, kHangGuardMicros, &second), B_OK);
  // ...gave no file: the change is the second one.
  EXPECT_EQ(second.substr(second.size() - 11), "-000002.png") << second;
  // Catches a surplus file that the number alone would not show.
  EXPECT_EQ(FilesIn(directory).size(), 2u);
  Image image;
  ASSERT_TRUE(ReadPng(second, &image));
  EXPECT_EQ(image.At(21, 21), std::vector<uint8>({0, 0, 255}));
  CloseWindow(window);
}

// Both windows carry the same title, so the title cannot be what tells their files apart.
TEST_F(Snapshots, EveryWindowHasFilesOfItsOwn) {
  BWindow* one = RedBlockWindow("twin");
  BWindow* two = RedBlockWindow("twin");
  std::string first;
  std::string second;
  ASSERT_EQ(kits::WindowAccess::WaitUntilSaved(one, kHangGuardMicros, &first), B_OK);
  ASSERT_EQ(kits::WindowAccess::WaitUntilSaved(two, kHangGuardMicros, &second), B_OK);
  EXPECT_NE(first, second);
  CloseWindow(one);
  CloseWindow(two);
}

// The baselines are taken before the first window opens. Three rounds show that the snapshot
// thread can start again after it has ended, and that nothing piles up from one window to the
// next.
TEST_F(Snapshots, TheSnapshotThreadEndsWithTheLastWindow) {
  const int threads = interface_test::CountThreads();
  const int descriptors = interface_test::CountDescriptors();
  for (int round = 0; round < 3; ++round) {
    BWindow* window = RedBlockWindow("short-lived");
    ASSERT_EQ(kits::WindowAccess::WaitUntilSaved(window, kHangGuardMicros, nullptr), B_OK);
    CloseWindow(window);
    // Fewer threads than at the start are accepted, since one left from earlier work may have been
    // counted in the baseline. The descriptors must match exactly.
    EXPECT_LE(interface_test::SettledThreadCount(threads), threads);
    EXPECT_EQ(interface_test::CountDescriptors(), descriptors);
  }
}

// A regular file stands where a parent directory is needed. Making a directory below it fails for
// any user, root included, which a directory without write permission would not ensure.
TEST(SnapshotSettings, AnUnusableDirectoryIsReportedAndNothingIsSaved) {
  char pattern[] = "/tmp/kits-not-a-directory-XXXXXX";
  const int fd = mkstemp(pattern);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string file = pattern;
  ScopedEnvironment dirSetting("KITS_SNAPSHOT_DIR", file + "/inside");
  // Capturing covers the creation and showing of the window, so the message has to be printed by
  // the time RedBlockWindow returns.
  testing::internal::CaptureStdout();
  BWindow* window = RedBlockWindow("nowhere");
  const std::string printed = testing::internal::GetCapturedStdout();
  // B_NO_INIT, and not a timeout, tells that no snapshots are being taken for this window.
  EXPECT_EQ(kits::WindowAccess::WaitUntilSaved(window, kHangGuardMicros, nullptr), B_NO_INIT);
  CloseWindow(window);
  unlink(file.c_str());
  EXPECT_EQ(printed, "BWindow: cannot make the snapshot directory '" + file +
                         "/inside' (Not a directory); no snapshots\n");
}

// One thread more than before is allowed, the window's own. A snapshot thread would make it two.
TEST(SnapshotSettings, WithoutTheSettingNoneAreTakenAndNoThreadRuns) {
  const int threads = interface_test::CountThreads();
  BWindow* window = RedBlockWindow("plain");
  EXPECT_LE(interface_test::SettledThreadCount(threads + 1), threads + 1)
      << "more than the window's own thread";
  EXPECT_EQ(kits::WindowAccess::WaitUntilSaved(window, kHangGuardMicros, nullptr), B_NO_INIT);
  CloseWindow(window);
}

// The cases sit on both sides of the limits: 16384 is accepted and 16385 is not, 1 is accepted and
// 0 is not. Signs, leading spaces, missing numbers and trailing text are refused as well.
TEST(SnapshotSettings, ParsingTheSettings) {
  struct Case {
    const char* text;
    bool valid;
    int32 width;
    int32 height;
  };
  const Case sizes[] = {
      {"1024x768", true, 1024, 768}, {"1x1", true, 1, 1},     {"16384x2", true, 16384, 2},
      {"16385x2", false, 0, 0},      {"0x10", false, 0, 0},   {"10x", false, 0, 0},
      {"x10", false, 0, 0},          {"10x10x", false, 0, 0}, {"-10x10", false, 0, 0},
      {" 10x10", false, 0, 0},       {"", false, 0, 0},       {"99999999999x1", false, 0, 0},
  };
  for (const Case& c : sizes) {
    SCOPED_TRACE(c.text);
    // Both start at -1, a value no valid size gives, so the checks below also prove that refused
    // text leaves the outputs untouched.
    int32 width = -1;
    int32 height = -1;
    EXPECT_EQ(kits::ParseScreenSize(c.text, &width, &height), c.valid);
    EXPECT_EQ(width, c.valid ? c.width : -1);
    EXPECT_EQ(height, c.valid ? c.height : -1);
  }
  bigtime_t interval = -1;
  EXPECT_TRUE(kits::ParseInterval("250", &interval));
  // The text is in milliseconds and the result in microseconds: 250 becomes 250000.
  EXPECT_EQ(interval, 250000);
  // Zero, a negative number, one millisecond more than an hour, a fraction, text without digits
  // and empty text. The interval is reset each time to show that a refusal does not write to it.
  for (const char* bad : {"0", "-5", "3600001", "1.5", "ms", ""}) {
    interval = -1;
    EXPECT_FALSE(kits::ParseInterval(bad, &interval)) << bad;
    EXPECT_EQ(interval, -1);
  }
}

}  // namespace
