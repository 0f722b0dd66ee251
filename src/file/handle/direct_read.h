// A stream's read past its page cache: what its blocking and asynchronous drivers share.
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "file/data/fidmap.h"
#include "file/data/page.h"
#include "file/data/read_args.h"
#include "vekt/export.h"

namespace vekt::fs {

class Inode;
class StreamCore;

// Before a read past the page cache of `length` (at least 1) bytes at `position`: waits until the
// servers can answer it. A failed flush is reported to the writer, not to the read. The overlap
// check covers a hole that only a write further on has made part of the file.
VEKT_EXPORT void FlushBeforeDirectRead(Inode& inode, uint64_t position, uint32_t length);

// Reads into one buffer, in pieces of at most kMaxPiece, until the range or the file ends or a
// piece fails. Its driver, while More(): runs FlushBefore where it may wait for the file's writes,
// reads Piece() and hands the outcome to Took; then takes the result from Finish. One thread at a
// time; the stream is inside an operation throughout.
class VEKT_EXPORT DirectRead {
 public:
  static constexpr uint32_t kMaxPiece = 128 << 10;

  DirectRead(StreamCore& stream, uint8_t* buf, uint64_t position, uint32_t length);

  bool More() const { return result_ >= 0 && done_ < length_ && !eof_; }
  // FlushBeforeDirectRead for the next piece.
  void FlushBefore() const;
  // The next piece's request; `creds` null for the calling thread's user.
  ReadArgs Piece(const CredentialsMsg* creds = nullptr);
  // Its byte count, 0 at the end of the file, or a negated errno.
  void Took(int result);
  // The bytes read, counted to the stream, or the negated errno of the failed piece.
  int Finish();

 private:
  uint64_t at() const { return position_ + done_; }
  uint32_t piece() const { return std::min(length_ - done_, kMaxPiece); }

  StreamCore& stream_;
  uint8_t* const buf_;
  const uint64_t position_;
  const uint32_t length_;
  uint32_t done_ = 0;
  int result_ = 0;
  bool eof_ = false;
  SecondaryFid hint_;
  uint64_t localBytes_ = 0;  // Of the piece under way.
  std::array<iovec, kMaxPiece / BlockSize + 1> iov_;
};

}  // namespace vekt::fs
