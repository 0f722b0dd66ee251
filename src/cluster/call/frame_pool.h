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

}  // namespace vekt::fs
