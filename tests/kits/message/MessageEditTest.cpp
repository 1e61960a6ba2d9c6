/*
 * Checks that edits change only the value they name, that arguments lying inside the message being
 * edited are read correctly, and that nesting has a limit. The random test makes the same edit in
 * a BMessage and in a Model of standard containers, and ExpectMatches compares the two after each
 * step. The other tests pass a message its own strings, bytes or itself, and wrap messages in one
 * another until an addition is refused. FlatBytes and UnflattenBytes carry a message through its
 * flattened form.
 */
#include <Message.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "MessageTestSupport.h"

namespace {

// What a message should hold, kept the simple way.
struct ModelField {
  type_code type;
  bool fixed;
  std::vector<Bytes> values;
};

// `order` and `fields` must name the same fields: a name enters both in Add and leaves both in
// RemoveName. No field is kept without values.
class Model {
 public:
  std::vector<std::string> order;  // insertion order of the fields
  std::map<std::string, ModelField> fields;

  // The first value of a name decides type and fixed size; for a name already there both arguments
  // are ignored and the value goes to the end.
  void Add(const std::string& name, type_code type, bool fixed, const Bytes& value) {
    auto it = fields.find(name);
    if (it == fields.end()) {
      order.push_back(name);
      fields[name] = ModelField{type, fixed && !value.empty(), {value}};
    } else {
      it->second.values.push_back(value);
    }
  }
  // The name must exist and `index` must be below its value count. RemoveName destroys what
  // `field` refers to, so it comes last.
  void Remove(const std::string& name, size_t index) {
    ModelField& field = fields[name];
    field.values.erase(field.values.begin() + index);
    if (field.values.empty()) RemoveName(name);
  }
  void RemoveName(const std::string& name) {
    fields.erase(name);
    order.erase(std::find(order.begin(), order.end(), name));
  }
};

// An ASSERT returns from this function only, so callers have to look at HasFatalFailure to stop as
// well.
void ExpectMatches(const BMessage& m, const Model& model, const std::string& step) {
  ASSERT_EQ(m.CountNames(B_ANY_TYPE), int32(model.order.size())) << step;
  for (size_t i = 0; i < model.order.size(); i++) {
    const char* name;
    type_code type;
    int32 count;
    ASSERT_EQ(m.GetInfo(B_ANY_TYPE, i, &name, &type, &count), B_OK) << step;
    ASSERT_EQ(name, model.order[i]) << step;
    const ModelField& field = model.fields.at(name);
    ASSERT_EQ(type, field.type) << step << " " << name;
    ASSERT_EQ(count, int32(field.values.size())) << step << " " << name;
    for (int32 v = 0; v < count; v++) {
      const void* data;
      ssize_t size;
      ASSERT_EQ(m.FindData(name, type, v, &data, &size), B_OK) << step << " " << name;
      const uint8* bytes = static_cast<const uint8*>(data);
      ASSERT_EQ(Bytes(bytes, bytes + size), field.values[v])
          << step << " " << name << "[" << v << "]";
    }
  }
}

// Random edits of a few fields, of fixed and variable size, checked
// against the model after every step, and through a flatten round trip.
TEST(MessageEditTest, RandomEditsKeepEveryOtherValueInPlace) {
  // The fixed seed repeats the same edits in every run, so a step number in a failure can be found
  // again.
  std::mt19937 random(20240611);
  // The three arrays go together by index, and size 0 marks a variable field: pick 4 is
  // "eeeee-long-name", type FIX3, 7 bytes a value.
  const char* names[] = {"a", "bb", "ccc", "dddd", "eeeee-long-name", "f", "g7", "h8h8h8h8"};
  const type_code types[] = {'FIX1', 'FIX2', 'VAR1', 'VAR2', 'FIX3', 'VAR3', 'FIX4', 'VAR4'};
  const size_t fixedSizes[] = {1, 4, 0, 0, 7, 0, 16, 0};
  BMessage m('rand');
  Model model;
  auto randomBytes = [&](size_t size) {
    Bytes bytes(size);
    for (uint8& b : bytes) b = static_cast<uint8>(random());
    return bytes;
  };
  for (int step = 0; step < 3000; step++) {
    const int pick = random() % 8;
    const std::string name = names[pick];
    const bool fixed = fixedSizes[pick] != 0;
    auto it = model.fields.find(name);
    // For a field that exists, 0 to 4 add, 5 and 6 replace, 7 and 8 remove one value, and 9 drops
    // the field. A missing field is always added, so the other branches may use `it`.
    const int action = random() % 10;
    std::string what;
    if (it == model.fields.end() || action < 5) {
      Bytes value = randomBytes(fixed ? fixedSizes[pick] : random() % 40);
      ASSERT_EQ(m.AddData(name.c_str(), types[pick], value.data(), value.size(), fixed), B_OK);
      model.Add(name, types[pick], fixed, value);
      what = "add";
    } else if (action < 7) {
      size_t index = random() % it->second.values.size();
      Bytes value = randomBytes(it->second.fixed ? fixedSizes[pick] : random() % 40);
      ASSERT_EQ(m.ReplaceData(name.c_str(), types[pick], index, value.data(), value.size()), B_OK);
      it->second.values[index] = value;
      what = "replace";
    } else if (action < 9) {
      size_t index = random() % it->second.values.size();
      ASSERT_EQ(m.RemoveData(name.c_str(), index), B_OK);
      // This may erase the entry `it` points to, so `it` must not be used afterwards.
      model.Remove(name, index);
      what = "remove";
    } else {
      ASSERT_EQ(m.RemoveName(name.c_str()), B_OK);
      model.RemoveName(name);
      what = "remove name";
    }
    const std::string label = "step " + std::to_string(step) + " (" + what + " " + name + ")";
    ExpectMatches(m, model, label);
    if (HasFatalFailure()) return;
    if (step % 50 == 0) {
      BMessage again;
      ASSERT_EQ(UnflattenBytes(again, FlatBytes(m)), B_OK) << label;
      ExpectMatches(again, model, label + " after a round trip");
      if (HasFatalFailure()) return;
    }
  }
}

// Values and names taken from a message and handed back to it must be
// copied before the message's storage moves.
TEST(MessageEditTest, ValuesFromTheMessageItselfCanBeAddedBack) {
  BMessage m;
  const std::string longText(300, 'L');
  m.AddString("text", longText.c_str());
  m.AddString("name", "a-field-name");
  // Make the storage move on the next additions.
  for (int i = 0; i < 3; i++) {
    // `text` points into m. Each round adds the value the round before had added, so a damaged
    // copy would be passed on up to index 3.
    const char* text = m.FindString("text", i);
    ASSERT_NE(text, nullptr);
    ASSERT_EQ(m.AddString("text", text), B_OK);
  }
  for (int i = 0; i < 4; i++) EXPECT_EQ(m.FindString("text", i), longText) << i;

  // A copy has no room to spare: its next addition moves its storage.
  // A name that lives in the message, for a new field and for an old one.
  BMessage tight(m);
  ASSERT_EQ(tight.AddInt32(tight.FindString("name"), 5), B_OK);
  m = tight;
  ASSERT_EQ(m.AddInt32(m.FindString("name"), 6), B_OK);
  int32 value = 0;
  EXPECT_EQ(m.FindInt32("a-field-name", 0, &value), B_OK);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(m.FindInt32("a-field-name", 1, &value), B_OK);
  EXPECT_EQ(value, 6);

  const void* data;
  ssize_t size;
  BMessage tight2(m);
  ASSERT_EQ(tight2.FindData("text", B_STRING_TYPE, 0, &data, &size), B_OK);
  // `size` counts the terminator, 301 bytes here, without which FindString would refuse the copy.
  ASSERT_EQ(tight2.AddData("copy", B_STRING_TYPE, data, size), B_OK);
  EXPECT_EQ(tight2.FindString("copy"), longText);
  m = tight2;

  // Replacing a value by another value of the same field, grown or not.
  ASSERT_EQ(m.ReplaceString("name", 0, m.FindString("text", 2)), B_OK);
  EXPECT_EQ(m.FindString("name"), longText);
  ASSERT_EQ(m.ReplaceString("text", 1, m.FindString("text", 1)), B_OK);
  EXPECT_EQ(m.FindString("text", 1), longText);
}

TEST(MessageEditTest, AMessageCanHoldCopiesOfItself) {
  BMessage m('self');
  m.AddInt32("level", 0);
  ASSERT_EQ(m.AddMessage("inner", &m), B_OK);
  ASSERT_EQ(m.AddMessage("inner", &m), B_OK);
  // Each call stores the state before it: index 1 got a message with one inner value, and index 0
  // now gets one with two.
  ASSERT_EQ(m.ReplaceMessage("inner", 0, &m), B_OK);

  BMessage first, second;
  ASSERT_EQ(m.FindMessage("inner", 0, &first), B_OK);
  ASSERT_EQ(m.FindMessage("inner", 1, &second), B_OK);
  EXPECT_EQ(first.what, uint32('self'));
  int32 count;
  ASSERT_EQ(first.GetInfo("inner", nullptr, &count), B_OK);  // the state after two additions
  EXPECT_EQ(count, 2);
  ASSERT_EQ(second.GetInfo("inner", nullptr, &count), B_OK);  // the state after one
  EXPECT_EQ(count, 1);

  // Finding into the message that holds the value.
  ASSERT_EQ(m.FindMessage("inner", 1, &m), B_OK);
  ASSERT_EQ(m.GetInfo("inner", nullptr, &count), B_OK);
  EXPECT_EQ(count, 1);
}

// A chain of `depth` messages, the outermost first.
BMessage Chain(int depth) {
  // Built from the inside out, since AddMessage stores the message as it is at that moment:
  // Chain(3) makes level 2, wraps it in level 1 and that in level 0. An empty result means an
  // addition was refused.
  BMessage m('deep');
  m.AddInt32("level", depth - 1);
  for (int level = depth - 2; level >= 0; level--) {
    BMessage outer('deep');
    outer.AddInt32("level", level);
    if (outer.AddMessage("inner", &m) != B_OK) return BMessage();
    m = outer;
  }
  return m;
}

TEST(MessageEditTest, NestingStopsAtThirtyTwoLevelsBelowTheOutermost) {
  BMessage deepest = Chain(33);  // 32 levels below the outermost
  ASSERT_FALSE(deepest.IsEmpty());
  BMessage outer;
  EXPECT_EQ(outer.AddMessage("inner", &deepest), B_BAD_VALUE);
  EXPECT_FALSE(outer.HasMessage("inner"));
  BMessage other;
  // ReplaceMessage needs a value to replace, so that the refusal comes from the depth and not from
  // a missing name.
  other.AddMessage("inner", &other);
  EXPECT_EQ(other.ReplaceMessage("inner", &deepest), B_BAD_VALUE);

  BMessage again;
  ASSERT_EQ(UnflattenBytes(again, FlatBytes(deepest)), B_OK);
  int levels = 0;
  BMessage walk(again);
  while (walk.HasMessage("inner")) {
    BMessage inner;
    ASSERT_EQ(walk.FindMessage("inner", &inner), B_OK);
    walk = inner;
    levels++;
  }
  EXPECT_EQ(levels, 32);
  int32 level = -1;
  EXPECT_EQ(walk.FindInt32("level", &level), B_OK);
  EXPECT_EQ(level, 32);
}

}  // namespace
