#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/intrusive_list.h"
#include "base/slab.h"
#include "base/wa_debug_info.h"

namespace vekt::fs {

// Appends the dump's entry for one work area.
void AddThreadInfo(google::protobuf::RepeatedPtrField<ThreadInfo>* tlist, const char* poolName,
                   const void* workArea, const void* cbarg, const WADebugInfo& dbgInfo);

// The pool of one kind of asynchronous operation's work areas. Like Slab, but thread-safe, and it
// knows the work areas in use, for the dump of operations in flight. Obj has these members:
//
//   WADebugInfo dbgInfo;      // The dump lists a work area once this has been recorded ...
//   void* cbarg;              // ... so set this before, and leave it alone afterwards.
//   ListLink<Obj> activeLink;
template <typename Obj>
class CWASlab final : public BaseSlab {
 public:
  explicit CWASlab(std::string_view name) : BaseSlab(name, sizeof(Obj)) {}

  // Never null. A reused work area is as it was freed, but for its cleared dbgInfo.
  Obj* Allocate() {
    std::unique_lock lock(lock_);
    Obj* obj;
    if (avail_.empty()) {
      lock.unlock();
      obj = new Obj();
      lock.lock();
    } else {
      obj = avail_.back().release();
      avail_.pop_back();
      obj->dbgInfo.Clear();
    }
    active_.PushBack(obj);
    return obj;
  }

  void Free(Obj* obj) {
    std::unique_ptr<Obj> owned(obj);  // Before the guard, so that it is destroyed unlocked.
    std::lock_guard lock(lock_);
    const bool wasActive = active_.Remove(obj);
    VEKT_CHECK(wasActive);
    if (avail_.size() < maxFreeCount_) avail_.push_back(std::move(owned));
  }

  // Lowering the limit destroys nothing.
  void SetMaxFreeCount(uint16_t count) {
    std::lock_guard lock(lock_);
    maxFreeCount_ = count;
  }

  void Shrink() override {
    std::vector<std::unique_ptr<Obj>> released;
    std::lock_guard lock(lock_);
    released.swap(avail_);
  }

  // Oldest first.
  void FillThreadInfos(google::protobuf::RepeatedPtrField<ThreadInfo>* tlist) override {
    std::lock_guard lock(lock_);
    for (const Obj& obj : active_) {
      const WADebugInfo position = obj.dbgInfo;
      if (position.stackValid()) AddThreadInfo(tlist, objName(), &obj, obj.cbarg, position);
    }
  }

 private:
  std::mutex lock_;  // Guards the rest, and the work areas' activeLink.
  std::vector<std::unique_ptr<Obj>> avail_;
  IntrusiveList<Obj, &Obj::activeLink> active_;
  uint16_t maxFreeCount_ = 0;
};

}  // namespace vekt::fs
