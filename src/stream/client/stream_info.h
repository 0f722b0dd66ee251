// The handle of one open stream: its name, its table held open, and the file client of its
// cluster. Shared by count: every open adds a reference and every close gives one back; whoever
// takes the count to 0 destroys the handle, which flushes and closes the table.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/string_ref.h"
#include "file/inode/inode_ref.h"

namespace vekt::fs {

class Inode;
class VekClient;

class RunnelStreamInfo {
 public:
  RunnelStreamInfo(StringRef normalizedName, InodeRef table, VekClient* client);
  ~RunnelStreamInfo();
  RunnelStreamInfo(const RunnelStreamInfo&) = delete;
  RunnelStreamInfo& operator=(const RunnelStreamInfo&) = delete;

  // Flushes what the table's writers buffered and lets the table go.
  static void CloseTable(VekClient* client, InodeRef table);

  // The normalized name; it and its bytes live as long as the handle.
  const StringRef& streamName() const { return name_; }
  Inode* inode() const { return table_.get(); }
  VekClient* vekClient() const { return client_; }

  int32_t refCount() const { return refCount_.load(std::memory_order_acquire); }
  void IncRefCount() { refCount_.fetch_add(1, std::memory_order_relaxed); }
  // The new count.
  int32_t DecRefCount() { return refCount_.fetch_sub(1, std::memory_order_acq_rel) - 1; }

 private:
  const std::string nameCopy_;
  const StringRef name_;
  InodeRef table_;
  VekClient* const client_;
  std::atomic<int32_t> refCount_{0};
};

}  // namespace vekt::fs
