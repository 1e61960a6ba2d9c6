#include "knFlatObject.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

const size_t kHeaderSize = 8;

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
  char word[4];
  ssize_t got = readFully(stream, word, sizeof(word));
  if (got != ssize_t(sizeof(word))) {
    printf("RecvFlatObject:  size read failed! %i (%s)\n", int(got), strerror(errno));
    fflush(stdout);
    return -1;
  }
  int32 size = int32(getBigEndian(word));
  if (!(size > 0 && size < sizeLimit)) {
    printf("ERROR: xBytes = %i, numBytes=%li (%s)\n", 0, long(size), strerror(errno));
    fflush(stdout);
    return -1;
  }

  got = readFully(stream, word, sizeof(word));
  if (got != ssize_t(sizeof(word))) {
    printf("ERROR: xBytes = %i, numBytes=%li (%s)\n", int(got), long(size), strerror(errno));
    fflush(stdout);
    return -1;
  }
  type_code type = getBigEndian(word);

  std::unique_ptr<char[]> bytes(new (std::nothrow) char[size_t(size)]);
  if (!bytes) return -1;
  got = readFully(stream, bytes.get(), size_t(size));
  if (got != ssize_t(size)) {
    printf("readBytes 2 failed (ret=%i) (%s)\n", int(got), strerror(errno));
    fflush(stdout);
    return -1;
  }

  status_t status = record->Unflatten(type, bytes.get(), size);
  if (status != B_OK) {
    printf("UnflattenRet Error!  (ret = %li)\n", long(status));
    fflush(stdout);
  }
  return status;
}
