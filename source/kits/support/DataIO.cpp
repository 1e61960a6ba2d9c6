/*
 * Turns partial transfers into whole ones and provides streams over memory. ReadExactly and
 * WriteExactly call Read or Write until everything has moved. BMallocIO owns its buffer: Read and
 * Write go through ReadAt and WriteAt at fPosition, and SetSize does the growing. BMemoryIO uses a
 * buffer of fixed length given to it and moves fewer bytes near the end.
 */
#include <DataIO.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

BDataIO::~BDataIO() = default;

status_t BDataIO::ReadExactly(void* buffer, size_t size) {
  char* at = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t got = Read(at, size);
    if (got < 0) return static_cast<status_t>(got);
    if (got == 0) return B_BAD_DATA;
    at += got;
    size -= static_cast<size_t>(got);
  }
  return B_OK;
}

status_t BDataIO::WriteExactly(const void* buffer, size_t size) {
  const char* at = static_cast<const char*>(buffer);
  while (size > 0) {
    ssize_t put = Write(at, size);
    if (put < 0) return static_cast<status_t>(put);
    if (put == 0) return B_IO_ERROR;
    at += put;
    size -= static_cast<size_t>(put);
  }
  return B_OK;
}

// --- BMallocIO ---------------------------------------------------------------

BMallocIO::BMallocIO() = default;

BMallocIO::~BMallocIO() { free(fData); }

ssize_t BMallocIO::Read(void* buffer, size_t size) {
  ssize_t got = ReadAt(fPosition, buffer, size);
  if (got > 0) fPosition += got;
  return got;
}

ssize_t BMallocIO::Write(const void* buffer, size_t size) {
  ssize_t put = WriteAt(fPosition, buffer, size);
  if (put > 0) fPosition += put;
  return put;
}

ssize_t BMallocIO::ReadAt(off_t position, void* buffer, size_t size) {
  if (position < 0 || (buffer == nullptr && size > 0)) return B_BAD_VALUE;
  if (static_cast<uint64>(position) >= fLength) return 0;
  size_t available = fLength - static_cast<size_t>(position);
  if (size > available) size = available;
  if (size > static_cast<size_t>(SSIZE_MAX)) size = SSIZE_MAX;
  memcpy(buffer, fData + position, size);
  return static_cast<ssize_t>(size);
}

ssize_t BMallocIO::WriteAt(off_t position, const void* buffer, size_t size) {
  if (position < 0 || (buffer == nullptr && size > 0) || size > static_cast<size_t>(SSIZE_MAX))
    return B_BAD_VALUE;
  // Returns before SetSize, so an empty write past the end does not lengthen the stream.
  if (size == 0) return 0;
  if (static_cast<uint64>(position) > SIZE_MAX - size) return B_BAD_VALUE;
  size_t end = static_cast<size_t>(position) + size;
  if (end > fLength) {
    // SetSize zero-fills first: 4 bytes written at 20 into a stream of 10 make it 24 long, with
    // bytes 10 to 19 left zero.
    status_t status = SetSize(static_cast<off_t>(end));
    if (status != B_OK) return status;
  }
  memcpy(fData + position, buffer, size);
  return static_cast<ssize_t>(size);
}

off_t BMallocIO::Seek(off_t position, uint32 seekMode) {
  off_t base;
  switch (seekMode) {
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = fPosition;
      break;
    case SEEK_END:
      base = static_cast<off_t>(fLength);
      break;
    default:
      return B_BAD_VALUE;
  }
  // Refuses a result below zero or above INT64_MAX, leaving fPosition unchanged. A result past the
  // end is allowed: ReadAt returns 0 there and WriteAt fills the gap.
  if ((position < 0 && base + position < 0) || (position > 0 && position > INT64_MAX - base))
    return B_BAD_VALUE;
  fPosition = base + position;
  return fPosition;
}

off_t BMallocIO::Position() const { return fPosition; }

status_t BMallocIO::SetSize(off_t size) {
  if (size < 0 || static_cast<uint64>(size) > static_cast<uint64>(SSIZE_MAX)) return B_BAD_VALUE;
  size_t wanted = static_cast<size_t>(size);
  if (wanted > fCapacity) {
    // Grow by half again at least, so a stream written in small pieces is
    // not reallocated once per piece.
    size_t capacity = fCapacity + fCapacity / 2;
    // From a capacity of 256, a request for 257 gives 384, while one for 1000 gives 1000.
    if (capacity < wanted) capacity = wanted;
    if (capacity < 256) capacity = 256;
    char* data = static_cast<char*>(realloc(fData, capacity));
    // A failed realloc leaves the old block valid, so fData and the contents stay as they were.
    if (data == nullptr) return B_NO_MEMORY;
    fData = data;
    fCapacity = capacity;
  }
  // Needed even without a realloc: after shrinking, old bytes still lie beyond fLength.
  if (wanted > fLength) memset(fData + fLength, 0, wanted - fLength);
  fLength = wanted;
  return B_OK;
}

// The pointer holds until a growing write or SetSize, which may move the block.
const void* BMallocIO::Buffer() const { return fData; }

size_t BMallocIO::BufferLength() const { return fLength; }

// --- BMemoryIO ---------------------------------------------------------------

BMemoryIO::BMemoryIO(void* buffer, size_t length)
    : fData(static_cast<char*>(buffer)),
      fLength(buffer != nullptr ? length : 0),
      fReadOnly(false) {}

// const is cast away only to share the field; fReadOnly makes Write refuse before it touches the
// memory.
BMemoryIO::BMemoryIO(const void* buffer, size_t length)
    : fData(static_cast<char*>(const_cast<void*>(buffer))),
      fLength(buffer != nullptr ? length : 0),
      fReadOnly(true) {}

ssize_t BMemoryIO::Read(void* buffer, size_t size) {
  if (buffer == nullptr && size > 0) return B_BAD_VALUE;
  // Relies on fPosition not exceeding fLength; otherwise the subtraction would wrap.
  size_t available = fLength - fPosition;
  if (size > available) size = available;
  if (size > static_cast<size_t>(SSIZE_MAX)) size = SSIZE_MAX;
  if (size > 0) memcpy(buffer, fData + fPosition, size);
  fPosition += size;
  return static_cast<ssize_t>(size);
}

ssize_t BMemoryIO::Write(const void* buffer, size_t size) {
  if (fReadOnly) return B_NOT_ALLOWED;
  if (buffer == nullptr && size > 0) return B_BAD_VALUE;
  // With 8 bytes and the position at 6, a write of 5 stores 2 and returns 2. The next returns 0,
  // which WriteExactly reports as B_IO_ERROR.
  size_t room = fLength - fPosition;
  if (size > room) size = room;
  if (size > static_cast<size_t>(SSIZE_MAX)) size = SSIZE_MAX;
  if (size > 0) memcpy(fData + fPosition, buffer, size);
  fPosition += size;
  return static_cast<ssize_t>(size);
}

off_t BMemoryIO::Position() const { return static_cast<off_t>(fPosition); }
