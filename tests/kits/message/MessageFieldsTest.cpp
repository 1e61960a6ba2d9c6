/*
 * Checks adding, finding, replacing and removing values of many types, and the status that bad
 * names, types, sizes and indexes give. AllTypes wraps the typed calls of each type in a TypeCase,
 * whose closures take sample numbers instead of values, so that one loop can put all types through
 * the same steps. ExpectValues reads a field back through these closures and then checks the
 * fields "before" and "after", which the test must have added. A sentinel in each case shows
 * whether a failed find wrote to its output. The later tests take up single rules, from name
 * lengths to the order of fields.
 */
#include <Flattenable.h>
#include <Message.h>
#include <Rect.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <functional>
#include <string>
#include <vector>

#include "MessageTestSupport.h"

namespace {

// A flattenable record of two numbers under its own type code.
class Pair : public BFlattenable {
 public:
  static const type_code kType = B_MAKE_TYPE_CODE('P', 'A', 'I', 'R');
  Pair(int32 a = 0, int32 b = 0) : a(a), b(b) {}
  bool IsFixedSize() const override { return true; }
  type_code TypeCode() const override { return kType; }
  ssize_t FlattenedSize() const override { return 8; }
  // The forced failure comes first, so the buffer stays unwritten. The numbers are copied with
  // memcpy, which lets the buffer have any alignment.
  status_t Flatten(void* buffer, ssize_t size) const override {
    if (failFlatten) return B_ERROR;
    if (size < 8) return B_BAD_VALUE;
    memcpy(buffer, &a, 4);
    memcpy(static_cast<char*>(buffer) + 4, &b, 4);
    return B_OK;
  }
  status_t Unflatten(type_code code, const void* buffer, ssize_t size) override {
    // Both checks come before the first copy, so a refused call leaves the object as it was.
    if (code != kType || size != 8) return B_BAD_VALUE;
    memcpy(&a, buffer, 4);
    memcpy(&b, static_cast<const char*>(buffer) + 4, 4);
    return B_OK;
  }
  // `failFlatten` takes no part: two pairs with the same numbers are equal whether or not they can
  // be flattened.
  bool operator==(const Pair& other) const { return a == other.a && b == other.b; }
  int32 a, b;
  // Set by a test to see what AddFlat does when the object itself reports an error.
  bool failFlatten = false;
};

// One kind of value, seen through its typed calls. `find` reports the
// status, whether the value equals sample `sample`, and, on failure,
// whether the output was left untouched.
struct Found {
  status_t status;
  // False whenever the find failed, whatever the output holds.
  bool equal;
  // Tells something only after a failed find. After a good one it says no more than that the value
  // equals the sentinel, as a stored `false` does for Bool.
  bool untouched;
};

// The last int of `add`, `replace` and `find` is a sample number, while the int32 is the value's
// index in the field: replace(m, "field", 1, 2) puts sample 2 at index 1.
struct TypeCase {
  std::string label;
  type_code type;
  std::function<status_t(BMessage&, const char*, int)> add;
  std::function<status_t(BMessage&, const char*, int32, int)> replace;
  std::function<Found(const BMessage&, const char*, int32, int)> find;
  std::function<bool(const BMessage&, const char*, int32)> has;
};

// Binds a type's calls to its samples. The closures capture by copy, because they outlive the
// arguments of this function. Sample numbers aren't checked against the size of `samples`.
template <typename T, typename Add, typename Find, typename Replace, typename Has>
TypeCase MakeCase(const char* label, type_code type, std::vector<T> samples, T sentinel, Add add,
                  Find find, Replace replace, Has has) {
  TypeCase c;
  c.label = label;
  c.type = type;
  c.add = [=](BMessage& m, const char* name, int i) { return add(m, name, samples[i]); };
  c.replace = [=](BMessage& m, const char* name, int32 index, int i) {
    return replace(m, name, index, samples[i]);
  };
  c.find = [=](const BMessage& m, const char* name, int32 index, int i) {
    // Starting from the sentinel exposes a find that fails but writes all the same, since `out`
    // then no longer equals it.
    T out = sentinel;
    status_t status = find(m, name, index, &out);
    return Found{status, status == B_OK && out == samples[i], out == sentinel};
  };
  c.has = has;
  return c;
}

// `n` also sets the length of the string, so different numbers give messages of different sizes.
BMessage Sample(uint32 what, int32 n) {
  BMessage m(what);
  m.AddInt32("n", n);
  m.AddString("s", std::string(n, 'q').c_str());
  return m;
}

// Each case has three samples, because the tests use the numbers 0 to 2. A new type needs three as
// well, and a sentinel that a failed find can be told by.
std::vector<TypeCase> AllTypes() {
  std::vector<TypeCase> cases;
// `Type` is used as text for the label and pasted into the call names: Int8 gives AddInt8,
// FindInt8, ReplaceInt8 and HasInt8. The sentinel is 77, which none of the samples below equals.
#define KN_FIXED_CASE(Type, T, code, ...)                                                        \
  cases.push_back(MakeCase<T>(                                                                   \
      #Type, code, {__VA_ARGS__}, T(77),                                                         \
      [](BMessage& m, const char* n, T v) { return m.Add##Type(n, v); },                         \
      [](const BMessage& m, const char* n, int32 i, T* out) { return m.Find##Type(n, i, out); }, \
      [](BMessage& m, const char* n, int32 i, T v) { return m.Replace##Type(n, i, v); },         \
      [](const BMessage& m, const char* n, int32 i) { return m.Has##Type(n, i); }))
  KN_FIXED_CASE(Int8, int8, B_INT8_TYPE, int8(-128), int8(0), int8(127));
  KN_FIXED_CASE(Int16, int16, B_INT16_TYPE, int16(-32768), int16(1), int16(0x1234));
  // The four bytes of 0x12345678 all differ, so a value cut short or with its bytes swapped would
  // not compare equal.
  KN_FIXED_CASE(Int32, int32, B_INT32_TYPE, INT32_MIN, 0, 0x12345678);
  KN_FIXED_CASE(Int64, int64, B_INT64_TYPE, INT64_MIN, -1, int64(0x123456789abcdef0));
  KN_FIXED_CASE(Float, float, B_FLOAT_TYPE, -1.5f, FLT_MIN, FLT_MAX);
  KN_FIXED_CASE(Double, double, B_DOUBLE_TYPE, -0.25, DBL_MIN, 1e300);
#undef KN_FIXED_CASE
  cases.push_back(MakeCase<bool>(
      "Bool", B_BOOL_TYPE, {true, false, true}, false,
      [](BMessage& m, const char* n, bool v) { return m.AddBool(n, v); },
      [](const BMessage& m, const char* n, int32 i, bool* out) {
        // Booleans have no third value to act as a sentinel: check both.
        bool a = true, b = false;
        // One find starts from true and one from false. If both leave their output alone, `a` is
        // still true and `b` false, and the result is false, the sentinel. After a failure with
        // any write it is true, which shows up as touched.
        status_t status = m.FindBool(n, i, &a);
        m.FindBool(n, i, &b);
        *out = status == B_OK ? a : (a == true && b == false ? false : true);
        return status;
      },
      [](BMessage& m, const char* n, int32 i, bool v) { return m.ReplaceBool(n, i, v); },
      [](const BMessage& m, const char* n, int32 i) { return m.HasBool(n, i); }));
  // Static, because the closures keep these addresses after the function has returned. anchors[1]
  // is the sentinel, so it must not become a sample.
  static int anchors[3];
  cases.push_back(MakeCase<void*>(
      "Pointer", B_POINTER_TYPE, {&anchors[0], nullptr, &anchors[2]}, &anchors[1],
      [](BMessage& m, const char* n, void* v) { return m.AddPointer(n, v); },
      [](const BMessage& m, const char* n, int32 i, void** out) {
        return m.FindPointer(n, i, out);
      },
      [](BMessage& m, const char* n, int32 i, void* v) { return m.ReplacePointer(n, i, v); },
      [](const BMessage& m, const char* n, int32 i) { return m.HasPointer(n, i); }));
  cases.push_back(MakeCase<BRect>(
      "Rect", B_RECT_TYPE, {BRect(0, 0, 10, 20), BRect(), BRect(-1.5f, 2, 3, 4.25f)},
      BRect(7, 7, 7, 7), [](BMessage& m, const char* n, BRect v) { return m.AddRect(n, v); },
      [](const BMessage& m, const char* n, int32 i, BRect* out) { return m.FindRect(n, i, out); },
      [](BMessage& m, const char* n, int32 i, BRect v) { return m.ReplaceRect(n, i, v); },
      [](const BMessage& m, const char* n, int32 i) { return m.HasRect(n, i); }));
  cases.push_back(MakeCase<BPoint>(
      "Point", B_POINT_TYPE, {BPoint(1, 2), BPoint(), BPoint(-3.5f, 1e9f)}, BPoint(7, 7),
      [](BMessage& m, const char* n, BPoint v) { return m.AddPoint(n, v); },
      [](const BMessage& m, const char* n, int32 i, BPoint* out) { return m.FindPoint(n, i, out); },
      [](BMessage& m, const char* n, int32 i, BPoint v) { return m.ReplacePoint(n, i, v); },
      [](const BMessage& m, const char* n, int32 i) { return m.HasPoint(n, i); }));
  cases.push_back(MakeCase<std::string>(
      "String", B_STRING_TYPE, {std::string(), "a", std::string(1000, 'z')}, "untouched",
      [](BMessage& m, const char* n, std::string v) { return m.AddString(n, v.c_str()); },
      [](const BMessage& m, const char* n, int32 i, std::string* out) {
        // Null at the start, so a failed find that sets the pointer is noticed below and reported
        // as "touched".
        const char* found = nullptr;
        status_t status = m.FindString(n, i, &found);
        if (status == B_OK) *out = found;
        if (status != B_OK && found != nullptr) *out = "touched";
        // The pointer form agrees with the status form.
        if ((m.FindString(n, i) != nullptr) != (status == B_OK)) *out = "disagrees";
        return status;
      },
      [](BMessage& m, const char* n, int32 i, std::string v) {
        return m.ReplaceString(n, i, v.c_str());
      },
      [](const BMessage& m, const char* n, int32 i) { return m.HasString(n, i); }));
  // Messages compare by their flattened bytes.
  const std::vector<Bytes> messages = {FlatBytes(Sample('one ', 1)), FlatBytes(BMessage()),
                                       FlatBytes(Sample('thre', 300))};
  // Built with other arguments than the samples, so its flattened bytes match none of them.
  const BMessage sentinelMessage = Sample('sent', 2);
  cases.push_back(MakeCase<Bytes>(
      "Message", B_MESSAGE_TYPE, messages, FlatBytes(sentinelMessage),
      [](BMessage& m, const char* n, Bytes v) {
        // The samples are flattened bytes, while AddMessage takes an object, so the message is
        // rebuilt first.
        BMessage value;
        UnflattenBytes(value, v);
        return m.AddMessage(n, &value);
      },
      [sentinelMessage](const BMessage& m, const char* n, int32 i, Bytes* out) {
        // The output is written even after a failure. It then equals the sentinel's bytes only if
        // FindMessage left `found` unchanged.
        BMessage found(sentinelMessage);
        status_t status = m.FindMessage(n, i, &found);
        *out = FlatBytes(found);
        return status;
      },
      [](BMessage& m, const char* n, int32 i, Bytes v) {
        BMessage value;
        UnflattenBytes(value, v);
        return m.ReplaceMessage(n, i, &value);
      },
      [](const BMessage& m, const char* n, int32 i) { return m.HasMessage(n, i); }));
  cases.push_back(MakeCase<Pair>(
      "Flat", Pair::kType, {Pair(1, 2), Pair(0, 0), Pair(-1, INT32_MAX)}, Pair(77, 77),
      [](BMessage& m, const char* n, Pair v) { return m.AddFlat(n, &v); },
      [](const BMessage& m, const char* n, int32 i, Pair* out) { return m.FindFlat(n, i, out); },
      [](BMessage& m, const char* n, int32 i, Pair v) { return m.ReplaceFlat(n, i, &v); },
      [](const BMessage& m, const char* n, int32 i) {
        // HasFlat takes an object to learn which type is asked for; the numbers in it don't
        // matter.
        Pair probe;
        return m.HasFlat(n, i, &probe);
      }));
  // Variable-size raw data, each value its own size.
  const std::vector<Bytes> blobs = {Bytes{}, Bytes{1, 2, 3}, Bytes(70000, 0xab)};
  // The blobs have 0, 3 and 70000 bytes, which is why they are added as variable-size data. The
  // sentinel of two bytes equals none of them.
  cases.push_back(MakeCase<Bytes>(
      "Data", B_RAW_TYPE, blobs, Bytes{9, 9},
      [](BMessage& m, const char* n, Bytes v) {
        return m.AddData(n, B_RAW_TYPE, v.data(), v.size(), false);
      },
      [](const BMessage& m, const char* n, int32 i, Bytes* out) {
        const void* data;
        ssize_t size;
        status_t status = m.FindData(n, B_RAW_TYPE, i, &data, &size);
        // `data` and `size` have no start value, so they may be read only after a successful find.
        if (status == B_OK)
          out->assign(static_cast<const uint8*>(data), static_cast<const uint8*>(data) + size);
        return status;
      },
      [](BMessage& m, const char* n, int32 i, Bytes v) {
        return m.ReplaceData(n, B_RAW_TYPE, i, v.data(), v.size());
      },
      [](const BMessage& m, const char* n, int32 i) { return m.HasData(n, B_RAW_TYPE, i); }));
  return cases;
}

// The neighbours of the field under test must survive every edit.
void ExpectNeighbours(const BMessage& m, const std::string& label) {
  // Starts at 0, so a find that fails also fails the comparison with 11.
  int32 before = 0;
  EXPECT_EQ(m.FindInt32("before", &before), B_OK) << label;
  EXPECT_EQ(before, 11) << label;
  EXPECT_STREQ(m.FindString("after"), "neighbour") << label;
}

// `samples` lists the expected sample number for each index: {0, 2, 2} means sample 0 followed by
// sample 2 twice. Beyond the values themselves, this checks that the indexes next to both ends
// hold nothing.
void ExpectValues(const BMessage& m, const TypeCase& c, std::vector<int> samples,
                  const std::string& when) {
  const std::string label = c.label + " " + when;
  type_code type = 0;
  int32 count = -1;
  ASSERT_EQ(m.GetInfo("field", &type, &count), B_OK) << label;
  EXPECT_EQ(type, c.type) << label;
  EXPECT_EQ(count, int32(samples.size())) << label;
  for (size_t i = 0; i < samples.size(); i++) {
    Found found = c.find(m, "field", i, samples[i]);
    EXPECT_EQ(found.status, B_OK) << label << " index " << i;
    EXPECT_TRUE(found.equal) << label << " index " << i;
    EXPECT_TRUE(c.has(m, "field", i)) << label << " index " << i;
  }
  const int32 past = samples.size();
  // With three values, `past` is 3, the first index without one. The sample number 0 is only a
  // filler here, as `equal` isn't looked at.
  Found missing = c.find(m, "field", past, 0);
  EXPECT_EQ(missing.status, B_BAD_INDEX) << label;
  EXPECT_TRUE(missing.untouched) << label;
  EXPECT_FALSE(c.has(m, "field", past)) << label;
  EXPECT_FALSE(c.has(m, "field", -1)) << label;
  ExpectNeighbours(m, label);
}

TEST(MessageFieldsTest, EveryTypeRoundTripsThroughAddFindReplaceRemove) {
  for (const TypeCase& c : AllTypes()) {
    BMessage m('test');
    m.AddInt32("before", 11);
    for (int i = 0; i < 3; i++) {
      ASSERT_EQ(c.add(m, "field", i), B_OK) << c.label << " sample " << i;
      // The neighbour goes in after the first value, so the second and third are added to a field
      // that already has another one behind it.
      if (i == 0) m.AddString("after", "neighbour");
    }
    ExpectValues(m, c, {0, 1, 2}, "after adding");

    BMessage copy;
    ASSERT_EQ(UnflattenBytes(copy, FlatBytes(m)), B_OK) << c.label;
    ExpectValues(copy, c, {0, 1, 2}, "after a flatten round trip");

    // For Data this replaces 3 bytes by 70000 and for String one letter by 1000, so the values on
    // both sides and the field behind must survive the growth.
    ASSERT_EQ(c.replace(m, "field", 1, 2), B_OK) << c.label;
    ExpectValues(m, c, {0, 2, 2}, "after replacing the middle");
    // Data and String grow here from an empty value, at the front of the field.
    ASSERT_EQ(c.replace(m, "field", 0, 1), B_OK) << c.label;
    ExpectValues(m, c, {1, 2, 2}, "after replacing the first");
    // Index 3 is one past the end: replacing neither appends a value nor creates a missing field.
    EXPECT_EQ(c.replace(m, "field", 3, 0), B_BAD_INDEX) << c.label;
    EXPECT_EQ(c.replace(m, "missing", 0, 0), B_NAME_NOT_FOUND) << c.label;

    // The field goes from {1, 2, 2} to {2, 2}, then loses index 1 and keeps {2}.
    ASSERT_EQ(m.RemoveData("field", 0), B_OK) << c.label;
    ExpectValues(m, c, {2, 2}, "after removing the first");
    ASSERT_EQ(m.RemoveData("field", 1), B_OK) << c.label;
    ExpectValues(m, c, {2}, "after removing the last");
    // Removing the last value takes the field with it, so no field with a count of zero stays
    // behind.
    ASSERT_EQ(m.RemoveData("field", 0), B_OK) << c.label;
    EXPECT_FALSE(m.HasField("field")) << c.label;
    ExpectNeighbours(m, c.label + " after removing every value");
  }
}

// Stores one value of each type and then asks for it through the calls of every other type. Each
// of these must fail with B_BAD_TYPE, also when adding, since a field holds values of one type
// only.
TEST(MessageFieldsTest, TypedFindsRefuseOtherTypesAndLeaveOutputAlone) {
  const std::vector<TypeCase> cases = AllTypes();
  for (const TypeCase& stored : cases) {
    BMessage m;
    ASSERT_EQ(stored.add(m, "field", 0), B_OK) << stored.label;
    for (const TypeCase& asked : cases) {
      if (asked.type == stored.type) continue;
      const std::string label = stored.label + " asked as " + asked.label;
      Found found = asked.find(m, "field", 0, 0);
      EXPECT_EQ(found.status, B_BAD_TYPE) << label;
      EXPECT_TRUE(found.untouched) << label;
      EXPECT_FALSE(asked.has(m, "field", 0)) << label;
      EXPECT_EQ(asked.add(m, "field", 0), B_BAD_TYPE) << label;
      EXPECT_EQ(asked.replace(m, "field", 0, 0), B_BAD_TYPE) << label;
    }
    type_code type;
    int32 count;
    // The refused additions and replacements above must have left the field with its type and its
    // single value.
    ASSERT_EQ(m.GetInfo("field", &type, &count), B_OK);
    EXPECT_EQ(type, stored.type) << stored.label;
    EXPECT_EQ(count, 1) << stored.label;

    Found missing = stored.find(m, "absent", 0, 0);
    EXPECT_EQ(missing.status, B_NAME_NOT_FOUND) << stored.label;
    EXPECT_TRUE(missing.untouched) << stored.label;
    // The field exists here, so the status is about the index and not about the name.
    Found negative = stored.find(m, "field", -1, 0);
    EXPECT_EQ(negative.status, B_BAD_INDEX) << stored.label;
    EXPECT_TRUE(negative.untouched) << stored.label;
  }
}

// A name may have up to 255 bytes. A bad name or a null value is refused when adding, and nothing
// is stored for it.
TEST(MessageFieldsTest, NamesMustBeNonEmptyAndShortEnough) {
  BMessage m;
  const std::string longest(255, 'n');
  const std::string tooLong(256, 'n');
  EXPECT_EQ(m.AddInt32(longest.c_str(), 1), B_OK);
  EXPECT_EQ(m.AddInt32(tooLong.c_str(), 1), B_BAD_VALUE);
  EXPECT_EQ(m.AddInt32("", 1), B_BAD_VALUE);
  EXPECT_EQ(m.AddInt32(nullptr, 1), B_BAD_VALUE);
  EXPECT_EQ(m.AddString("s", nullptr), B_BAD_VALUE);
  EXPECT_EQ(m.AddMessage("m", nullptr), B_BAD_VALUE);
  EXPECT_EQ(m.AddFlat("f", nullptr), B_BAD_VALUE);
  // Only the name of 255 letters got in; the refused calls left no field behind.
  EXPECT_EQ(m.CountNames(B_ANY_TYPE), 1);
  int32 value = 0;
  EXPECT_EQ(m.FindInt32(longest.c_str(), &value), B_OK);
  EXPECT_EQ(value, 1);
  // A find treats an overlong name as one that isn't there, while a null name is a bad argument.
  EXPECT_EQ(m.FindInt32(tooLong.c_str(), &value), B_NAME_NOT_FOUND);
  EXPECT_EQ(m.FindInt32(nullptr, &value), B_BAD_VALUE);
  EXPECT_EQ(m.GetInfo(nullptr, nullptr), B_BAD_VALUE);
  EXPECT_FALSE(m.HasInt32(nullptr));
  // Names are compared whole, not by prefix.
  EXPECT_FALSE(m.HasInt32(longest.substr(1).c_str()));
}

// The first value settles the matter for a field. "fixed" then takes 4 bytes even when the flag
// says variable, and refuses 6 even when it says fixed, while "var" takes 4, 6 and 0 bytes with
// either flag.
TEST(MessageFieldsTest, FixedSizeDataKeepsItsSizeAndVariableDataAnySize) {
  BMessage m;
  const uint8 four[4] = {1, 2, 3, 4};
  const uint8 six[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(m.AddData("fixed", 'FIXD', four, 4, true), B_OK);
  EXPECT_EQ(m.AddData("fixed", 'FIXD', six, 6, true), B_BAD_VALUE);
  EXPECT_EQ(m.AddData("fixed", 'FIXD', four, 4, false), B_OK);  // the flag counts at creation
  EXPECT_EQ(m.ReplaceData("fixed", 'FIXD', 1, six, 6), B_BAD_VALUE);
  EXPECT_EQ(m.AddData("var", 'VARD', four, 4, false), B_OK);
  EXPECT_EQ(m.AddData("var", 'VARD', six, 6, true), B_OK);
  EXPECT_EQ(m.AddData("var", 'VARD', nullptr, 0, false), B_OK);
  // Null data is fine for a size of 0, as on the line before, but not for a size that promises
  // bytes.
  EXPECT_EQ(m.AddData("bad", 'VARD', nullptr, 3, false), B_BAD_VALUE);
  EXPECT_EQ(m.AddData("bad", 'VARD', four, -1, false), B_BAD_VALUE);
  // The array has only 4 bytes, so the size must be refused before any data is read.
  EXPECT_EQ(m.AddData("huge", 'VARD', four, ssize_t(1) << 40, false), B_NO_MEMORY);
  EXPECT_FALSE(m.HasField("bad"));

  const void* data;
  ssize_t size;
  ASSERT_EQ(m.FindData("var", 'VARD', 1, &data, &size), B_OK);
  EXPECT_EQ(size, 6);
  EXPECT_EQ(memcmp(data, six, 6), 0);
  ASSERT_EQ(m.FindData("var", B_ANY_TYPE, 2, &data, &size), B_OK);
  EXPECT_EQ(size, 0);
  int32 count;
  // Two of the four-byte values were taken; the refused six-byte ones don't count.
  ASSERT_EQ(m.GetInfo("fixed", nullptr, &count), B_OK);
  EXPECT_EQ(count, 2);
}

// Values filled in place are stored as AddData would store them, with the
// same rules for names, types and sizes.
TEST(MessageFieldsTest, DataFilledInPlaceIsStoredLikeAddedData) {
  // Builds the same message twice, once with AddData and once with AddDataToFill, and compares the
  // flattened bytes, so that a difference in type, size, order or content would show.
  const uint8 four[4] = {1, 2, 3, 4};
  BMessage added('same');
  added.AddInt32("before", 1);
  added.AddData("fixed", 'FIXD', four, 4, true);
  added.AddData("fixed", 'FIXD', four, 4, true);
  added.AddData("var", 'VARD', four, 3, false);
  added.AddInt32("after", 2);

  BMessage filled('same');
  filled.AddInt32("before", 1);
  void* place = nullptr;
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(filled.AddDataToFill("fixed", 'FIXD', 4, &place, true), B_OK);
    // `place` points into the message, whose storage may move with the next edit, so each value is
    // filled before another one is added.
    memcpy(place, four, 4);
  }
  ASSERT_EQ(filled.AddDataToFill("var", 'VARD', 3, &place, false), B_OK);
  memcpy(place, four, 3);
  filled.AddInt32("after", 2);
  EXPECT_EQ(FlatBytes(filled), FlatBytes(added));

  const Bytes before = FlatBytes(filled);
  struct Refused {
    const char* label;
    const char* name;
    type_code type;
    ssize_t size;
    void** place;
    status_t expected;
  };
  // Each entry breaks one rule. "fixed" already holds 'FIXD' values of 4 bytes, so another type
  // and a size of 6 are both wrong for it. AddData checks the bytes of a message, and at this call
  // there are none yet to check.
  const Refused refused[] = {
      {"no place", "new", B_RAW_TYPE, 4, nullptr, B_BAD_VALUE},
      {"negative size", "new", B_RAW_TYPE, -1, &place, B_BAD_VALUE},
      {"too large", "new", B_RAW_TYPE, ssize_t(1) << 40, &place, B_NO_MEMORY},
      {"empty name", "", B_RAW_TYPE, 4, &place, B_BAD_VALUE},
      {"other type", "fixed", B_RAW_TYPE, 4, &place, B_BAD_TYPE},
      {"other size", "fixed", 'FIXD', 6, &place, B_BAD_VALUE},
      {"a message", "new", B_MESSAGE_TYPE, 16, &place, B_BAD_TYPE},
  };
  for (const Refused& c : refused) {
    EXPECT_EQ(filled.AddDataToFill(c.name, c.type, c.size, c.place, true), c.expected) << c.label;
    // Compared after every call, so a refusal that left a half-added field would be pinned to its
    // entry.
    EXPECT_EQ(FlatBytes(filled), before) << c.label;
  }
}

// B_ANY_TYPE matches every field when it is asked for, but not when it is stored: "z" can't be
// found as B_RAW_TYPE.
TEST(MessageFieldsTest, AnyTypeIsAStorableTypeAndAWildcardForFinds) {
  BMessage m;
  const char bytes[] = "zlib bytes";
  // sizeof counts the terminator, so 11 bytes are stored.
  ASSERT_EQ(m.AddData("z", B_ANY_TYPE, bytes, sizeof(bytes), true), B_OK);
  m.AddInt32("s", 10);
  const void* data;
  ssize_t size;
  EXPECT_EQ(m.FindData("z", B_ANY_TYPE, &data, &size), B_OK);
  EXPECT_EQ(size, ssize_t(sizeof(bytes)));
  EXPECT_EQ(m.FindData("s", B_ANY_TYPE, &data, &size), B_OK);
  EXPECT_EQ(m.FindData("z", B_RAW_TYPE, &data, &size), B_BAD_TYPE);
  EXPECT_TRUE(m.HasData("s", B_ANY_TYPE));
  EXPECT_TRUE(m.HasField("z", B_ANY_TYPE));
  EXPECT_FALSE(m.HasField("s", B_STRING_TYPE));
}

TEST(MessageFieldsTest, TypedFindsRefuseValuesOfTheWrongSize) {
  BMessage m;
  const char three[3] = {1, 2, 3};
  // AddData takes these 3 bytes under the int32 type; it is the typed find that notices they
  // aren't 4.
  ASSERT_EQ(m.AddData("odd", B_INT32_TYPE, three, 3), B_OK);
  // A size of 3 leaves out the terminator that FindString needs.
  ASSERT_EQ(m.AddData("unterminated", B_STRING_TYPE, "abc", 3), B_OK);
  int32 value = 5;
  EXPECT_EQ(m.FindInt32("odd", &value), B_BAD_TYPE);
  EXPECT_EQ(value, 5);
  const char* string = "left";
  EXPECT_EQ(m.FindString("unterminated", &string), B_BAD_DATA);
  EXPECT_STREQ(string, "left");
  // This form has no status to return, so null stands for the failure.
  EXPECT_EQ(m.FindString("unterminated"), nullptr);
}

// Data stored as a message is checked when it is added or replaced, not just when it is found.
TEST(MessageFieldsTest, MessageDataMustBeAWholeFlattenedMessage) {
  BMessage inner('innr');
  inner.AddString("k", "v");
  Bytes flat = FlatBytes(inner);
  BMessage m;
  EXPECT_EQ(m.AddData("m", B_MESSAGE_TYPE, flat.data(), flat.size(), false), B_OK);
  // Without its last 8 bytes the flattened message is incomplete.
  EXPECT_EQ(m.AddData("m", B_MESSAGE_TYPE, flat.data(), flat.size() - 8, false), B_BAD_VALUE);
  EXPECT_EQ(m.AddData("m", B_MESSAGE_TYPE, "junk", 5, false), B_BAD_VALUE);
  EXPECT_EQ(m.ReplaceData("m", B_MESSAGE_TYPE, 0, "junk", 5), B_BAD_VALUE);
  BMessage found;
  // The refused replacement must have left the first value whole, and the count below shows that
  // the refused additions stored nothing.
  ASSERT_EQ(m.FindMessage("m", &found), B_OK);
  EXPECT_EQ(found.what, uint32('innr'));
  EXPECT_STREQ(found.FindString("k"), "v");
  int32 count;
  m.GetInfo("m", nullptr, &count);
  EXPECT_EQ(count, 1);
}

TEST(MessageFieldsTest, FlatObjectsGoThroughTheirOwnCalls) {
  // Has the size and layout of Pair but its own type code, and accepts no other, so the refusals
  // below come from the type alone.
  struct OtherType : Pair {
    type_code TypeCode() const override { return 'OTHR'; }
    bool AllowsTypeCode(type_code code) const override { return code == 'OTHR'; }
  };
  BMessage m;
  Pair failing(1, 1);
  failing.failFlatten = true;
  // AddFlat passes on the object's own error, and the field isn't created.
  EXPECT_EQ(m.AddFlat("p", &failing), B_ERROR);
  EXPECT_FALSE(m.HasField("p"));
  Pair pair(3, 4);
  ASSERT_EQ(m.AddFlat("p", &pair), B_OK);
  OtherType other;
  EXPECT_EQ(m.FindFlat("p", &other), B_BAD_TYPE);
  EXPECT_FALSE(m.HasFlat("p", &other));
  EXPECT_FALSE(m.HasFlat("p", nullptr));
  EXPECT_EQ(m.FindFlat("p", nullptr), B_BAD_VALUE);
  EXPECT_EQ(m.ReplaceFlat("p", &other), B_BAD_TYPE);
  Pair found;
  // `other` holds zeros, so finding 3 and 4 shows that the refused replacement wrote nothing.
  ASSERT_EQ(m.FindFlat("p", &found), B_OK);
  EXPECT_EQ(found, Pair(3, 4));
}

// The index counts only fields of the type asked for: among the int32 fields, "three" is number 1
// and "five" number 2. Removing "two" closes the gap, and "six" goes to the end.
TEST(MessageFieldsTest, GetInfoWalksFieldsInInsertionOrder) {
  BMessage m;
  m.AddInt32("one", 1);
  m.AddString("two", "2");
  m.AddInt32("three", 3);
  m.AddInt32("three", 33);
  m.AddString("four", "4");
  m.AddInt32("five", 5);
  m.RemoveName("two");
  m.AddString("six", "6");

  struct Walk {
    type_code type;
    std::vector<std::string> names;
  };
  const Walk walks[] = {
      {B_ANY_TYPE, {"one", "three", "four", "five", "six"}},
      {B_INT32_TYPE, {"one", "three", "five"}},
      {B_STRING_TYPE, {"four", "six"}},
  };
  for (const Walk& walk : walks) {
    std::vector<std::string> names;
    char* name;
    type_code type;
    int32 count;
    // Declared outside the loop because the index that ended it is checked again below.
    int32 i = 0;
    for (; m.GetInfo(walk.type, i, &name, &type, &count) == B_OK; i++) {
      names.push_back(name);
      if (walk.type != B_ANY_TYPE) {
        EXPECT_EQ(type, walk.type);
      }
      // "three" has two values but is one field, so the walk meets it once.
      EXPECT_EQ(count, names.back() == "three" ? 2 : 1);
    }
    EXPECT_EQ(names, walk.names);
    EXPECT_EQ(m.GetInfo(walk.type, i, &name, &type, &count), B_BAD_INDEX);
    EXPECT_EQ(m.CountNames(walk.type), int32(walk.names.size()));
  }
  const char* name = "untouched";
  type_code type = 0;
  // When no field has the type, the answer is B_BAD_TYPE even for index 0; B_BAD_INDEX means that
  // the index is out of range.
  EXPECT_EQ(m.GetInfo(B_DOUBLE_TYPE, 0, &name, &type), B_BAD_TYPE);
  EXPECT_EQ(m.GetInfo(B_ANY_TYPE, -1, &name, &type), B_BAD_INDEX);
  EXPECT_STREQ(name, "untouched");
  EXPECT_EQ(type, 0u);
  EXPECT_EQ(m.CountNames(B_DOUBLE_TYPE), 0);

  BMessage empty;
  // An empty message gives B_BAD_INDEX for the wildcard, but B_BAD_TYPE for a definite type.
  EXPECT_EQ(empty.GetInfo(B_ANY_TYPE, 0, &name, &type), B_BAD_INDEX);
  EXPECT_EQ(empty.GetInfo(B_INT32_TYPE, 0, &name, &type), B_BAD_TYPE);
  EXPECT_EQ(empty.GetInfo("one", &type), B_NAME_NOT_FOUND);
}

TEST(MessageFieldsTest, RemovingMissingThingsFailsWithoutHarm) {
  BMessage m;
  EXPECT_EQ(m.RemoveName("x"), B_NAME_NOT_FOUND);
  EXPECT_EQ(m.RemoveData("x"), B_NAME_NOT_FOUND);
  m.AddInt32("x", 1);
  // "x" has a single value, so 1 is the first index past the end.
  EXPECT_EQ(m.RemoveData("x", 1), B_BAD_INDEX);
  EXPECT_EQ(m.RemoveData("x", -1), B_BAD_INDEX);
  EXPECT_EQ(m.RemoveName(nullptr), B_BAD_VALUE);
  EXPECT_TRUE(m.HasInt32("x"));
  EXPECT_EQ(m.RemoveName("x"), B_OK);
  EXPECT_TRUE(m.IsEmpty());
  // After its only field is gone, a message flattens to the same size as one that never had a
  // field.
  EXPECT_EQ(m.FlattenedSize(), BMessage().FlattenedSize());
}

TEST(MessageFieldsTest, MakeEmptyKeepsTheCode) {
  BMessage m('keep');
  m.AddInt32("a", 1);
  // The temporary string lives until the end of the whole statement, so its data is valid during
  // the call.
  m.AddData("big", B_RAW_TYPE, std::string(10000, 'x').data(), 10000);
  EXPECT_FALSE(m.IsEmpty());
  EXPECT_EQ(m.MakeEmpty(), B_OK);
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_EQ(m.what, uint32('keep'));
  EXPECT_FALSE(m.HasInt32("a"));
  // Uses a name from before the emptying; finding 2 at the first index shows that the old value 1
  // didn't come back.
  m.AddInt32("a", 2);
  int32 value;
  EXPECT_EQ(m.FindInt32("a", &value), B_OK);
  EXPECT_EQ(value, 2);
}

}  // namespace
