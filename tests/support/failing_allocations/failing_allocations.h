// Makes one chosen allocation of the calling thread fail, to reach the paths that run out of
// memory. Replaces the global operator new and delete of the test program, and so those of the
// shared object too.
#pragma once

#include <cstddef>
#include <new>

namespace vekt::fs {

// From now on, the allocation of this thread after `spared` more succeed throws std::bad_alloc.
// Those of over-aligned objects count only with `aligned`.
void FailAllocationAfter(size_t spared, bool aligned = false);

// Ends it; answers whether an allocation failed.
bool StopFailingAllocations();

}  // namespace vekt::fs
