// Transmission encodings: how one pass of a connection's send queue is packed
// (a batch envelope, then optionally zlib) and how envelopes that arrive are
// unpacked, whatever encoding the receiver itself uses. Plain functions on
// lists and messages the calling thread holds; any thread may call them.
#ifndef _KN_ENCODING_H
#define _KN_ENCODING_H

#include <List.h>
#include <Message.h>
#include <SupportDefs.h>

// The largest flattened message a compressed envelope may declare ("s"): a
// 64 MiB file with room to spare for its attributes and for the messages it
// shares a pass with. A received envelope that declares more (or less than 1
// byte, or more than its compressed bytes could inflate to) is dropped before
// anything is allocated; a sender sends a larger message uncompressed.
const int32 knMaxInflatedSize = (64 + 16) << 20;

// The most messages a batch envelope may hold. Messages are found in an
// envelope by index, at a cost that grows with their position, so unpacking
// costs the square of the count: a received envelope holding more is
// reported and dropped, and CoalesceMessages packs a longer pass into several.
const int32 knMaxBatchCount = 128;

// The largest flattened message a receiver takes. A pass is packed into
// batch envelopes that stay within it; a message that would take one past it
// starts the next.
const uint32 knMaxEnvelopeSize = 256 << 20;

// A message whose flattened bytes are fewer than this is never compressed:
// the compressed envelope's own fields would take most of what zlib could
// save, and the compression costs more than sending those few bytes.
const int32 knMinZlibSize = 512;

// A compressed envelope inside a compressed envelope (and so on) is unpacked
// this many levels deep at most; anything nested deeper is dropped.
const int knMaxZlibNesting = 4;

// Packs, in place, the pass of message pointers (null entries are stop
// markers) according to `encoding`, one of the five KN_ENCODING_ codes. Takes
// ownership of the messages it replaces and deletes them. An unknown encoding
// is reported and leaves the list as it was; so does a failed compression.
void BatchEncodeMessages(BList& messages, int32 encoding);

// Replaces the list's messages by batch envelopes holding copies of those met
// before the first stop marker, in order and at most knMaxBatchCount to an
// envelope, followed by one null entry if there was a marker. Deletes every
// message the list held.
void CoalesceMessages(BList& messages);

// The compressed envelope of `message` when it is smaller than the message's
// flattened bytes (the message is then deleted), else `message` itself; a
// message below knMinZlibSize is not tried. Ownership of `message` passes
// in; the caller owns what comes back. Each thread keeps its compressors.
BMessage* MakeZlibCompressedMessage(BMessage* message, int level);

// True when `received` is an envelope: what could be unpacked from it is
// appended to `out` as new messages the caller owns (nothing, when it was
// damaged). False for an ordinary message, to be delivered as it is.
// `received` stays the caller's.
bool BatchDecodeMessage(const BMessage* received, BList& out);

// The message held by a compressed envelope, new and owned by the caller, or
// null when the envelope is not one or cannot be unpacked.
BMessage* MakeZlibUncompressedMessage(const BMessage* envelope);

#endif  // _KN_ENCODING_H
