#pragma once

#include <string>

namespace vekt::fs::minicluster {

// Makes this process the node `name` of the cluster stored in `directory`. Once it serves, it
// writes its port to `readyFd` as a 32-bit number; one that cannot listen writes minus the errno
// first. Returns only by throwing, if it cannot start.
[[noreturn]] void RunNode(const std::string& directory, const std::string& name, int readyFd);

}  // namespace vekt::fs::minicluster
