/*
 * Tests the flat form of a BMessage in both directions, through memory buffers and through BDataIO
 * streams. Results are often compared as flat bytes, so one comparison covers the code, the fields
 * and their order; separate lookups then prove that the values are readable. Crafted input, built
 * field by field in a chosen byte order, checks the reader without relying on the writer. Small
 * stream classes stand in for real streams: one limits and records reads, the other logs writes,
 * so the tests can check how the message calls a stream as well as what it gets. The tests share
 * no state, and a refused read is expected to leave the message empty with code 0.
 */
#include <DataIO.h>
#include <Message.h>
#include <Rect.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "MessageTestSupport.h"

namespace {

// Covers fixed-size values, strings, raw data and a nested message. "i32" and "s" hold two values
// each, so that indexes above 0 are exercised too, and the second string is empty, a length that
// is easily lost.
BMessage Mixed() {
  BMessage m('mixd');
  m.AddInt8("i8", -8);
  m.AddInt16("i16", -16);
  m.AddInt32("i32", -32);
  m.AddInt32("i32", 32);
  m.AddInt64("i64", -64);
  m.AddBool("b", true);
  m.AddFloat("f", 1.5f);
  m.AddDouble("d", -2.25);
  m.AddString("s", "text");
  m.AddString("s", "");
  m.AddRect("r", BRect(1, 2, 3, 4));
  m.AddPoint("p", BPoint(5, 6));
  // The length is passed as 3, which leaves out the literal's closing zero byte, and the false
  // marks the data as not of fixed size.
  m.AddData("raw", B_RAW_TYPE, "\x01\x02\x03", 3, false);
  BMessage inner('innr');
  inner.AddString("k", "v");
  m.AddMessage("m", &inner);
  return m;
}

TEST(MessageFlattenTest, BufferRoundTripKeepsEverything) {
  const BMessage messages[] = {BMessage(), BMessage('code'), Mixed()};
  for (const BMessage& original : messages) {
    const Bytes flat = FlatBytes(original);
    // FlattenedSize() has to be exact, because callers size their buffers from it.
    ASSERT_EQ(ssize_t(flat.size()), original.FlattenedSize());
    // The target starts with another code and a field of its own, so the checks below fail if
    // reading merges into the old content instead of replacing it.
    BMessage copy(12345);
    copy.AddInt32("stale", 1);
    ASSERT_EQ(UnflattenBytes(copy, flat), B_OK);
    EXPECT_EQ(copy.what, original.what);
    EXPECT_FALSE(copy.HasInt32("stale"));
    EXPECT_EQ(FlatBytes(copy), flat);
  }
  // Equal bytes alone would not show a field that flattening drops both times, so a few values are
  // also looked up by name, index and nesting.
  BMessage copy;
  ASSERT_EQ(UnflattenBytes(copy, FlatBytes(Mixed())), B_OK);
  int32 value;
  ASSERT_EQ(copy.FindInt32("i32", 1, &value), B_OK);
  EXPECT_EQ(value, 32);
  BMessage inner;
  ASSERT_EQ(copy.FindMessage("m", &inner), B_OK);
  EXPECT_EQ(inner.what, uint32('innr'));
  EXPECT_STREQ(inner.FindString("k"), "v");
}

// The code is a public member that can change after the fields were added, so Flatten has to take
// its value at the time of the call.
TEST(MessageFlattenTest, FlattenWritesTheCurrentCodeAndNeedsRoom) {
  BMessage m('one ');
  m.AddInt32("n", 1);
  m.what = 'two ';
  Bytes flat = FlatBytes(m);
  BMessage back;
  ASSERT_EQ(UnflattenBytes(back, flat), B_OK);
  EXPECT_EQ(back.what, uint32('two '));

  // One byte too few is the tightest case that has to be refused.
  std::vector<char> small(m.FlattenedSize() - 1);
  EXPECT_EQ(m.Flatten(small.data(), small.size()), B_BAD_VALUE);
  // The cast picks the buffer overload; a bare nullptr would also match the stream one.
  EXPECT_EQ(m.Flatten(static_cast<char*>(nullptr), 100), B_BAD_VALUE);

  // Bytes after the message are not part of it.
  flat.resize(flat.size() + 40, 0xee);
  // The buffer is now 40 bytes longer than the message, so the reader has to stop at the size the
  // message declares and not at the end of the buffer.
  ASSERT_EQ(UnflattenBytes(back, flat), B_OK);
  EXPECT_EQ(FlatBytes(back), FlatBytes(m));
}

TEST(MessageFlattenTest, MatchesTheDocumentedExampleByteForByte) {
  if (kNative.Big()) GTEST_SKIP() << "the example is written little-endian";
  const Bytes example = {
      0x31, 0x4d, 0x6e, 0x4b, 0x38, 0x00, 0x00, 0x00, 0x54, 0x53, 0x45, 0x54, 0x01, 0x00,
      0x00, 0x00, 0x6e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x47, 0x4e, 0x4f, 0x4c, 0x01, 0x00, 0x00, 0x00, 0x10, 0x00,
      0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
  };
  // A round trip also passes when writer and reader share the same mistake. Comparing with fixed
  // bytes pins the layout itself.
  BMessage m('TEST');
  m.AddInt32("n", 7);
  EXPECT_EQ(FlatBytes(m), example);
}

// The same fields crafted in both byte orders.
std::vector<CraftedField> EveryKind(const Order& o) {
  // The nested message is crafted in the same order as the outer one, so a reader has to convert
  // inside it as well. Its value 0x0102 would read as 0x0201 if that step were left out.
  const Bytes inner = Craft(o, 'innr', {{"deep", B_INT16_TYPE, 2, {o.U16(0x0102)}}});
  return {
      {"i16", B_INT16_TYPE, 2, {o.U16(0xfffe), o.U16(0x1234)}},
      {"u32", B_UINT32_TYPE, 4, {o.U32(0x01020304)}},
      {"i64", B_INT64_TYPE, 8, {o.U64(0x0102030405060708ull)}},
      {"f", B_FLOAT_TYPE, 4, {o.F32(3.5f)}},
      {"d", B_DOUBLE_TYPE, 8, {o.F64(-1e100)}},
      {"r", B_RECT_TYPE, 16, {Cat({o.F32(1), o.F32(2), o.F32(3), o.F32(4)})}},
      {"p", B_POINT_TYPE, 8, {Cat({o.F32(-1), o.F32(0.5f)})}},
      {"t", B_TIME_TYPE, 4, {o.U32(1000)}},
      {"off", B_OFF_T_TYPE, 8, {o.U64(1ull << 40)}},
      {"b", B_BOOL_TYPE, 1, {Bytes{1}}},
      {"s", B_STRING_TYPE, 0, {Str("hello"), Str("")}},
      {"raw", B_RAW_TYPE, 0, {Bytes{1, 2, 3, 4}}},
      {"odd", B_INT32_TYPE, 0, {Bytes{9, 8, 7}}},  // not an int32's size: raw bytes
      {"m", B_MESSAGE_TYPE, 0, {inner}},
  };
}

TEST(MessageFlattenTest, ReadsTheOtherByteOrderAndConvertsIt) {
  // The same checks run on foreign and on native input, so conversion has to happen in the first
  // case and must not happen in the second.
  for (const Order* order : {&kForeign, &kNative}) {
    const Bytes crafted = Craft(*order, 'swap', EveryKind(*order));
    BMessage m;
    ASSERT_EQ(UnflattenBytes(m, crafted), B_OK) << (order->Big() ? "big" : "little");
    EXPECT_EQ(m.what, uint32('swap'));
    int16 i16;
    ASSERT_EQ(m.FindInt16("i16", 1, &i16), B_OK);
    EXPECT_EQ(i16, 0x1234);
    ASSERT_EQ(m.FindInt16("i16", 0, &i16), B_OK);
    // 0xfffe read as a signed 16-bit number is -2.
    EXPECT_EQ(i16, -2);
    const void* data;
    ssize_t size;
    ASSERT_EQ(m.FindData("u32", B_UINT32_TYPE, &data, &size), B_OK);
    uint32 u32;
    // FindData hands out an untyped pointer, and copying the bytes out avoids any assumption about
    // its alignment.
    memcpy(&u32, data, 4);
    EXPECT_EQ(u32, 0x01020304u);
    int64 i64;
    ASSERT_EQ(m.FindInt64("i64", &i64), B_OK);
    EXPECT_EQ(i64, 0x0102030405060708ll);
    float f;
    ASSERT_EQ(m.FindFloat("f", &f), B_OK);
    EXPECT_EQ(f, 3.5f);
    double d;
    ASSERT_EQ(m.FindDouble("d", &d), B_OK);
    EXPECT_EQ(d, -1e100);
    BRect r;
    ASSERT_EQ(m.FindRect("r", &r), B_OK);
    EXPECT_EQ(r, BRect(1, 2, 3, 4));
    BPoint p;
    ASSERT_EQ(m.FindPoint("p", &p), B_OK);
    EXPECT_EQ(p, BPoint(-1, 0.5f));
    ASSERT_EQ(m.FindData("t", B_TIME_TYPE, &data, &size), B_OK);
    // The size is asserted first, as the copy below reads four bytes.
    ASSERT_EQ(size, 4);
    memcpy(&u32, data, 4);
    EXPECT_EQ(u32, 1000u);
    ASSERT_EQ(m.FindData("off", B_OFF_T_TYPE, &data, &size), B_OK);
    uint64 off;
    memcpy(&off, data, 8);
    EXPECT_EQ(off, 1ull << 40);
    bool b;
    ASSERT_EQ(m.FindBool("b", &b), B_OK);
    EXPECT_TRUE(b);
    EXPECT_STREQ(m.FindString("s", 0), "hello");
    EXPECT_STREQ(m.FindString("s", 1), "");
    ASSERT_EQ(m.FindData("raw", B_RAW_TYPE, &data, &size), B_OK);
    EXPECT_EQ(Bytes(static_cast<const uint8*>(data), static_cast<const uint8*>(data) + size),
              (Bytes{1, 2, 3, 4}));
    // The type says int32 but the value has three bytes, so they have to stay 9, 8, 7 in both
    // orders; swapping them would give 7, 8, 9.
    ASSERT_EQ(m.FindData("odd", B_INT32_TYPE, &data, &size), B_OK);
    EXPECT_EQ(Bytes(static_cast<const uint8*>(data), static_cast<const uint8*>(data) + size),
              (Bytes{9, 8, 7}));
    BMessage inner;
    ASSERT_EQ(m.FindMessage("m", &inner), B_OK);
    EXPECT_EQ(inner.what, uint32('innr'));
    ASSERT_EQ(inner.FindInt16("deep", &i16), B_OK);
    EXPECT_EQ(i16, 0x0102);

    // Once read, the message is this machine's: it flattens to the native
    // crafting of the same fields.
    EXPECT_EQ(FlatBytes(m), Craft(kNative, 'swap', EveryKind(kNative)));
  }
}

TEST(MessageFlattenTest, StreamRoundTripReadsExactlyOneMessageAtATime) {
  BMallocIO io;
  BMessage first = Mixed();
  BMessage second('2nd ');
  // The temporary string lives until the end of this statement, long enough for AddData to read
  // from it.
  second.AddData("big", B_RAW_TYPE, std::string(100000, 'x').data(), 100000);
  BMessage third('3rd ');
  ssize_t written = 0;
  // The three messages lie back to back in one stream. A read that took a byte too many or too few
  // would make the next message start in the wrong place.
  for (BMessage* m : {&first, &second, &third}) {
    ASSERT_EQ(m->Flatten(&io, &written), B_OK);
    EXPECT_EQ(written, m->FlattenedSize());
  }
  io.Seek(0, SEEK_SET);
  for (BMessage* m : {&first, &second, &third}) {
    BMessage read;
    ASSERT_EQ(read.Unflatten(&io), B_OK);
    EXPECT_EQ(FlatBytes(read), FlatBytes(*m));
  }
  BMessage past('past');
  past.AddInt32("x", 1);
  // The stream is used up here. Hitting the end counts as bad data, and the field and code set
  // just above have to be gone afterwards.
  EXPECT_EQ(past.Unflatten(&io), B_BAD_DATA);
  EXPECT_TRUE(past.IsEmpty());
  EXPECT_EQ(past.what, 0u);
  EXPECT_EQ(past.Flatten(static_cast<BDataIO*>(nullptr)), B_BAD_VALUE);
  EXPECT_EQ(past.Unflatten(static_cast<BDataIO*>(nullptr)), B_BAD_VALUE);
}

// Aligned storage for big buffers, freed with free().
struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};

TEST(MessageFlattenTest, MegabyteDataSurvivesBothWays) {
  const size_t kSize = 1 << 20;
  // aligned_alloc wants a size that is a multiple of the alignment; 1 MiB is 16384 times 64.
  std::unique_ptr<uint8, FreeDeleter> blob(static_cast<uint8*>(aligned_alloc(64, kSize)));
  // i * 7 repeats every 256 bytes, and i >> 12 adds one more for each 4096-byte block: byte 0 is
  // 0, byte 4096 is 1. Blocks that were swapped or copied twice therefore show up in the
  // comparison.
  for (size_t i = 0; i < kSize; i++) blob.get()[i] = static_cast<uint8>(i * 7 + (i >> 12));
  BMessage m('mega');
  ASSERT_EQ(m.AddData("blob", B_RAW_TYPE, blob.get(), kSize), B_OK);
  // A field behind the blob shows whether reading finds its place again after the large value.
  m.AddInt32("after", 1);

  BMessage viaBuffer;
  ASSERT_EQ(UnflattenBytes(viaBuffer, FlatBytes(m)), B_OK);
  BMallocIO io;
  ASSERT_EQ(m.Flatten(&io), B_OK);
  io.Seek(0, SEEK_SET);
  BMessage viaStream;
  ASSERT_EQ(viaStream.Unflatten(&io), B_OK);
  for (BMessage* copy : {&viaBuffer, &viaStream}) {
    const void* data;
    ssize_t size;
    ASSERT_EQ(copy->FindData("blob", B_RAW_TYPE, &data, &size), B_OK);
    ASSERT_EQ(size_t(size), kSize);
    EXPECT_EQ(memcmp(data, blob.get(), kSize), 0);
    EXPECT_EQ(copy->what, uint32('mega'));
    EXPECT_TRUE(copy->HasInt32("after"));
  }
}

// A stream that serves bytes and records how much each Read asked for.
class RecordingIO : public BDataIO {
 public:
  // piece caps what one Read returns, and atEnd is what Read returns once the data is used up: 0
  // for a plain end, or an error code.
  explicit RecordingIO(Bytes data, size_t piece = SIZE_MAX, status_t atEnd = 0)
      : fData(std::move(data)), fPiece(piece), fAtEnd(atEnd) {}
  ssize_t Read(void* buffer, size_t size) override {
    // Recorded before anything else, so reads that meet the end or an error count too.
    fAsked.push_back(size);
    if (fAt == fData.size()) return fAtEnd;
    // With 100 bytes asked for, a piece of 8 and 20 bytes left, this serves 8.
    size_t n = std::min({size, fPiece, fData.size() - fAt});
    memcpy(buffer, fData.data() + fAt, n);
    fAt += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t Write(const void*, size_t) override { return B_NOT_ALLOWED; }
  Bytes fData;
  size_t fPiece;
  status_t fAtEnd;
  size_t fAt = 0;
  std::vector<size_t> fAsked;
};

TEST(MessageFlattenTest, StreamFailuresEndTheReadAtOnce) {
  const Bytes flat = FlatBytes(Mixed());
  struct Case {
    const char* label;
    size_t piece;
    size_t available;
    status_t atEnd;
    status_t expected;
  };
  // The header takes 16 bytes, so 10 available bytes cut it short, while exactly 16 let it through
  // and make the next read fail. An error from the stream is passed on unchanged; running out of
  // bytes becomes B_BAD_DATA.
  const Case cases[] = {
      {"whole", SIZE_MAX, flat.size(), 0, B_OK},
      {"ends in the header", SIZE_MAX, 10, 0, B_BAD_DATA},
      {"ends in the body", SIZE_MAX, flat.size() - 1, 0, B_BAD_DATA},
      {"fails after the header", SIZE_MAX, 16, B_IO_ERROR, B_IO_ERROR},
      {"fails at once", SIZE_MAX, 0, B_BUSTED_PIPE, B_BUSTED_PIPE},
      // A short count is a stream giving up, not a pause.
      {"short read", 8, flat.size(), 0, B_BAD_DATA},
  };
  for (const Case& c : cases) {
    RecordingIO io(Bytes(flat.begin(), flat.begin() + c.available), c.piece, c.atEnd);
    BMessage m('prev');
    EXPECT_EQ(m.Unflatten(&io), c.expected) << c.label;
    if (c.expected != B_OK) {
      EXPECT_TRUE(m.IsEmpty()) << c.label;
      EXPECT_EQ(m.what, 0u) << c.label;
    }
    // Never more than one message is asked for.
    size_t asked = 0;
    // Adds up what was requested, not what was delivered, since a larger request could swallow the
    // start of a following message.
    for (size_t n : io.fAsked) asked += n;
    EXPECT_LE(asked, flat.size()) << c.label;
  }
}

TEST(MessageFlattenTest, HugeDeclaredSizesCostOnlyWhatArrives) {
  // A header that promises 200 MiB, followed by a few bytes.
  Bytes liar = Cat({kNative.U32(0x4B6E4D31), kNative.U32(200u << 20), kNative.U32('liar'),
                    kNative.U32(0), Bytes(100, 0)});
  RecordingIO io(liar);
  BMessage m;
  EXPECT_EQ(m.Unflatten(&io), B_BAD_DATA);
  // Stops the test here if there was no second read, as the checks below index both entries.
  ASSERT_GE(io.fAsked.size(), 2u);
  EXPECT_EQ(io.fAsked[0], 16u);
  EXPECT_LE(io.fAsked[1], 64u * 1024);  // a first piece, not the whole promise

  // Beyond the largest message: refused after the header alone.
  for (uint32 size : {(256u << 20) + 8, 0xfffffff8u}) {
    // Both sizes are multiples of 8, so it is the limit that refuses them and not the rule about
    // multiples. The second one is also the largest such number that 32 bits can hold.
    Bytes tooBig =
        Cat({kNative.U32(0x4B6E4D31), kNative.U32(size), kNative.U32(0), kNative.U32(0)});
    RecordingIO header(tooBig);
    EXPECT_EQ(m.Unflatten(&header), B_BAD_VALUE) << size;
    // A single read means that the body was never requested.
    EXPECT_EQ(header.fAsked.size(), 1u) << size;
    EXPECT_EQ(UnflattenBytes(m, tooBig), B_BAD_VALUE) << size;
  }
}

// Records every Write it is handed.
class WriteLog : public BDataIO {
 public:
  ssize_t Read(void*, size_t) override { return B_NOT_ALLOWED; }
  ssize_t Write(const void* buffer, size_t size) override {
    // Copies the bytes, because the buffer belongs to the caller and may be gone after the call.
    writes.emplace_back(static_cast<const uint8*>(buffer),
                        static_cast<const uint8*>(buffer) + size);
    return static_cast<ssize_t>(size);
  }
  std::vector<Bytes> writes;
};

TEST(MessageFlattenTest, AStreamGetsEachMessageInOneWrite) {
  BMessage small('smal');
  small.AddInt32("n", 1);
  BMessage big('big ');
  big.AddData("blob", B_RAW_TYPE, std::string(20000, 'b').data(), 20000);
  struct Case {
    const char* label;
    BMessage message;
    bool changeCode;
  };
  const Case cases[] = {
      {"empty", BMessage('mpty'), false},   {"small", small, false},
      {"small, code changed", small, true}, {"big", big, false},
      {"big, code changed", big, true},
  };
  for (const Case& c : cases) {
    // The cases are const, so the code is changed on a copy.
    BMessage m(c.message);
    if (c.changeCode) m.what = 'new ';
    WriteLog log;
    ASSERT_EQ(m.Flatten(&log), B_OK) << c.label;
    // Header and fields have to arrive together, even when the code was changed after the fields
    // were added and whatever the size of the message.
    ASSERT_EQ(log.writes.size(), 1u) << c.label;
    EXPECT_EQ(log.writes[0], FlatBytes(m)) << c.label;
    BMessage back;
    ASSERT_EQ(UnflattenBytes(back, log.writes[0]), B_OK) << c.label;
    EXPECT_EQ(back.what, m.what) << c.label;
  }
}

TEST(MessageFlattenTest, WritingStopsAtTheFirstStreamError) {
  char storage[40];
  BMemoryIO full(static_cast<void*>(storage), sizeof(storage));
  BMessage big('big ');
  big.AddData("blob", B_RAW_TYPE, std::string(10000, 'x').data(), 10000);
  // A value that no successful call would store, to show that a failed Flatten leaves the caller's
  // size alone.
  ssize_t size = -7;
  EXPECT_EQ(big.Flatten(&full, &size), B_IO_ERROR);
  EXPECT_EQ(size, -7);
  // The const pointer selects the read-only form of BMemoryIO, whose refusal to write has to reach
  // the caller as it is.
  BMemoryIO readOnly(static_cast<const void*>(storage), sizeof(storage));
  EXPECT_EQ(Mixed().Flatten(&readOnly), B_NOT_ALLOWED);
}

}  // namespace
