// Tells file servers which data will soon be needed, or no longer is.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "file/data/file_layout.h"
#include "vekt/export.h"

namespace vekt::fs {

class AdviseFileRequest;
class ChunkFids;
class ClientCore;
class Inode;
enum AdviseFileType : int;

// The pieces that an advice of a file's range goes out in, free of I/O; both drivers run it. The
// range is cut at the file's end, and then where its storage changes fid: at 64 KiB and at every
// chunk's end; with `adviseFid` it is one piece, for the primary fid.
class AdvicePlan {
 public:
  // A `length` of 0 reaches to the end of the file.
  AdvicePlan(const Inode& inode, uint64_t startOff, uint64_t length, bool adviseFid);

  // The next piece, at file offset `*fileOff`; false once the range is done.
  bool Next(ChunkPiece* piece, uint64_t* fileOff) {
    if (left_ == 0) return false;
    *piece = layout_.Cut(off_, left_);
    *fileOff = off_;
    off_ += piece->length;
    left_ -= piece->length;
    return true;
  }

 private:
  FileLayout layout_;
  uint64_t off_;
  uint64_t left_;
};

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
