/*
 * Checks which directories knCarvePath makes for a given path, what it returns, and that it leaves
 * the caller's path text as it was. Most cases go through Carve, which runs the call on a private
 * copy of the path; the tests then look at the scratch tree through std::filesystem and the
 * fixture's helpers.
 */
#include <Directory.h>
#include <knFile.h>

#include <filesystem>
#include <string>
#include <vector>

#include "FileTestSupport.h"

namespace {

using Carving = FileTransferTest;
namespace fs = std::filesystem;

// Runs knCarvePath below the scratch directory and checks that the path
// comes back exactly as it went in.
bool Carve(const std::string& base, const std::string& path) {
  BDirectory directory(base.c_str());
  EXPECT_EQ(directory.InitCheck(), B_OK);
  // knCarvePath takes a writable C string, so it gets a terminated copy. Reading the buffer back
  // up to its first zero byte exposes a separator left cut: "a/b" would come back as "a".
  std::vector<char> buffer(path.begin(), path.end());
  buffer.push_back('\0');
  const bool result = knCarvePath(directory, buffer.data());
  EXPECT_EQ(std::string(buffer.data()), path) << "the path was not restored";
  return result;
}

TEST_F(Carving, MakesEveryDirectoryBeforeTheLastSlashButNotTheLastComponent) {
  ASSERT_TRUE(Carve(Absolute(), "a/b/c/leaf"));
  EXPECT_TRUE(fs::is_directory(Path("a/b/c")));
  EXPECT_TRUE(Listing(Path("a/b/c")).empty());
  EXPECT_EQ(Listing(Absolute()), std::vector<std::string>{"a"});
}

TEST_F(Carving, ResultsByWhatIsAlreadyThere) {
  fs::create_directories(Path("existing/dir"));
  fs::create_directories(Path("target"));
  fs::create_directory_symlink(Path("target"), Path("dirlink"));
  WriteFile(Path("plain"), "x");
  fs::create_symlink(Path("plain"), Path("filelink"));
  fs::create_symlink(Path("nowhere"), Path("dangling"));

  struct Case {
    const char* path;
    bool result;
    const char* madeDirectory;  // checked when set
  } cases[] = {
      {"noslash", true, nullptr},
      {"existing/dir/leaf", true, "existing/dir"},
      {"existing/new/leaf", true, "existing/new"},
      {"dirlink/inner/leaf", true, "target/inner"},
      {"a//b///leaf", true, "a/b"},
      {"trailing/", true, "trailing"},
      {"plain/leaf", false, nullptr},
      {"filelink/leaf", false, nullptr},
      {"dangling/leaf", false, nullptr},
      {"existing/dir/plain/../leaf", true, "existing/dir/plain"},
  };
  // The cases share one tree and run in order, so directories made by earlier ones remain. In the
  // last case "plain" is made below existing/dir, and ".." then names a directory that already
  // exists.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Carve(Absolute(), c.path), c.result);
    if (c.madeDirectory != nullptr) {
      EXPECT_TRUE(fs::is_directory(Path(c.madeDirectory)));
    }
  }
  EXPECT_FALSE(fs::exists(Path("noslash")));
  // The dangling link must fail without its target being created.
  EXPECT_FALSE(fs::exists(Path("nowhere")));
  EXPECT_EQ(ReadFile(Path("plain")), "x");
}

TEST_F(Carving, UnusableDirectoryIsReported) {
  BDirectory unset;
  char path[] = "a/b";
  std::string printed = Printed([&] { EXPECT_FALSE(knCarvePath(unset, path)); });
  EXPECT_EQ(printed, "knCarvePath:  InitCheck says bad dir!\n");
  EXPECT_STREQ(path, "a/b");
}

TEST_F(Carving, ManySlashesCostNoDepth) {
  // Only empty components precede the leaf, so nothing is made. The length matters: recursing once
  // per slash would go 200000 calls deep and could exhaust the stack.
  const std::string path = std::string(200000, '/') + "leaf";
  EXPECT_TRUE(Carve(Absolute(), path));
  EXPECT_TRUE(Listing(Absolute()).empty());
}

}  // namespace
