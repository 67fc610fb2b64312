#include "os/allocator_tuning.h"

// Before the test below: a C library header is what tells glibc apart.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kovra::os {

void tuneAllocatorForTransfers() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
#endif
}

void releaseFreeHeap() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace kovra::os
