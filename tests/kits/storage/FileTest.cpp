/*
 * Exercises BFile from opening to transfer, seeking, resizing and access limits. The tests plant
 * or inspect file contents with the raw POSIX helpers of StorageTest, so what BFile reports is
 * compared with what the system holds. Where a later step needs the data complete, the writing
 * object is confined to an inner scope or unset before the file is looked at again. The last test
 * pairs a reading thread with a hand-fed pipe to force a short read.
 */
#include <Directory.h>
#include <Entry.h>
#include <File.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "StorageTestUtil.h"
#include "Waiting.h"

namespace {

class FileTest : public StorageTest {};

TEST_F(FileTest, WritesThenReadsBackTheSameBytes) {
  std::string path = At("data");
  {
    BFile file(path.c_str(), B_WRITE_ONLY | B_CREATE_FILE | B_ERASE_FILE);
    ASSERT_EQ(file.InitCheck(), B_OK);
    EXPECT_EQ(file.Write("hello ", 6), 6);
    EXPECT_EQ(file.Write("world", 5), 5);
    off_t size = -1;
    ASSERT_EQ(file.GetSize(&size), B_OK);
    EXPECT_EQ(size, 11);
  }
  EXPECT_EQ(ReadRaw(path), "hello world");

  BFile file(path.c_str(), B_READ_ONLY);
  ASSERT_EQ(file.InitCheck(), B_OK);
  char buffer[64];
  // The request is for 64 bytes and the file holds 11, so the count returned is what was there,
  // not what was asked for.
  ASSERT_EQ(file.Read(buffer, sizeof(buffer)), 11);
  EXPECT_EQ(std::string(buffer, 11), "hello world");
  EXPECT_EQ(file.Read(buffer, sizeof(buffer)), 0);  // end of file
}

TEST_F(FileTest, LargeContentsMoveInOneCall) {
  std::string contents(3 << 20, '\0');
  // A fixed seed yields the same bytes on each run, so a failure can be repeated. Random content
  // also shows up blocks that are swapped or repeated, which a uniform fill would hide.
  std::mt19937 random(7);
  for (char& c : contents) c = static_cast<char>(random());
  std::string path = At("large");
  {
    BFile file(path.c_str(), B_READ_WRITE | B_CREATE_FILE);
    ASSERT_EQ(file.InitCheck(), B_OK);
    // The whole 3 MiB, 3145728 bytes, must be reported by a single call; a partial count fails
    // here.
    ASSERT_EQ(file.Write(contents.data(), contents.size()), ssize_t(contents.size()));
  }
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, megabytes of noise, on
  // a mismatch.
  EXPECT_TRUE(ReadRaw(path) == contents);
  BFile file(path.c_str(), B_READ_ONLY);
  // The buffer is 100 bytes longer than the file, so the read must end at the end of the file and
  // return 3145728 rather than 3145828. The surplus is cut off before the comparison.
  std::string back(contents.size() + 100, 'x');
  ASSERT_EQ(file.Read(&back[0], back.size()), ssize_t(contents.size()));
  back.resize(contents.size());
  EXPECT_TRUE(back == contents);
}

TEST_F(FileTest, MissingFileOrDirectoryIsReportedByInitCheck) {
  BFile missing(At("missing").c_str(), B_READ_ONLY);
  EXPECT_EQ(missing.InitCheck(), B_ENTRY_NOT_FOUND);
  EXPECT_FALSE(missing.IsReadable());
  char byte;
  // A transfer on an object that failed to open gives the same error as InitCheck, not a general
  // one.
  EXPECT_EQ(missing.Read(&byte, 1), B_ENTRY_NOT_FOUND);

  BFile noDir(At("nodir/file").c_str(), B_WRITE_ONLY | B_CREATE_FILE);
  EXPECT_EQ(noDir.InitCheck(), B_ENTRY_NOT_FOUND);
  // Creating a file does not create its parent directory on the way.
  EXPECT_FALSE(PathExists(At("nodir")));

  // An object that was never opened has its own status, distinct from the one left by a failed
  // open.
  BFile unset;
  EXPECT_EQ(unset.InitCheck(), B_NO_INIT);
  EXPECT_EQ(unset.Write("x", 1), B_NO_INIT);
  off_t size;
  EXPECT_EQ(unset.GetSize(&size), B_NO_INIT);
}

// What each open mode does to a missing file or to one holding "abcdef",
// followed by a write of "XY".
struct ModeCase {
  const char* label;
  bool exists;
  uint32 mode;
  // Expected from InitCheck; the write of "XY" is tried only when this is B_OK.
  status_t status;
  const char* after;  // the contents afterwards; null: no file
};

// With "abcdef" in place, a plain open writes at offset 0 and gives "XYcdef", erasing first gives
// "XY", and opening at the end gives "abcdefXY". Rows that fail on an existing file expect
// "abcdef" again, which proves that a refused open has not already truncated it.
const ModeCase kModeCases[] = {
    {"missing, no create", false, B_WRITE_ONLY, B_ENTRY_NOT_FOUND, nullptr},
    {"missing, create", false, B_WRITE_ONLY | B_CREATE_FILE, B_OK, "XY"},
    {"missing, exclusive create", false, B_WRITE_ONLY | B_CREATE_FILE | B_FAIL_IF_EXISTS, B_OK,
     "XY"},
    {"existing, overwrite start", true, B_WRITE_ONLY, B_OK, "XYcdef"},
    {"existing, create keeps contents", true, B_READ_WRITE | B_CREATE_FILE, B_OK, "XYcdef"},
    {"existing, erase", true, B_WRITE_ONLY | B_ERASE_FILE, B_OK, "XY"},
    {"existing, exclusive create", true, B_WRITE_ONLY | B_CREATE_FILE | B_FAIL_IF_EXISTS,
     B_FILE_EXISTS, "abcdef"},
    {"existing, append", true, B_WRITE_ONLY | B_OPEN_AT_END, B_OK, "abcdefXY"},
    {"erase without write access", true, B_READ_ONLY | B_ERASE_FILE, B_BAD_VALUE, "abcdef"},
    {"unknown access mode", true, 3, B_BAD_VALUE, "abcdef"},
    {"unknown flag", true, B_WRITE_ONLY | 0x10000, B_BAD_VALUE, "abcdef"},
};

TEST_F(FileTest, OpenModes) {
  for (const ModeCase& c : kModeCases) {
    SCOPED_TRACE(c.label);
    std::string path = At("mode");
    // All rows share one path, so the file left by the row before must go first. The result is
    // ignored because there is nothing to remove in the first round.
    unlink(path.c_str());
    if (c.exists) WriteRaw(path, "abcdef");
    BFile file(path.c_str(), c.mode);
    // A wrong status ends the whole test, so the rows after it are not run.
    ASSERT_EQ(file.InitCheck(), c.status);
    if (c.status == B_OK) {
      EXPECT_EQ(file.Write("XY", 2), 2);
    }
    // Lets go of the file before it is inspected from outside; this also runs for rows whose open
    // failed.
    file.Unset();
    if (c.after == nullptr) {
      EXPECT_FALSE(PathExists(path));
    } else {
      EXPECT_EQ(ReadRaw(path), c.after);
    }
  }
}

TEST_F(FileTest, AccessModeLimitsTransfers) {
  std::string path = At("ro");
  WriteRaw(path, "keep");

  BFile readOnly(path.c_str(), B_READ_ONLY);
  ASSERT_EQ(readOnly.InitCheck(), B_OK);
  EXPECT_TRUE(readOnly.IsReadable());
  EXPECT_FALSE(readOnly.IsWritable());
  EXPECT_EQ(readOnly.Write("XX", 2), B_NOT_ALLOWED);
  EXPECT_EQ(readOnly.WriteAt(0, "XX", 2), B_NOT_ALLOWED);
  // Cutting to zero would destroy the contents without writing a byte, so it needs write access as
  // well. The raw read below confirms that none of the three refused calls changed "keep".
  EXPECT_EQ(readOnly.SetSize(0), B_NOT_ALLOWED);
  EXPECT_EQ(ReadRaw(path), "keep");

  BFile writeOnly(path.c_str(), B_WRITE_ONLY);
  ASSERT_EQ(writeOnly.InitCheck(), B_OK);
  EXPECT_FALSE(writeOnly.IsReadable());
  EXPECT_TRUE(writeOnly.IsWritable());
  char buffer[4];
  EXPECT_EQ(writeOnly.Read(buffer, sizeof(buffer)), B_NOT_ALLOWED);
  // Positional transfers obey the same access check as the sequential ones.
  EXPECT_EQ(writeOnly.ReadAt(0, buffer, sizeof(buffer)), B_NOT_ALLOWED);

  BFile both(path.c_str(), B_READ_WRITE);
  EXPECT_TRUE(both.IsReadable());
  EXPECT_TRUE(both.IsWritable());
}

TEST_F(FileTest, DirectoryIsNotAFile) {
  for (uint32 mode : {B_READ_ONLY, B_READ_WRITE, B_WRITE_ONLY}) {
    // POSIX lets a directory be opened for reading only, so the read-only round passes only if the
    // kind of node is checked too, not just the result of opening it.
    BFile file(fDir.Path().c_str(), mode);
    EXPECT_EQ(file.InitCheck(), B_IS_A_DIRECTORY) << "mode " << mode;
    EXPECT_FALSE(file.IsReadable());
  }
}

TEST_F(FileTest, PositionsSeekAndPositionalTransfers) {
  std::string path = At("pos");
  BFile file(path.c_str(), B_READ_WRITE | B_CREATE_FILE);
  ASSERT_EQ(file.InitCheck(), B_OK);
  ASSERT_EQ(file.Write("0123456789", 10), 10);
  // The position starts at 0 and moves by the bytes written.
  EXPECT_EQ(file.Position(), 10);

  char buffer[8] = {};
  EXPECT_EQ(file.ReadAt(3, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "3456");
  // Turns the contents into "ab23456789", which the final comparison of this test relies on.
  EXPECT_EQ(file.WriteAt(0, "ab", 2), 2);
  EXPECT_EQ(file.Position(), 10);           // positional calls leave the position alone
  EXPECT_EQ(file.ReadAt(8, buffer, 8), 2);  // short only at the end
  // Starting beyond the end counts as end of file, not as an error.
  EXPECT_EQ(file.ReadAt(20, buffer, 8), 0);

  // Seek returns the new absolute position. From 2, reading three bytes leads to 5, one step back
  // gives 4, and two before the end of a 10-byte file gives 8.
  EXPECT_EQ(file.Seek(2, SEEK_SET), 2);
  EXPECT_EQ(file.Read(buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "234");
  EXPECT_EQ(file.Seek(-1, SEEK_CUR), 4);
  EXPECT_EQ(file.Seek(-2, SEEK_END), 8);
  EXPECT_EQ(file.Position(), 8);

  // 7 is none of the three seek origins.
  EXPECT_EQ(file.Seek(0, 7), B_BAD_VALUE);
  EXPECT_EQ(file.Seek(-100, SEEK_SET), B_BAD_VALUE);
  EXPECT_EQ(file.ReadAt(-1, buffer, 1), B_BAD_VALUE);
  EXPECT_EQ(file.WriteAt(-1, "x", 1), B_BAD_VALUE);
  // The refused calls above must leave the position where the last good seek put it.
  EXPECT_EQ(file.Position(), 8);

  // Writing past the end leaves zeros in the gap.
  EXPECT_EQ(file.Seek(12, SEEK_SET), 12);
  EXPECT_EQ(file.Write("Z", 1), 1);
  // The length is given because the literal contains zero bytes, at which a plain conversion would
  // stop: 10 old bytes, 2 of gap and the "Z" make 13.
  EXPECT_EQ(ReadRaw(path), std::string("ab23456789\0\0Z", 13));
}

TEST_F(FileTest, SetSizeCutsAndExtends) {
  std::string path = At("size");
  WriteRaw(path, "abcdef");
  BFile file(path.c_str(), B_READ_WRITE);
  ASSERT_EQ(file.SetSize(3), B_OK);
  EXPECT_EQ(ReadRaw(path), "abc");
  ASSERT_EQ(file.SetSize(5), B_OK);
  // Growing from 3 to 5 adds two zero bytes; the old "de" must not come back. The explicit length
  // keeps the zeros in the expected string.
  EXPECT_EQ(ReadRaw(path), std::string("abc\0\0", 5));
  off_t size = 0;
  ASSERT_EQ(file.GetSize(&size), B_OK);
  EXPECT_EQ(size, 5);
  // A negative size is refused as a bad value before it can be taken for a huge one.
  EXPECT_EQ(file.SetSize(-1), B_BAD_VALUE);
}

TEST_F(FileTest, OpensByEntryAndRelativeToDirectory) {
  MakeDir(At("sub"));
  BDirectory dir(At("sub").c_str());
  ASSERT_EQ(dir.InitCheck(), B_OK);
  // The name is resolved against the directory object, not the working directory, as the raw read
  // of "sub/made" shows.
  BFile relative(&dir, "made", B_WRITE_ONLY | B_CREATE_FILE);
  ASSERT_EQ(relative.InitCheck(), B_OK);
  ASSERT_EQ(relative.Write("r", 1), 1);
  EXPECT_EQ(ReadRaw(At("sub/made")), "r");

  BEntry entry(At("sub/made").c_str());
  BFile byEntry(&entry, B_READ_ONLY);
  ASSERT_EQ(byEntry.InitCheck(), B_OK);
  char c = 0;
  EXPECT_EQ(byEntry.Read(&c, 1), 1);
  EXPECT_EQ(c, 'r');

  BEntry unset;
  // An entry object that was never set passes on its own B_NO_INIT, while a null pointer is a bad
  // argument.
  BFile fromUnset(&unset, B_READ_ONLY);
  EXPECT_EQ(fromUnset.InitCheck(), B_NO_INIT);
  // The cast selects the entry overload; a bare null pointer would fit a path as well.
  BFile fromNull(static_cast<const BEntry*>(nullptr), B_READ_ONLY);
  EXPECT_EQ(fromNull.InitCheck(), B_BAD_VALUE);
}

TEST_F(FileTest, StreamsThroughDataIO) {
  std::string path = At("stream");
  {
    BFile file(path.c_str(), B_WRITE_ONLY | B_CREATE_FILE);
    // Calls go through the base class pointer, so the exact transfers of BDataIO have to reach the
    // overrides in BFile.
    BDataIO* io = &file;
    ASSERT_EQ(io->WriteExactly("streamed", 8), B_OK);
  }
  EXPECT_EQ(ReadRaw(path), "streamed");
  BFile file(path.c_str(), B_READ_ONLY);
  BDataIO* io = &file;
  char buffer[8];
  ASSERT_EQ(io->ReadExactly(buffer, 8), B_OK);
  EXPECT_EQ(std::string(buffer, 8), "streamed");
  // All 8 bytes are consumed, so an exact read of even one more must fail instead of reporting
  // success with less.
  EXPECT_NE(io->ReadExactly(buffer, 1), B_OK);  // nothing left
}

// A pipe hands over what it holds at each read; Read must go on until the
// whole request is there. The writer only sends the rest once the reader
// has taken the first part, so the reader's first read is surely short.
TEST_F(FileTest, ReadGoesOnThroughShortReads) {
  std::string path = At("fifo");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  BFile reader(path.c_str(), B_READ_ONLY);  // must not wait for a writer
  ASSERT_EQ(reader.InitCheck(), B_OK);
  // Opening a pipe for writing waits until it has a reader, so the reader has to be opened first;
  // otherwise this call would block the test.
  int writer = open(path.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);

  char buffer[10] = {};
  // Written by the thread and read only after join, so it needs no lock.
  ssize_t got = -1;
  std::thread thread([&] { got = reader.Read(buffer, sizeof(buffer)); });
  ASSERT_EQ(write(writer, "abc", 3), 3);
  auto deadline = std::chrono::steady_clock::now() + testsupport::kHangGuard;
  // Starts at 3 so that the loop asks the pipe at least once. FIONREAD tells how many bytes are
  // still unread; 0 means the reader has taken "abc" and is waiting for 7 more.
  int pending = 3;
  // The deadline keeps a reader that never takes the bytes from spinning this loop forever.
  while (pending > 0 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(ioctl(writer, FIONREAD, &pending), 0);
    std::this_thread::yield();
  }
  // Does not end the test, so the rest is still sent, the pipe closed and the thread joined.
  EXPECT_EQ(pending, 0) << "the reader never took the first bytes";
  ASSERT_EQ(write(writer, "defghij", 7), 7);
  // With the only writing end closed, a reader still asking for more meets the end of the file
  // instead of blocking, so join can return.
  close(writer);
  thread.join();
  ASSERT_EQ(got, 10);
  EXPECT_EQ(std::string(buffer, 10), "abcdefghij");
}

}  // namespace
