#pragma once

#include <atomic>
#include <cstdint>
#include <forward_list>
#include <mutex>

namespace vekt::fs {

class RpcProgram;

// The programs that one server serves. Thread-safe; a lookup takes no lock.
class ProgramRegistry {
 public:
  // Its calls run on queue `cpuq`. Hides an earlier program with the same id. False for the
  // reserved id.
  bool ExportProgram(RpcProgram* program, int cpuq);

  RpcProgram* LookupProgram(uint32_t programId) const;

 private:
  struct ProgramEntry {
    RpcProgram* program_;
    const ProgramEntry* next_;
  };

  std::atomic<const ProgramEntry*> newest_ = nullptr;
  std::mutex exportMutex_;  // Guards `entries_`.
  std::forward_list<ProgramEntry> entries_;
};

}  // namespace vekt::fs
