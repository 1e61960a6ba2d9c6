// knMessageReader: the receive side of a connection's message stream. It
// reads through one buffer, as much as has come per call, and takes out
// every whole flattened message the buffer holds; a batch envelope is
// unpacked where it lies, its messages made straight from its bytes. Other
// envelopes are unpacked as BatchDecodeMessage does. A message too large
// for the buffer is read straight into its own storage instead, so its
// bytes are never copied on the way. One thread uses a reader.
#ifndef _KN_MESSAGE_READER_H
#define _KN_MESSAGE_READER_H

#include <Message.h>
#include <SupportDefs.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "knSockIO.h"

struct knConnectionCounters;

class knMessageReader {
 public:
  // With `counters` (not owned; null: none), the bytes of every whole frame
  // are counted there, and the frame being read shows how much of it has
  // come of its declared size.
  explicit knMessageReader(knSockIO& stream, knConnectionCounters* counters = nullptr);
  ~knMessageReader();
  knMessageReader(const knMessageReader&) = delete;
  knMessageReader& operator=(const knMessageReader&) = delete;

  // Reads until at least one flattened message is whole, then appends to
  // `out`, in order, the messages of every whole one the buffer holds
  // (envelopes unpacked; one that cannot be unpacked is reported and gives
  // nothing), but takes no further one once it has appended `limit` (at
  // least 1) messages: those stay for the next call. False when the stream ended, failed or
  // gave up, or sent bytes that are not a message: nothing more can be read.
  bool Read(std::vector<std::unique_ptr<BMessage>>& out, size_t limit = SIZE_MAX);

 private:
  // The size a message's header declares, or 0 when it is not a message's.
  static uint32 declaredSize(const char* header);
  // Unpacks the batch envelope of `size` bytes at `bytes` into `out`; false,
  // adding nothing, when it is not one this machine's byte order can read
  // in place.
  static bool unpackBatchInPlace(const char* bytes, uint32 size,
                                 std::vector<std::unique_ptr<BMessage>>& out);
  // The message of `size` bytes at `bytes` into `out`; false when it does
  // not unflatten.
  static bool takeMessage(const char* bytes, uint32 size,
                          std::vector<std::unique_ptr<BMessage>>& out);
  // Room in the buffer for a frame of `needed` bytes from `begin` on.
  bool makeRoom(size_t needed);
  // Reads the rest of the frame of `size` bytes that the buffer begins, too
  // large for it, into a message of its own, and takes that into `out`.
  bool readLarge(uint32 size, std::vector<std::unique_ptr<BMessage>>& out);
  // The frame being read has `have` bytes of `total` (0: between frames).
  void noteFrame(size_t have, uint32 total);

  class LargeFrame;

  knSockIO& stream;
  knConnectionCounters* counters;
  char* data = nullptr;  // 64-byte aligned, kCapacity bytes once read into
  size_t begin = 0;      // the first byte not yet taken
  size_t end = 0;        // past the last byte read
};

#endif  // _KN_MESSAGE_READER_H
