/*
 * These tests check the text BMessage::PrintToStream writes, character for character. Each test
 * builds a message in memory, passes it to Printed, which collects what goes to standard output,
 * and compares the result with a literal. Field order, indentation and number formats are
 * therefore all part of what is checked, and a deliberate change of format has to be repeated in
 * these literals.
 */
#include <Message.h>
#include <Rect.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// The capture has to start before the print call and ends when the text is fetched, so the output
// goes into the string instead of the test log.
std::string Printed(const BMessage& m) {
  testing::internal::CaptureStdout();
  m.PrintToStream();
  return testing::internal::GetCapturedStdout();
}

TEST(MessagePrintTest, ShowsEveryFieldAndValueWithNestingIndented) {
  BMessage m('prnt');
  m.AddInt32("count", 42);
  m.AddString("name", "alpha");
  m.AddString("name", "say \"hi\"\n");
  m.AddBool("on", true);
  m.AddFloat("ratio", 0.5f);
  BMessage inner(0x00000102);
  inner.AddInt8("x", -3);
  BMessage innermost('last');
  innermost.AddInt64("big", -1);
  inner.AddMessage("deeper", &innermost);
  m.AddMessage("inner", &inner);
  // Forty bytes are more than the dump shows: it prints the first 32, 00 to 1f, and then "...",
  // while the size before them still says 40.
  uint8 bytes[40];
  for (int i = 0; i < 40; i++) bytes[i] = uint8(i);
  m.AddData("blob", B_RAW_TYPE, bytes, sizeof(bytes));
  m.AddRect("frame", BRect(0, 0, 9.5f, 20));
  m.AddPoint("at", BPoint(-1, 2));
  m.AddData("short", B_INT32_TYPE, bytes, 3);  // not an int32's size: shown raw

  EXPECT_EQ(Printed(m),
            "BMessage('prnt') {\n"
            "    count = int32(42 or 0x0000002a)\n"
            "    name[0] = string(\"alpha\")\n"
            "    name[1] = string(\"say \\\"hi\\\"\\x0a\")\n"
            "    on = bool(true)\n"
            "    ratio = float(0.5)\n"
            "    inner = BMessage(0x00000102) {\n"
            "        x = int8(-3 or 0xfd)\n"
            "        deeper = BMessage('last') {\n"
            "            big = int64(-1 or 0xffffffffffffffff)\n"
            "        }\n"
            "    }\n"
            "    blob = 'RAWT', 40 bytes: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 "
            "13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f ...\n"
            "    frame = rect(left:0, top:0, right:9.5, bottom:20)\n"
            "    at = point(x:-1, y:2)\n"
            "    short = 'LONG', 3 bytes: 00 01 02\n"
            "}\n");
}

TEST(MessagePrintTest, EmptyMessagesAndUnprintableCodes) {
  EXPECT_EQ(Printed(BMessage()), "BMessage(0x00000000) {\n}\n");
  // The third character, 0x01, cannot be printed, so the whole code is shown as a number: 61, 62,
  // 01, 7a gives 0x6162017a.
  BMessage m('ab\x01z');
  m.AddData("empty", 'type', nullptr, 0, false);
  m.AddData("any", B_ANY_TYPE, "xy", 2);
  EXPECT_EQ(Printed(m),
            "BMessage(0x6162017a) {\n"
            "    empty = 'type', 0 bytes\n"
            "    any = 'ANYT', 2 bytes: 78 79\n"
            "}\n");
}

}  // namespace
