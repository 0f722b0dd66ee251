// The limits of an event loop's watch of epoll before it sleeps (`WatchBriefly`, `WatchGuard`).
//
// A loop woken by its sockets or a wake last time watches; the guard stops it while its watches
// mostly end empty, and for the next `pausedWaits` polls once the thread was preempted more than
// `signsAllowed` times over `watchesPerLook` watches: the machine is loaded, and a spinning loop
// would take a processor from the threads doing the work. The count is read once per
// `watchesPerLook` watches, so it costs one system call in that many; the first look after a
// pause only takes the count. A loop that never watches (idle, or on too few processors) never
// reads it.
//
// Each loop's thread keeps its own guard.
#pragma once

#include "dispatch/watch_guard.h"

namespace vekt::fs {

inline constexpr WatchGuard::Limits kLoopWatchLimits{
    .watchesPerLook = 64, .signsAllowed = 8, .pausedWaits = 256, .countAtPauseEnd = false};

}  // namespace vekt::fs
