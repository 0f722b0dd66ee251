#pragma once

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace vekt::fs::minicluster {

// Ends a request with a status. Its transaction is undone; what its reply already holds is sent.
struct Refusal {
  int status;
};

// Ends a read whose view of the store later transactions have overtaken: a block of the object
// that it found recorded was replaced in its file meanwhile. The read begins again.
struct Overtaken {
  uint32_t cid;
  uint32_t cinum;
};

inline void Require(bool condition, int status) {
  if (!condition) throw Refusal{status};
}

// For a failure of the machine, which no request is to blame for.
inline void CheckSystem(bool succeeded, const std::string& what) {
  if (!succeeded) throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace vekt::fs::minicluster
