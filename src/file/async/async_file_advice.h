// Advice to file servers without blocking: which bytes of a file will soon be needed, or no longer
// are, cut as the blocking FileAdvice cuts them (AdvicePlan).
#pragma once

#include <cstdint>
#include <string>

#include "cluster/call/async.h"

namespace vekt::fs {

class AsyncChunkFids;
class ClientCore;
class CredentialsMsg;
class Inode;
enum AdviseFileType : int;

// Thread-safe. Null `creds` mean the operation's user.
class AsyncFileAdvice {
 public:
  AsyncFileAdvice(ClientCore& core, AsyncChunkFids& fids) : core_(core), fids_(fids) {}

  // One request per piece, one after the other, each a fresh message sent once, to a server of
  // its fid's container found on that fid's queue. A piece without a chunk, without a server or
  // that fails is skipped: 0 once every piece was tried. Otherwise EINVAL for an unknown type, the
  // credentials' error, or the error of a fid lookup, after the pieces before it went out. The
  // held `inode`, and the token if given, must outlive the operation.
  Async AdviseFile(const Inode& inode, AdviseFileType type, uint64_t startOff, uint64_t length,
                   bool adviseFid, const std::string* accessToken, uint64_t tokenExpiryTime,
                   const CredentialsMsg* creds = nullptr);

 private:
  ClientCore& core_;
  AsyncChunkFids& fids_;
};

}  // namespace vekt::fs
