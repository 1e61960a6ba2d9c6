/*
 * Validates a flattened message, converts it to native byte order in the same buffer, and finds
 * values in the result. Normalize settles the header and directory, then hands each field to
 * CheckField, which passes values on to CheckValue; nested messages lead from there back into
 * Normalize, one level deeper. NestingDepth and ValueAt check nothing themselves, so they need
 * bytes already in valid native form.
 */
#include "MessageFormat.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace flat_message {

namespace {

const status_t kMalformed = B_BAD_VALUE;

void SwapInPlace(uint8* at, uint32 width) {
  switch (width) {
    case 2: {
      uint16 value;
      memcpy(&value, at, 2);
      value = __builtin_bswap16(value);
      memcpy(at, &value, 2);
      break;
    }
    case 4:
      StoreU32(at, __builtin_bswap32(LoadU32(at)));
      break;
    case 8: {
      uint64 value;
      memcpy(&value, at, 8);
      value = __builtin_bswap64(value);
      memcpy(at, &value, 8);
      break;
    }
  }
}

// A value whose size does not fit its type is left as it is, not refused. A 16-byte rect is
// swapped as four 4-byte units, which keeps its edges in order.
void SwapValue(uint8* data, uint32 size, const TypeTraits& traits) {
  if (traits.anyWidth) {
    if (size == 2 || size == 4 || size == 8) SwapInPlace(data, size);
  } else if (traits.swapUnit != 0 && size == traits.naturalSize) {
    for (uint32 at = 0; at < size; at += traits.swapUnit) SwapInPlace(data + at, traits.swapUnit);
  }
}

// A value of any type: nested messages are checked (and converted) in turn,
// fixed-size numbers swapped when the byte order differs.
status_t CheckValue(uint32 type, const TypeTraits& traits, uint8* data, uint32 size, bool swap,
                    int32 level) {
  // `swap` is not passed on: a nested message carries its own magic, so its byte order is found
  // afresh and may differ from the outer one.
  if (type == B_MESSAGE_TYPE) return Normalize(data, size, level + 1);
  if (swap) SwapValue(data, size, traits);
  return B_OK;
}

bool NamesAreUnique(const uint8* message, const Entry* entries, uint32 count) {
  auto nameOf = [&](uint32 i) {
    return std::string_view(reinterpret_cast<const char*>(message + entries[i].offset),
                            entries[i].nameLength);
  };
  // Up to 16 names (at most 120 pairs) are compared directly, without allocating; beyond that,
  // sorting puts equal names side by side and avoids quadratic work.
  if (count <= 16) {
    for (uint32 i = 1; i < count; i++)
      for (uint32 j = 0; j < i; j++)
        if (entries[i].nameLength == entries[j].nameLength && nameOf(i) == nameOf(j)) return false;
    return true;
  }
  std::vector<std::string_view> names;
  names.reserve(count);
  for (uint32 i = 0; i < count; i++) names.push_back(nameOf(i));
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) == names.end();
}

status_t CheckField(uint8* message, uint32 size, const Entry& entry, bool swap, int32 level) {
  // Where the directory starts, and so where field data must end. Normalize has made sure that
  // entry.offset is not beyond it, so the subtraction below cannot wrap.
  const uint32 directory = size - HeaderOf(message)->fieldCount * kEntrySize;
  if (entry.size % 8 != 0 || entry.size > directory - entry.offset) return kMalformed;
  if (entry.nameLength < 2 || entry.nameLength > kMaxNameLength ||
      Pad8(entry.nameLength) > entry.size)
    return kMalformed;
  const uint8* name = message + entry.offset;
  if (name[entry.nameLength - 1] != 0 || memchr(name, 0, entry.nameLength - 1) != nullptr)
    return kMalformed;
  if (entry.count == 0) return kMalformed;

  // Only a change of byte order needs to know what the values are.
  const TypeTraits traits = swap ? TraitsOf(entry.type) : TypeTraits{0, 0, false};
  uint8* values = message + ValuesOffset(entry);
  const uint32 valuesSize = entry.size - Pad8(entry.nameLength);
  if (entry.itemSize > 0) {
    // Multiplied in 64 bits: 0x20000001 values of 8 bytes would wrap to 8 in 32 bits and pass for
    // one value. Three 4-byte values need Pad8(12) = 16 bytes.
    if (Pad8(uint64(entry.count) * entry.itemSize) != valuesSize) return kMalformed;
    if (entry.type != B_MESSAGE_TYPE && !swap) return B_OK;
    for (uint32 i = 0; i < entry.count; i++) {
      status_t status =
          CheckValue(entry.type, traits, values + i * entry.itemSize, entry.itemSize, swap, level);
      if (status != B_OK) return status;
    }
    return B_OK;
  }
  // Each value: its size, its bytes, padding to 8. Every value takes at
  // least 8 bytes, so a huge count runs out of bytes quickly.
  uint32 at = 0;
  for (uint32 i = 0; i < entry.count; i++) {
    if (valuesSize - at < 4) return kMalformed;
    uint32 length = LoadU32(values + at);
    // The native length goes back into the buffer because ValueAt and ValueCursor later read it
    // without swapping.
    if (swap) {
      length = __builtin_bswap32(length);
      StoreU32(values + at, length);
    }
    // Tested before rounding up, since 4 + length could wrap for a length near the 32-bit limit. A
    // length of 5 takes Pad8(9) = 16 bytes.
    if (length > valuesSize - at - 4) return kMalformed;
    const uint32 block = Pad8(4 + length);
    if (block > valuesSize - at) return kMalformed;
    status_t status = CheckValue(entry.type, traits, values + at + 4, length, swap, level);
    if (status != B_OK) return status;
    at += block;
  }
  return at == valuesSize ? B_OK : kMalformed;
}

}  // namespace

TypeTraits TraitsOf(type_code type) {
  switch (type) {
    case B_BOOL_TYPE:
    case B_CHAR_TYPE:
    case B_INT8_TYPE:
    case B_UINT8_TYPE:
      return {1, 0, false};
    case B_INT16_TYPE:
    case B_UINT16_TYPE:
      return {2, 2, false};
    case B_INT32_TYPE:
    case B_UINT32_TYPE:
    case B_FLOAT_TYPE:
      return {4, 4, false};
    case B_INT64_TYPE:
    case B_UINT64_TYPE:
    case B_DOUBLE_TYPE:
      return {8, 8, false};
    case B_POINTER_TYPE:
      return {sizeof(void*), sizeof(void*), false};
    case B_POINT_TYPE:
      return {8, 4, false};
    case B_RECT_TYPE:
      return {16, 4, false};
    case B_TIME_TYPE:
    case B_SIZE_T_TYPE:
    case B_SSIZE_T_TYPE:
    case B_OFF_T_TYPE:
      return {0, 0, true};
    default:
      return {0, 0, false};
  }
}

status_t Normalize(uint8* message, uint32 size, int32 level) {
  if (level > kMaxDepth) return kMalformed;
  if (size < kHeaderSize || size % 8 != 0 || size > kMaxSize) return kMalformed;
  Header header;
  memcpy(&header, message, sizeof(header));
  bool swap;
  if (header.magic == kMagic) {
    swap = false;
  } else if (header.magic == __builtin_bswap32(kMagic)) {
    swap = true;
    header.magic = kMagic;
    header.size = __builtin_bswap32(header.size);
    header.what = __builtin_bswap32(header.what);
    header.fieldCount = __builtin_bswap32(header.fieldCount);
  } else {
    return kMalformed;
  }
  // Dividing instead of multiplying keeps a huge fieldCount from wrapping: 64 bytes leave room for
  // (64 - 16) / 24 = 2 entries.
  if (header.size != size || header.fieldCount > (size - kHeaderSize) / kEntrySize)
    return kMalformed;
  // The loop below reads entries straight from the buffer, so header and directory must be native
  // first. An Entry is all uint32 members, hence steps of 4.
  if (swap) {
    memcpy(message, &header, sizeof(header));
    uint8* directory = message + size - header.fieldCount * kEntrySize;
    for (uint32 at = 0; at < header.fieldCount * kEntrySize; at += 4)
      SwapInPlace(directory + at, 4);
  }

  const Entry* entries = EntriesOf(message);
  // Fields must follow each other from byte 16 without gap or overlap: sizes 24 and 32 mean
  // offsets 16 and 40 and a directory at 72.
  uint32 expected = kHeaderSize;
  for (uint32 i = 0; i < header.fieldCount; i++) {
    if (entries[i].offset != expected) return kMalformed;
    status_t status = CheckField(message, size, entries[i], swap, level);
    if (status != B_OK) return status;
    expected += entries[i].size;
  }
  if (expected != size - header.fieldCount * kEntrySize) return kMalformed;
  // Names are compared last, because only now are all their offsets and lengths known to lie
  // within the message.
  return NamesAreUnique(message, entries, header.fieldCount) ? B_OK : kMalformed;
}

int32 NestingDepth(const uint8* message) {
  const Header* header = HeaderOf(message);
  const Entry* entries = EntriesOf(message);
  int32 depth = 0;
  for (uint32 i = 0; i < header->fieldCount; i++) {
    if (entries[i].type != B_MESSAGE_TYPE) continue;
    ValueCursor cursor(message, entries[i]);
    for (uint32 v = 0; v < entries[i].count; v++) {
      const uint8* nested;
      uint32 size;
      cursor.Next(&nested, &size);
      depth = std::max(depth, 1 + NestingDepth(nested));
    }
  }
  return depth;
}

void ValueAt(const uint8* message, const Entry& entry, uint32 index, const uint8** data,
             uint32* size) {
  const uint8* values = message + ValuesOffset(entry);
  if (entry.itemSize > 0) {
    *data = values + uint64(index) * entry.itemSize;
    *size = entry.itemSize;
    return;
  }
  // Each earlier value is stepped over by its own length: after a first value of 5 bytes, value 1
  // starts 16 bytes in. `index` must be below entry.count.
  for (uint32 i = 0; i < index; i++) values += Pad8(4 + LoadU32(values));
  *size = LoadU32(values);
  *data = values + 4;
}

}  // namespace flat_message
