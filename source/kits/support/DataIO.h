// BDataIO: a byte stream that can be read and written; BMallocIO and
// BMemoryIO keep the bytes in memory. A stream serves one thread at a time;
// the caller owns it and what it is given.
#ifndef _DATA_IO_H
#define _DATA_IO_H

#include <SupportDefs.h>
#include <sys/types.h>

class BDataIO {
 public:
  virtual ~BDataIO();
  // Byte counts, or a negative status. A read of 0 is the end of the stream.
  virtual ssize_t Read(void* buffer, size_t size) = 0;
  virtual ssize_t Write(const void* buffer, size_t size) = 0;

  // Loop until all bytes moved. B_OK, or the negative status of the failing
  // call; ReadExactly gives B_BAD_DATA when the stream ends first,
  // WriteExactly B_IO_ERROR when the stream takes no more bytes.
  status_t ReadExactly(void* buffer, size_t size);
  status_t WriteExactly(const void* buffer, size_t size);
};

// A growable in-memory stream, handy for flattening into and back. Reads and
// writes start at the position and move it; writing past the end grows the
// buffer (a gap reads as zeros). Buffer() stays valid until the next write.
class BMallocIO : public BDataIO {
 public:
  BMallocIO();
  ~BMallocIO() override;
  ssize_t Read(void* buffer, size_t size) override;
  ssize_t Write(const void* buffer, size_t size) override;
  ssize_t ReadAt(off_t position, void* buffer, size_t size);
  ssize_t WriteAt(off_t position, const void* buffer, size_t size);
  // SEEK_SET, SEEK_CUR, SEEK_END: the new position, or B_BAD_VALUE for an
  // unknown mode or a position before the start.
  off_t Seek(off_t position, uint32 seekMode);
  off_t Position() const;
  status_t SetSize(off_t size);
  const void* Buffer() const;
  size_t BufferLength() const;

 private:
  char* fData = nullptr;
  size_t fLength = 0;
  size_t fCapacity = 0;
  off_t fPosition = 0;
};

// Reads and writes a caller's fixed buffer, which must outlive the stream.
// Writes stop at its end (a short count, then 0); a read-only stream refuses
// writes with B_NOT_ALLOWED.
class BMemoryIO : public BDataIO {
 public:
  BMemoryIO(void* buffer, size_t length);
  BMemoryIO(const void* buffer, size_t length);  // read-only
  ssize_t Read(void* buffer, size_t size) override;
  ssize_t Write(const void* buffer, size_t size) override;
  off_t Position() const;

 private:
  char* fData;
  size_t fLength;
  size_t fPosition = 0;
  bool fReadOnly;
};

#endif  // _DATA_IO_H
