// One consumer group's assignment on one topic of one stream, as the listing of a stream's
// consumer groups reports it: the names, an error, the group's consumers (client ids) and the
// partition ids of each. Filled once by the listing, read and destroyed by the C API. A record
// with an error carries no consumer list. Owns all its strings. One thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "base/string_ref.h"

namespace vekt::fs {

class AssignInfo {
 public:
  AssignInfo();
  ~AssignInfo();
  AssignInfo(const AssignInfo&) = delete;
  AssignInfo& operator=(const AssignInfo&) = delete;

  void CopyStream(StringRef stream) { Copy(stream, &stream_); }
  void CopyTopic(StringRef topic) { Copy(topic, &topic_); }
  void CopyGroupId(StringRef groupId) { Copy(groupId, &groupId_); }
  void SetErr(int32_t err) { err_ = err; }
  void SetNumListeners(int32_t n) { numListeners_ = n; }
  // Creates `n` empty consumer slots, once: a record that has slots keeps them.
  void InitListeners(int32_t n);
  // EINVAL for an index outside the slots.
  [[nodiscard]] int SetListener(int32_t index, StringRef clientId);
  void AddListenerAssignment(const std::vector<int32_t>& partitions) {
    listenerAssignment_.push_back(partitions);
  }
  // Appends a partition id to consumer `index`'s list; EINVAL for an index outside the lists.
  [[nodiscard]] int SetListenerAssignment(int32_t index, int32_t partitionId);

  // Null with length 0 for an empty name.
  void GetStream(const char** name, uint32_t* len) const { Get(stream_, name, len); }
  void GetTopic(const char** name, uint32_t* len) const { Get(topic_, name, len); }
  void GetGroupId(const char** name, uint32_t* len) const { Get(groupId_, name, len); }
  void GetErr(int32_t* err) const { *err = err_; }
  void GetNumListeners(int32_t* n) const { *n = numListeners_; }
  void GetListeners(char*** listeners) const { *listeners = listeners_; }
  // EINVAL for an index outside the slots.
  [[nodiscard]] int GetListener(int32_t index, const char** clientId) const;
  // A copy of consumer `index`'s partitions; EINVAL for an index outside the lists, which the C
  // API's consumer count need not match.
  [[nodiscard]] int GetAssignment(int32_t index, std::vector<int32_t>* partitions) const;

 private:
  static void Copy(StringRef from, StringRef* to);
  static void Get(const StringRef& name, const char** out, uint32_t* len);
  bool HasSlot(int32_t index) const {
    return listeners_ != nullptr && index >= 0 && index < numListeners_ && index < numSlots_;
  }

  StringRef stream_;
  StringRef topic_;
  StringRef groupId_;
  int32_t err_ = 0;
  char** listeners_ = nullptr;
  int32_t numListeners_ = 0;
  // The size of `listeners_`, which a later SetNumListeners does not change.
  int32_t numSlots_ = 0;
  std::vector<std::vector<int32_t>> listenerAssignment_;
};

}  // namespace vekt::fs
