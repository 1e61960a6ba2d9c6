/*
 * Implements the fixture and the raw file helpers on plain POSIX calls. TempDir makes a unique
 * directory and removes the tree when destroyed; StorageTest notes the working directory in SetUp
 * and returns to it in TearDown, before its TempDir member is destroyed. The helpers report
 * failures through gtest themselves.
 */
#include "StorageTestUtil.h"

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

TempDir::TempDir(const char* base) {
  if (base == nullptr) base = std::getenv("TMPDIR");
  // An empty setting counts like a missing one; otherwise the directory would land in the root.
  if (base == nullptr || base[0] == '\0') base = "/tmp";
  std::string pattern = std::string(base) + "/kn-storage-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) != nullptr) {
    // Resolves links in the base, so paths built from fPath match what the system reports. If that
    // fails the unresolved path serves, and freeing null does nothing.
    char* real = realpath(buffer.data(), nullptr);
    fPath = real != nullptr ? real : buffer.data();
    std::free(real);
  }
}

static int removeOne(const char* path, const struct stat*, int type, struct FTW*) {
  if (type == FTW_DP)
    rmdir(path);
  else
    unlink(path);
  // Zero keeps the walk going even if one removal failed.
  return 0;
}

TempDir::~TempDir() {
  // Contents come before their directory, as rmdir needs it empty, and links are removed, not
  // followed, so their targets outside the tree stay.
  if (!fPath.empty()) nftw(fPath.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
}

void StorageTest::SetUp() {
  ASSERT_TRUE(fDir.Ok()) << "cannot make a temporary directory: " << std::strerror(errno);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  fSavedCwd = cwd;
}

void StorageTest::TearDown() {
  // Still empty if SetUp failed before saving it, since TearDown runs even then.
  if (!fSavedCwd.empty()) {
    EXPECT_EQ(chdir(fSavedCwd.c_str()), 0);
  }
}

void WriteRaw(const std::string& path, const std::string& contents) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A fatal assertion leaves only this helper; the calling test carries on.
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(write(fd, contents.data(), contents.size()), ssize_t(contents.size()));
  close(fd);
}

std::string ReadRaw(const std::string& path) {
  std::string result;
  int fd = open(path.c_str(), O_RDONLY);
  // ASSERT needs a function returning void, hence EXPECT and an explicit return.
  EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
  if (fd < 0) return result;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof(buffer))) > 0) result.append(buffer, size_t(got));
  close(fd);
  return result;
}

void MakeDir(const std::string& path) {
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path << ": " << std::strerror(errno);
}

void MakeLink(const std::string& target, const std::string& path) {
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path << ": " << std::strerror(errno);
}

struct stat StatOf(const std::string& path) {
  // Zeroed, so a failed call still returns defined values.
  struct stat st = {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  return st;
}

struct stat LstatOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  return st;
}

bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void SetTimesRaw(const std::string& path, time_t atime, time_t mtime, bool followLink) {
  struct timespec times[2] = {{atime, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, followLink ? 0 : AT_SYMLINK_NOFOLLOW), 0)
      << path << ": " << std::strerror(errno);
}
