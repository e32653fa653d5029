#pragma once
// Process-wide allocator tuning, applied once by an executable's main: for
// tcmalloc, which the programs are linked with, or glibc's allocator.

namespace brivvo {

// A forwarded response allocates its body and its frame and frees both once
// sent. By default the allocator hands such memory back to the kernel as
// soon as a couple of megabytes are free and then faults it in again, page by
// page, for the next response: most of the cost of a large response. This
// keeps freed memory for reuse instead; the process stays at its peak until
// releaseFreedMemory().
void keepFreedMemoryForReuse();

// For a long-running process serving many peers at once, with glibc's
// allocator: a buffer of 4 MiB or more is mapped on its own and goes back to
// the system as soon as it is freed, so one large message does not leave the
// process at its size for good (the allocator would otherwise raise that
// bound to the largest block freed so far and keep such blocks in its heap).
void returnLargeBuffersAtOnce();

// Gives the free memory kept for reuse back to the system: for a process
// that has gone quiet after a burst, and now and then for the service, whose
// large buffers tcmalloc would otherwise keep at the size of the largest
// burst.
void releaseFreedMemory();

}  // namespace brivvo
