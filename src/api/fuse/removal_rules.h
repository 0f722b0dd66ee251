// What a removal by fid decides, for both the blocking and the asynchronous entry.
#pragma once

#include "file/inode/file_attr.h"
#include "file/inode/inode_ref.h"
#include "file/inode/inode_tab.h"
#include "proto/common.pb.h"

namespace vekt::fs {

// How a child that is open here is removed. A refused removal leaves its inode as it was; a done
// one gives back the marking's hold, so that the last close can come. Each ending hands that hold
// out: dropping it may be the last release, which may block.
class OpenChild {
 public:
  OpenChild(InodeTab& inodes, const Fid& child, const Fid& parent)
      : inodes_(inodes), held_(inodes.MarkDelete(child, parent, &before_)) {}

  bool open() const { return static_cast<bool>(held_); }

  // A directory's name may be reused at once, so its last release must not unlink it.
  InodeRef RemovedDirectory() {
    inodes_.ForgetEntry(*held_);
    return std::move(held_);
  }
  // The hide has recorded the hidden name in the inode; its last release unlinks that.
  InodeRef Hidden() { return std::move(held_); }
  InodeRef Refused() {
    inodes_.RestoreDeleteMark(*held_, before_);
    return std::move(held_);
  }

 private:
  InodeTab& inodes_;
  InodeTab::DeleteMark before_;
  InodeRef held_;
};

// A key-value table, which a removal may be asked to refuse.
inline bool IsKvTable(const VekClntFileAttr& fattr) {
  return fattr.fileType == FTKvstore && fattr.filesubType == FSTKvTable;
}

}  // namespace vekt::fs
