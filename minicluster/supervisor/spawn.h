#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace vekt::fs::minicluster {

// Starts a program that is killed when this process ends, however it ends. `prepare` runs in the
// child, ahead of the program. For a process that has only one thread.
pid_t Spawn(const std::string& program, const std::vector<std::string>& argv,
            const std::function<void()>& prepare);

}  // namespace vekt::fs::minicluster
