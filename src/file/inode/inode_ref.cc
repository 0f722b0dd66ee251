/*
 * Keeps an InodeRef's pointer in step with the inode's count: the pointer is cleared only when its
 * hold is dropped or passed to the table to drop.
 */
#include "file/inode/inode_ref.h"

#include "file/inode/inode_tab.h"

namespace vekt::fs {

InodeRef InodeRef::Share(Inode& inode) {
  InodeTab::IncrementRef(inode);
  return InodeRef(&inode);
}

void InodeRef::reset() {
  if (Inode* inode = release()) inode->table().Release(inode);
}

void InodeRef::ResetUnlessLast() {
  if (inode_ != nullptr && InodeTab::ReleaseUnlessLast(*inode_)) inode_ = nullptr;
}

bool InodeRef::TryReset() {
  if (inode_ != nullptr && !inode_->table().TryRelease(inode_)) return false;
  inode_ = nullptr;
  return true;
}

}  // namespace vekt::fs
