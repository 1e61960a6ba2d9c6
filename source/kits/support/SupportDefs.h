// Fixed-size integer types, status codes and type codes shared by every kit
// and by the framework. Plain definitions only; safe from any thread.
#ifndef _SUPPORT_DEFS_H
#define _SUPPORT_DEFS_H

#include <climits>
#include <cstddef>
#include <cstdint>

typedef int8_t int8;
typedef uint8_t uint8;
typedef int16_t int16;
typedef uint16_t uint16;
typedef int32_t int32;
typedef uint32_t uint32;
typedef int64_t int64;
typedef uint64_t uint64;

// Errors are negative, so a signed result such as that of BDataIO::Read can carry either a byte
// count or a status.
typedef int32 status_t;
// Microseconds where it is a timeout, as in BLocker::LockWithTimeout. Being signed, a deadline
// minus the present time goes negative once it has passed instead of wrapping.
typedef int64 bigtime_t;
typedef uint32 type_code;
typedef uint32 perform_code;

// Status codes. 0 is success and B_ERROR is -1; every other error is a
// distinct negative value.
enum {
  B_OK = 0,
  B_NO_ERROR = 0,
  B_ERROR = -1,

  // The codes below count up from here, so B_IO_ERROR is INT32_MIN + 1. Inserting a code in the
  // middle renumbers those after it in its group; append at the end to keep existing values.
  B_GENERAL_ERROR_BASE = INT32_MIN,
  // Shares its value with the base, so the base is itself a real error, not a free marker.
  B_NO_MEMORY = B_GENERAL_ERROR_BASE,
  B_IO_ERROR,
  B_PERMISSION_DENIED,
  B_BAD_INDEX,
  B_BAD_TYPE,
  B_BAD_VALUE,
  B_MISMATCHED_VALUES,
  B_NAME_NOT_FOUND,
  B_NAME_IN_USE,
  B_TIMED_OUT,
  B_INTERRUPTED,
  B_WOULD_BLOCK,
  B_CANCELED,
  B_NO_INIT,
  B_BUSY,
  B_NOT_ALLOWED,
  B_BAD_DATA,
  B_DONT_DO_THAT,
  B_UNSUPPORTED,

  // Each group restarts at a fixed offset, which leaves room to append: the general codes use
  // offsets 0 to 18 of the 0x1000 before this one.
  B_OS_ERROR_BASE = B_GENERAL_ERROR_BASE + 0x1000,
  B_BAD_SEM_ID = B_OS_ERROR_BASE,
  B_NO_MORE_SEMS,
  B_BAD_THREAD_ID,
  B_NO_MORE_THREADS,
  B_BAD_THREAD_STATE,
  B_BAD_TEAM_ID,
  B_NO_MORE_TEAMS,
  B_BAD_PORT_ID,
  B_NO_MORE_PORTS,
  B_BAD_IMAGE_ID,
  B_BAD_ADDRESS,
  B_NOT_AN_EXECUTABLE,
  B_MISSING_LIBRARY,
  B_MISSING_SYMBOL,

  B_APP_ERROR_BASE = B_GENERAL_ERROR_BASE + 0x2000,
  B_BAD_REPLY = B_APP_ERROR_BASE,
  B_DUPLICATE_REPLY,
  B_MESSAGE_TO_SELF,
  B_BAD_HANDLER,
  B_ALREADY_RUNNING,
  B_LAUNCH_FAILED,
  B_AMBIGUOUS_APP_LAUNCH,
  B_UNKNOWN_MIME_TYPE,
  B_BAD_SCRIPT_SYNTAX,

  B_STORAGE_ERROR_BASE = B_GENERAL_ERROR_BASE + 0x6000,
  B_FILE_ERROR = B_STORAGE_ERROR_BASE,
  B_FILE_NOT_FOUND,
  B_FILE_EXISTS,
  B_ENTRY_NOT_FOUND,
  B_NAME_TOO_LONG,
  B_NOT_A_DIRECTORY,
  B_DIRECTORY_NOT_EMPTY,
  B_DEVICE_FULL,
  B_READ_ONLY_DEVICE,
  B_IS_A_DIRECTORY,
  B_NO_MORE_FDS,
  B_LINK_LIMIT,
  B_BUSTED_PIPE,
  B_UNSUPPORTED_ATTR,  // the file system keeps no attributes
};

// Maps an errno value to the status code above that means the same.
status_t b_status_from_errno(int error);

// Packs four characters with the first in the highest byte: 'L', 'O', 'N', 'G' gives 0x4C4F4E47.
// Arguments must lie in 0 to 255, since a negative or larger one spills into its neighbours' bits.
#define B_MAKE_TYPE_CODE(a, b, c, d) \
  ((type_code)(((uint32)(a) << 24) | ((uint32)(b) << 16) | ((uint32)(c) << 8) | (uint32)(d)))

// Type codes of message fields and flattenable objects.
enum : type_code {
  B_ANY_TYPE = B_MAKE_TYPE_CODE('A', 'N', 'Y', 'T'),
  B_BOOL_TYPE = B_MAKE_TYPE_CODE('B', 'O', 'O', 'L'),
  B_CHAR_TYPE = B_MAKE_TYPE_CODE('C', 'H', 'A', 'R'),
  B_DOUBLE_TYPE = B_MAKE_TYPE_CODE('D', 'B', 'L', 'E'),
  B_FLOAT_TYPE = B_MAKE_TYPE_CODE('F', 'L', 'O', 'T'),
  B_INT8_TYPE = B_MAKE_TYPE_CODE('B', 'Y', 'T', 'E'),
  B_INT16_TYPE = B_MAKE_TYPE_CODE('S', 'H', 'R', 'T'),
  // The letters do not always follow the constant's name, so compare with the constants and not
  // with spelled-out tags.
  B_INT32_TYPE = B_MAKE_TYPE_CODE('L', 'O', 'N', 'G'),
  B_INT64_TYPE = B_MAKE_TYPE_CODE('L', 'L', 'N', 'G'),
  B_UINT8_TYPE = B_MAKE_TYPE_CODE('U', 'B', 'Y', 'T'),
  B_UINT16_TYPE = B_MAKE_TYPE_CODE('U', 'S', 'H', 'T'),
  B_UINT32_TYPE = B_MAKE_TYPE_CODE('U', 'L', 'N', 'G'),
  B_UINT64_TYPE = B_MAKE_TYPE_CODE('U', 'L', 'L', 'G'),
  B_MESSAGE_TYPE = B_MAKE_TYPE_CODE('M', 'S', 'G', 'G'),
  B_MESSENGER_TYPE = B_MAKE_TYPE_CODE('M', 'S', 'N', 'G'),
  B_POINTER_TYPE = B_MAKE_TYPE_CODE('P', 'N', 'T', 'R'),
  B_POINT_TYPE = B_MAKE_TYPE_CODE('B', 'P', 'N', 'T'),
  B_RAW_TYPE = B_MAKE_TYPE_CODE('R', 'A', 'W', 'T'),
  B_RECT_TYPE = B_MAKE_TYPE_CODE('R', 'E', 'C', 'T'),
  B_STRING_TYPE = B_MAKE_TYPE_CODE('C', 'S', 'T', 'R'),
  B_TIME_TYPE = B_MAKE_TYPE_CODE('T', 'I', 'M', 'E'),
  B_SIZE_T_TYPE = B_MAKE_TYPE_CODE('S', 'I', 'Z', 'T'),
  B_SSIZE_T_TYPE = B_MAKE_TYPE_CODE('S', 'S', 'Z', 'T'),
  B_OFF_T_TYPE = B_MAKE_TYPE_CODE('O', 'F', 'F', 'T'),
};

#ifndef B_INFINITE_TIMEOUT
// The largest bigtime_t, so adding it to a clock overflows. Test for it first, as BLocker does by
// treating very long timeouts as endless.
#define B_INFINITE_TIMEOUT ((bigtime_t)INT64_MAX)
#endif

#endif  // _SUPPORT_DEFS_H
