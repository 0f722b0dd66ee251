// Memory for the frames of asynchronous operations. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vekt::fs {

// Freed blocks are kept by size, up to a bound, so a steady load takes nothing from the heap.
void* AllocateFrame(size_t size);
void FreeFrame(void* frame, size_t size);

// How many blocks have come from the heap.
uint64_t FramesFromHeap();

// For tests of what runs out of memory: the `nth` frame that the calling thread asks for from now
// on (1: the next) is refused with std::bad_alloc, as the heap refuses one; other threads' frames
// are not. 0 disarms. Returns how many frames the previous arming still had to go: 0 once it fired.
uint32_t FailFrameAllocationForTest(uint32_t nth);

}  // namespace vekt::fs
