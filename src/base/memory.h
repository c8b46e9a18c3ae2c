// Giving freed heap memory back to the system.
//
//   base::returnFreedMemory();   // after a large structure has been replaced
//
// The allocator keeps what a program frees for its next allocations, and only
// the part at the very top of each heap goes back by itself. A scan or a
// digest survey of a large tree frees tens of megabytes of short-lived records
// spread over the heaps of several threads, which would otherwise stay
// resident for the life of the process.
#pragma once

namespace base {

// Returns every whole free page of every heap to the system. Takes a few
// milliseconds on a heap of a hundred megabytes; call it after large
// releases, not per request.
void returnFreedMemory();

// For the process, at start: blocks of 4 MiB and more are mapped on their own
// (and unmapped when freed), and a heap gives back what it has free at its top
// beyond 1 MiB. By default both limits grow with the largest block freed so
// far, up to 32 and 64 MiB, so that after the first large scan every thread's
// heap keeps tens of megabytes it no longer uses. The top of a thread's own
// heap goes back only when that limit is passed (returnFreedMemory cannot
// reach it), so a handler thread that built a large page's rows keeps up to
// the limit resident: 1 MiB bounds that. The rendered page itself goes to
// pages of its own, so rendering it again costs no more pages for it.
void limitRetainedMemory();

}  // namespace base
