#include "util/memory.h"

#include <malloc.h>

#include <cstddef>

// The controls of tcmalloc, which the two programs are linked with (see the
// top CMakeLists). Weak: a program or test without it finds them null and
// has glibc's allocator, tuned by mallopt alone.
extern "C" {
int MallocExtension_SetNumericProperty(const char* property, std::size_t value)
    __attribute__((weak));
void MallocExtension_ReleaseFreeMemory() __attribute__((weak));
}

namespace brivvo {

void keepFreedMemoryForReuse() {
  // tcmalloc keeps freed memory for reuse as it is.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

void returnLargeBuffersAtOnce() {
  if (MallocExtension_SetNumericProperty != nullptr) {
    // Free spans of pages go back to the system when they are freed; small
    // objects stay in their per-size caches.
    MallocExtension_SetNumericProperty("tcmalloc.aggressive_memory_decommit", 1);
  }
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

void releaseFreedMemory() {
  if (MallocExtension_ReleaseFreeMemory != nullptr) MallocExtension_ReleaseFreeMemory();
  malloc_trim(0);
}

}  // namespace brivvo
