// Runs a batch of blocking requests side by side on the write queue's flusher threads, and waits
// for all of them: the fan-out of the per-tablet and per-container requests of administration.
#pragma once

#include <functional>
#include <span>

#include "vekt/export.h"

namespace vekt::fs {

class WriteQueue;

// Each job runs once on a flusher thread, so what a job sends must carry credentials captured on
// the caller's thread. Returns the first error in the jobs' order, or 0. The queue must be
// running; the caller's thread blocks, and must not be a flusher.
[[nodiscard]] VEKT_EXPORT int WriteQueueFanOut(WriteQueue& queue,
                                               std::span<const std::function<int()>> jobs);

}  // namespace vekt::fs
