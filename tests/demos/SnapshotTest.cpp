// What a headless demo window shows, through the snapshots the interface kit
// saves when asked to: each member's window is 300 x 300 (edges included:
// 301 pixels a side) and its pixels keep changing.
#include <KNDistributableObject.h>
#include <KNWorker.h>
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "DemoTestSupport.h"

namespace {

namespace fs = std::filesystem;

struct Picture {
  uint32 width = 0;
  uint32 height = 0;
  std::vector<uint8> rgba;
};

// The picture in a PNG file; empty when it cannot be read.
Picture ReadPng(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Picture picture;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return picture;
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return picture;
  }
  picture.width = image.width;
  picture.height = image.height;
  picture.rgba = std::move(pixels);
  return picture;
}

// The snapshots of the window titled `title`, oldest first (their sequence
// numbers grow).
std::vector<fs::path> SnapshotsOf(const fs::path& directory, const std::string& title) {
  std::vector<fs::path> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(title + "-", 0) == 0 && entry.path().extension() == ".png")
      found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    const std::string sa = a.stem().string(), sb = b.stem().string();
    return std::stol(sa.substr(sa.rfind('-') + 1)) < std::stol(sb.substr(sb.rfind('-') + 1));
  });
  return found;
}

TEST(DemoSnapshots, EveryMembersWindowIs300By300AndKeepsChanging) {
  // Read by the kit when the process's first window appears.
  const fs::path directory = fs::absolute(testsupport::UniqueName("demo-snapshots"));
  fs::remove_all(directory);
  fs::create_directories(directory);
  setenv("KITS_SNAPSHOT_DIR", directory.c_str(), 1);
  setenv("KITS_SNAPSHOT_INTERVAL_MS", "40", 1);

  std::vector<KNDistributableObject*> workers;
  for (const char* member : kdtest::kMembers) {
    KNDistributableObject* object = KNCreateDistributableObject(
        kdtest::DemoArchive(member, (std::string("snap ") + member).c_str()));
    ASSERT_NE(nullptr, object) << member;
    dynamic_cast<KNWorker*>(object)->Start();
    workers.push_back(object);
  }
  for (const char* member : kdtest::kMembers) {
    const std::string title = std::string("snap ") + member;
    // A snapshot is saved only when the pixels changed since the one before;
    // the newest may still be being written.
    std::vector<fs::path> snapshots;
    ASSERT_TRUE(kdtest::Eventually([&] {
      snapshots = SnapshotsOf(directory, title);
      return snapshots.size() >= 3;
    })) << member;
    const fs::path& laterPath = snapshots[snapshots.size() - 2];
    const Picture earlier = ReadPng(snapshots[0]);
    const Picture later = ReadPng(laterPath);
    ASSERT_FALSE(earlier.rgba.empty()) << snapshots[0];
    ASSERT_FALSE(later.rgba.empty()) << laterPath;
    EXPECT_EQ(301u, earlier.width) << member;
    EXPECT_EQ(301u, earlier.height) << member;
    EXPECT_NE(earlier.rgba, later.rgba) << member;
  }
  for (KNDistributableObject* worker : workers) KNDeleteDistributableObject(worker);
  fs::remove_all(directory);
}

}  // namespace
