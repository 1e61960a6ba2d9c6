/*
 * Packs the messages of an outgoing pass into envelopes and takes received envelopes apart again.
 * On sending, BatchEncodeMessages first coalesces the pass into batches and then compresses each
 * entry, so a receiver meets the zlib layer first and the batch inside it. On receiving,
 * BatchDecodeMessage goes through decodeEnvelope, which inflates layer by layer until it reaches a
 * batch or an ordinary message. Compression runs through per-thread deflate streams, so threads
 * share no state here. Messages are passed as raw pointers, and each step either hands one on or
 * deletes it.
 */
#include "knEncoding.h"

#include <DataIO.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "KelpnetDefs.h"

namespace {

// Fields of the envelopes.
const char kBatchMessages[] = "m";  // message, repeated: the packed messages
const char kZlibData[] = "z";       // B_ANY_TYPE: the compressed flattened message
const char kZlibSize[] = "s";       // int32: the flattened message's length

// deflate's best case spends two bits on a 258-byte match: at most 1032 bytes
// come out of each byte that goes in.
const int64 kMaxInflateRatio = 1032;

// The buffers come from aligned_alloc and must go back through free, not delete.
struct FreeDeleter {
  void operator()(void* block) const { free(block); }
};
typedef std::unique_ptr<char, FreeDeleter> Buffer;

// Large blocks are aligned so that copying a message into or out of them is
// never slowed by the destination sitting just past the source.
Buffer allocateBuffer(size_t size) {
  // aligned_alloc wants a multiple of the alignment: 100 becomes 128, and 0 is raised to 64 below.
  // The result is null when memory runs out.
  size_t rounded = (size + 63) & ~size_t(63);
  return Buffer(static_cast<char*>(aligned_alloc(64, rounded > 0 ? rounded : 64)));
}

// One deflate stream per compression level, made on first use by a thread
// and reset for each message, so that a connection does not set up and tear
// down zlib's state for every pass.
class Compressors {
 public:
  Compressors() = default;
  // A copy would end the same zlib streams a second time in its destructor.
  Compressors(const Compressors&) = delete;
  Compressors& operator=(const Compressors&) = delete;
  ~Compressors() {
    for (int level = 0; level <= Z_BEST_COMPRESSION; level++)
      if (ready[level]) deflateEnd(&streams[level]);
  }

  // What compress2 gives for the same input and level: Z_OK with *outSize
  // set, or zlib's error.
  int Compress(int level, const void* in, size_t inSize, void* out, uLongf* outSize) {
    // `level` indexes both arrays unchecked, so it must lie between 0 and Z_BEST_COMPRESSION.
    z_stream& stream = streams[level];
    if (!ready[level]) {
      // Zeroed fields make zlib use its default allocator. `ready` is set only after deflateInit
      // succeeds, so a failed set-up is tried afresh next time and never passed to deflateEnd.
      stream = z_stream();
      const int result = deflateInit(&stream, level);
      if (result != Z_OK) return result;
      ready[level] = true;
    } else if (deflateReset(&stream) != Z_OK) {
      return Z_STREAM_ERROR;
    }
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(in));
    // The cast to uInt loses nothing for MakeZlibCompressedMessage, which turns away messages
    // above knMaxInflatedSize beforehand.
    stream.avail_in = uInt(inSize);
    stream.next_out = static_cast<Bytef*>(out);
    stream.avail_out = uInt(*outSize);
    const int result = deflate(&stream, Z_FINISH);
    // With Z_FINISH, Z_OK means that the output space ran out before the end, which compress2
    // reports as Z_BUF_ERROR. The half-finished stream does no harm, since the next use resets it.
    if (result != Z_STREAM_END) return result == Z_OK ? Z_BUF_ERROR : result;
    *outSize = stream.total_out;
    return Z_OK;
  }

 private:
  z_stream streams[Z_BEST_COMPRESSION + 1];
  bool ready[Z_BEST_COMPRESSION + 1] = {};
};

thread_local Compressors compressors;

// Compresses a message as it flattens, straight from its own bytes (it
// flattens in one Write).
class CompressingSink : public BDataIO {
 public:
  CompressingSink(int level, void* out, uLongf capacity)
      : level(level), out(out), outSize(capacity) {}
  ssize_t Read(void*, size_t) override { return B_NOT_ALLOWED; }
  ssize_t Write(const void* bytes, size_t size) override {
    if (result != Z_STREAM_ERROR) {
      result = Z_STREAM_ERROR;  // a second piece: not one message
      return B_ERROR;
    }
    result = compressors.Compress(level, bytes, size, out, &outSize);
    // The whole size is reported even when compression failed, so Flatten can succeed regardless;
    // the caller has to check Result() as well.
    return ssize_t(size);
  }
  int Result() const { return result; }
  uLongf OutSize() const { return outSize; }

 private:
  const int level;
  void* const out;
  uLongf outSize;
  // Also stands for "nothing written yet": a Flatten that never calls Write ends as a failure, not
  // as an empty envelope.
  int result = Z_STREAM_ERROR;
};

int zlibLevel(int32 encoding) {
  switch (encoding) {
    case KN_ENCODING_ZLIBLIGHT:
      return 1;
    case KN_ENCODING_ZLIBMEDIUM:
      return 6;
    case KN_ENCODING_ZLIBHEAVY:
      return 9;
    default:
      // Marks a code that is not a zlib encoding; BatchEncodeMessages reports it.
      return -1;
  }
}

void appendOrDelete(BList& out, BMessage* message) {
  if (!out.AddItem(message)) delete message;
}

void unpackBatch(const BMessage* envelope, BList& out) {
  type_code type;
  int32 count;
  if (envelope->GetInfo(kBatchMessages, &type, &count) != B_OK || type != B_MESSAGE_TYPE) {
    printf("BatchDecodeMessage:KN_ENCODING_BATCH:  Error, didn't find any submessages!\n");
    fflush(stdout);
    return;
  }
  // Checked before the loop, because finding messages by index costs more the further back they
  // are.
  if (count > knMaxBatchCount) {
    printf("BatchDecodeMessage:KN_ENCODING_BATCH:  Error, %li submessages are more than %li!\n",
           long(count), long(knMaxBatchCount));
    fflush(stdout);
    return;
  }
  for (int32 i = 0; i < count; i++) {
    BMessage* message = new BMessage;
    if (envelope->FindMessage(kBatchMessages, i, message) != B_OK) {
      printf("BatchDecodeMessage:KN_ENCODING_BATCH:  Error unflattening batch msg %li/%li!\n",
             long(i), long(count));
      fflush(stdout);
      delete message;
      // One damaged message is skipped; the others in the batch are still delivered.
      continue;
    }
    appendOrDelete(out, message);
  }
}

// True means that the envelope has been dealt with, even if nothing could be taken from it; false
// means that `received` is itself the message to deliver. `zlibDepth` counts the compressed layers
// already opened.
bool decodeEnvelope(const BMessage* received, BList& out, int zlibDepth) {
  switch (received->what) {
    case KN_ENCODING_NONE:
      printf(
          "knSharedConnectionImp:  Error, got KN_ENCODING_NONE BMessage????  That shouldn't "
          "happen!\n");
      fflush(stdout);
      return false;
    case KN_ENCODING_BATCH:
      // Messages in a batch are appended as they are, without looking for further envelopes in
      // them.
      unpackBatch(received, out);
      return true;
    case KN_ENCODING_ZLIBLIGHT: {
      // The outermost layer has depth 0, so with a limit of 4 the depths 0 to 3 are inflated and a
      // fifth layer is dropped. This also bounds the recursion.
      BMessage* inner =
          zlibDepth < knMaxZlibNesting ? MakeZlibUncompressedMessage(received) : nullptr;
      if (inner == nullptr) {
        printf("BatchDecodeMessage:KN_ENCODING_ZLIB:  Error uncompressing message!\n");
        fflush(stdout);
        return true;
      }
      // If `inner` was an envelope, its contents are now in `out` as separate messages and it can
      // go; otherwise it is the message itself and passes to `out`.
      if (decodeEnvelope(inner, out, zlibDepth + 1))
        delete inner;
      else
        appendOrDelete(out, inner);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

void BatchEncodeMessages(BList& messages, int32 encoding) {
  int32 count = messages.CountItems();
  if (encoding == int32(KN_ENCODING_NONE)) return;
  if (encoding == int32(KN_ENCODING_BATCH)) {
    // The count includes stop markers: a lone message stays bare, but a message followed by a
    // marker counts as 2 and is put in a batch of one.
    if (count > 1) CoalesceMessages(messages);
    return;
  }
  int level = zlibLevel(encoding);
  if (level < 0) {
    printf("knSharedConnectionImp:  Error, unknown encoding method %li\n", long(encoding));
    fflush(stdout);
    return;
  }
  if (count > 1) CoalesceMessages(messages);
  for (int32 i = 0; i < messages.CountItems(); i++) {
    BMessage* message = static_cast<BMessage*>(messages.ItemAt(i));
    // The slot gets either the new envelope or the same pointer back, so it stays valid in both
    // cases. Stop markers are left in place.
    if (message != nullptr) messages.ReplaceItem(i, MakeZlibCompressedMessage(message, level));
  }
}

void CoalesceMessages(BList& messages) {
  BList envelopes(20);
  BMessage* envelope = nullptr;
  int32 inEnvelope = 0;
  bool sawStop = false;
  for (int32 i = 0; i < messages.CountItems(); i++) {
    BMessage* message = static_cast<BMessage*>(messages.ItemAt(i));
    if (message == nullptr) {
      // The loop runs on after the marker only to delete the remaining messages, which are not
      // sent.
      sawStop = true;
      continue;
    }
    if (!sawStop) {
      // A pass of 300 messages gives envelopes of 128, 128 and 44.
      if (envelope == nullptr || inEnvelope == knMaxBatchCount) {
        envelope = new BMessage(KN_ENCODING_BATCH);
        envelopes.AddItem(envelope);
        inEnvelope = 0;
      }
      envelope->AddMessage(kBatchMessages, message);
      inEnvelope++;
    }
    delete message;
  }
  // Drops only the pointers; the messages were deleted in the loop.
  messages.MakeEmpty();
  messages.AddList(&envelopes);
  if (sawStop) messages.AddItem(nullptr);
}

BMessage* MakeZlibCompressedMessage(BMessage* message, int level) {
  ssize_t size = message->FlattenedSize();
  // No receiver would take a larger one; it goes as it is.
  if (size > knMaxInflatedSize || size < knMinZlibSize) return message;

  // Leaves room for data that does not shrink: 1000 bytes get 10 + 1000 + 12 = 1022. Should it
  // still run out, the message goes uncompressed.
  uLongf packedSize = uLongf((size + 12) / 100 + size + 12);
  Buffer packed = allocateBuffer(packedSize);
  if (!packed) {
    printf("MakeZlibCompressedMessage: compress() failed, errorcode = %i\n", Z_MEM_ERROR);
    fflush(stdout);
    return message;
  }
  CompressingSink sink(level, packed.get(), packedSize);
  if (message->Flatten(&sink) != B_OK) {
    printf("MakeZlibCompressedMessage:  couldn't Flatten() message!\n");
    fflush(stdout);
    return message;
  }
  if (sink.Result() != Z_OK) {
    printf("MakeZlibCompressedMessage: compress() failed, errorcode = %i\n", sink.Result());
    fflush(stdout);
    return message;
  }
  packedSize = sink.OutSize();

  // The envelope carries this code whatever the level, since inflating does not depend on it;
  // decodeEnvelope therefore needs only one zlib case.
  BMessage* envelope = new BMessage(KN_ENCODING_ZLIBLIGHT);
  if (envelope->AddData(kZlibData, B_ANY_TYPE, packed.get(), ssize_t(packedSize), true, 1) ==
          B_OK &&
      envelope->AddInt32(kZlibSize, int32(size)) == B_OK && envelope->FlattenedSize() < size) {
    // The original is deleted only here, once the envelope is complete and smaller, fields
    // included. Every earlier return can thus still hand the message back.
    delete message;
    return envelope;
  }
  delete envelope;
  return message;
}

bool BatchDecodeMessage(const BMessage* received, BList& out) {
  return received != nullptr && decodeEnvelope(received, out, 0);
}

BMessage* MakeZlibUncompressedMessage(const BMessage* envelope) {
  if (envelope == nullptr || envelope->what != KN_ENCODING_ZLIBLIGHT) return nullptr;
  type_code type;
  const void* packed;
  ssize_t packedSize;
  int32 size;
  if (envelope->GetInfo(kZlibData, &type) != B_OK ||
      envelope->FindData(kZlibData, type, &packed, &packedSize) != B_OK ||
      envelope->FindInt32(kZlibSize, &size) != B_OK)
    return nullptr;

  // Compared in 64 bits so that the product cannot overflow. With 100 compressed bytes, a declared
  // size above 103200 is refused.
  if (size < 1 || size > knMaxInflatedSize || size > int64(packedSize) * kMaxInflateRatio) {
    printf("MakeZlibUncompressedMessage:  declared size %li refused!\n", long(size));
    fflush(stdout);
    return nullptr;
  }
  Buffer flat = allocateBuffer(size_t(size));
  // Goes in as the buffer's capacity and comes out as the bytes really produced. A stream that
  // inflates to more than declared fails; a shorter one passes, and Unflatten gets its true
  // length.
  uLongf flatSize = uLongf(size);
  int result = flat ? uncompress(reinterpret_cast<Bytef*>(flat.get()), &flatSize,
                                 reinterpret_cast<const Bytef*>(packed), uLong(packedSize))
                    : Z_MEM_ERROR;
  if (result != Z_OK) {
    printf("MakeZlibUncompressedMessage:  uncompress() failed, ret=%i\n", result);
    fflush(stdout);
    return nullptr;
  }

  BMessage* message = new BMessage;
  if (message->Unflatten(flat.get(), ssize_t(flatSize)) != B_OK) {
    printf("MakeZlibUncompressedMessage:  Couldn't Unflatten compressed data!\n");
    fflush(stdout);
    delete message;
    return nullptr;
  }
  return message;
}
