// One flattenable record across a stream, as a frame: its size (int32) and
// type code (uint32), both big-endian, then its flattened bytes. Used by the
// identity exchange that opens every connection. Plain functions; the caller
// owns the stream and the record and uses them from one thread.
#ifndef _KN_FLAT_OBJECT_H
#define _KN_FLAT_OBJECT_H

#include <DataIO.h>
#include <Flattenable.h>
#include <SupportDefs.h>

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

#endif  // _KN_FLAT_OBJECT_H
