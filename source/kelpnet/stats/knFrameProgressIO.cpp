#include "knFrameProgressIO.h"

#include <algorithm>
#include <cstring>

namespace {

// A flattened message begins with its magic word and its size (the header
// included), both in the byte order of the machine that flattened it.
const uint32 kMessageMagic = 0x4B6E4D31;

}  // namespace

knFrameProgressIO::knFrameProgressIO(BDataIO& stream, knConnectionCounters& counters)
    : stream(stream), counters(counters), atFrameStart(true) {}

ssize_t knFrameProgressIO::Read(void* buffer, size_t size) {
  // The usual read (a message's header, or a body of up to a piece) in one
  // call; only large ones go piece by piece.
  if (size <= kPiece) {
    const ssize_t got = stream.Read(buffer, size);
    if (got <= 0) return got;
    if (atFrameStart) noteHeader(buffer, size_t(got));
    counters.frameReceived.Add(uint64(got));
    return got;
  }
  char* bytes = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    const size_t piece = std::min(kPiece, size - done);
    const ssize_t got = stream.Read(bytes + done, piece);
    if (got < 0) return -1;
    if (atFrameStart) noteHeader(bytes + done, size_t(got));
    done += size_t(got);
    counters.frameReceived.Add(uint64(got));
    if (size_t(got) < piece) break;
  }
  return ssize_t(done);
}

ssize_t knFrameProgressIO::Write(const void*, size_t) { return -1; }

void knFrameProgressIO::FrameEnded() {
  atFrameStart = true;
  counters.bytesReceived.Add(counters.frameReceived.Get());
  counters.frameReceived.Set(0);
  counters.frameTotal.Set(0);
}

void knFrameProgressIO::noteHeader(const void* bytes, size_t size) {
  atFrameStart = false;
  if (size < 8) return;
  uint32 magic;
  uint32 total;
  std::memcpy(&magic, bytes, 4);
  std::memcpy(&total, static_cast<const char*>(bytes) + 4, 4);
  if (magic == __builtin_bswap32(kMessageMagic))
    total = __builtin_bswap32(total);
  else if (magic != kMessageMagic)
    return;
  counters.frameTotal.Set(total);
}
