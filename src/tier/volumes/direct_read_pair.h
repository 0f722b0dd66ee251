// What a volume read directly from its erasure-coded tier needs: the SDK's EC client and the
// volume's VCD-map table.
#pragma once

#include <memory>

#include "file/inode/inode_ref.h"
#include "tier/volumes/cloud_sdk.h"

namespace vekt::fs {

// Made with the volume's cache entry and shared by the entry and every reader that was handed it.
// The last holder to let go deletes the EC client and drops the table's hold, so neither goes
// while a reader uses it, whatever became of the entry. Immutable, so thread-safe.
class DirectReadPair {
 public:
  DirectReadPair(void* ecClient, delete_ec_client_fn deleteECClient)
      : ecClient_(ecClient), delete_(deleteECClient) {}
  DirectReadPair(const DirectReadPair&) = delete;
  DirectReadPair& operator=(const DirectReadPair&) = delete;
  // Dropping the table's last hold may block: not on a dispatch or RPC thread.
  ~DirectReadPair() {
    if (ecClient_ != nullptr && delete_ != nullptr) delete_(ecClient_);
  }

  void* ecClient() const { return ecClient_; }
  Inode* vcdMapInode() const { return vcdMap_.get(); }
  void SetVcdMap(InodeRef table) { vcdMap_ = std::move(table); }

 private:
  void* const ecClient_;
  const delete_ec_client_fn delete_;
  InodeRef vcdMap_;
};

// A reader's share of a volume's pair. Letting go of it is the release.
using DirectReadHandle = std::shared_ptr<const DirectReadPair>;

}  // namespace vekt::fs
