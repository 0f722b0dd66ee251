#pragma once

#include <utility>

#include "vekt/export.h"

namespace vekt::fs {

class Inode;

// One hold on an inode, or none. Dropping the last hold may block (see InodeTab::Release), so a
// dispatch or RPC thread uses TryReset.
class VEKT_EXPORT InodeRef {
 public:
  InodeRef() = default;
  InodeRef(InodeRef&& other) noexcept : inode_(other.release()) {}
  InodeRef& operator=(InodeRef&& other) noexcept {
    InodeRef old(std::exchange(inode_, other.release()));
    return *this;
  }
  ~InodeRef() {
    if (inode_ != nullptr) reset();
  }

  // A further hold on an inode that the caller knows to be held. Takes no lock.
  static InodeRef Share(Inode& inode);
  // For a hold that crosses a C or Java interface: `release` hands it out, Adopt takes it back.
  static InodeRef Adopt(Inode* inode) { return InodeRef(inode); }
  [[nodiscard]] Inode* release() { return std::exchange(inode_, nullptr); }

  void reset();
  // Like reset, but keeps the hold and returns false if dropping it would block.
  [[nodiscard]] bool TryReset();
  // Keeps the hold if it is the only one. Takes no lock.
  void ResetUnlessLast();

  Inode* get() const { return inode_; }
  Inode* operator->() const { return inode_; }
  Inode& operator*() const { return *inode_; }
  explicit operator bool() const { return inode_ != nullptr; }

 private:
  explicit InodeRef(Inode* inode) : inode_(inode) {}

  Inode* inode_ = nullptr;
};

}  // namespace vekt::fs
