#pragma once

#include <cstdint>

// Monotonic time read cheaply, for the ages, lifetimes and periods that hot paths test: a cache's
// entries, a page's lifetime, the dispatch queues' timers. The wall clock (CurrentTimeMillis) is
// for times that are stored or shown to a peer; it steps when the system's clock is set, and an age
// measured on it would then last an hour too long or end at once. Any thread.

namespace vekt::fs {

// MonotonicMillis, about a millisecond stale once the TimeKeeper runs, and then a memory load. An
// installed test clock is read directly.
uint64_t CoarseMonotonicMillis();
inline uint64_t CoarseMonotonicSeconds() { return CoarseMonotonicMillis() / 1000; }

}  // namespace vekt::fs
