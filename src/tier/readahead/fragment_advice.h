// The advice that warms offloaded data ahead of a read, without a thread that waits: one fragment
// of a backend file, or one whole stripelet of an open file's read-ahead.
#pragma once

#include <cstdint>
#include <string>

#include "cluster/call/async.h"
#include "file/async/async_file_advice.h"
#include "proto/common.pb.h"

namespace vekt::fs {

class AsyncAttributes;
class AsyncChunkFids;
class ClientCore;
class Inode;
class InodeTab;

// One per client. Thread-safe. Its steps run where the attribute lookup and the advice complete,
// as the operation's user; only the last release of a backend inode runs in Blocking().
class AsyncFragmentAdvice {
 public:
  AsyncFragmentAdvice(ClientCore& core, AsyncChunkFids& fids, AsyncAttributes& attrs,
                      InodeTab& inodes)
      : attrs_(attrs), inodes_(inodes), advice_(core, fids) {}

  // Asks the server of the backend file `fid` to bring `raLength` bytes at `raOffset` in, with
  // the access token if one is given, for the read-ahead of the held `inode`, whose set of
  // offline containers it consults and marks. `*result`: 0 or the advice's error, -ENODEV for a
  // container marked offline (nothing sent), the negated error of the attribute lookup (which
  // marks the container), -ENOENT for a file smaller than `ecStripeletSize` on an erasure-coded
  // tier or one that cannot be opened. Ends with 0. The token must outlive it.
  Async TieredFragAdvise(Inode& inode, FidMsg fid, uint64_t raOffset, uint32_t raLength,
                         const std::string* accessToken, uint64_t tokenExpiryTime,
                         uint64_t ecStripeletSize, int* result);

  // The read-ahead of one stripelet, backend file `fid`, of the held `inode`: its advice without
  // a token, whose failure is only traced. Ends with 0; the piece that runs it gives back its
  // hold and its count of the file's read-ahead.
  Async TieredStripeletAdvise(Inode& inode, FidMsg fid, uint64_t raOffset, uint64_t raLength,
                              uint64_t ecStripeletSize);

 private:
  AsyncAttributes& attrs_;
  InodeTab& inodes_;
  AsyncFileAdvice advice_;
};

}  // namespace vekt::fs
