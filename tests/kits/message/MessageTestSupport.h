// Helpers for the message tests: flattened bytes for comparison, and a
// writer that crafts flattened messages byte by byte in either byte order,
// following docs/flattened-message.md.
#ifndef MESSAGE_TEST_SUPPORT_H
#define MESSAGE_TEST_SUPPORT_H

#include <Message.h>

#include <cstring>
#include <string>
#include <vector>

typedef std::vector<uint8> Bytes;

// Sizes the buffer from FlattenedSize first. A failed Flatten gives an empty vector, so a
// comparison with real bytes fails instead of matching half-written data.
inline Bytes FlatBytes(const BMessage& message) {
  Bytes bytes(message.FlattenedSize());
  if (message.Flatten(reinterpret_cast<char*>(bytes.data()), bytes.size()) != B_OK) bytes.clear();
  return bytes;
}

// Writes numbers in a chosen byte order.
class Order {
 public:
  explicit Order(bool bigEndian) : fBig(bigEndian) {}
  Bytes U16(uint16 v) const { return Make(v, 2); }
  Bytes U32(uint32 v) const { return Make(v, 4); }
  Bytes U64(uint64 v) const { return Make(v, 8); }
  // Copies the bits of the float into an integer of the same size, so the byte order is applied to
  // its representation and no numeric conversion takes place.
  Bytes F32(float f) const {
    uint32 v;
    memcpy(&v, &f, 4);
    return U32(v);
  }
  Bytes F64(double d) const {
    uint64 v;
    memcpy(&v, &d, 8);
    return U64(v);
  }
  bool Big() const { return fBig; }

 private:
  Bytes Make(uint64 v, int width) const {
    Bytes out(width);
    for (int i = 0; i < width; i++) {
      // Picks which byte of v goes to position i. With width 4, big-endian shifts by 24, 16, 8, 0
      // and little-endian by 0, 8, 16, 24, whatever the host's own order is.
      int shift = 8 * (fBig ? width - 1 - i : i);
      out[i] = static_cast<uint8>(v >> shift);
    }
    return out;
  }
  bool fBig;
};

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The extra byte is the terminating zero, so "ab" becomes three bytes.
inline Bytes Str(const char* text) { return Bytes(text, text + strlen(text) + 1); }

struct CraftedField {
  std::string name;
  type_code type;
  uint32 itemSize;  // 0: variable-size values
  std::vector<Bytes> values;
};

// Lays fields out as the format says. Returns the bytes; `entryOffsets`, if
// given, gets where each directory entry starts.
inline Bytes Craft(const Order& order, uint32 what, const std::vector<CraftedField>& fields,
                   std::vector<size_t>* entryOffsets = nullptr) {
  // Fills with zeros up to the next multiple of 8: 9 bytes become 16, while 8 stay 8.
  auto pad = [](Bytes& b) { b.resize((b.size() + 7) / 8 * 8, 0); };
  Bytes body;
  Bytes directory;
  for (const CraftedField& field : fields) {
    // Offsets count from the start of the message, so the 16 header bytes are included. Each
    // field's data is padded, which keeps every offset a multiple of 8.
    const uint32 offset = 16 + body.size();
    Bytes data(field.name.begin(), field.name.end());
    data.push_back(0);
    pad(data);
    for (const Bytes& value : field.values) {
      if (field.itemSize == 0) {
        // The length is that of the value alone. The padding after it is not counted, so a reader
        // has to round up to find the next value.
        Bytes length = order.U32(value.size());
        data.insert(data.end(), length.begin(), length.end());
        data.insert(data.end(), value.begin(), value.end());
        pad(data);
      } else {
        // Fixed-size values are packed with no gaps; only the end of the field is padded.
        data.insert(data.end(), value.begin(), value.end());
      }
    }
    pad(data);
    body.insert(body.end(), data.begin(), data.end());
    // Remembers the position within the directory for now, because the directory follows the body
    // and the body's final size is known only after the loop.
    if (entryOffsets != nullptr) entryOffsets->push_back(directory.size());
    directory =
        Cat({directory, order.U32(field.type), order.U32(field.values.size()), order.U32(offset),
             order.U32(data.size()), order.U32(field.itemSize), order.U32(field.name.size() + 1)});
  }
  const uint32 size = 16 + body.size() + directory.size();
  if (entryOffsets != nullptr)
    for (size_t& at : *entryOffsets) at += 16 + body.size();
  return Cat({order.U32(0x4B6E4D31), order.U32(size), order.U32(what), order.U32(fields.size()),
              body, directory});
}

// Overwrites four bytes in place, so at + 4 must not exceed the size of bytes.
inline void Patch32(Bytes& bytes, size_t at, const Order& order, uint32 value) {
  Bytes v = order.U32(value);
  std::copy(v.begin(), v.end(), bytes.begin() + at);
}

inline status_t UnflattenBytes(BMessage& message, const Bytes& bytes) {
  return message.Unflatten(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

const Order kNative(__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__);
// The opposite of the host's order, for messages as a machine of the other kind would write them.
const Order kForeign(__BYTE_ORDER__ != __ORDER_BIG_ENDIAN__);

#endif  // MESSAGE_TEST_SUPPORT_H
