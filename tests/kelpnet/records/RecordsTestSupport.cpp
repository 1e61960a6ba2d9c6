/*
 * SetUp stores the path of a new scratch directory, which Path and MakeFile build on and TearDown
 * deletes.
 */
#include "RecordsTestSupport.h"

#include <KNDistributableObject.h>
#include <KNFlavor.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>

uint32 OtherArchitecture() {
  return KNGetArchitectureBits() == KN_ARCHITECTURE_X86 ? KN_ARCHITECTURE_PPC : KN_ARCHITECTURE_X86;
}

void TempDirectory::SetUp() {
  // A writable array, since mkdtemp replaces the X's in place.
  char pattern[] = "/tmp/kn-records-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  fDirectory = pattern;
}

void TempDirectory::TearDown() {
  std::error_code ignored;
  std::filesystem::remove_all(fDirectory, ignored);
}

std::string TempDirectory::Path(const std::string& name) const { return fDirectory + "/" + name; }

std::string TempDirectory::MakeFile(const std::string& name, size_t size,
                                    time_t modificationTime) const {
  const std::string path = Path(name);
  {
    // The stream's scope ends before utimes runs; a flush on closing after it would overwrite the
    // chosen modification time with the current one.
    std::ofstream out(path, std::ios::binary);
    out << std::string(size, 'k');
    EXPECT_TRUE(out.good()) << path;
  }
  struct timeval times[2] = {{modificationTime, 0}, {modificationTime, 0}};
  EXPECT_EQ(utimes(path.c_str(), times), 0) << path;
  return path;
}
