// Spills waiting their turn, oldest first. A list owns the spills on it and destroys those left on
// it. No lock: whoever guards the list guards the links of its spills.
#pragma once

#include <cstddef>
#include <memory>

#include "base/intrusive_list.h"
#include "table/bulk/bulk_load_spill.h"

namespace vekt::fs {

class SpillList {
 public:
  SpillList() = default;
  SpillList(const SpillList&) = delete;
  SpillList& operator=(const SpillList&) = delete;
  ~SpillList() { Free(); }

  void Append(std::unique_ptr<BulkLoadSpill> spill) { list_.PushBack(spill.release()); }
  void AddToFront(std::unique_ptr<BulkLoadSpill> spill) { list_.PushFront(spill.release()); }
  // Null when empty.
  std::unique_ptr<BulkLoadSpill> Remove() {
    return std::unique_ptr<BulkLoadSpill>(list_.PopFront());
  }
  // Puts every spill of `other`, in its order, ahead of these, and leaves `other` empty.
  void MoveListToFront(SpillList& other) {
    while (!list_.empty()) other.list_.PushBack(list_.PopFront());
    list_.Splice(other.list_);
  }
  const BulkLoadSpill* Peek() const { return list_.front(); }
  size_t Count() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  // Destroys every spill on it.
  void Free() {
    while (BulkLoadSpill* spill = list_.PopFront()) delete spill;
  }

 private:
  IntrusiveList<BulkLoadSpill, &BulkLoadSpill::listLink> list_;
};

}  // namespace vekt::fs
