// knFrameProgressIO: the reading side of a connection's socket stream as the
// receive thread sees it, counting what comes into a connection's counters:
// the bytes in all, and how far the message frame being read has come of its
// declared total. Large reads are taken in pieces, so that a frame of many
// megabytes shows its progress while it arrives. One thread uses it.
#ifndef _KN_FRAME_PROGRESS_IO_H
#define _KN_FRAME_PROGRESS_IO_H

#include <DataIO.h>

#include "knCounters.h"

class knFrameProgressIO : public BDataIO {
 public:
  // Neither is owned; both outlive this stream.
  knFrameProgressIO(BDataIO& stream, knConnectionCounters& counters);

  // The inner stream's Read, in pieces of at most kPiece bytes: the count
  // read (short when the inner stream came up short), or -1 when it failed.
  ssize_t Read(void* buffer, size_t size) override;
  // Not for writing: -1.
  ssize_t Write(const void* buffer, size_t size) override;

  // A frame was read whole (or given up): the next read starts another.
  void FrameEnded();

  static constexpr size_t kPiece = 1 << 20;

 private:
  // The first bytes of a frame: a flattened message's header names its size.
  void noteHeader(const void* bytes, size_t size);

  BDataIO& stream;
  knConnectionCounters& counters;
  bool atFrameStart;
};

#endif  // _KN_FRAME_PROGRESS_IO_H
