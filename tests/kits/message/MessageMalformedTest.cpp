/*
 * Feeds the message reader damaged input and checks that it is refused, or that whatever gets
 * accepted is still a consistent message. MakeSample crafts one valid message along with the
 * positions of its directory entries, and each Damage edits a fresh copy of it in a single place.
 * ExpectRefused then tries the bytes both as a buffer and as a stream. Most tests run in native
 * and in foreign byte order, because the checks have to hold for swapped numbers too. The damages
 * use fixed offsets, so any change to the sample's fields means working them out again.
 */
#include <DataIO.h>
#include <Message.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "MessageTestSupport.h"

namespace {

// Offsets inside a directory entry.
enum { kType = 0, kCount = 4, kOffset = 8, kFieldSize = 12, kItemSize = 16, kNameLength = 20 };

// A valid message with a fixed field, a variable field and a nested
// message, plus where its directory entries are.
struct Sample {
  // The entries are positions counted from the start of bytes. The fields end at 144 and each
  // entry takes 24 bytes, which puts the entries at 144, 168 and 192 and the end at 216.
  Bytes bytes;
  std::vector<size_t> entries;
  // Not owned. Patches have to be written in this order, or the reader would see a different
  // number from the one intended.
  const Order* order;
};

Sample MakeSample(const Order& order) {
  Sample s;
  s.order = &order;
  const Bytes inner = Craft(order, 'innr', {{"x", B_INT32_TYPE, 4, {order.U32(1)}}});
  s.bytes = Craft(order, 'good',
                  {{"ints", B_INT32_TYPE, 4, {order.U32(1), order.U32(2), order.U32(3)}},
                   {"strs", B_STRING_TYPE, 0, {Str("alpha"), Str("be")}},
                   {"msg", B_MESSAGE_TYPE, 0, {inner}}},
                  &s.entries);
  return s;
}

struct Damage {
  const char* label;
  // Edits the sample in place, so each damage needs a new one.
  std::function<void(Sample&)> apply;
};

// Each breaks one rule of the format; every one must be refused.
std::vector<Damage> Damages() {
  // The lambda captures by value, since the arguments are gone by the time it runs. patchEntry(1,
  // kOffset, 48) writes 48 at 168 + 8 = 176, where the entry of "strs" holds 40. Some values aim
  // at 32-bit arithmetic: a count of 0x40000002 times 4 bytes is 0x100000008, which wraps to 8.
  // The count that is too high is 5 and not 4, because four values would fill the same 16 padded
  // bytes as three.
  auto patchEntry = [](int field, int at, uint32 value) {
    return [=](Sample& s) { Patch32(s.bytes, s.entries[field] + at, *s.order, value); };
  };
  // Positions in the header: 0 is the magic number, 4 the total size and 12 the field count.
  auto patchHeader = [](int at, uint32 value) {
    return [=](Sample& s) { Patch32(s.bytes, at, *s.order, value); };
  };
  // "ints" starts at 16 (values at 24), "strs" at 40 (first length at 48),
  // "msg" at 72 (length at 80, the nested message at 84).
  return {
      {"wrong magic", patchHeader(0, 0x12345678)},
      {"size below the header", patchHeader(4, 8)},
      {"size not a multiple of 8", patchHeader(4, 0)},
      {"size past the buffer",
       [](Sample& s) { Patch32(s.bytes, 4, *s.order, s.bytes.size() + 8); }},
      {"size short of the directory",
       [](Sample& s) { Patch32(s.bytes, 4, *s.order, s.bytes.size() - 8); }},
      {"field count overflows", patchHeader(12, 0xffffffff)},
      {"field count past the directory", patchHeader(12, 4)},
      {"field count short", patchHeader(12, 2)},
      {"field out of place", patchEntry(1, kOffset, 48)},
      {"field size not a multiple of 8", patchEntry(0, kFieldSize, 20)},
      {"field size past the directory", patchEntry(2, kFieldSize, 0x7ffffff8)},
      {"field size wraps", patchEntry(0, kFieldSize, 0xfffffff8)},
      {"name length 0", patchEntry(0, kNameLength, 0)},
      {"name length 1", patchEntry(0, kNameLength, 1)},
      {"name length past the field", patchEntry(0, kNameLength, 200)},
      {"name length huge", patchEntry(0, kNameLength, 0xffffffff)},
      {"name without its zero byte", [](Sample& s) { s.bytes[16 + 4] = 'x'; }},
      {"name with an inner zero byte", [](Sample& s) { s.bytes[16 + 1] = 0; }},
      {"no values", patchEntry(0, kCount, 0)},
      {"count too high for fixed values", patchEntry(0, kCount, 5)},
      {"count too low for fixed values", patchEntry(0, kCount, 1)},
      {"count times item size overflows", patchEntry(0, kCount, 0x40000002)},
      {"item size not the values' layout", patchEntry(0, kItemSize, 8)},
      {"huge count of variable values", patchEntry(1, kCount, 0xffffffff)},
      {"variable count too low", patchEntry(1, kCount, 1)},
      {"variable value length past the field",
       [](Sample& s) { Patch32(s.bytes, 40 + 8, *s.order, 0x7fffffff); }},
      {"variable value length wraps",
       [](Sample& s) { Patch32(s.bytes, 40 + 8, *s.order, 0xfffffffe); }},
      {"repeated name",
       [](Sample& s) {
         // "strs" becomes "ints".
         memcpy(&s.bytes[40], "ints", 4);
       }},
      {"nested message with wrong magic", [](Sample& s) { s.bytes[84] ^= 0xff; }},
      {"nested message with a bad size", [](Sample& s) { Patch32(s.bytes, 84 + 4, *s.order, 64); }},
  };
}

void ExpectRefused(const Bytes& bytes, const std::string& label) {
  // Starts with a code and a field, to show that a refused read clears what was there before. The
  // checks accept any error, as the damages need not all give the same one.
  BMessage m('prev');
  m.AddInt32("stale", 1);
  EXPECT_NE(UnflattenBytes(m, bytes), B_OK) << label;
  EXPECT_TRUE(m.IsEmpty()) << label;
  EXPECT_EQ(m.what, 0u) << label;
  BMemoryIO io(static_cast<const void*>(bytes.data()), bytes.size());
  BMessage fromStream;
  EXPECT_NE(fromStream.Unflatten(&io), B_OK) << label << " (stream)";
}

TEST(MessageMalformedTest, SampleIsValidInBothOrders) {
  for (const Order* order : {&kNative, &kForeign}) {
    Sample s = MakeSample(*order);
    // If this fails, the fixed offsets in Damages() no longer hit the places their labels name.
    ASSERT_EQ(s.bytes.size(), 216u);  // the offsets the damages use
    BMessage m;
    ASSERT_EQ(UnflattenBytes(m, s.bytes), B_OK);
    EXPECT_STREQ(m.FindString("strs", 1), "be");
    BMessage inner;
    ASSERT_EQ(m.FindMessage("msg", &inner), B_OK);
    int32 x = 0;
    EXPECT_EQ(inner.FindInt32("x", &x), B_OK);
    EXPECT_EQ(x, 1);
  }
}

TEST(MessageMalformedTest, EveryBrokenRuleIsRefused) {
  for (const Order* order : {&kNative, &kForeign}) {
    for (const Damage& damage : Damages()) {
      // A new sample for each round keeps damages from piling up, so a refusal can only come from
      // the one being tested.
      Sample s = MakeSample(*order);
      damage.apply(s);
      ExpectRefused(s.bytes, std::string(damage.label) + (order == &kNative ? "" : " (swapped)"));
    }
  }
}

TEST(MessageMalformedTest, EveryTruncationIsRefused) {
  for (const Order* order : {&kNative, &kForeign}) {
    const Bytes whole = MakeSample(*order).bytes;
    // Runs from an empty buffer to one byte short of the whole, so cuts fall in the header, the
    // fields and the directory. The full length is left out because it is valid.
    for (size_t length = 0; length < whole.size(); length++)
      ExpectRefused(Bytes(whole.begin(), whole.begin() + length),
                    "cut at " + std::to_string(length));
  }
  BMessage m;
  EXPECT_EQ(m.Unflatten(static_cast<const char*>(nullptr), 100), B_BAD_VALUE);
  EXPECT_EQ(m.Unflatten("short", -1), B_BAD_VALUE);
}

// Nesting crafted by hand, past what a message would ever build.
TEST(MessageMalformedTest, NestingBeyondThirtyTwoLevelsIsRefused) {
  for (const Order* order : {&kNative, &kForeign}) {
    Bytes m = Craft(*order, 'leaf', {});
    // Each round wraps the previous message in one more. Round 31 has 32 nested levels and is the
    // last to be accepted; round 32 has 33 and has to fail.
    for (int level = 0; level < 33; level++) {
      m = Craft(*order, 'node', {{"in", B_MESSAGE_TYPE, 0, {m}}});
      BMessage message;
      // `level + 1` messages are nested below the outermost one.
      EXPECT_EQ(UnflattenBytes(message, m), level + 1 <= 32 ? B_OK : B_BAD_VALUE)
          << "levels " << level + 1;
    }
  }
}

TEST(MessageMalformedTest, ManyFieldsWithOneRepeatedNameAreRefusedQuickly) {
  std::vector<CraftedField> fields;
  for (int i = 0; i < 5000; i++)
    fields.push_back({"f" + std::to_string(i), B_INT8_TYPE, 1, {Bytes{1}}});
  BMessage m;
  // The same number of distinct names has to load first, so the refusal below can only come from
  // the repeated name and not from the field count.
  ASSERT_EQ(UnflattenBytes(m, Craft(kNative, 'many', fields)), B_OK);
  EXPECT_EQ(m.CountNames(B_ANY_TYPE), 5000);
  // Field 17 already has this name, and the two lie thousands of fields apart, so comparing
  // neighbours would not find the repeat.
  fields[4321].name = "f17";
  EXPECT_EQ(UnflattenBytes(m, Craft(kNative, 'many', fields)), B_BAD_VALUE);
}

// Arbitrary damage must never crash; whatever is accepted must be a sound
// message: it flattens, reads back, and flattens the same again.
TEST(MessageMalformedTest, FlippedBitsAreRefusedOrGiveASoundMessage) {
  for (const Order* order : {&kNative, &kForeign}) {
    const Bytes whole = MakeSample(*order).bytes;
    int accepted = 0;
    // Tries each single-bit change: 216 bytes with 8 bits each make 1728 messages per byte order.
    for (size_t at = 0; at < whole.size(); at++) {
      for (int bit = 0; bit < 8; bit++) {
        Bytes damaged = whole;
        damaged[at] ^= uint8(1 << bit);
        BMessage m;
        if (UnflattenBytes(m, damaged) != B_OK) continue;
        accepted++;
        // The first flattening may differ from the damaged input, for example in byte order, so
        // the comparison is between the first and the second flattening.
        const Bytes again = FlatBytes(m);
        BMessage second;
        ASSERT_EQ(UnflattenBytes(second, again), B_OK) << at << ":" << bit;
        EXPECT_EQ(FlatBytes(second), again) << at << ":" << bit;
        // Printing walks through the accepted fields once more. The capture starts after the
        // ASSERT above, so an early return cannot leave it open.
        testing::internal::CaptureStdout();
        m.PrintToStream();
        EXPECT_FALSE(testing::internal::GetCapturedStdout().empty());
      }
    }
    // Flips in values and padding are harmless, so some are accepted.
    EXPECT_GT(accepted, 0);
  }
}

}  // namespace
