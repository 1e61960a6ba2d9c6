#include "knMessageReader.h"

#include <KelpnetDefs.h>
#include <List.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "app/internal/MessageFormat.h"
#include "knCounters.h"
#include "knEncoding.h"

namespace {

const size_t kFirstCapacity = 64 * 1024;
// A buffer grown past this for a large message is given back once empty.
const size_t kKeptCapacity = 16 * 1024 * 1024;
// A message at least this large is read up to its last byte and no
// further, so that the buffer is empty once it is taken and the next one
// starts at the front: nothing of it is ever moved.
const size_t kLargeMessage = 64 * 1024;
const size_t kAlignment = 64;

uint32 swapped(uint32 value) { return __builtin_bswap32(value); }

uint32 load(const char* at) { return flat_message::LoadU32(reinterpret_cast<const uint8*>(at)); }

size_t roundUp(size_t size) { return (size + kAlignment - 1) / kAlignment * kAlignment; }

}  // namespace

knMessageReader::knMessageReader(knSockIO& stream, knConnectionCounters* counters)
    : stream(stream), counters(counters) {}

knMessageReader::~knMessageReader() { std::free(data); }

uint32 knMessageReader::declaredSize(const char* header) {
  const uint32 magic = load(header);
  uint32 size = load(header + 4);
  if (magic == swapped(flat_message::kMagic))
    size = swapped(size);
  else if (magic != flat_message::kMagic)
    return 0;
  if (size < flat_message::kHeaderSize || size % 8 != 0 || size > flat_message::kMaxSize) return 0;
  return size;
}

bool knMessageReader::unpackBatchInPlace(const char* bytes, uint32 size,
                                         std::vector<std::unique_ptr<BMessage>>& out) {
  using namespace flat_message;
  if (load(bytes) != kMagic || load(bytes + 8) != uint32(KN_ENCODING_BATCH) ||
      load(bytes + 12) != 1 || size < kHeaderSize + 8 + kEntrySize)
    return false;
  const char* entry = bytes + size - kEntrySize;
  const uint32 count = load(entry + 4);
  const uint32 valuesEnd = size - kEntrySize;
  if (load(entry) != uint32(B_MESSAGE_TYPE) || count < 1 || count > uint32(knMaxBatchCount) ||
      load(entry + 8) != kHeaderSize || load(entry + 12) != valuesEnd - kHeaderSize ||
      load(entry + 16) != 0 || load(entry + 20) != 2 || bytes[kHeaderSize] != 'm' ||
      bytes[kHeaderSize + 1] != 0)
    return false;
  // The whole envelope is checked before any of it is taken: one that does
  // not hold exactly its messages goes the long way, which reports it.
  std::vector<std::unique_ptr<BMessage>> unpacked;
  unpacked.reserve(count);
  uint32 at = kHeaderSize + 8;
  for (uint32 i = 0; i < count; i++) {
    if (valuesEnd - at < 4) return false;
    const uint32 length = load(bytes + at);
    if (length > valuesEnd - at - 4 || length < kHeaderSize ||
        declaredSize(bytes + at + 4) != length)
      return false;
    std::unique_ptr<BMessage> message(new BMessage);
    if (message->Unflatten(bytes + at + 4, ssize_t(length)) != B_OK) return false;
    unpacked.push_back(std::move(message));
    at += Pad8(4 + length);
  }
  if (at != valuesEnd) return false;
  for (std::unique_ptr<BMessage>& message : unpacked) out.push_back(std::move(message));
  return true;
}

bool knMessageReader::takeMessage(const char* bytes, uint32 size,
                                  std::vector<std::unique_ptr<BMessage>>& out) {
  if (unpackBatchInPlace(bytes, size, out)) return true;
  std::unique_ptr<BMessage> message(new BMessage);
  if (message->Unflatten(bytes, ssize_t(size)) != B_OK) return false;
  BList inside(20);
  if (!BatchDecodeMessage(message.get(), inside)) {
    out.push_back(std::move(message));
    return true;
  }
  for (int32 i = 0; i < inside.CountItems(); i++)
    out.emplace_back(static_cast<BMessage*>(inside.ItemAt(i)));
  return true;
}

bool knMessageReader::makeRoom(size_t needed) {
  if (end < capacity && (begin == 0 || capacity - begin >= needed)) return true;
  if (begin > 0) {
    std::memmove(data, data + begin, end - begin);
    end -= begin;
    begin = 0;
  }
  if (end < capacity) return true;
  // Grown only once full, and at most twofold: a peer that merely announces
  // a large message costs no more than what it sends.
  const size_t grown = roundUp(std::max(kFirstCapacity, std::min(needed, capacity * 2)));
  char* bigger = static_cast<char*>(std::aligned_alloc(kAlignment, grown));
  if (bigger == nullptr) return false;
  if (end > 0) std::memcpy(bigger, data, end);
  std::free(data);
  data = bigger;
  capacity = grown;
  return true;
}

bool knMessageReader::Read(std::vector<std::unique_ptr<BMessage>>& out) {
  for (;;) {
    bool tookOne = false;
    uint32 size = 0;
    while (end - begin >= flat_message::kHeaderSize) {
      size = declaredSize(data + begin);
      // What came before bad bytes is still handed on; the next call fails
      // on them.
      if (size == 0) return tookOne;
      if (end - begin < size) break;
      if (!takeMessage(data + begin, size, out)) return tookOne;
      if (counters != nullptr) counters->bytesReceived.Add(size);
      begin += size;
      size = 0;
      tookOne = true;
    }
    if (begin == end) {
      begin = end = 0;
      if (capacity > kKeptCapacity) {
        std::free(data);
        data = nullptr;
        capacity = 0;
      }
    }
    noteFrame(end - begin, size);
    if (tookOne) return true;

    const size_t needed = size > 0 ? size : flat_message::kHeaderSize;
    if (!makeRoom(needed)) return false;
    size_t room = capacity - end;
    if (size >= kLargeMessage) room = std::min(room, begin + size - end);
    const ssize_t got = stream.ReadSome(data + end, room);
    if (got <= 0) return false;
    end += size_t(got);
    noteFrame(end - begin, size);
  }
}

void knMessageReader::noteFrame(size_t have, uint32 total) {
  if (counters == nullptr) return;
  counters->frameTotal.Set(total);
  counters->frameReceived.Set(total == 0 ? 0 : have);
}
