// This program's operator new counts every allocation of every thread, the library's included,
// for the tests that show a hot path allocating nothing in steady state.
#pragma once

namespace vekt::fs {

// The allocations made so far through operator new, in any of its forms.
long CountedAllocations();
// The frees so far through operator delete, in any of its forms, of memory that it gave.
long CountedFrees();

}  // namespace vekt::fs
