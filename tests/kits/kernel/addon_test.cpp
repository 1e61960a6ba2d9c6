// Add-on images: loading, symbols, calling into them, unloading, failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <image.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

// Both paths are relative, so the tests must run in the directory that contains the add-on
// directory.
constexpr char kAddOnDirectory[] = "kernel-test-addons";
constexpr char kAddOn[] = "kernel-test-addons/kernel_test_addon";

using MulAdd = int (*)(int, int);

TEST(AddOn, LoadFindCallAndUnload) {
  image_id image = load_add_on(kAddOn);
  ASSERT_GT(image, 0);
  void* function = nullptr;
  void* scale = nullptr;
  ASSERT_EQ(get_image_symbol(image, "kn_test_addon_muladd", B_SYMBOL_TYPE_TEXT, &function), B_OK);
  ASSERT_EQ(get_image_symbol(image, "kn_test_addon_scale", B_SYMBOL_TYPE_DATA, &scale), B_OK);
  auto muladd = reinterpret_cast<MulAdd>(function);
  // The add-on computes a * scale + b, and scale starts at 1: 3 * 1 + 4 = 7. With scale set to 10
  // it is 3 * 10 + 4 = 34.
  EXPECT_EQ(muladd(3, 4), 7);
  // The function reads the add-on's own datum: both come from one image.
  *static_cast<int*>(scale) = 10;
  EXPECT_EQ(muladd(3, 4), 34);

  // Starts as a known address, so the check after the failed lookup can tell that the output was
  // left alone.
  void* untouched = &image;
  EXPECT_EQ(get_image_symbol(image, "no_such_symbol", B_SYMBOL_TYPE_ANY, &untouched),
            B_MISSING_SYMBOL);
  EXPECT_EQ(untouched, &image);
  EXPECT_EQ(get_image_symbol(image, nullptr, B_SYMBOL_TYPE_ANY, &untouched), B_BAD_VALUE);

  ASSERT_EQ(unload_add_on(image), B_OK);
  EXPECT_EQ(unload_add_on(image), B_BAD_IMAGE_ID);
  EXPECT_EQ(get_image_symbol(image, "kn_test_addon_muladd", B_SYMBOL_TYPE_TEXT, &function),
            B_BAD_IMAGE_ID);

  // Really unloaded: a new load starts from the add-on's initial data.
  image_id again = load_add_on(kAddOn);
  // A larger id shows that the old one is not handed out again, so a stale id cannot name the new
  // image.
  ASSERT_GT(again, image);
  ASSERT_EQ(get_image_symbol(again, "kn_test_addon_muladd", B_SYMBOL_TYPE_TEXT, &function), B_OK);
  EXPECT_EQ(reinterpret_cast<MulAdd>(function)(3, 4), 7);
  EXPECT_EQ(unload_add_on(again), B_OK);
}

TEST(AddOn, APlainNameIsAFileInTheWorkingDirectory) {
  char* previous = getcwd(nullptr, 0);
  ASSERT_NE(previous, nullptr);
  ASSERT_EQ(chdir(kAddOnDirectory), 0);
  image_id image = load_add_on("kernel_test_addon");
  // Restored before the load is checked, so a failure does not leave later tests in the wrong
  // directory.
  EXPECT_EQ(chdir(previous), 0);
  free(previous);
  EXPECT_GT(image, 0);
  EXPECT_EQ(unload_add_on(image), B_OK);

  // Not looked for along the loader's search path either.
  testing::internal::CaptureStdout();
  // A bare name the dynamic loader itself would find.
  EXPECT_LT(load_add_on("libc.so.6"), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("load_add_on: "), std::string::npos);
}

TEST(AddOn, ABadFileGivesANegativeIdAndOneLineOfExplanation) {
  char directory[] = "/tmp/kernel_addon_XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string text = std::string(directory) + "/text";
  int fd = open(text.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "not an add-on\n", 14), 14);
  close(fd);

  // Three kinds of failure: a missing file, a file that is no shared object, and a directory.
  for (const std::string& path :
       {std::string("no-such-dir/no-such-addon"), text, std::string(directory)}) {
    SCOPED_TRACE(path);
    testing::internal::CaptureStdout();
    const image_id image = load_add_on(path.c_str());
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_LT(image, 0);
    EXPECT_EQ(printed.rfind("load_add_on: ", 0), 0u) << printed;
    // Needed before the next check: for an empty string find gives npos and size() - 1 wraps to
    // the same value, so the comparison would pass.
    ASSERT_FALSE(printed.empty());
    // The first newline is also the last character, so exactly one line was printed.
    EXPECT_EQ(printed.find('\n'), printed.size() - 1) << printed;
    EXPECT_NE(printed.find(path), std::string::npos) << printed;
  }
  EXPECT_EQ(load_add_on(nullptr), B_BAD_VALUE);
  EXPECT_EQ(load_add_on(""), B_BAD_VALUE);
  unlink(text.c_str());
  rmdir(directory);
}

}  // namespace
