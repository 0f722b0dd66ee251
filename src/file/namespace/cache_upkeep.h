// The steps by which a reply is passed on to the caches and the caller. None of them blocks.
#pragma once

#include <cstdint>

#include "file/path/file_caches.h"
#include "proto/common.pb.h"

namespace vekt::fs {

inline bool IsLink(FileType type) { return type == FTSymlink || type == FTVolLink; }

// For an object that a request has changed: takes its new attributes, or forgets the old ones.
inline void RefreshOrForget(FileCaches& caches, Fid fid, bool hasAttr, const AttrMsg& attr) {
  if (hasAttr) {
    caches.GetInodeTable().CacheThisInode(fid, attr);
  } else {
    caches.GetInodeTable().Invalidate(fid, /*force=*/true);
  }
}

template <typename Reply>
void RefreshParent(FileCaches& caches, Fid parent, const Reply& reply) {
  if (reply.has_postparentattr())
    caches.GetInodeTable().CacheThisInode(parent, reply.postparentattr());
}

// The outputs of these two may be null.

inline void ReportAttributes(Fid fid, const AttrMsg& attr, VekClntFileAttr* fattr) {
  if (fattr == nullptr) return;
  GetAttrFromMsg(attr, fattr);
  fattr->fid = fid;
}

template <typename Reply>
void ReportContainerSize(const Reply& reply, uint64_t* bytes) {
  constexpr uint64_t kBytesPerBlock = 8192;
  if (bytes != nullptr && reply.has_containernumblocks()) {
    *bytes = reply.containernumblocks() * kBytesPerBlock;
  }
}

}  // namespace vekt::fs
