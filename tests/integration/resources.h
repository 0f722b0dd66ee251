// What the process holds that a soak must give back: descriptors, threads and pages.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace vekt::soak {

struct Holdings {
  // Descriptors that are neither sockets nor the mini cluster's: files, pipes, event fds.
  int files = 0;
  // Connections of the library to the nodes, and those of them that the far end has closed.
  int connections = 0;
  int halfClosed = 0;
  int threads = 0;  // Of the library.
  std::map<std::string, int> threadNames;
  // Pages of the heap pool in use, and free pages of the shared-memory segment; and the segment's
  // pages kept from reuse for good because a server that never answered may still write them.
  int64_t heapPages = 0;
  int64_t freeSegmentPages = 0;
  int64_t lostSegmentPages = 0;

  std::string ToString() const;
};

Holdings Count();
// The descriptors, connections and threads of another process, `pid`, whose threads named as its
// first one are taken for the program's own; its pools are left at 0.
Holdings CountOf(pid_t pid);

// Empty once the process holds no more than `start` did, else, after a while, what it holds.
// Idle threads of the library end a while after their last work (those of the blocking pool after
// 30 s), and connections of nodes that went down linger until noticed. `count` counts what the
// process holds now.
std::string Returned(const Holdings& start, const std::function<Holdings()>& count = Count);

}  // namespace vekt::soak
