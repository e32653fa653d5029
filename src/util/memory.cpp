#include "util/memory.h"

#include <malloc.h>

namespace brivvo {

void keepFreedMemoryForReuse() {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

void returnLargeBuffersAtOnce() { mallopt(M_MMAP_THRESHOLD, 4 << 20); }

void releaseFreedMemory() { malloc_trim(0); }

}  // namespace brivvo
