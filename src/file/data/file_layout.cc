/*
 * Copies an inode's layout into a plain value, and names an inode for traces even when null.
 */
#include "file/data/file_layout.h"

#include "file/inode/inode.h"

namespace vekt::fs {

FileLayout FileLayout::Of(const Inode& inode) {
  return {inode.primaryFid(), inode.chunkSize(), inode.dataInPrimaryFid(), inode.isFilelet()};
}

std::string NameOf(const Inode* inode) { return inode != nullptr ? inode->name() : ""; }

}  // namespace vekt::fs
