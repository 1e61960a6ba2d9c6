#include "knFlatObject.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "knSocket.h"

namespace {

const size_t kHeaderSize = 8;

// A reader that cannot wait takes the body in pieces of at most this much,
// so its buffer follows what has really come.
const size_t kReadChunk = 4096;

void putBigEndian(char* out, uint32 value) {
  out[0] = char(value >> 24);
  out[1] = char(value >> 16);
  out[2] = char(value >> 8);
  out[3] = char(value);
}

uint32 getBigEndian(const char* in) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(in);
  return (uint32(bytes[0]) << 24) | (uint32(bytes[1]) << 16) | (uint32(bytes[2]) << 8) |
         uint32(bytes[3]);
}

// A stream may hand over fewer bytes than asked without having ended; keep
// reading until it gives nothing more. The count obtained, or the stream's
// failure when not one byte came.
ssize_t readFully(BDataIO* stream, char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t got = stream->Read(buffer + done, size - done);
    if (got <= 0) return done > 0 ? ssize_t(done) : got;
    done += size_t(got);
  }
  return ssize_t(done);
}

}  // namespace

status_t SendFlatObject(BDataIO* stream, const BFlattenable* record, int32 sizeLimit) {
  if (stream == nullptr || record == nullptr) return -1;
  ssize_t size = record->FlattenedSize();
  if (size < 1 || size > sizeLimit) return -1;

  // Header and bytes in one buffer, so the frame leaves in one write.
  std::unique_ptr<char[]> frame(new (std::nothrow) char[kHeaderSize + size_t(size)]);
  if (!frame) return -1;
  status_t status = record->Flatten(frame.get() + kHeaderSize, size);
  if (status != B_OK) return status;
  putBigEndian(frame.get(), uint32(size));
  putBigEndian(frame.get() + 4, record->TypeCode());

  if (stream->WriteExactly(frame.get(), kHeaderSize + size_t(size)) != B_OK) return -1;
  return B_OK;
}

status_t RecvFlatObject(BDataIO* stream, BFlattenable* record, int32 sizeLimit) {
  if (stream == nullptr || record == nullptr) return -1;
  knFlatObjectReader reader(sizeLimit);
  while (!reader.Complete()) {
    size_t count;
    char* space = reader.Space(&count);
    const ssize_t got = readFully(stream, space, count);
    if (got != ssize_t(count)) {
      const int error = errno;
      if (got > 0) reader.Took(size_t(got));
      reader.ReportUnfinished(got, error);
      return -1;
    }
    if (!reader.Took(count)) return -1;
  }
  return reader.Unflatten(record);
}

knFlatObjectReader::knFlatObjectReader(int32 sizeLimit)
    : sizeLimit(sizeLimit),
      part(kSize),
      wordFill(0),
      size(0),
      type(0),
      bytesFill(0),
      received(0),
      refusedTLS(false) {}

knFlatObjectReader::Progress knFlatObjectReader::ReadFrom(int socket) {
  while (part != kDone) {
    size_t count;
    char* space = Space(&count, kReadChunk);
    const ssize_t got = knSocketRecvNow(socket, space, count);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kIncomplete;
    if (got <= 0) {
      ReportUnfinished(got, errno);
      return kFailed;
    }
    if (!Took(size_t(got))) return kFailed;
  }
  return kComplete;
}

char* knFlatObjectReader::Space(size_t* count, size_t most) {
  switch (part) {
    case kSize:
    case kType:
      *count = std::min(sizeof(word) - wordFill, most);
      return word + wordFill;
    case kBytes:
      *count = std::min(size_t(size) - bytesFill, most);
      if (bytes.size() < bytesFill + *count) bytes.resize(bytesFill + *count);
      return bytes.data() + bytesFill;
    case kDone:
      break;
  }
  *count = 0;
  return nullptr;
}

bool knFlatObjectReader::Took(size_t count) {
  received += count;
  if (part == kBytes) {
    bytesFill += count;
    if (bytesFill == size_t(size)) part = kDone;
    return true;
  }
  wordFill += count;
  if (wordFill < sizeof(word)) return true;
  wordFill = 0;
  if (part == kType) {
    type = getBigEndian(word);
    part = kBytes;
    return true;
  }
  size = int32(getBigEndian(word));
  if (!(size > 0 && size < sizeLimit)) {
    // A TLS record starts with its type (22: handshake) and major version 3.
    refusedTLS = received == sizeof(word) && word[0] == 22 && word[1] == 3;
    printf("ERROR: xBytes = %i, numBytes=%li (%s)\n", 0, long(size), strerror(errno));
    fflush(stdout);
    return false;
  }
  part = kType;
  return true;
}

void knFlatObjectReader::ReportUnfinished(ssize_t got, int error) const {
  // The count of the part it stopped in when any of it came, else what the
  // last read returned.
  const size_t partFill = part == kBytes ? bytesFill : wordFill;
  const int count = partFill > 0 ? int(partFill) : int(got);
  switch (part) {
    case kSize:
      printf("RecvFlatObject:  size read failed! %i (%s)\n", count, strerror(error));
      break;
    case kType:
      printf("ERROR: xBytes = %i, numBytes=%li (%s)\n", count, long(size), strerror(error));
      break;
    case kBytes:
      printf("readBytes 2 failed (ret=%i) (%s)\n", count, strerror(error));
      break;
    case kDone:
      return;
  }
  fflush(stdout);
}

status_t knFlatObjectReader::Unflatten(BFlattenable* record) const {
  const status_t status = record->Unflatten(type, bytes.data(), size);
  if (status != B_OK) {
    printf("UnflattenRet Error!  (ret = %li)\n", long(status));
    fflush(stdout);
  }
  return status;
}
