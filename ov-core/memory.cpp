#include "ov-core/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ov::core::memory {

namespace {
// Blocks from this size up are mapped on their own. Fixing the threshold
// also stops the allocator from raising it after each large block is freed,
// which is what kept megabytes of freed buffers resident.
constexpr int kOwnPagesFrom = 256 * 1024;
}  // namespace

void tune_allocator() {
#if defined(__GLIBC__)
  (void)mallopt(M_MMAP_THRESHOLD, kOwnPagesFrom);
  (void)mallopt(M_TRIM_THRESHOLD, 2 * kOwnPagesFrom);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace ov::core::memory
