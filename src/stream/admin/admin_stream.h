// What every topic operation of the administration client shares: the stream opened for the one
// call, closed when the call's frame goes with the result it recorded, so that a stale table
// (ESTALE) leaves the client's stream cache; and a row key that is freed with its scope.
#pragma once

#include "base/string_ref.h"

namespace vekt::fs {

class RunnelClient;
class RunnelStreamInfo;

class AdminStream {
 public:
  explicit AdminStream(RunnelClient& client) : client_(client) {}
  AdminStream(const AdminStream&) = delete;
  AdminStream& operator=(const AdminStream&) = delete;
  ~AdminStream();

  // Opens the stream afresh (a newly opened one does not join the cache) and reads the id of its
  // topic-metadata family and whether it allows compaction, each output optional. A failure is
  // traced and recorded; the stream, if it opened, is still closed at the end.
  [[nodiscard]] int Open(StringRef streamName, int* topicMetaFamilyId = nullptr,
                         bool* compact = nullptr);

  RunnelStreamInfo* get() const { return sinfo_; }

  // Records what the close is told, and returns it.
  int Result(int result) {
    result_ = result;
    return result;
  }

 private:
  RunnelClient& client_;
  RunnelStreamInfo* sinfo_ = nullptr;
  int result_ = 0;
};

class OwnedRowKey {
 public:
  explicit OwnedRowKey(StringRef key) : key_(key) {}
  OwnedRowKey(const OwnedRowKey&) = delete;
  OwnedRowKey& operator=(const OwnedRowKey&) = delete;
  ~OwnedRowKey() { key_.ReleaseMem(); }
  StringRef get() const { return key_; }

 private:
  StringRef key_;
};

}  // namespace vekt::fs
