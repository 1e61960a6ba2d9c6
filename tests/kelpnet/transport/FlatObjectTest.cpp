/*
 * Sends and receives single records framed as a size, a type code and the flattened bytes, and
 * checks both the bytes on the wire and the refusals. SendFlatObject is run against a scripted
 * stream that records each write, or over a loopback socket pair. RecvFlatObject gets frames
 * written by hand, so that their sizes can lie or their bytes stop early. What is left unread
 * afterwards shows how far the receiver went. The last tests join both directions with a real
 * KNNodeSpec.
 */
#include <KNNodeSpec.h>
#include <gtest/gtest.h>
#include <knFlatObject.h>
#include <knSockIO.h>

#include "TransportTestSupport.h"

namespace {

const int32 kLimit = knFlatObjectSizeLimit;

// Size and type code are big endian, four bytes each, and the size counts the body alone. It is
// not checked against body, so a test can declare any size.
std::string Frame(int32 size, type_code type, const std::string& body) {
  return BigEndian32(uint32(size)) + BigEndian32(type) + body;
}

TEST(SendFlatObjectTest, WritesHeaderAndBytesInOneWrite) {
  ScriptedStream stream;
  TestRecord record("hello");
  ASSERT_EQ(B_OK, SendFlatObject(&stream, &record, kLimit));
  ASSERT_EQ(1u, stream.written.size());
  // The explicit length, 4 + 4 + 5 = 13, is needed because the literal begins with zero bytes.
  EXPECT_EQ(std::string("\0\0\0\x05TREChello", 13), stream.written[0]);
}

TEST(SendFlatObjectTest, NodeSpecFrameOverLoopbackIsSizeTypeAndFlatSpec) {
  BMessage extra(B_MAKE_TYPE_CODE('x', 't', 'r', 'a'));
  extra.AddString("password", "secret");
  KNNodeSpec spec("worker-node", "example.host", 4321, extra);
  ssize_t size = spec.FlattenedSize();
  ASSERT_GT(size, 0);
  std::string flat(size_t(size), '\0');
  ASSERT_EQ(B_OK, spec.Flatten(&flat[0], size));

  LoopbackPair pair;
  knSockIO out(pair.Near());
  ASSERT_EQ(B_OK, SendFlatObject(&out, &spec, kLimit));
  // Closing this end gives the reader its end of stream; without it RawReadToEnd() would wait for
  // more.
  pair.CloseNear();
  EXPECT_EQ(Frame(int32(size), KN_NODESPEC_TYPE, flat), RawReadToEnd(pair.Far()));
}

// A bad size gives -1, while an error from flattening is passed on unchanged. In no case may a
// header go out first, since the peer would then wait for a body that never comes.
TEST(SendFlatObjectTest, RefusedRecordsWriteNothing) {
  struct Case {
    const char* what;
    ssize_t reportedSize;
    status_t flattenError;
    status_t expected;
  } cases[] = {
      {"empty", 0, B_OK, -1},
      {"negative size", -5, B_OK, -1},
      {"one past the limit", kLimit + 1, B_OK, -1},
      {"flattening fails", 10, B_BAD_DATA, B_BAD_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A negative size turned into size_t would ask for a gigantic string, so such records stay
    // empty and only report the size.
    TestRecord record(std::string(size_t(c.reportedSize > 0 ? c.reportedSize : 0), 'x'));
    record.reportedSize = c.reportedSize;
    record.flattenError = c.flattenError;
    ScriptedStream stream;
    EXPECT_EQ(c.expected, SendFlatObject(&stream, &record, kLimit));
    EXPECT_TRUE(stream.written.empty());
  }
}

// For sending, the limit itself is still allowed.
TEST(SendFlatObjectTest, RecordOfExactlyTheLimitIsSent) {
  TestRecord record(std::string(size_t(kLimit), 'q'));
  ScriptedStream stream;
  ASSERT_EQ(B_OK, SendFlatObject(&stream, &record, kLimit));
  ASSERT_EQ(1u, stream.written.size());
  EXPECT_EQ(Frame(kLimit, TestRecord::kType, record.bytes), stream.written[0]);
}

TEST(SendFlatObjectTest, ShortWriteFails) {
  const size_t frameSize = 8 + 10;
  // The frame has 18 bytes. The budgets stop the write before anything, within the header, right
  // after it, and one byte before the end.
  for (size_t budget : {size_t(0), size_t(4), size_t(8), frameSize - 1}) {
    SCOPED_TRACE(budget);
    TestRecord record(std::string(10, 'z'));
    ScriptedStream stream;
    stream.writeBudget = budget;
    EXPECT_EQ(-1, SendFlatObject(&stream, &record, kLimit));
  }
}

// The raw peer writes a frame of its own making; the receiver reads one frame
// and the test looks at what is left on the socket afterwards.
struct ReceiveCase {
  const char* what;
  int32 declaredSize;
  status_t expected;
  // Set where the receiver must give up right after the four size bytes, with the type code still
  // on the socket.
  bool typeCodeLeftUnread;
};

class RecvFlatObjectLimitTest : public testing::TestWithParam<ReceiveCase> {};

TEST_P(RecvFlatObjectLimitTest, DeclaredSizeIsCheckedBeforeReadingOn) {
  const ReceiveCase& c = GetParam();
  // Sizes of 1 << 20 and above, zero and negative ones are sent without a body. An accepted size
  // needs its full body, so kLimit must not grow past 1 << 20.
  size_t bodySize = c.declaredSize > 0 && c.declaredSize < 1 << 20 ? size_t(c.declaredSize) : 0;
  std::string body(bodySize, 'b');
  LoopbackPair pair;
  // The tail marks the end of the frame: after a success exactly these four bytes are left, so the
  // receiver took neither too few nor too many.
  RawWrite(pair.Near(), Frame(c.declaredSize, TestRecord::kType, body) + "tail");
  pair.CloseNear();

  knSockIO in(pair.Far());
  TestRecord record;
  StdoutCapture capture;
  EXPECT_EQ(c.expected, RecvFlatObject(&in, &record, kLimit));
  std::string printed = capture.Finish();
  std::string rest = RawReadToEnd(pair.Far());
  if (c.expected == B_OK) {
    EXPECT_EQ(body, record.bytes);
    EXPECT_EQ("tail", rest);
    EXPECT_EQ("", printed);
  } else {
    EXPECT_EQ(0, record.unflattenCalls);
    // The zero in xBytes says that no type code had been read when the size was refused. Only the
    // start is compared, as the text in the parentheses is not fixed here.
    EXPECT_EQ(0u,
              printed.find("ERROR: xBytes = 0, numBytes=" + std::to_string(c.declaredSize) + " ("))
        << printed;
  }
  if (c.typeCodeLeftUnread) {
    EXPECT_EQ(BigEndian32(TestRecord::kType), rest.substr(0, 4));
  }
}

// The receiver accepts sizes from 1 to kLimit - 1 and refuses kLimit itself.
INSTANTIATE_TEST_SUITE_P(Sizes, RecvFlatObjectLimitTest,
                         testing::Values(ReceiveCase{"one byte", 1, B_OK, false},
                                         ReceiveCase{"limit - 1", kLimit - 1, B_OK, false},
                                         ReceiveCase{"limit", kLimit, -1, true},
                                         ReceiveCase{"limit + 1", kLimit + 1, -1, true},
                                         ReceiveCase{"zero", 0, -1, true},
                                         ReceiveCase{"minus one", -1, -1, true},
                                         ReceiveCase{"most negative", INT32_MIN, -1, true},
                                         ReceiveCase{"two gigabytes", INT32_MAX, -1, true}));

// The peer closes after `cut` bytes of a valid 40-byte frame.
TEST(RecvFlatObjectTest, PeerClosingMidFrameFails) {
  const std::string body(40, 'p');
  const std::string frame = Frame(40, TestRecord::kType, body);
  // A read that gets nothing reports -1, otherwise the bytes it got. A cut at 6 leaves the size
  // and 2 bytes of the type code, hence xBytes = 2; a cut at 47 leaves 39 of the 40 body bytes,
  // hence ret=39.
  struct Case {
    size_t cut;
    std::string printed;
  } cases[] = {
      {0, "RecvFlatObject:  size read failed! -1 ("}, {3, "RecvFlatObject:  size read failed! 3 ("},
      {4, "ERROR: xBytes = -1, numBytes=40 ("},       {6, "ERROR: xBytes = 2, numBytes=40 ("},
      {8, "readBytes 2 failed (ret=-1) ("},           {8 + 39, "readBytes 2 failed (ret=39) ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut);
    LoopbackPair pair;
    RawWrite(pair.Near(), frame.substr(0, c.cut));
    pair.CloseNear();
    knSockIO in(pair.Far());
    TestRecord record;
    StdoutCapture capture;
    EXPECT_EQ(-1, RecvFlatObject(&in, &record, kLimit));
    std::string printed = capture.Finish();
    EXPECT_EQ(0u, printed.find(c.printed)) << printed;
    EXPECT_EQ('\n', printed.back());
    EXPECT_EQ(0, record.unflattenCalls);
  }
}

// The frame itself is complete, so the error comes from the record, and it is returned as it is
// instead of a general -1. The record keeps its old content.
TEST(RecvFlatObjectTest, RecordsRefusalIsReturnedAndPrinted) {
  ScriptedStream stream(Frame(3, B_MAKE_TYPE_CODE('X', 'X', 'X', 'X'), "abc"));
  TestRecord record("before");
  StdoutCapture capture;
  EXPECT_EQ(B_BAD_TYPE, RecvFlatObject(&stream, &record, kLimit));
  EXPECT_EQ("UnflattenRet Error!  (ret = " + std::to_string(long(B_BAD_TYPE)) + ")\n",
            capture.Finish());
  EXPECT_EQ("before", record.bytes);
}

TEST(RecvFlatObjectTest, StreamsHandingOverOneByteAtATimeAreFollowed) {
  const std::string body = "one byte per read";
  // The 1 limits each read to one byte, so the frame of 8 + 17 bytes takes 25 reads, and size,
  // type code and body must each be put together from pieces.
  ScriptedStream stream(Frame(int32(body.size()), TestRecord::kType, body), 1);
  TestRecord record;
  ASSERT_EQ(B_OK, RecvFlatObject(&stream, &record, kLimit));
  EXPECT_EQ(body, record.bytes);
  EXPECT_EQ(stream.input.size(), stream.readPosition);
}

TEST(FlatObjectTest, NodeSpecRoundTripOverLoopback) {
  BMessage extra(B_MAKE_TYPE_CODE('x', 't', 'r', 'a'));
  extra.AddInt32("level", 7);
  KNNodeSpec sent("child", "far.host", 2958, extra);
  LoopbackPair pair;
  knSockIO out(pair.Near());
  knSockIO in(pair.Far());
  // Both frames are on the stream before the first is read. Reading past the end of the first
  // would spoil the second.
  ASSERT_EQ(B_OK, SendFlatObject(&out, &sent, kLimit));
  ASSERT_EQ(B_OK, SendFlatObject(&out, &sent, kLimit));

  KNNodeSpec received;
  ASSERT_EQ(B_OK, RecvFlatObject(&in, &received, kLimit));
  EXPECT_TRUE(received == sent);
  EXPECT_STREQ("child", received.GetNodeName());
  EXPECT_STREQ("far.host", received.GetHostName());
  EXPECT_EQ(2958u, received.GetPortNumber());
  int32 level = 0;
  EXPECT_EQ(B_OK, received.GetConstSpecMessage().FindInt32("level", &level));
  EXPECT_EQ(7, level);

  // A second frame follows the first on the same stream.
  KNNodeSpec second;
  ASSERT_EQ(B_OK, RecvFlatObject(&in, &second, kLimit));
  EXPECT_TRUE(second == sent);
}

TEST(FlatObjectTest, NodeSpecRefusesAFrameOfAnotherType) {
  TestRecord other("not a node spec");
  ScriptedStream stream;
  ASSERT_EQ(B_OK, SendFlatObject(&stream, &other, kLimit));
  // Feeds the frame just written back as input to the same stream.
  stream.input = stream.written[0];
  KNNodeSpec spec("unchanged");
  StdoutCapture capture;
  // Only some failure is asked for, not a particular code, and so the printed line is compared up
  // to its number.
  EXPECT_NE(B_OK, RecvFlatObject(&stream, &spec, kLimit));
  EXPECT_EQ(0u, capture.Finish().find("UnflattenRet Error!"));
  EXPECT_STREQ("unchanged", spec.GetNodeName());
}

}  // namespace
