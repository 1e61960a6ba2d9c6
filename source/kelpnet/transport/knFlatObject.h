// One flattenable record across a stream, as a frame: its size (int32) and
// type code (uint32), both big-endian, then its flattened bytes. Used by the
// identity exchange that opens every connection. Plain functions; the caller
// owns the stream and the record and uses them from one thread.
#ifndef _KN_FLAT_OBJECT_H
#define _KN_FLAT_OBJECT_H

#include <DataIO.h>
#include <Flattenable.h>
#include <SupportDefs.h>

#include <vector>

// The size limit every connection passes for its identity records.
const int32 knFlatObjectSizeLimit = 20480;

// Writes the frame of `record` with one Write of header and bytes together.
// B_OK when all of it went; -1 when the flattened size is below 1 or above
// `sizeLimit` (nothing is written) or the write fell short (what went stays
// written); the record's own error when it could not flatten (nothing is
// written).
status_t SendFlatObject(BDataIO* stream, const BFlattenable* record, int32 sizeLimit);

// Reads one frame and gives its type code and bytes to `record`'s Unflatten.
// B_OK when the record took them; -1 when the stream failed or ended early,
// or the declared size is not above 0 and below `sizeLimit` (refused before
// anything more is read, so at most sizeLimit - 1 bytes are ever allocated);
// the record's own error when it refused them. After a failure the stream's
// position is undefined: close it.
status_t RecvFlatObject(BDataIO* stream, BFlattenable* record, int32 sizeLimit);

// One frame taken in as its bytes come, for a reader that cannot wait for
// them (one thread reading the identities of many connections). What it
// accepts and the lines it prints on failure are RecvFlatObject's, which
// reads through it. The body's buffer grows with what has come, so a peer
// that only announces a large frame costs nothing. One thread uses it.
class knFlatObjectReader {
 public:
  enum Progress { kIncomplete, kComplete, kFailed };

  explicit knFlatObjectReader(int32 sizeLimit);

  // Takes what has come on `socket` without waiting, never reading past the
  // frame's end. kFailed, after printing why, when the peer closed or the
  // socket failed first, or the frame announces a size out of bounds.
  Progress ReadFrom(int socket);

  // Where the next bytes of the frame go, and how many (at most `most`) fit
  // there; 0 once the frame is whole.
  char* Space(size_t* count, size_t most = SIZE_MAX);
  // `count` bytes were put in the last Space. False, after printing why,
  // when they complete a size out of bounds.
  bool Took(size_t count);
  // The frame ends unfinished (`got`: the last read's result, `error` the
  // errno to report): prints the line of the part it stopped in.
  void ReportUnfinished(ssize_t got, int error) const;

  bool Complete() const { return part == kDone; }
  // Whether the frame was refused because its first bytes open a TLS
  // record: the peer speaks TLS to a side that does not.
  bool RefusedTLS() const { return refusedTLS; }
  // Bytes taken so far.
  size_t Received() const { return received; }
  // REQUIRES: Complete(). The record's Unflatten of the frame: B_OK, or its
  // error (printed).
  status_t Unflatten(BFlattenable* record) const;

 private:
  enum Part { kSize, kType, kBytes, kDone };

  // Constant after construction.
  const int32 sizeLimit;

  Part part;
  char word[4];
  size_t wordFill;
  int32 size;
  type_code type;
  std::vector<char> bytes;  // the body: bytesFill of it have come
  size_t bytesFill;
  size_t received;
  bool refusedTLS;
};

#endif  // _KN_FLAT_OBJECT_H
