/*
 * Stores copies of the names, the consumer ids and the partition lists of one assignment, and
 * frees them on destruction. Consumer ids live in a slot array that is created once, while
 * partition lists live in a separate vector with its own size. The two are matched by index alone,
 * so whoever fills the record must keep them in step.
 */
#include "stream/consumer/results/assign_info.h"

#include <cerrno>
#include <cstring>

namespace vekt::fs {

AssignInfo::AssignInfo() { listenerAssignment_.reserve(256); }

AssignInfo::~AssignInfo() {
  for (StringRef* name : {&stream_, &topic_, &groupId_}) {
    delete[] name->data();
    *name = StringRef();
  }
  // A record with an error has no consumer array; should a listing have made one all the same,
  // it is freed rather than leaked.
  if (listeners_ != nullptr) {
    // Goes by the number of slots allocated, since SetNumListeners may have lowered the consumer
    // count below it.
    for (int32_t slot = numSlots_ - 1; slot >= 0; --slot) delete[] listeners_[slot];
    delete[] listeners_;
    listeners_ = nullptr;
  }
  numListeners_ = 0;
}

void AssignInfo::Copy(StringRef from, StringRef* to) {
  // The old text is freed before the new one is read, so `from` must not refer to the text held in
  // `to`.
  delete[] to->data();
  *to = StringRef();
  if (from.size() == 0) return;
  char* copy = new char[from.size() + 1];
  std::memcpy(copy, from.data(), from.size());
  copy[from.size()] = '\0';
  *to = StringRef(copy, from.size());
}

void AssignInfo::Get(const StringRef& name, const char** out, uint32_t* len) {
  *len = static_cast<uint32_t>(name.size());
  *out = name.size() != 0 ? name.data() : nullptr;
}

void AssignInfo::InitListeners(int32_t n) {
  if (numListeners_ != 0 || listeners_ != nullptr || n <= 0) return;
  // The slots start as null, so deleting one that was never filled does nothing.
  listeners_ = new char*[n]();
  numListeners_ = numSlots_ = n;
}

int AssignInfo::SetListener(int32_t index, StringRef clientId) {
  if (!HasSlot(index)) return EINVAL;
  // Copied before the old id is freed, so `clientId` may be the very text in this slot.
  char* copy = new char[clientId.size() + 1];
  if (clientId.size() != 0) std::memcpy(copy, clientId.data(), clientId.size());
  copy[clientId.size()] = '\0';
  delete[] listeners_[index];
  listeners_[index] = copy;
  return 0;
}

// The pointer stays owned by the record, and is null for a slot not yet filled.
int AssignInfo::GetListener(int32_t index, const char** clientId) const {
  if (!HasSlot(index)) return EINVAL;
  *clientId = listeners_[index];
  return 0;
}

int AssignInfo::SetListenerAssignment(int32_t index, int32_t partitionId) {
  // Checked against the lists, not the slots: a list must have been added for this consumer first.
  if (index < 0 || static_cast<size_t>(index) >= listenerAssignment_.size()) return EINVAL;
  listenerAssignment_[index].push_back(partitionId);
  return 0;
}

int AssignInfo::GetAssignment(int32_t index, std::vector<int32_t>* partitions) const {
  if (index < 0 || static_cast<size_t>(index) >= listenerAssignment_.size()) return EINVAL;
  *partitions = listenerAssignment_[index];
  return 0;
}

}  // namespace vekt::fs
