/*
 * Fixes the numeric values of the message and type codes and the text that knTypeToString returns
 * for them. A table drives the check of the known codes, and a list of near misses checks that
 * other values read as user messages.
 */
#include <KelpnetDefs.h>

#include <gtest/gtest.h>


namespace {

struct CodeCase {
  uint32 code;
  uint8 lowByte;
  const char* debugName;  // what the node's debug output calls it
};

// Expected for unknown values, and also for the codes 0xAD to 0xAF in the table, which have a
// value but no debug name.
const char kUser[] = "User Message?";

const CodeCase kCodes[] = {
    {KN_COMMAND_BASE, 0x6F, "KN_COMMAND_BASE"},
    {KN_COMMAND_ADDCOMPONENTS, 0x70, "KN_COMMAND_ADDCOMPONENTS"},
    {KN_COMMAND_REMOVECOMPONENTS, 0x71, "KN_COMMAND_REMOVECOMPONENTS"},
    {KN_COMMAND_SETPARAMETERS, 0x72, "KN_COMMAND_SETPARAMETERS"},
    {KN_COMMAND_GETPARAMETERS, 0x73, "KN_COMMAND_GETPARAMETERS"},
    {KN_COMMAND_QUIT, 0x74, "KN_COMMAND_QUIT"},
    {KN_CODE_CONNECTIONOPEN, 0x8D, "KN_CODE_CONNECTIONOPEN"},
    {KN_CODE_CONNECTIONCLOSED, 0x8E, "KN_CODE_CONNECTIONCLOSED"},
    {KN_ENCODING_NONE, 0x97, "KN_ENCODING_NONE"},
    {KN_ENCODING_BATCH, 0x98, "KN_ENCODING_BATCH"},
    {KN_ENCODING_ZLIBLIGHT, 0x99, "KN_ENCODING_ZLIBLIGHT"},
    {KN_ENCODING_ZLIBMEDIUM, 0x9A, "KN_ENCODING_ZLIBMEDIUM"},
    {KN_ENCODING_ZLIBHEAVY, 0x9B, "KN_ENCODING_ZLIBHEAVY"},
    {KN_INTERNAL_BASE, 0xA1, "KN_INTERNAL_BASE"},
    {KN_INTERNAL_NODEPATH, 0xA2, "KN_INTERNAL_NODEPATH"},
    {KN_INTERNAL_KILLME, 0xA3, "KN_INTERNAL_KILLME"},
    {KN_INTERNAL_NEEDFILE, 0xA4, "KN_INTERNAL_NEEDFILE"},
    {KN_INTERNAL_HEREISFILE, 0xA5, "KN_INTERNAL_HEREISFILE"},
    {KN_INTERNAL_TAG_UNREF, 0xA6, "KN_INTERNAL_TAG_UNREF"},
    {KN_INTERNAL_NOOP, 0xA7, "KN_INTERNAL_NOOP"},
    {KN_INTERNAL_LINKREQUEST, 0xA8, "KN_INTERNAL_LINKREQUEST"},
    {KN_INTERNAL_NEWLINK, 0xA9, "KN_INTERNAL_NEWLINK"},
    {KN_INTERNAL_LINKREPLY, 0xAA, "KN_INTERNAL_LINKREPLY"},
    {KN_INTERNAL_LINKREQUESTCOMPLETE, 0xAB, "KN_INTERNAL_LINKREQUESTCOMPLETE"},
    {KN_INTERNAL_REMOVEWORKER, 0xAC, "KN_INTERNAL_REMOVEWORKER"},
    {KN_INTERNAL_WILLCONNECTBACK, 0xAD, kUser},
    {KN_INTERNAL_STOPSENDING, 0xAE, kUser},
    {KN_INTERNAL_STARTUP, 0xAF, kUser},
    {KN_INTERNAL_GETSTATS, 0xB0, "KN_INTERNAL_GETSTATS"},
    {KN_INTERNAL_LARGEST, 0xB1, "KN_INTERNAL_LARGEST"},
};

TEST(MessageCodes, AreKeNWithTheirLowByteAndDebugName)
{
  for (const CodeCase& c : kCodes) {
    SCOPED_TRACE(c.debugName);
    // Built from its four bytes rather than with KN_MAKE_CODE, so the macro is not used to check
    // itself. KN_COMMAND_QUIT, for example, must be 0x4B654E74.
    EXPECT_EQ(c.code, (uint32)(('K' << 24) | ('e' << 16) | ('N' << 8) | c.lowByte));
    EXPECT_STREQ(knTypeToString(c.code), c.debugName);
  }
}

TEST(MessageCodes, UnknownValuesReadAsUserMessages)
{
  // 0x75 and 0xB2 lie just past the last command and the last internal code. The record type codes
  // share the leading KeN, but their last bytes v, n and f (0x76, 0x6E, 0x66) are not in the
  // table.
  const uint32 others[] = {
      0,
      KN_MAKE_CODE(0xB2),
      KN_MAKE_CODE(0x75),
      KN_MAKE_CODE(0x00),
      KN_FLAVOR_TYPE,
      KN_NODESPEC_TYPE,
      KN_FILESPEC_TYPE,
      B_MAKE_TYPE_CODE('k', 'e', 'N', 0x70),  // a command's low byte under other high bytes
      0xFFFFFFFFu,
  };
  for (uint32 code : others)
    EXPECT_STREQ(knTypeToString(code), kUser) << std::hex << code;
}

TEST(TypeCodes, AreTheRecordsFourCharacterCodes)
{
  // Unflatten refuses a type code that is not the record's own, so whoever passes on flat data
  // must use the same value as the reader.
  EXPECT_EQ((uint32)KN_NODESPEC_TYPE, B_MAKE_TYPE_CODE('K', 'e', 'N', 'n'));
  EXPECT_EQ((uint32)KN_FILESPEC_TYPE, B_MAKE_TYPE_CODE('K', 'e', 'N', 'f'));
  EXPECT_EQ((uint32)KN_FLAVOR_TYPE, B_MAKE_TYPE_CODE('K', 'e', 'N', 'v'));
}

}  // namespace
