#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/check.h"
#include "base/cpu_queue.h"
#include "base/intrusive_list.h"

namespace google::protobuf {
template <typename Element>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace vekt::fs {

class ThreadInfo;

// What all object pools share: a name, counters and a place in the process's registry of pools.
class BaseSlab {
 public:
  static constexpr size_t MaxSlabNameLen = 80;

  BaseSlab(const BaseSlab&) = delete;
  BaseSlab& operator=(const BaseSlab&) = delete;

  // Destroys the objects kept for reuse.
  virtual void Shrink() = 0;

  // Describes the objects in use, if the pool tracks them.
  virtual void FillThreadInfos(google::protobuf::RepeatedPtrField<ThreadInfo>* /*tlist*/) {}

  virtual bool isStuckOp(int /*slowThreshold*/, uint64_t /*currTime*/) { return false; }

  const char* objName() const { return objName_.c_str(); }
  int objSize() const { return objSize_; }
  void SetSize(int size);

  // Visits the pools that threads of one dispatch queue constructed, newest first. Thread-safe, but
  // `visit` must respect each pool's own threading rule and neither make nor destroy a pool.
  static void ForEach(int instanceId, CpuQid qid, const std::function<void(BaseSlab&)>& visit);

 protected:
  BaseSlab(std::string_view name, int objSize);
  ~BaseSlab();

 private:
  struct Registry;

  const std::string objName_;
  int objSize_;
  const int iid_;
  const CpuQid qid_;
  ListLink<BaseSlab> registryLink_;
};

// A pool that keeps up to maxFreeCount released objects, so that a hot path skips both the
// allocator and the constructor: a reused object comes back exactly as it was freed, the one freed
// last first. Takes no lock; one thread at a time.
template <typename Obj>
class Slab final : public BaseSlab {
 public:
  explicit Slab(std::string_view name, int maxFreeCount = 0)
      : BaseSlab(name, sizeof(Obj)), maxFreeCount_(maxFreeCount) {}

  // Never null.
  Obj* Allocate() {
    Obj* obj;
    if (avail_.empty()) {
      obj = new Obj();
    } else {
      obj = avail_.back().release();
      avail_.pop_back();
    }
    ++activeCount_;
    return obj;
  }

  void Free(Obj* obj) {
    VEKT_CHECK(activeCount_ > 0);
    --activeCount_;
    std::unique_ptr<Obj> owned(obj);
    if (availCount() < maxFreeCount_) avail_.push_back(std::move(owned));
  }

  void Shrink() override { avail_.clear(); }

  // Lowering the limit destroys nothing.
  void set_maxFreeCount(int count) { maxFreeCount_ = count; }
  int maxFreeCount() const { return maxFreeCount_; }
  int activeCount() const { return activeCount_; }
  int availCount() const { return static_cast<int>(avail_.size()); }

 private:
  std::vector<std::unique_ptr<Obj>> avail_;
  int maxFreeCount_;
  int activeCount_ = 0;
};

// One Slab for each dispatch instance, named "<name>.<instance>" and made on first use. Only one
// thread of each instance may use it.
template <typename Obj>
class ISlab {
 public:
  explicit ISlab(std::string_view name, int maxFreeCount = 0)
      : objName_(name), maxFreeCount_(maxFreeCount) {}

  Slab<Obj>& InitInstance(int instanceId = GetMyInstanceId()) {
    auto& slab = islabs_[instanceId];
    if (slab == nullptr) {
      slab =
          std::make_unique<Slab<Obj>>(objName_ + "." + std::to_string(instanceId), maxFreeCount_);
    }
    return *slab;
  }

  Obj* Allocate() { return InitInstance().Allocate(); }
  void Free(Obj* obj, int instanceId = GetMyInstanceId()) { InitInstance(instanceId).Free(obj); }

 private:
  const std::string objName_;
  const int maxFreeCount_;
  std::array<std::unique_ptr<Slab<Obj>>, MAX_INSTANCES> islabs_;
};

}  // namespace vekt::fs
