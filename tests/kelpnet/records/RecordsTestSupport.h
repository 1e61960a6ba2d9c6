// Helpers shared by the record tests: a scratch directory with files of a
// chosen size and modification time, and the architecture this build is not.
#ifndef RECORDS_TEST_SUPPORT_H
#define RECORDS_TEST_SUPPORT_H

#include <SupportDefs.h>

#include <gtest/gtest.h>

#include <string>

// The architecture bit that is not this machine's.
uint32 OtherArchitecture();

// A fresh directory per test, removed with everything in it afterwards.
class TempDirectory : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string Path(const std::string& name) const;
  // Writes `size` bytes and sets the modification time; returns the path.
  std::string MakeFile(const std::string& name, size_t size, time_t modificationTime) const;

 private:
  std::string fDirectory;
};

#endif  // RECORDS_TEST_SUPPORT_H
