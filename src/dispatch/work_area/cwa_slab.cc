/*
 * Moves work areas between a list of those in use and a list of kept ones, under one lock. One
 * enters through Adopt, ends its use through Release and, if kept, comes back through Reuse. One
 * that Release refuses is on neither list, so its caller can delete it.
 */
#include "dispatch/work_area/cwa_slab.h"

#include "proto/common.pb.h"

namespace vekt::fs {

WorkAreaHeader* CWASlab::Reuse() {
  std::lock_guard lock(lock_);
  WorkAreaHeader* wa = avail_.PopFront();
  if (wa != nullptr) {
    active_.PushBack(wa);
    ++totalAllocCnt_;
  }
  return wa;
}

void CWASlab::Adopt(WorkAreaHeader* wa, int size) {
  wa->origin_ = this;
  std::lock_guard lock(lock_);
  SetSize(size);
  active_.PushBack(wa);
  ++totalAllocCnt_;
}

bool CWASlab::Release(WorkAreaHeader* wa) {
  std::lock_guard lock(lock_);
  active_.Remove(wa);
  // With a limit of 2 and two already kept, a third is refused; a limit of 0 refuses every one.
  if (avail_.size() >= maxFreeCount_) return false;
  avail_.PushFront(wa);
  return true;
}

void CWASlab::SetMaxFreeCount(uint16_t count) {
  std::lock_guard lock(lock_);
  maxFreeCount_ = count;
}

CWASlab::Counts CWASlab::counts() const {
  std::lock_guard lock(lock_);
  return {active_.size(), avail_.size(), totalAllocCnt_, maxFreeCount_};
}

void CWASlab::FillThreadInfos(google::protobuf::RepeatedPtrField<ThreadInfo>* tlist) {
  // Held for the whole walk, since Release needs it before a listed work area can be deleted.
  std::lock_guard lock(lock_);
  for (const WorkAreaHeader& wa : active_) {
    const char* fileName = wa.dbgInfo.fileName();
    if (fileName == nullptr) continue;
    ThreadInfo* info = tlist->Add();
    info->set_threadid(objName());
    info->set_threadwa(reinterpret_cast<uintptr_t>(&wa));
    info->set_cbarg(reinterpret_cast<uintptr_t>(wa.cbarg.load(std::memory_order_relaxed)));
    StackInfo* position = info->add_stacks();
    position->set_filename(fileName);
    position->set_lineno(wa.dbgInfo.lineno());
  }
}

}  // namespace vekt::fs
