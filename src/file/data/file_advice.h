// Tells file servers which data will soon be needed, or no longer is.
#pragma once

#include <cstdint>
#include <string>

#include "vekt/export.h"

namespace vekt::fs {

class AdviseFileRequest;
class ChunkFids;
class ClientCore;
class Inode;
enum AdviseFileType : int;

// Thread-safe; blocks for one exchange per request, and repeats none.
class VEKT_EXPORT FileAdvice {
 public:
  FileAdvice(ClientCore& core, ChunkFids& chunks) : core_(core), chunks_(chunks) {}

  // Advises every chunk of the range, or with `adviseFid` the primary fid alone. A `length` of 0
  // reaches to the end of the file. Fails only for an unknown type or for want of credentials.
  int AdviseFile(const Inode& inode, AdviseFileType type, uint64_t startOff, uint64_t length,
                 bool adviseFid = false, const std::string* accessToken = nullptr,
                 uint64_t tokenExpiryTime = 0);

  // Sends `req`, which lacks only its credentials, to a server of `rwCid`.
  [[nodiscard]] int AdviseFidForRanges(uint32_t rwCid, AdviseFileRequest* req);

 private:
  void SendPiece(const Inode& inode, const AdviseFileRequest& request);

  ClientCore& core_;
  ChunkFids& chunks_;
};

}  // namespace vekt::fs
