// What one chunk read holds while its strategies run: a window of 8 KiB per block of the widened
// range over the caller's buffers, the range's tokens, and the pages that take stored or encrypted
// bytes. The blocking and the asynchronous chunk reads both run on it, so that they place, check
// and copy out alike.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>
#include <vector>

#include "file/data/iov_cursor.h"
#include "tier/read/chunk_read.h"
#include "tier/read/fragment_reads.h"
#include "tier/tokens/stripelet_token.h"

namespace vekt::fs {

// Pages taken for a read and given back, however it ends.
class ReadPages {
 public:
  ReadPages() = default;
  ReadPages(const ReadPages&) = delete;
  ReadPages& operator=(const ReadPages&) = delete;
  ~ReadPages() { Free(); }

  void Take(size_t count);
  void Free();
  std::span<const iovec> get() const { return pages_; }

 private:
  std::vector<iovec> pages_;
};

// One read of a piece, on one thread at a time. A block that lies whole in one of the caller's
// buffers is read there; any other, the partial first and last blocks among them, goes through a
// page of its own, copied out once the data has checked out.
class ChunkReadBuffers {
 public:
  ChunkReadBuffers(std::span<const iovec> iov, const PaddedRange& range, uint32_t reqLength);
  ChunkReadBuffers(const ChunkReadBuffers&) = delete;
  ChunkReadBuffers& operator=(const ChunkReadBuffers&) = delete;
  ~ChunkReadBuffers();

  std::span<StripeletTokenParam> tokens() { return tokens_; }
  bool* isCompressed() { return &isCompressed_; }
  bool* wireSecurityEnabled() { return &wireSecurityEnabled_; }

  // Before the tokens are fetched (again): the pages of the last fetch go.
  void BeforeFetch();
  // The fetch of chunk `fid`'s tokens ended with `err`; on success takes the pages that their
  // flags call for. The plan's next step.
  ChunkReadPlan::Action AfterFetch(ChunkReadPlan& plan, int err, const FidMsg& fid,
                                   uint32_t chunkIdx, bool eof);
  // A strategy's read ended with `err`, a negated errno or not: checks what it fetched. The
  // plan's next step.
  ChunkReadPlan::Action AfterRead(ChunkReadPlan& plan, int err);
  // Before the wait that the plan asks for.
  static void TraceBackOff(const ChunkReadPlan& plan, const FidMsg& fid, bool hardMount);

  // The output's block windows; where the strategies put offloaded bytes; and the buffers for
  // encrypted gateway data in `state`, empty when there are none.
  std::span<const iovec> windows() const { return windows_; }
  std::span<const iovec> dest() const { return isCompressed_ ? stored_.get() : windows(); }
  std::span<const iovec> cipher(ReadState state) const;
  // How the read that the plan calls for now goes.
  TieredDataReadOptions Options(const ChunkReadPlan& plan, uint64_t ecStripeletSize) const;

  // Checks (and expands) what a strategy fetched. 0 with the bytes of the widened range that it
  // gives, or kTieredBlockBad, also for a token that no strategy read.
  [[nodiscard]] int Process(int* bytesRead);
  void Fetched();

  // Places the first `length` bytes of the piece that went through pages of their own.
  void CopyOut(uint64_t length);

 private:
  struct Bounce {
    size_t block;
    uint64_t lo, hi;  // The bytes of the piece that it holds.
    IovCursor at;     // Where they go.
  };

  const PaddedRange range_;
  std::vector<iovec> windows_;
  std::vector<Bounce> bounces_;
  std::vector<StripeletTokenParam> tokens_;
  ReadPages stored_;  // The fetched bytes in stored form, when that is not the output's.
  ReadPages sealed_;  // The gateway's encrypted bytes.
  bool isCompressed_ = false;
  bool wireSecurityEnabled_ = false;
};

}  // namespace vekt::fs
