// The flattened message layout shared by BMessage's implementation files
// (docs/flattened-message.md describes it). A BMessage keeps its fields in
// exactly this form, in native byte order. Internal to the kits.
#ifndef _MESSAGE_FORMAT_H
#define _MESSAGE_FORMAT_H

#include <SupportDefs.h>

#include <cstring>

namespace flat_message {

// "KnM1" when read as big-endian bytes; a reader that sees the bytes the
// other way round knows the writer's byte order was the opposite of its own.
const uint32 kMagic = 0x4B6E4D31;
const uint32 kHeaderSize = 16;
const uint32 kEntrySize = 24;
// Longest field name, its terminating zero included.
const uint32 kMaxNameLength = 256;
// Nested messages may go this many levels below the outermost one.
const int32 kMaxDepth = 32;
// Largest flattened message accepted or built: bounds what a declared size
// can make a reader allocate.
const uint32 kMaxSize = 256 * 1024 * 1024;

struct Header {
  uint32 magic;
  uint32 size;  // every byte of the message, this header included
  uint32 what;
  uint32 fieldCount;
};

// One per field, in the directory at the end of the message, in the order
// the fields were added (and laid out).
struct Entry {
  uint32 type;
  uint32 count;       // values, at least 1
  uint32 offset;      // of the field's name, from the start of the message
  uint32 size;        // name, padding and values: a multiple of 8
  uint32 itemSize;    // every value's size, or 0: each value carries its own
  uint32 nameLength;  // terminating zero included
};

static_assert(sizeof(Header) == kHeaderSize, "header layout");
static_assert(sizeof(Entry) == kEntrySize, "directory entry layout");

inline uint32 Pad8(uint32 length) { return (length + 7) & ~uint32(7); }
inline uint64 Pad8(uint64 length) { return (length + 7) & ~uint64(7); }

inline uint32 LoadU32(const uint8* at) {
  uint32 value;
  memcpy(&value, at, sizeof(value));
  return value;
}

inline void StoreU32(uint8* at, uint32 value) { memcpy(at, &value, sizeof(value)); }

inline const Header* HeaderOf(const uint8* message) {
  return reinterpret_cast<const Header*>(message);
}

// The directory of a message whose header is valid.
inline const Entry* EntriesOf(const uint8* message) {
  const Header* header = HeaderOf(message);
  return reinterpret_cast<const Entry*>(message + header->size - header->fieldCount * kEntrySize);
}

inline uint32 ValuesOffset(const Entry& entry) { return entry.offset + Pad8(entry.nameLength); }

// How the kits treat a type code's values. `naturalSize` 0: any size;
// `swapUnit` 0: left alone when the byte order changes; a value is swapped
// (in units) only when its size is the natural one, or, for `anyWidth`
// types, when it is 2, 4 or 8 bytes long (swapped as one integer).
struct TypeTraits {
  uint8 naturalSize;
  uint8 swapUnit;
  bool anyWidth;
};

TypeTraits TraitsOf(type_code type);

// Checks a flattened message in place (`size` bytes, 4-byte aligned, `level`
// levels below the outermost message) and brings it, with every nested
// message, into native byte order. B_BAD_VALUE for anything malformed; the
// bytes are then partly converted and must be thrown away.
status_t Normalize(uint8* message, uint32 size, int32 level);

// The deepest nesting below a valid native message (0: none nested).
int32 NestingDepth(const uint8* message);

// Finds value `index` of a field of a valid native message.
void ValueAt(const uint8* message, const Entry& entry, uint32 index, const uint8** data,
             uint32* size);

// Steps through the values of a field of a valid native message in order, in
// constant time per step: a walk over a whole field stays linear, where
// ValueAt by index would make it quadratic in the number of values.
class ValueCursor {
 public:
  ValueCursor(const uint8* message, const Entry& entry)
      : fNext(message + ValuesOffset(entry)), fItemSize(entry.itemSize) {}

  // The value at the cursor; the cursor moves past it.
  void Next(const uint8** data, uint32* size) {
    if (fItemSize > 0) {
      *data = fNext;
      *size = fItemSize;
      fNext += fItemSize;
      return;
    }
    *size = LoadU32(fNext);
    *data = fNext + 4;
    fNext += Pad8(4 + *size);
  }

 private:
  const uint8* fNext;
  const uint32 fItemSize;
};

// Prints a valid native message (null: one without fields) with what-code
// `what` to standard output, `level` steps indented.
void Print(const uint8* message, uint32 what, int32 level);

}  // namespace flat_message

#endif  // _MESSAGE_FORMAT_H
