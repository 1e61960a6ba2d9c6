// Helpers for the storage kit's tests: a private directory per test and
// plain POSIX access to what the kit wrote, so results are checked against
// the system rather than against the kit itself.
#ifndef STORAGE_TEST_UTIL_H
#define STORAGE_TEST_UTIL_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

// A fresh directory under base (TMPDIR or /tmp when null), removed with
// everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const char* base = nullptr);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool Ok() const { return !fPath.empty(); }
  const std::string& Path() const { return fPath; }
  std::string operator/(const std::string& name) const { return fPath + "/" + name; }

 private:
  std::string fPath;
};

// Every test gets its own directory; the working directory is restored
// afterwards, so a test may chdir freely.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string At(const std::string& name) const { return fDir / name; }

  TempDir fDir;

 private:
  std::string fSavedCwd;
};

void WriteRaw(const std::string& path, const std::string& contents);
std::string ReadRaw(const std::string& path);
void MakeDir(const std::string& path);
void MakeLink(const std::string& target, const std::string& path);
struct stat StatOf(const std::string& path);   // follows links; fails the test if missing
struct stat LstatOf(const std::string& path);  // does not follow a final link
bool PathExists(const std::string& path);      // without following a final link
// Both times in whole seconds; the other time of a link is not touched.
void SetTimesRaw(const std::string& path, time_t atime, time_t mtime, bool followLink);

#endif  // STORAGE_TEST_UTIL_H
