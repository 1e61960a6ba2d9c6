// How many bytes the program's allocations hold now, for checks that memory
// does not grow. Under a sanitizer its own allocator counts (the C library's
// figures see nothing then); otherwise the C library's, mapped chunks
// included.
#ifndef KN_TEST_HEAP_USE_H
#define KN_TEST_HEAP_USE_H

#include <cstddef>

namespace testsupport {

size_t HeapInUse();

}  // namespace testsupport

#endif  // KN_TEST_HEAP_USE_H
