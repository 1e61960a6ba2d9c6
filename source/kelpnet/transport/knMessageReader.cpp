#include "knMessageReader.h"

#include <DataIO.h>
#include <KelpnetDefs.h>
#include <List.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "app/internal/MessageFormat.h"
#include "knCounters.h"
#include "knEncoding.h"

namespace {

const size_t kCapacity = 64 * 1024;
// A message at least this large that has not come whole with the bytes
// before it is read into storage of its own: the buffer never grows.
const size_t kLargeMessage = kCapacity;
const size_t kAlignment = 64;

uint32 swapped(uint32 value) { return __builtin_bswap32(value); }

uint32 load(const char* at) { return flat_message::LoadU32(reinterpret_cast<const uint8*>(at)); }

// A batch envelope gives the messages it holds, any other message itself.
void pushDecoded(std::unique_ptr<BMessage> message, std::vector<std::unique_ptr<BMessage>>& out) {
  BList inside(20);
  if (!BatchDecodeMessage(message.get(), inside)) {
    out.push_back(std::move(message));
    return;
  }
  for (int32 i = 0; i < inside.CountItems(); i++)
    out.emplace_back(static_cast<BMessage*>(inside.ItemAt(i)));
}

}  // namespace

// The frame that the reader's buffer begins, seen as a stream: first the
// bytes that are in the buffer already, then the rest straight from the
// socket, as it comes, up to the frame's last byte and no further.
class knMessageReader::LargeFrame : public BDataIO {
 public:
  LargeFrame(knMessageReader& reader, uint32 size)
      : reader(reader), size(size), have(reader.end - reader.begin) {}

  ssize_t Read(void* buffer, size_t wanted) override {
    char* to = static_cast<char*>(buffer);
    size_t done = 0;
    const size_t buffered = std::min(wanted, reader.end - reader.begin);
    if (buffered > 0) {
      std::memcpy(to, reader.data + reader.begin, buffered);
      reader.begin += buffered;
      done = buffered;
    }
    while (done < wanted) {
      const ssize_t got = reader.stream.ReadSome(to + done, wanted - done);
      if (got <= 0) return done > 0 ? ssize_t(done) : -1;
      done += size_t(got);
      have += size_t(got);
      reader.noteFrame(have, size);
    }
    return ssize_t(done);
  }
  ssize_t Write(const void*, size_t) override { return B_NOT_ALLOWED; }

 private:
  knMessageReader& reader;
  const uint32 size;
  size_t have;  // of the frame's bytes, so far
};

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
  pushDecoded(std::move(message), out);
  return true;
}

bool knMessageReader::makeRoom(size_t needed) {
  if (data == nullptr) {
    data = static_cast<char*>(std::aligned_alloc(kAlignment, kCapacity));
    return data != nullptr;
  }
  if (end < kCapacity && kCapacity - begin >= needed) return true;
  std::memmove(data, data + begin, end - begin);
  end -= begin;
  begin = 0;
  return true;
}

bool knMessageReader::readLarge(uint32 size, std::vector<std::unique_ptr<BMessage>>& out) {
  LargeFrame frame(*this, size);
  std::unique_ptr<BMessage> message(new BMessage);
  // The bytes land where the message keeps them, with room for what a
  // receiver stamps on it.
  const status_t status = message->Unflatten(&frame);
  begin = end = 0;
  noteFrame(0, 0);
  if (status != B_OK) return false;
  if (counters != nullptr) counters->bytesReceived.Add(size);
  pushDecoded(std::move(message), out);
  return true;
}

bool knMessageReader::Read(std::vector<std::unique_ptr<BMessage>>& out, size_t limit) {
  const size_t first = out.size();
  if (limit == 0) limit = 1;
  for (;;) {
    bool tookOne = false;
    uint32 size = 0;
    while (end - begin >= flat_message::kHeaderSize && out.size() - first < limit) {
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
    if (begin == end) begin = end = 0;
    if (tookOne) {
      noteFrame(end - begin, size);
      return true;
    }
    if (size >= kLargeMessage) return readLarge(size, out);
    noteFrame(end - begin, size);

    const size_t needed = size > 0 ? size : flat_message::kHeaderSize;
    if (!makeRoom(needed)) return false;
    const ssize_t got = stream.ReadSome(data + end, kCapacity - end);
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
