/*
 * Packs files with knFileToMessage and reads the resulting BMessage back through the message API.
 * A successful pack holds the contents in knData, unless the file is empty, and one nested message
 * in knAttrs with a field for each attribute. The tests write the source file and its attributes
 * first, pack it, then turn the fields back into an Attributes map to compare with what was set.
 * The failing cases also compare the text printed during the call, which some failures leave
 * empty.
 */
#include <Message.h>
#include <knFile.h>
#include <sys/xattr.h>

#include <cstring>
#include <string>

#include "FileTestSupport.h"

namespace {

using Packing = FileTransferTest;

const type_code kCustomType = B_MAKE_TYPE_CODE('w', 'h', 'o', 'a');
const uint32 kCallerCode = B_MAKE_TYPE_CODE('a', 'b', 'c', 'd');
const uint32 kInnerCode = B_MAKE_TYPE_CODE('i', 'n', 'n', 'r');
const uint32 kJunkCode = B_MAKE_TYPE_CODE('j', 'u', 'n', 'k');

// Raw bytes 0..255 repeated: a misplaced or truncated copy shows.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  // The i / 251 term breaks the period of 256 that i * 7 alone would have: byte 0 is 0, while byte
  // 256 is (1792 + 1) & 0xFF = 1. A copy displaced by 256 bytes therefore differs from the
  // original.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

// The explicit length 9 keeps the terminating null as part of the string value, which the plain
// const char* constructor would drop. The marker value has a type and no bytes, so an empty value
// has to survive too.
Attributes SampleAttributes() {
  int32 count = 0x01020304;
  return {
      {"note", {B_STRING_TYPE, std::string("a string\0", 9)}},
      {"count", {B_INT32_TYPE, std::string(reinterpret_cast<const char*>(&count), 4)}},
      {"blob", {B_RAW_TYPE, Pattern(700)}},
      {"marker", {kCustomType, std::string()}},
  };
}

// The fields of a packed attribute message, read back as attributes.
Attributes AttributesIn(const BMessage& attributeMessage) {
  Attributes found;
  const char* name;
  type_code type;
  int32 count;
  for (int32 i = 0; attributeMessage.GetInfo(B_ANY_TYPE, i, &name, &type, &count) == B_OK; ++i) {
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_EQ(count, 1) << name;
    const void* data;
    ssize_t size;
    EXPECT_EQ(attributeMessage.FindData(name, type, 0, &data, &size), B_OK) << name;
    found[name] = Attribute{type, std::string(static_cast<const char*>(data), size)};
  }
  return found;
}

TEST_F(Packing, CarriesContentsAndEveryAttributeUnderTheirFieldNames) {
  const std::string path = Path("source");
  // 11 counts the null between the words, so a copy that stops at a null loses all but 5 of the
  // 5011 bytes.
  const std::string contents = std::string("hello\0world", 11) + Pattern(5000);
  WriteFile(path, contents);
  for (const auto& [name, attribute] : SampleAttributes())
    SetAttribute(path, name, attribute.type, attribute.bytes);

  // The message already has a code and a field; packing has to add to it without clearing either,
  // which makes three names with knData and knAttrs.
  BMessage message(kCallerCode);
  ASSERT_EQ(message.AddInt32("callers", 7), B_OK);
  ASSERT_TRUE(knFileToMessage(path.c_str(), &message));

  EXPECT_EQ(message.what, kCallerCode);
  EXPECT_EQ(message.CountNames(B_ANY_TYPE), 3);  // the caller's field stays
  type_code type;
  int32 count;
  ASSERT_EQ(message.GetInfo("knData", &type, &count), B_OK);
  EXPECT_EQ(type, B_ANY_TYPE);
  EXPECT_EQ(count, 1);
  const void* data;
  ssize_t size;
  ASSERT_EQ(message.FindData("knData", B_ANY_TYPE, &data, &size), B_OK);
  EXPECT_EQ(std::string(static_cast<const char*>(data), size), contents);

  ASSERT_EQ(message.GetInfo("knAttrs", &type, &count), B_OK);
  EXPECT_EQ(type, B_MESSAGE_TYPE);
  EXPECT_EQ(count, 1);
  BMessage attributeMessage;
  ASSERT_EQ(message.FindMessage("knAttrs", &attributeMessage), B_OK);
  EXPECT_EQ(AttributesIn(attributeMessage), SampleAttributes());
}

TEST_F(Packing, EmptyFileHasNoDataField) {
  const std::string path = Path("empty");
  WriteFile(path, "");
  SetAttribute(path, "note", B_STRING_TYPE, std::string("x\0", 2));

  BMessage message;
  ASSERT_TRUE(knFileToMessage(path.c_str(), &message));
  // Having no knData stands for a length of zero, which knMessageToFile accepts, so knAttrs is the
  // only name left.
  EXPECT_FALSE(message.HasField("knData"));
  EXPECT_EQ(message.CountNames(B_ANY_TYPE), 1);
  BMessage attributeMessage;
  ASSERT_EQ(message.FindMessage("knAttrs", &attributeMessage), B_OK);
  EXPECT_EQ(AttributesIn(attributeMessage),
            (Attributes{{"note", {B_STRING_TYPE, std::string("x\0", 2)}}}));
}

TEST_F(Packing, FileWithoutAttributesGivesAnEmptyAttributeMessage) {
  const std::string path = Path("plain");
  WriteFile(path, "plain");
  BMessage message;
  ASSERT_TRUE(knFileToMessage(path.c_str(), &message));
  BMessage attributeMessage(kJunkCode);
  // The field has to be there even with nothing in it, because knMessageToFile refuses a message
  // without knAttrs.
  ASSERT_EQ(message.FindMessage("knAttrs", &attributeMessage), B_OK);
  EXPECT_TRUE(attributeMessage.IsEmpty());
  EXPECT_TRUE(message.HasField("knData"));
}

TEST_F(Packing, SourcesThatCannotBeReadFailAndAddNothing) {
  WriteFile(Path("present"), "x");
  // In order: no such file, no such parent directory, a directory, a path through a plain file,
  // and an empty path.
  const std::string sources[] = {Path("missing"), Path("missing/deeper"), Absolute(),
                                 Path("present/below"), ""};
  for (const std::string& source : sources) {
    SCOPED_TRACE(source);
    BMessage message;
    std::string printed = Printed([&] { EXPECT_FALSE(knFileToMessage(source.c_str(), &message)); });
    EXPECT_TRUE(message.IsEmpty());
    EXPECT_EQ(printed, "");
  }
  BMessage message;
  EXPECT_FALSE(knFileToMessage(nullptr, &message));
  EXPECT_FALSE(knFileToMessage(Path("present").c_str(), nullptr));
}

TEST_F(Packing, AttributeWhoseInfoCannotBeReadIsReported) {
  const std::string path = Path("broken");
  WriteFile(path, "contents");
  // Too short to hold the type code that every stored value begins with.
  ASSERT_EQ(setxattr(path.c_str(), "user.damaged", "ab", 2, 0), 0);

  BMessage message;
  std::string printed = Printed([&] { EXPECT_FALSE(knFileToMessage(path.c_str(), &message)); });
  // The text names the attribute without the "user." prefix it has on disk.
  EXPECT_EQ(printed, "knFileToMessage:  Error getting attribute info for attribute [damaged]!\n");
  EXPECT_FALSE(message.HasField("knAttrs"));
}

TEST_F(Packing, AttributeThatCannotBeArchivedIsReported) {
  const std::string path = Path("nested");
  WriteFile(path, "");
  // Typed as a message but holding no flattened message: the message refuses it.
  SetAttribute(path, "inner", B_MESSAGE_TYPE, "not a flattened message");

  BMessage message;
  std::string printed = Printed([&] { EXPECT_FALSE(knFileToMessage(path.c_str(), &message)); });
  EXPECT_EQ(printed, "knFileToMessage:  Error archiving attribute [inner]\n");
  EXPECT_FALSE(message.HasField("knAttrs"));
}

TEST_F(Packing, MessageTypedAttributeHoldingAMessageTravels) {
  const std::string path = Path("nested");
  WriteFile(path, "");
  BMessage inner(kInnerCode);
  ASSERT_EQ(inner.AddString("say", "hi"), B_OK);
  std::string flat(static_cast<size_t>(inner.FlattenedSize()), '\0');
  ASSERT_EQ(inner.Flatten(&flat[0], static_cast<ssize_t>(flat.size())), B_OK);
  SetAttribute(path, "inner", B_MESSAGE_TYPE, flat);

  BMessage message;
  ASSERT_TRUE(knFileToMessage(path.c_str(), &message));
  BMessage attributeMessage;
  ASSERT_EQ(message.FindMessage("knAttrs", &attributeMessage), B_OK);
  BMessage back;
  // Reading it with FindMessage shows that the bytes became a real nested message field, with its
  // own code and strings.
  ASSERT_EQ(attributeMessage.FindMessage("inner", &back), B_OK);
  EXPECT_EQ(back.what, kInnerCode);
  EXPECT_STREQ(back.FindString("say"), "hi");
}

}  // namespace
