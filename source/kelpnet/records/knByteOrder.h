// Big-endian reads and writes of unaligned integers, for the framework's
// flat formats, which keep that byte order on every architecture.
// Pure functions on caller-owned bytes; safe from any thread.
#ifndef _KN_BYTE_ORDER_H
#define _KN_BYTE_ORDER_H

#include <SupportDefs.h>

inline void knWriteBigEndian32(uint8* out, uint32 value) {
  out[0] = (uint8)(value >> 24);
  out[1] = (uint8)(value >> 16);
  out[2] = (uint8)(value >> 8);
  out[3] = (uint8)value;
}

inline void knWriteBigEndian64(uint8* out, uint64 value) {
  knWriteBigEndian32(out, (uint32)(value >> 32));
  knWriteBigEndian32(out + 4, (uint32)value);
}

inline uint32 knReadBigEndian32(const uint8* in) {
  return ((uint32)in[0] << 24) | ((uint32)in[1] << 16) | ((uint32)in[2] << 8) | (uint32)in[3];
}

inline uint64 knReadBigEndian64(const uint8* in) {
  return ((uint64)knReadBigEndian32(in) << 32) | knReadBigEndian32(in + 4);
}

#endif  // _KN_BYTE_ORDER_H
