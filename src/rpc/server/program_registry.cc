/*
 * Chains the exported programs from newest to oldest; an export prepends under the lock while
 * lookups walk the chain without one.
 */
#include "rpc/server/program_registry.h"

#include "rpc/frame/program_ids.h"
#include "rpc/server/program.h"

namespace vekt::fs {

bool ProgramRegistry::ExportProgram(RpcProgram* program, int cpuq) {
  if (program->programId() == ReservedProgramId) return false;
  program->SetCpuQ(cpuq);
  std::lock_guard lock(exportMutex_);
  entries_.push_front({program, newest_});
  // Publishes an entry that is already complete. List nodes do not move and none is removed, so a
  // lookup's pointers stay good.
  newest_ = &entries_.front();
  return true;
}

RpcProgram* ProgramRegistry::LookupProgram(uint32_t programId) const {
  for (const ProgramEntry* entry = newest_; entry != nullptr; entry = entry->next_) {
    if (entry->program_->programId() == programId) return entry->program_;
  }
  return nullptr;
}

}  // namespace vekt::fs
