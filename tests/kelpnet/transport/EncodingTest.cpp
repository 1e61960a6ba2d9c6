/*
 * Packs whole send passes into batch and zlib envelopes, unpacks envelopes again and compares what
 * comes out with what went in. The packing tests write a pass as letters, run BatchEncodeMessages
 * on its list and spell the list out again, or compare pointers where a message must stay the very
 * same object. The unpacking tests build envelopes by hand, so that sizes and bytes can be wrong,
 * and pass them through Decode, which gathers the return value, the unpacked messages and the
 * printed text. Messages are compared by their flattened bytes, which therefore have to be taken
 * before a message is packed or freed. The last tests pin the sizes between which compression is
 * used.
 */
#include <KelpnetDefs.h>
#include <gtest/gtest.h>
#include <knEncoding.h>
#include <zlib.h>

#include <map>

#include "TransportTestSupport.h"

namespace {

// Gives the bytes that one compress2() call makes at this level, as a yardstick for the encoder
// and as raw material for envelopes.
std::string Compress(const std::string& bytes, int level) {
  // compressBound() is the worst case for this input, so compress2() cannot run out of room. The
  // call then overwrites size with the length it used, and the string is cut to that.
  uLongf size = compressBound(uLong(bytes.size()));
  std::string out(size, '\0');
  EXPECT_EQ(Z_OK,
            compress2(reinterpret_cast<Bytef*>(&out[0]), &size,
                      reinterpret_cast<const Bytef*>(bytes.data()), uLong(bytes.size()), level));
  out.resize(size);
  return out;
}

// A compressed envelope made by hand, so that every field can be wrong.
BMessage* ZlibEnvelope(const std::string& packed, int32 declaredSize) {
  // Nothing compares declaredSize with packed. The caller owns the returned message.
  BMessage* envelope = new BMessage(KN_ENCODING_ZLIBLIGHT);
  envelope->AddData("z", B_ANY_TYPE, packed.data(), ssize_t(packed.size()));
  envelope->AddInt32("s", declaredSize);
  return envelope;
}

// Takes over inner and deletes it once its bytes are wrapped, so a caller must not use its pointer
// afterwards. Two levels around a give z(z(a)); zero levels return inner itself.
BMessage* Nest(BMessage* inner, int levels) {
  for (int i = 0; i < levels; i++) {
    std::string flat = FlatBytes(*inner);
    delete inner;
    inner = ZlibEnvelope(Compress(flat, 6), int32(flat.size()));
  }
  return inner;
}

// A pass is written as letters: each letter a message, '.' a stop marker.
// Packed lists are described the same way, with "[...]" for a batch envelope
// and "z(...)" for a compressed one (unpacked here with zlib directly).
class PassFixture : public testing::Test {
 protected:
  // The letter's character code serves as the message id. The flattened bytes are noted before the
  // message enters the list, because packing may replace it there and Describe() has only bytes to
  // go by.
  void MakePass(const std::string& shape, size_t payload = 2000, bool compressible = true) {
    for (char c : shape) {
      if (c == '.') {
        fPass.List().AddItem(nullptr);
        continue;
      }
      BMessage* message = MakeTestMessage(c, payload, compressible);
      fLetters[FlatBytes(*message)] = c;
      fPass.List().AddItem(message);
    }
  }

  // Works from the outside in and calls itself for each message found in an envelope. Failures
  // become text instead of stopping the test: "z?" for a missing field, "z!" for data that does
  // not unpack, "?" for a message that MakePass() did not make.
  std::string Describe(const BMessage* message) {
    if (message == nullptr) return ".";
    if (message->what == KN_ENCODING_BATCH) {
      std::string inside;
      BMessage item;
      // The loop ends at the first index FindMessage() refuses, so an envelope without messages
      // reads "[]".
      for (int32 i = 0; message->FindMessage("m", i, &item) == B_OK; i++) inside += Describe(&item);
      return "[" + inside + "]";
    }
    if (message->what == KN_ENCODING_ZLIBLIGHT) {
      const void* packed;
      ssize_t packedSize;
      int32 size;
      if (message->FindData("z", B_ANY_TYPE, &packed, &packedSize) != B_OK ||
          message->FindInt32("s", &size) != B_OK)
        return "z?";
      std::string flat(size_t(size), '\0');
      // uncompress() takes the room available in flatSize and leaves the length it wrote. Asking
      // for equality makes the encoder declare the exact size, which is stricter than the
      // receiver: it also takes a size that is too large.
      uLongf flatSize = uLongf(size);
      BMessage inner;
      if (uncompress(reinterpret_cast<Bytef*>(&flat[0]), &flatSize,
                     static_cast<const Bytef*>(packed), uLong(packedSize)) != Z_OK ||
          flatSize != uLongf(size) || inner.Unflatten(flat.data(), size) != B_OK)
        return "z!";
      return "z(" + Describe(&inner) + ")";
    }
    // Looking up by content recognises a message that was copied into an envelope and out again,
    // where a pointer would be of no use.
    auto found = fLetters.find(FlatBytes(*message));
    return found == fLetters.end() ? "?" : std::string(1, found->second);
  }

  // Entries are joined without a separator, so "[ab]." stands for two list entries, an envelope
  // and a stop marker.
  std::string DescribePass() {
    std::string description;
    for (int32 i = 0; i < fPass.Count(); i++) description += Describe(fPass.At(i));
    return description;
  }

  OwnedMessages fPass;
  // Flattened bytes of each message made so far, with its letter. Entries outlive fPass.Clear(),
  // which does no harm because a message made again is entered again.
  std::map<std::string, char> fLetters;
};

// One row of the table below: the pass before packing and the list expected afterwards, both in
// the fixture's notation.
struct EncodeCase {
  int32 encoding;
  const char* pass;
  const char* packed;
};

class BatchEncodeTest : public PassFixture, public testing::WithParamInterface<EncodeCase> {};

// The capture spans just the call, so the empty string shows that a known encoding prints nothing.
TEST_P(BatchEncodeTest, PacksOnePass) {
  MakePass(GetParam().pass);
  StdoutCapture capture;
  BatchEncodeMessages(fPass.List(), GetParam().encoding);
  EXPECT_EQ("", capture.Finish());
  EXPECT_EQ(GetParam().packed, DescribePass());
}

// These select a compression level for sending. Only the first also appears as the code of an
// envelope.
const int32 kLight = KN_ENCODING_ZLIBLIGHT;
const int32 kMedium = KN_ENCODING_ZLIBMEDIUM;
const int32 kHeavy = KN_ENCODING_ZLIBHEAVY;

// Without an encoding the list is left alone, even behind a stop marker. The others drop what
// follows the first marker but keep the marker: "ab.c" under kHeavy loses c, a and b become one
// batch, the batch is compressed, and the result is "z([ab]).". A lone message gets no batch, yet
// "a." does, since the list then has two entries.
INSTANTIATE_TEST_SUITE_P(
    Passes, BatchEncodeTest,
    testing::Values(EncodeCase{KN_ENCODING_NONE, "ab.c", "ab.c"},
                    EncodeCase{KN_ENCODING_NONE, "a", "a"}, EncodeCase{KN_ENCODING_BATCH, "", ""},
                    EncodeCase{KN_ENCODING_BATCH, "a", "a"},
                    EncodeCase{KN_ENCODING_BATCH, "abc", "[abc]"},
                    EncodeCase{KN_ENCODING_BATCH, "ab.c", "[ab]."},
                    EncodeCase{KN_ENCODING_BATCH, "a.", "[a]."},
                    EncodeCase{KN_ENCODING_BATCH, ".a", "."},
                    EncodeCase{KN_ENCODING_BATCH, ".", "."}, EncodeCase{kLight, "", ""},
                    EncodeCase{kLight, "a", "z(a)"}, EncodeCase{kMedium, "abc", "z([abc])"},
                    EncodeCase{kHeavy, "ab.c", "z([ab])."}, EncodeCase{kHeavy, ".", "."},
                    EncodeCase{kMedium, ".ab", "."}, EncodeCase{kLight, "ba", "z([ba])"}));

// Comparing pointers rules out a copy, which the letter notation could not tell from the original.
TEST_F(PassFixture, SingleMessageTravelsAsItselfUnderBatchAndNone) {
  for (int32 encoding : {int32(KN_ENCODING_NONE), int32(KN_ENCODING_BATCH)}) {
    fPass.Clear();
    MakePass("a");
    BMessage* original = fPass.At(0);
    BatchEncodeMessages(fPass.List(), encoding);
    ASSERT_EQ(1, fPass.Count());
    EXPECT_EQ(original, fPass.At(0));
  }
}

// The false asks for a payload that does not compress. Whatever the level, the list must then hold
// the original object and not an envelope larger than what it carries.
TEST_F(PassFixture, MessageThatDoesNotShrinkIsSentPlain) {
  for (int32 encoding : {kLight, kMedium, kHeavy}) {
    for (size_t payload : {size_t(0), size_t(40), size_t(3000)}) {
      SCOPED_TRACE(payload);
      fPass.Clear();
      MakePass("a", payload, false);
      BMessage* original = fPass.At(0);
      BatchEncodeMessages(fPass.List(), encoding);
      ASSERT_EQ(1, fPass.Count());
      EXPECT_EQ(original, fPass.At(0));
    }
  }
}

// The level is not told to the receiver: all three encodings produce the same envelope code, and
// zlib inflates a stream without knowing its level.
TEST_F(PassFixture, EachZlibEncodingCompressesAtItsLevelUnderOneCode) {
  struct {
    int32 encoding;
    int level;
  } levels[] = {{kLight, 1}, {kMedium, 6}, {kHeavy, 9}};
  for (const auto& l : levels) {
    SCOPED_TRACE(l.level);
    fPass.Clear();
    // Varied enough that the three levels give different bytes.
    BMessage* message = MakeTestMessage(1, 0, false);
    std::string text;
    // Squares modulo 997, with a line break wherever i is a multiple of 7: 0, 1, 4, 9 and so on,
    // until 32 squared, 1024, wraps to 27. The largest square, 3999 times 3999, still fits an int.
    for (int i = 0; i < 4000; i++) text += std::to_string(i * i % 997) + (i % 7 ? " " : "\n");
    message->AddString("text", text.c_str());
    // Must come before packing, after which the list holds the envelope in place of this message.
    const std::string flat = FlatBytes(*message);
    fPass.List().AddItem(message);
    BatchEncodeMessages(fPass.List(), l.encoding);
    ASSERT_EQ(1, fPass.Count());
    const BMessage* envelope = fPass.At(0);
    ASSERT_EQ(uint32(KN_ENCODING_ZLIBLIGHT), envelope->what);
    const void* packed;
    ssize_t packedSize;
    ASSERT_EQ(B_OK, envelope->FindData("z", B_ANY_TYPE, &packed, &packedSize));
    // Byte equality ties the encoder to the output of a single compress2() call at that level. A
    // different way of driving zlib could be valid and still fail here.
    EXPECT_EQ(Compress(flat, l.level), std::string(static_cast<const char*>(packed), packedSize));
    int32 size = 0;
    ASSERT_EQ(B_OK, envelope->FindInt32("s", &size));
    EXPECT_EQ(int32(flat.size()), size);
    // The whole envelope has to be smaller, its field names and headers included, not just the
    // zlib data.
    EXPECT_LT(envelope->FlattenedSize(), ssize_t(flat.size()));
  }
}

// The second round shows that the report is not limited to the first time. The pointers show that
// both messages stay in the list, in order and unwrapped.
TEST_F(PassFixture, UnknownEncodingIsReportedOnEveryPassAndSendsPlain) {
  for (int round = 0; round < 2; round++) {
    fPass.Clear();
    MakePass("ab");
    BMessage* first = fPass.At(0);
    BMessage* second = fPass.At(1);
    StdoutCapture capture;
    BatchEncodeMessages(fPass.List(), 1234);
    EXPECT_EQ("knSharedConnectionImp:  Error, unknown encoding method 1234\n", capture.Finish());
    ASSERT_EQ(2, fPass.Count());
    EXPECT_EQ(first, fPass.At(0));
    EXPECT_EQ(second, fPass.At(1));
  }
}

// The ids are out of numeric order, so sorting would show. Of the seven entries two remain: the
// envelope with 5, 3 and 9, and the first stop marker. Message 7 and the second marker are gone.
TEST(CoalesceMessagesTest, KeepsQueueOrderAndDropsWhatFollowsAStop) {
  OwnedMessages pass;
  std::vector<std::string> flats;
  for (int32 id : {5, 3, 9}) {
    BMessage* message = MakeTestMessage(id, 10, true);
    flats.push_back(FlatBytes(*message));
    pass.List().AddItem(message);
  }
  pass.List().AddItem(nullptr);
  pass.List().AddItem(MakeTestMessage(7, 10, true));
  pass.List().AddItem(nullptr);
  CoalesceMessages(pass.List());
  ASSERT_EQ(2, pass.Count());
  EXPECT_EQ(nullptr, pass.At(1));
  const BMessage* envelope = pass.At(0);
  ASSERT_NE(nullptr, envelope);
  EXPECT_EQ(uint32(KN_ENCODING_BATCH), envelope->what);
  type_code type = 0;
  int32 count = 0;
  ASSERT_EQ(B_OK, envelope->GetInfo("m", &type, &count));
  EXPECT_EQ(B_MESSAGE_TYPE, type);
  ASSERT_EQ(3, count);
  for (int32 i = 0; i < count; i++) {
    BMessage item;
    ASSERT_EQ(B_OK, envelope->FindMessage("m", i, &item));
    EXPECT_EQ(flats[i], FlatBytes(item));
  }
}

// --- Unpacking ---------------------------------------------------------------

struct Decoded {
  // What BatchDecodeMessage() returned. True means the message was an envelope and is used up,
  // even if nothing came out of it; false means the caller has to deliver the message itself.
  bool envelope;
  std::vector<std::string> flats;
  std::string printed;
};

// Runs the decoder once with its output captured. The results are flattened here because the list
// goes away with this function.
Decoded Decode(const BMessage& received) {
  OwnedMessages out;
  StdoutCapture capture;
  Decoded result;
  result.envelope = BatchDecodeMessage(&received, out.List());
  result.printed = capture.Finish();
  for (int32 i = 0; i < out.Count(); i++) result.flats.push_back(FlatBytes(*out.At(i)));
  return result;
}

// The medium and heavy codes count as ordinary here, because the encoder marks their envelopes
// with the light code too. A field named like the envelope's size makes no difference either.
TEST(BatchDecodeTest, OrdinaryMessagesAreNoEnvelopes) {
  for (uint32 what : {uint32(B_MAKE_TYPE_CODE('u', 's', 'e', 'r')), uint32(kMedium), uint32(kHeavy),
                      uint32(KN_COMMAND_QUIT), 0u}) {
    SCOPED_TRACE(what);
    BMessage message(what);
    message.AddInt32("s", 12);
    Decoded decoded = Decode(message);
    EXPECT_FALSE(decoded.envelope);
    EXPECT_TRUE(decoded.flats.empty());
    EXPECT_EQ("", decoded.printed);
  }
}

// The odd code is only worth a report: the return value stays false, so a receiver still delivers
// the message.
TEST(BatchDecodeTest, MessageCodedNoneIsReportedAndDeliveredAsItIs) {
  BMessage message(KN_ENCODING_NONE);
  Decoded decoded = Decode(message);
  EXPECT_FALSE(decoded.envelope);
  EXPECT_TRUE(decoded.flats.empty());
  EXPECT_EQ(
      "knSharedConnectionImp:  Error, got KN_ENCODING_NONE BMessage????  That shouldn't happen!\n",
      decoded.printed);
}

TEST(BatchDecodeTest, BatchYieldsItsMessagesInOrder) {
  BMessage batch(KN_ENCODING_BATCH);
  std::vector<std::string> flats;
  for (int32 id : {2, 1, 3}) {
    std::unique_ptr<BMessage> message(MakeTestMessage(id, 100, false));
    flats.push_back(FlatBytes(*message));
    // The batch needs a copy of its own, as the message is freed at the end of each turn.
    batch.AddMessage("m", message.get());
  }
  Decoded decoded = Decode(batch);
  EXPECT_TRUE(decoded.envelope);
  EXPECT_EQ(flats, decoded.flats);
  EXPECT_EQ("", decoded.printed);
}

// The result is true although nothing was unpacked, which keeps the broken batch from being
// delivered as an ordinary message. An "m" field of another type counts as no messages at all.
TEST(BatchDecodeTest, BatchWithoutMessagesIsReportedAndDropped) {
  BMessage missing(KN_ENCODING_BATCH);
  missing.AddInt32("n", 1);
  BMessage wrongType(KN_ENCODING_BATCH);
  wrongType.AddInt32("m", 1);
  for (const BMessage* batch : {&missing, &wrongType}) {
    Decoded decoded = Decode(*batch);
    EXPECT_TRUE(decoded.envelope);
    EXPECT_TRUE(decoded.flats.empty());
    EXPECT_EQ("BatchDecodeMessage:KN_ENCODING_BATCH:  Error, didn't find any submessages!\n",
              decoded.printed);
  }
}

// A batch over the bound is dropped as a whole, not cut down to its first messages. The expected
// text spells out 129 and 128, so it has to change along with knMaxBatchCount.
TEST(BatchDecodeTest, BatchAtTheCountBoundIsUnpackedAndOneMoreIsDropped) {
  for (int32 count : {knMaxBatchCount, knMaxBatchCount + 1}) {
    BMessage batch(KN_ENCODING_BATCH);
    BMessage small(7);
    for (int32 i = 0; i < count; i++) batch.AddMessage("m", &small);
    Decoded decoded = Decode(batch);
    EXPECT_TRUE(decoded.envelope);
    if (count <= knMaxBatchCount) {
      EXPECT_EQ(size_t(count), decoded.flats.size());
      EXPECT_EQ("", decoded.printed);
    } else {
      EXPECT_TRUE(decoded.flats.empty());
      EXPECT_EQ(
          "BatchDecodeMessage:KN_ENCODING_BATCH:  Error, 129 submessages are more than 128!\n",
          decoded.printed);
    }
  }
}

// One call removes both layers, so the four messages come out and not the batch that held them.
TEST(BatchDecodeTest, CompressedBatchYieldsTheBatchsMessagesInOrder) {
  for (int level : {1, 6, 9}) {
    BMessage batch(KN_ENCODING_BATCH);
    std::vector<std::string> flats;
    for (int32 id : {4, 8, 6, 2}) {
      std::unique_ptr<BMessage> message(MakeTestMessage(id, 300, true));
      flats.push_back(FlatBytes(*message));
      batch.AddMessage("m", message.get());
    }
    std::string flat = FlatBytes(batch);
    std::unique_ptr<BMessage> envelope(ZlibEnvelope(Compress(flat, level), int32(flat.size())));
    Decoded decoded = Decode(*envelope);
    EXPECT_TRUE(decoded.envelope);
    EXPECT_EQ(flats, decoded.flats);
  }
}

TEST(BatchDecodeTest, CompressedMessageYieldsTheMessage) {
  std::unique_ptr<BMessage> message(MakeTestMessage(1, 500, true));
  std::string flat = FlatBytes(*message);
  std::unique_ptr<BMessage> envelope(ZlibEnvelope(Compress(flat, 9), int32(flat.size())));
  Decoded decoded = Decode(*envelope);
  EXPECT_TRUE(decoded.envelope);
  EXPECT_EQ(std::vector<std::string>{flat}, decoded.flats);
}

// Damaged or hostile compressed envelopes: each is reported and dropped, and
// nothing is allocated for what it merely claims.
TEST(BatchDecodeTest, DamagedCompressedEnvelopesAreDropped) {
  std::unique_ptr<BMessage> inner(MakeTestMessage(3, 5000, true));
  const std::string flat = FlatBytes(*inner);
  const int32 size = int32(flat.size());
  const std::string packed = Compress(flat, 6);
  // Deflate cannot expand data by more than about 1032 to 1, so the length of the packed bytes
  // limits what a size may claim: 100 bytes allow 103200, and 103201 is refused.
  const int32 ratioLimit = int32(packed.size()) * 1032;
  // Otherwise the ratio case would be refused by the general maximum and would no longer test the
  // ratio.
  ASSERT_LT(ratioLimit, knMaxInflatedSize);

  // Among zlib's codes -5 is Z_BUF_ERROR, here too little room for the output, and -3 is
  // Z_DATA_ERROR, for damaged or cut off input.
  struct Case {
    const char* what;
    BMessage* envelope;
    const char* printed;  // the line before the final report; "" for none
  } cases[] = {
      {"negative size", ZlibEnvelope(packed, -1), "declared size -1 refused!"},
      {"most negative size", ZlibEnvelope(packed, INT32_MIN), "refused!"},
      {"zero size", ZlibEnvelope(packed, 0), "declared size 0 refused!"},
      {"size above the maximum", ZlibEnvelope(packed, knMaxInflatedSize + 1), "refused!"},
      {"two gigabytes", ZlibEnvelope(packed, INT32_MAX), "refused!"},
      {"more than the bytes could inflate to", ZlibEnvelope(packed, ratioLimit + 1), "refused!"},
      {"one byte too small", ZlibEnvelope(packed, size - 1), "uncompress() failed, ret=-5"},
      {"far too small", ZlibEnvelope(packed, 1), "uncompress() failed, ret=-5"},
      {"garbage bytes", ZlibEnvelope(std::string("\x78\x9c not deflate at all", 21), size),
       "uncompress() failed, ret=-3"},
      {"truncated stream", ZlibEnvelope(packed.substr(0, packed.size() / 2), size),
       "uncompress() failed, ret=-3"},
      {"inflates to no message", ZlibEnvelope(Compress("no flattened message here", 6), 26),
       "Couldn't Unflatten compressed data!"},
      {"no size", new BMessage(KN_ENCODING_ZLIBLIGHT), ""},
      {"no data", new BMessage(KN_ENCODING_ZLIBLIGHT), ""},
      {"size of another type", new BMessage(KN_ENCODING_ZLIBLIGHT), ""},
  };
  // Completes the last three rows by position: 11 gets only data, 12 only a size, 13 data and a
  // size stored as a string. A row inserted further up shifts these indexes.
  cases[11].envelope->AddData("z", B_ANY_TYPE, packed.data(), ssize_t(packed.size()));
  cases[12].envelope->AddInt32("s", size);
  cases[13].envelope->AddData("z", B_ANY_TYPE, packed.data(), ssize_t(packed.size()));
  cases[13].envelope->AddString("s", "big");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<BMessage> envelope(c.envelope);
    Decoded decoded = Decode(*envelope);
    EXPECT_TRUE(decoded.envelope);
    EXPECT_TRUE(decoded.flats.empty());
    const std::string report =
        "BatchDecodeMessage:KN_ENCODING_ZLIB:  Error uncompressing message!\n";
    // With shorter output the subtraction below would wrap around and substr() would throw.
    ASSERT_GE(decoded.printed.size(), report.size());
    EXPECT_EQ(report, decoded.printed.substr(decoded.printed.size() - report.size()));
    EXPECT_NE(std::string::npos, decoded.printed.find(c.printed)) << decoded.printed;
    // An empty string is found in any text, so the rows without a first line need this exact
    // comparison to show that nothing else was printed.
    if (c.printed[0] == '\0') {
      EXPECT_EQ(report, decoded.printed);
    }
  }
}

// To the receiver the declared size is an upper limit, not an exact length: 100 bytes too many are
// accepted, while one byte too few is refused in the test above.
TEST(BatchDecodeTest, DeclaredSizeAboveWhatInflatesStillYieldsTheMessage) {
  std::unique_ptr<BMessage> inner(MakeTestMessage(3, 5000, true));
  const std::string flat = FlatBytes(*inner);
  std::unique_ptr<BMessage> envelope(ZlibEnvelope(Compress(flat, 6), int32(flat.size()) + 100));
  EXPECT_EQ(std::vector<std::string>{flat}, Decode(*envelope).flats);
}

TEST(BatchDecodeTest, NestingIsUnpackedToABoundedDepth) {
  std::unique_ptr<BMessage> plain(MakeTestMessage(9, 200, true));
  const std::string flat = FlatBytes(*plain);
  // Nest() deletes the message it is given, so it gets a twin of plain made from the same
  // arguments.
  std::unique_ptr<BMessage> deepest(Nest(MakeTestMessage(9, 200, true), knMaxZlibNesting));
  EXPECT_EQ(std::vector<std::string>{flat}, Decode(*deepest).flats);

  // One layer more loses the message altogether; the innermost envelope is not handed out in its
  // place.
  std::unique_ptr<BMessage> tooDeep(Nest(MakeTestMessage(9, 200, true), knMaxZlibNesting + 1));
  Decoded decoded = Decode(*tooDeep);
  EXPECT_TRUE(decoded.envelope);
  EXPECT_TRUE(decoded.flats.empty());
}

TEST(ZlibSizeBoundTest, LargestFilesStillShipCompressed) {
  // 64 MiB of the most compressible bytes, near deflate's best ratio.
  BMessage* file = new BMessage(KN_INTERNAL_HEREISFILE);
  {
    // The inner block frees these 67108864 bytes before the message is flattened into another
    // copy.
    std::string data(size_t(64) << 20, '\0');
    file->AddData(KN_NAME_DATA, B_ANY_TYPE, data.data(), ssize_t(data.size()));
  }
  const std::string flat = FlatBytes(*file);
  // Returns either a new envelope or the message it was given, so the caller owns just the result
  // and must not touch file any more.
  BMessage* packed = MakeZlibCompressedMessage(file, 9);
  std::unique_ptr<BMessage> envelope(packed);
  ASSERT_EQ(uint32(KN_ENCODING_ZLIBLIGHT), envelope->what);
  Decoded decoded = Decode(*envelope);
  ASSERT_EQ(1u, decoded.flats.size());
  // A plain comparison, because EXPECT_EQ would print both 64 MiB strings on a mismatch.
  EXPECT_TRUE(decoded.flats[0] == flat);
}

TEST(ZlibSizeBoundTest, MessageAboveTheBoundIsSentPlain) {
  BMessage* huge = new BMessage(KN_INTERNAL_HEREISFILE);
  {
    // The data alone reaches the maximum, and the message's own headers push the flattened size
    // over it. Zeros would compress very well, so it is size alone that decides.
    std::string data(size_t(knMaxInflatedSize), '\0');
    huge->AddData(KN_NAME_DATA, B_ANY_TYPE, data.data(), ssize_t(data.size()));
  }
  ASSERT_GT(huge->FlattenedSize(), knMaxInflatedSize);
  std::unique_ptr<BMessage> result(MakeZlibCompressedMessage(huge, 1));
  EXPECT_EQ(huge, result.get());
}

// Below the bound zlib could save only a few bytes: such a message goes as it
// is, however well it would compress; from the bound on it is compressed.
TEST(ZlibSizeBoundTest, MessageTooSmallToGainIsSentPlain) {
  auto sizeWith = [](size_t payload) {
    std::unique_ptr<BMessage> message(MakeTestMessage(1, payload, true));
    return message->FlattenedSize();
  };
  // Finds the smallest payload whose message reaches knMinZlibSize, so payload - 1 lies just below
  // the bound and payload on or just above it.
  size_t payload = 0;
  while (sizeWith(payload) < knMinZlibSize) payload++;
  // At zero, payload - 1 would wrap to a huge size.
  ASSERT_GT(payload, 0u);
  for (int level : {1, 6, 9}) {
    SCOPED_TRACE(level);
    BMessage* below = MakeTestMessage(1, payload - 1, true);
    std::unique_ptr<BMessage> plain(MakeZlibCompressedMessage(below, level));
    EXPECT_EQ(below, plain.get());
    std::unique_ptr<BMessage> packed(
        MakeZlibCompressedMessage(MakeTestMessage(1, payload, true), level));
    EXPECT_EQ(KN_ENCODING_ZLIBLIGHT, packed->what);
  }
}

}  // namespace
