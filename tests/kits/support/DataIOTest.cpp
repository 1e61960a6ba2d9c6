/*
 * Checks the byte streams of DataIO.h: one that grows its own memory, one over a caller's fixed
 * buffer, and the exact-transfer calls BDataIO offers on top of Read and Write. The BMallocIO
 * tests compare whole contents through Text. The exact-transfer tests run on TrickleIO, whose
 * short transfers force ReadExactly and WriteExactly to call again until they are done or the
 * stream stops. Each test makes its own streams, so no state passes between tests.
 */
#include <DataIO.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The length comes from BufferLength, not from a terminator, so zero bytes inside the contents
// take part in the comparison.
std::string Text(const BMallocIO& io) {
  return std::string(static_cast<const char*>(io.Buffer()), io.BufferLength());
}

// A stream that hands over at most `piece` bytes per call, then fails or
// ends as told: how sockets and pipes behave.
class TrickleIO : public BDataIO {
 public:
  TrickleIO(std::string data, size_t piece, status_t atEnd)
      : fData(std::move(data)), fPiece(piece), fAtEnd(atEnd) {}
  ssize_t Read(void* buffer, size_t size) override {
    // Checked before copying, so what is left is delivered first and every later call gives the
    // end value: 0 for a plain end, or an error status.
    if (fAt == fData.size()) return fAtEnd;
    size_t n = std::min({size, fPiece, fData.size() - fAt});
    memcpy(buffer, fData.data() + fAt, n);
    fAt += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t Write(const void* buffer, size_t size) override {
    if (fWritten.size() >= fCapacity) return fAtEnd;
    size_t n = std::min({size, fPiece, fCapacity - fWritten.size()});
    fWritten.append(static_cast<const char*>(buffer), n);
    return static_cast<ssize_t>(n);
  }
  std::string fData;
  std::string fWritten;
  // Limits writes only; reads end with fData. With pieces of 3, a 13-byte write goes in as 3, 3, 3
  // and 1, and the next call gives fAtEnd.
  size_t fCapacity = 10;
  size_t fPiece;
  size_t fAt = 0;
  status_t fAtEnd;
};

TEST(MallocIOTest, WritesThenReadsBackFromThePosition) {
  BMallocIO io;
  EXPECT_EQ(io.Write("hello world", 11), 11);
  EXPECT_EQ(io.Position(), 11);
  EXPECT_EQ(io.Seek(6, SEEK_SET), 6);
  char buffer[16] = {};
  EXPECT_EQ(io.Read(buffer, sizeof(buffer)), 5);
  EXPECT_STREQ(buffer, "world");
  EXPECT_EQ(io.Read(buffer, sizeof(buffer)), 0);  // at the end
  // With 11 bytes held, 5 back from the end is 6; writing one byte moves to 7, and 7 back from
  // there is 0.
  EXPECT_EQ(io.Seek(-5, SEEK_END), 6);
  EXPECT_EQ(io.Write("W", 1), 1);
  EXPECT_EQ(io.Seek(-7, SEEK_CUR), 0);
  EXPECT_EQ(Text(io), "hello World");
}

TEST(MallocIOTest, WritingPastTheEndLeavesZerosInTheGap) {
  BMallocIO io;
  EXPECT_EQ(io.WriteAt(4, "ab", 2), 2);
  // The explicit length is needed: without it the string would stop at the first zero and be
  // empty.
  EXPECT_EQ(Text(io), std::string("\0\0\0\0ab", 6));
  EXPECT_EQ(io.Position(), 0);  // WriteAt leaves the position alone
  char buffer[4];
  EXPECT_EQ(io.ReadAt(5, buffer, 4), 1);
  EXPECT_EQ(buffer[0], 'b');
  EXPECT_EQ(io.ReadAt(6, buffer, 4), 0);
  EXPECT_EQ(io.ReadAt(100, buffer, 4), 0);
}

TEST(MallocIOTest, SetSizeTruncatesAndExtends) {
  BMallocIO io;
  io.Write("abcdef", 6);
  EXPECT_EQ(io.SetSize(3), B_OK);
  EXPECT_EQ(Text(io), "abc");
  EXPECT_EQ(io.SetSize(5), B_OK);
  // Positions 3 and 4 held d and e before the cut; growing again must show zeros, not the old
  // bytes.
  EXPECT_EQ(Text(io), std::string("abc\0\0", 5));
  EXPECT_EQ(io.SetSize(-1), B_BAD_VALUE);
  EXPECT_EQ(Text(io), std::string("abc\0\0", 5));
}

TEST(MallocIOTest, RefusesBadPositionsAndModes) {
  BMallocIO io;
  io.Write("abc", 3);
  EXPECT_EQ(io.Seek(-1, SEEK_SET), B_BAD_VALUE);
  EXPECT_EQ(io.Seek(-4, SEEK_END), B_BAD_VALUE);
  EXPECT_EQ(io.Seek(0, 77), B_BAD_VALUE);
  EXPECT_EQ(io.Position(), 3);  // unchanged by the refusals
  char c;
  EXPECT_EQ(io.ReadAt(-1, &c, 1), B_BAD_VALUE);
  EXPECT_EQ(io.WriteAt(-1, &c, 1), B_BAD_VALUE);
  // Position plus size does not fit in 64 signed bits, so the range check must not rely on that
  // sum.
  EXPECT_EQ(io.WriteAt(INT64_MAX, &c, 2), B_BAD_VALUE);
  EXPECT_EQ(Text(io), "abc");
}

TEST(MallocIOTest, GrowsOverManySmallWrites) {
  BMallocIO io;
  std::string expected;
  for (int i = 0; i < 10000; i++) {
    char piece[16];
    int n = snprintf(piece, sizeof(piece), "%d,", i);
    ASSERT_EQ(io.Write(piece, n), n);
    expected.append(piece, n);
  }
  EXPECT_EQ(Text(io), expected);
}

TEST(MemoryIOTest, StopsAtTheEndOfTheBuffer) {
  char storage[5] = {};
  // A void pointer gives a writable stream; a const void pointer, as in the next test, a read-only
  // one.
  BMemoryIO io(static_cast<void*>(storage), sizeof(storage));
  EXPECT_EQ(io.Write("abc", 3), 3);
  EXPECT_EQ(io.Write("defg", 4), 2);  // short, then full
  EXPECT_EQ(io.Write("h", 1), 0);
  EXPECT_EQ(std::string(storage, 5), "abcde");
  EXPECT_EQ(io.Position(), 5);
  // A full buffer makes Write give 0; the exact call must report that as an error, not retry
  // forever.
  EXPECT_EQ(io.WriteExactly("x", 1), B_IO_ERROR);
}

TEST(MemoryIOTest, ReadOnlyStreamRefusesWrites) {
  const char storage[] = "data";
  BMemoryIO io(static_cast<const void*>(storage), 4);
  EXPECT_EQ(io.Write("x", 1), B_NOT_ALLOWED);
  char buffer[8] = {};
  EXPECT_EQ(io.Read(buffer, 3), 3);
  EXPECT_EQ(io.Read(buffer + 3, 3), 1);
  EXPECT_EQ(io.Read(buffer, 3), 0);
  EXPECT_STREQ(buffer, "data");
}

TEST(DataIOTest, ExactReadsAndWritesAssemblePieces) {
  TrickleIO io("0123456789", 3, 0);
  char buffer[11] = {};
  EXPECT_EQ(io.ReadExactly(buffer, 10), B_OK);
  EXPECT_STREQ(buffer, "0123456789");
  EXPECT_EQ(io.WriteExactly("abcdefg", 7), B_OK);
  EXPECT_EQ(io.fWritten, "abcdefg");
}

TEST(DataIOTest, ExactCallsReportTheEndAndPassErrorsOn) {
  struct Case {
    status_t atEnd;
    status_t read, write;
  };
  // A plain end gets a different status for reading and for writing; an error comes through
  // unchanged from both.
  const Case cases[] = {
      {0, B_BAD_DATA, B_IO_ERROR},
      {B_IO_ERROR, B_IO_ERROR, B_IO_ERROR},
      {B_BUSTED_PIPE, B_BUSTED_PIPE, B_BUSTED_PIPE},
  };
  for (const Case& c : cases) {
    TrickleIO io("abcd", 3, c.atEnd);
    char buffer[8];
    EXPECT_EQ(io.ReadExactly(buffer, 6), c.read) << c.atEnd;
    EXPECT_EQ(io.WriteExactly("0123456789abc", 13), c.write) << c.atEnd;
    EXPECT_EQ(io.fWritten, "0123456789");  // what fitted stays written
  }
  TrickleIO empty("", 1, 0);
  // Nothing is asked for, so neither the null buffer nor the exhausted stream may matter.
  EXPECT_EQ(empty.ReadExactly(nullptr, 0), B_OK);
}

}  // namespace
