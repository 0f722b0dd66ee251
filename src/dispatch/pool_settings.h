#pragma once

#include <atomic>
#include <cstdint>

// The sizes of the worker pools. The client's start-up sets them before any pool starts; starting
// a pool brings the counts that it uses into their range, so read them only afterwards.
namespace vekt::fs {

inline constinit std::atomic<uint32_t> g_numThreadPoolThreads = 0;
inline constinit std::atomic<uint32_t> g_numHighPriThreadPoolThreads = 0;
inline constinit std::atomic<uint32_t> g_maxThreadPoolQueueSize = 0;  // 0 is unbounded.
inline constinit std::atomic<uint32_t> g_maxThreadPoolBatchSize = 0;
inline constinit std::atomic<uint32_t> g_numDBAsyncWorkThreads = 6;
inline constexpr uint32_t g_numZIVUAsyncWorkThreads = 2;

}  // namespace vekt::fs
