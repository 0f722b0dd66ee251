#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace vekt::fs::minicluster {

// The shared-memory segment of a client on this machine. Thread-safe.
class ClientMemory {
 public:
  // The few segments used last stay attached. Refuses with EINVAL or EACCES.
  static std::shared_ptr<const ClientMemory> Attach(int id);

  explicit ClientMemory(int id);
  ClientMemory(const ClientMemory&) = delete;
  ClientMemory& operator=(const ClientMemory&) = delete;
  ~ClientMemory();

  // Refuses with EFAULT what does not lie inside.
  std::span<char> Slice(uint64_t offset, uint64_t length) const;

 private:
  int id_;
  std::span<char> bytes_;
};

}  // namespace vekt::fs::minicluster
