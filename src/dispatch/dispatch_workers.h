#pragma once

#include <cstdint>

// The client's own dispatch threads, all in instance 0.
namespace vekt::fs {

// g_numZIVUAsyncWorkThreads queues from here on run the steps of ZIVU requests.
inline constexpr uint32_t kFirstZivuWorkQueue = 4;
// g_numDBAsyncWorkThreads queues from here on run the steps of table and file-server requests.
inline constexpr uint32_t kFirstAsyncWorkQueue = 6;
inline constexpr uint32_t kMaxAsyncWorkThreads = 16;

// Who asks for the workers. It decides only what they are called.
enum class WorkerRole { kTable, kFileServer };

// Gives each of those queues its thread, once: 0 when every one has it. A call that could not
// start them all returns the error, and a later call starts the rest. Thread-safe.
[[nodiscard]] int StartDispatchWorkers(WorkerRole role);

}  // namespace vekt::fs
