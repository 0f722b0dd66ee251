// The parent of a cluster's nodes. One thread prepares the directory, starts the nodes, and then
// takes commands until it is time to stop.
#pragma once

#include <string>

#include "minicluster/supervisor/options.h"

namespace vekt::fs::minicluster {

// In the install directory.
inline constexpr char kControlSocket[] = "/conf/minicluster.sock";

// Returns the process's exit status. Throws if the cluster cannot be started.
int Supervise(const Options& options);

}  // namespace vekt::fs::minicluster
