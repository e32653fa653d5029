#include "util/memory.h"

#include <malloc.h>

// tcmalloc's release of its free pages; the two programs are linked with it
// (see the top CMakeLists). Weak: a program or test without it finds it null
// and has glibc's allocator, tuned by mallopt alone.
extern "C" void MallocExtension_ReleaseFreeMemory() __attribute__((weak));

namespace brivvo {

void keepFreedMemoryForReuse() {
  // tcmalloc keeps freed memory for reuse as it is.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

void returnLargeBuffersAtOnce() {
  // glibc's allocator only. tcmalloc has no such bound: handing every freed
  // span back at once (its aggressive decommit) made a service that reads
  // whole 1 MiB bodies fault their pages in again for each one, 3 to 7 times
  // the CPU a request. Its free memory goes back with releaseFreedMemory().
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

void releaseFreedMemory() {
  if (MallocExtension_ReleaseFreeMemory != nullptr) {
    MallocExtension_ReleaseFreeMemory();
  } else {
    malloc_trim(0);
  }
}

}  // namespace brivvo
