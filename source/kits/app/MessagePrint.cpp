/*
 * Dumps a message to standard output as indented text, one line per plain value and a braced block
 * per nested message. The printer walks the field directory of the flattened bytes and steps
 * through each field's values with a cursor. Each value is first offered to the formatter for
 * known types; what that refuses is shown as a hex dump. Nested messages bypass both and recurse,
 * so indentation follows the nesting level.
 */
#include <Message.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "internal/MessageFormat.h"

namespace flat_message {

namespace {

// Raw values show this many bytes, then "...".
const uint32 kRawBytesShown = 32;

bool Printable(uint8 c) { return c >= 0x20 && c < 0x7f; }

// Shows a code as four characters, highest byte first, when all four are printable, otherwise as
// hex: 0x5f515251 gives '_QRQ', while 0x00000001 stays 0x00000001. Shifting keeps the order
// independent of the host's byte order.
std::string Code(uint32 code) {
  char text[16];
  const uint8 bytes[4] = {uint8(code >> 24), uint8(code >> 16), uint8(code >> 8), uint8(code)};
  if (Printable(bytes[0]) && Printable(bytes[1]) && Printable(bytes[2]) && Printable(bytes[3]))
    snprintf(text, sizeof(text), "'%c%c%c%c'", bytes[0], bytes[1], bytes[2], bytes[3]);
  else
    snprintf(text, sizeof(text), "0x%08" PRIx32, code);
  return text;
}

// Text with quotes, backslashes and unprintable bytes escaped.
std::string Escaped(const uint8* text, uint32 length) {
  std::string out;
  for (uint32 i = 0; i < length; i++) {
    const uint8 c = text[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (Printable(c)) {
      out += static_cast<char>(c);
    } else {
      char escape[8];
      snprintf(escape, sizeof(escape), "\\x%02x", c);
      out += escape;
    }
  }
  return out;
}

// Copies the value out because field data need not be aligned for T. The caller must have checked
// that sizeof(T) bytes are there.
template <typename T>
T Load(const uint8* data) {
  T value;
  memcpy(&value, data, sizeof(value));
  return value;
}

// A value as "type(text)"; false when the type is not one shown that way.
bool FormatKnown(type_code type, const uint8* data, uint32 size, std::string* out) {
  char text[160];
  const TypeTraits traits = TraitsOf(type);
  // This guards the loads below, which check no sizes themselves. A value of the wrong size is
  // refused here and ends up in the hex dump.
  if (traits.naturalSize != 0 && size != traits.naturalSize) return false;
  switch (type) {
    case B_INT8_TYPE: {
      int8 v = Load<int8>(data);
      // The cast keeps the hex at the value's own width: -1 prints as 0xff, where the promoted int
      // would print 0xffffffff.
      snprintf(text, sizeof(text), "int8(%d or 0x%02x)", v, uint8(v));
      break;
    }
    case B_UINT8_TYPE:
      snprintf(text, sizeof(text), "uint8(%u)", data[0]);
      break;
    case B_CHAR_TYPE:
      if (Printable(data[0]))
        snprintf(text, sizeof(text), "char('%c')", data[0]);
      else
        snprintf(text, sizeof(text), "char(0x%02x)", data[0]);
      break;
    case B_BOOL_TYPE:
      snprintf(text, sizeof(text), "bool(%s)", data[0] ? "true" : "false");
      break;
    case B_INT16_TYPE: {
      int16 v = Load<int16>(data);
      snprintf(text, sizeof(text), "int16(%d or 0x%04x)", v, uint16(v));
      break;
    }
    case B_UINT16_TYPE:
      snprintf(text, sizeof(text), "uint16(%u)", Load<uint16>(data));
      break;
    case B_INT32_TYPE: {
      int32 v = Load<int32>(data);
      snprintf(text, sizeof(text), "int32(%" PRId32 " or 0x%08" PRIx32 ")", v, uint32(v));
      break;
    }
    case B_UINT32_TYPE:
      snprintf(text, sizeof(text), "uint32(%" PRIu32 ")", Load<uint32>(data));
      break;
    case B_INT64_TYPE: {
      int64 v = Load<int64>(data);
      snprintf(text, sizeof(text), "int64(%" PRId64 " or 0x%016" PRIx64 ")", v, uint64(v));
      break;
    }
    case B_UINT64_TYPE:
      snprintf(text, sizeof(text), "uint64(%" PRIu64 ")", Load<uint64>(data));
      break;
    case B_FLOAT_TYPE:
      snprintf(text, sizeof(text), "float(%g)", Load<float>(data));
      break;
    case B_DOUBLE_TYPE:
      snprintf(text, sizeof(text), "double(%g)", Load<double>(data));
      break;
    case B_POINTER_TYPE:
      snprintf(text, sizeof(text), "pointer(%p)", Load<void*>(data));
      break;
    case B_POINT_TYPE:
      snprintf(text, sizeof(text), "point(x:%g, y:%g)", Load<float>(data), Load<float>(data + 4));
      break;
    case B_RECT_TYPE:
      snprintf(text, sizeof(text), "rect(left:%g, top:%g, right:%g, bottom:%g)", Load<float>(data),
               Load<float>(data + 4), Load<float>(data + 8), Load<float>(data + 12));
      break;
    case B_STRING_TYPE:
      // The size includes the terminating zero, which is checked here and then left out of the
      // text. Zeros further inside are shown as \x00.
      if (size == 0 || data[size - 1] != 0) return false;
      *out = "string(\"" + Escaped(data, size - 1) + "\")";
      return true;
    default:
      // Types that may have several widths are read as signed integers by their actual size, so
      // two bytes ff ff print as -1. A size such as 3 goes to the hex dump.
      if (!traits.anyWidth) return false;
      int64 v;
      switch (size) {
        case 1:
          v = Load<int8>(data);
          break;
        case 2:
          v = Load<int16>(data);
          break;
        case 4:
          v = Load<int32>(data);
          break;
        case 8:
          v = Load<int64>(data);
          break;
        default:
          return false;
      }
      snprintf(text, sizeof(text), "%s(%" PRId64 ")", Code(type).c_str(), v);
      break;
  }
  *out = text;
  return true;
}

std::string Raw(type_code type, const uint8* data, uint32 size) {
  char text[16];
  std::string out = Code(type) + ", " + std::to_string(size) + " bytes";
  if (size > 0) out += ":";
  // A 40-byte value shows its first 32 bytes and then the dots; one of exactly 32 is shown whole.
  for (uint32 i = 0; i < size && i < kRawBytesShown; i++) {
    snprintf(text, sizeof(text), " %02x", data[i]);
    out += text;
  }
  if (size > kRawBytesShown) out += " ...";
  return out;
}

void Indent(int32 level) {
  for (int32 i = 0; i < level; i++) fputs("    ", stdout);
}

}  // namespace

// The what-code comes separately because the header's copy can be out of date, or absent when
// there is no buffer. The opening line is not indented, as a nested message continues the line
// holding its field name.
void Print(const uint8* message, uint32 what, int32 level) {
  printf("BMessage(%s) {\n", Code(what).c_str());
  const uint32 count = message != nullptr ? HeaderOf(message)->fieldCount : 0;
  const Entry* entries = count > 0 ? EntriesOf(message) : nullptr;
  for (uint32 i = 0; i < count; i++) {
    const Entry& entry = entries[i];
    const std::string name = Escaped(message + entry.offset, entry.nameLength - 1);
    flat_message::ValueCursor cursor(message, entry);
    for (uint32 v = 0; v < entry.count; v++) {
      const uint8* data;
      uint32 size;
      // Must run once per value, before any branch, to keep the cursor in step with v.
      cursor.Next(&data, &size);
      Indent(level + 1);
      fputs(name.c_str(), stdout);
      if (entry.count > 1) printf("[%" PRIu32 "]", v);
      fputs(" = ", stdout);
      std::string text;
      if (entry.type == B_MESSAGE_TYPE) {
        // Bounds the recursion: a message at level kMaxDepth still lists its fields, but messages
        // inside it are only named.
        if (level < kMaxDepth) {
          Print(data, HeaderOf(data)->what, level + 1);
          // The nested call has already ended its line after the closing brace.
          continue;
        }
        text = "BMessage(...)";
      } else if (!FormatKnown(entry.type, data, size, &text)) {
        text = Raw(entry.type, data, size);
      }
      puts(text.c_str());
    }
  }
  Indent(level);
  puts("}");
}

}  // namespace flat_message

void BMessage::PrintToStream() const {
  flat_message::Print(fBuffer, what, 0);
  fflush(stdout);
}
