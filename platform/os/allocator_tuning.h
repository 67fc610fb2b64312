#pragma once

namespace kovra::os {

// Local transfers allocate and free buffers of 64 KiB to 128 KiB for every
// chunk. With glibc's defaults the freed heap top is handed back to the
// system and grown again a few chunks later, so every chunk lands on fresh
// pages that fault and are zeroed: that alone halved the receiving rate.
// Keeping up to 64 MiB of freed heap, and serving blocks below 4 MiB from the
// heap, reuses the same pages. Call once at program start, before threads.
// (mallopt; Windows: none.)
void tuneAllocatorForTransfers();

// Hands the heap's free pages back to the system, which the tuning above
// otherwise keeps: for when a large part of the program's objects has just
// gone and the next ones are not soon (a page closed, the window hidden).
// (malloc_trim; Windows: none.)
void releaseFreeHeap();

}  // namespace kovra::os
