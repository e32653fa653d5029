#pragma once
// Process-wide allocator tuning, applied once by an executable's main.

namespace brivvo {

// A forwarded response allocates its body and its frame and frees both once
// sent. By default the allocator hands such memory back to the kernel as
// soon as a couple of megabytes are free and then faults it in again, page by
// page, for the next response: most of the cost of a large response. This
// keeps freed memory for reuse instead; the process stays at its peak until
// releaseFreedMemory().
void keepFreedMemoryForReuse();

// Gives the free memory kept for reuse back to the system: for a process
// that has gone quiet after a burst.
void releaseFreedMemory();

}  // namespace brivvo
