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

bool InodeRef::TryReset() {
  if (inode_ != nullptr && !inode_->table().TryRelease(inode_)) return false;
  inode_ = nullptr;
  return true;
}

}  // namespace vekt::fs
