// Limits, open modes and the attribute record shared by the storage kit's
// classes. Plain definitions only; safe from any thread.
#ifndef _STORAGE_DEFS_H
#define _STORAGE_DEFS_H

#include <SupportDefs.h>
#include <sys/types.h>

// Buffer sizes, each counting the terminating zero byte.
#define B_PATH_NAME_LENGTH 1024
#define B_FILE_NAME_LENGTH 256
#define B_ATTR_NAME_LENGTH 256

// Open modes of BFile: one access mode, or-ed with any of the flags after it.
enum : uint32 {
  B_READ_ONLY = 0x0000,
  B_WRITE_ONLY = 0x0001,
  B_READ_WRITE = 0x0002,
  B_ACCESS_MODE_MASK = 0x0003,

  B_CREATE_FILE = 0x0100,     // create the file when it is missing
  B_ERASE_FILE = 0x0200,      // empty the file when it is present
  B_FAIL_IF_EXISTS = 0x0400,  // with B_CREATE_FILE: refuse a file that exists
  B_OPEN_AT_END = 0x0800,     // every Write appends
};

// What GetAttrInfo reports: the type code the value was written with and the
// size of the value in bytes.
struct attr_info {
  uint32 type;
  off_t size;
};

#endif  // _STORAGE_DEFS_H
