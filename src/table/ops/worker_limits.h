// The limits of the table faces' worker pools, as the process was started with.
#pragma once

#include <cstdint>

#include "dispatch/pool_settings.h"

namespace vekt::fs {

// The most requests a table worker pool queues; 0 until the process has started, and for none.
inline uint32_t getMaxThreadPoolQueueSize() { return g_maxThreadPoolQueueSize.load(); }

}  // namespace vekt::fs
