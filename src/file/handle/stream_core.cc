#include "file/handle/stream_core.h"

#include <algorithm>

#include "file/data/page.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

CapturedUser populateCreds(const CredentialsMsg* creds) {
  return creds != nullptr ? UserInfo::From(*creds) : ThreadUser::Capture();
}

}  // namespace

StreamCore::StreamCore(DataPath& data, InodeRef inode, const StreamOptions& options)
    : data_(data),
      inode_(std::move(inode)),
      client_(inode_->client()),
      user_(populateCreds(options.creds)),
      raLock_(options.lock),
      type_(options.type) {}

bool StreamCore::ReadWriteAllowed() const {
  if (exiting_) {
    VEKT_TRACE(LibHdfsApiSupport, Err, "File %p is closed, cannot perform op ", this);
    return false;
  }
  if (!inode_->valid()) {
    VEKT_TRACE(LibHdfsApiSupport, Err, "File %s doesn't have valid inode, cannot perform op ",
               inode_->name());
    return false;
  }
  return true;
}

// Pages are fetched whole and ahead, so more may have been fetched than was delivered.
uint64_t StreamCore::localBytesRead() const {
  return std::min<uint64_t>(localBytesRead_, totalBytesRead_);
}

std::span<iovec> fillIov(std::span<iovec> iov, void* buf, uint64_t startOff, size_t length) {
  VEKT_TRACE(LibHdfsApiSupport, Debug,
             "libhdfs fillIov: numIov: %lld, startOff: %llu, length: %lld", iov.size(), startOff,
             length);
  size_t used = 0;
  for (size_t done = 0; done < length && used < iov.size(); ++used) {
    const size_t piece = std::min(BlockSize - OffsetInLastBlock(startOff + done), length - done);
    iov[used] = {static_cast<uint8_t*>(buf) + done, piece};
    done += piece;
  }
  return iov.first(used);
}

}  // namespace vekt::fs
