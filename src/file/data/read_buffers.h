// Where the data of one read reply lands, and how it reaches the caller intact. No I/O.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>
#include <vector>

#include "file/data/iov_cursor.h"
#include "file/data/page_batch.h"

namespace vekt::fs {

class ReadFileRequest;
class ReadFileResponse;

// Plain data from a socket is received straight into the caller's memory; anything else passes
// through pages. Nothing that a reply says makes it write outside either. One thread at a time:
// SetupReadIovCB runs on the RPC thread while the read waits for its reply.
class ReadBuffers {
 public:
  enum class Outcome : uint8_t {
    kDelivered,
    kDamaged,      // A checksum or a decoder fails, or the reply does not add up.
    kUndecrypted,  // The ciphertext does not open; see decryptError().
  };

  struct Piece {
    IovCursor destination;  // Has room for `length`.
    uint64_t offset = 0;    // Within the fid that is read.
    size_t length = 0;
    bool skipCRCCheck = false;
    std::span<iovec> storedBlocks = {};  // If not empty: deliver each block undecoded, into these.
  };

  // Readies the buffers for one try, whose reply will be `reply`.
  void Prepare(const Piece& piece, const ReadFileResponse* reply);

  // Both name pages of the segment in `request`, for the server to write, unless none are to be
  // had.
  [[nodiscard]] bool OfferCallerPages(ReadFileRequest* request);
  // The spare page takes what a cipher adds.
  [[nodiscard]] bool OfferPoolPages(ReadFileRequest* request, bool withSpare);

  // An RpcIovSetupCallback whose argument is this object.
  static void SetupReadIovCB(void* arg, int numBytesPendingOnWire, bool hasRdmaPayload, int* niovs,
                             iovec** iovp);

  // For a reply that reports success: decrypts, verifies and decodes it into the destination.
  [[nodiscard]] Outcome Deliver();
  int decryptError() const { return decryptError_; }
  // How far the data lies above the start of the caller's first buffer.
  size_t callerShift() const { return callerShift_; }
  // The reply said that the server wrote its blocks into the offered pages by RDMA. A server
  // that could not sends them behind the reply instead.
  bool cameByRdma() const { return byRdma_; }
  // How many of the caller's pages, from the start of the piece's destination, the server was
  // offered.
  size_t callerPagesOffered() const { return callerPages_ ? offered_.size() : 0; }

  // With `abandon`, pages that were offered are never used again.
  void Release(bool abandon = false);

 private:
  struct Block {
    uint32_t length;   // As sent.
    uint32_t skipped;  // Bytes of its page before the first that was asked for.
    uint32_t wanted;
    bool compressed;
  };

  void Place(size_t numBytes);
  bool ListBlocks();
  void LayOutBlocks(std::span<const iovec> pages, bool wholePages, std::vector<iovec>& list) const;
  void ChoosePlainBuffers();
  Outcome Decrypt();
  bool CrcOk() const;
  bool CopyOut();
  bool Expand(const Block& block, int index, const iovec& source, IovCursor& to);
  bool CopyStoredBlocks();

  Piece piece_;
  const ReadFileResponse* reply_ = nullptr;

  std::vector<Block> blocks_;
  size_t plainLength_ = 0;       // Of all blocks, as sent.
  std::vector<iovec> offered_;   // Whole pages that the server may write.
  std::vector<iovec> incoming_;  // For the RPC layer, which may shorten the entries.
  std::vector<iovec> cipher_;
  std::vector<iovec> plain_;  // The blocks end to end; unless direct_, one in each entry.
  PageBatch sharedPages_;
  PageBatch bouncePages_;
  PageBatch cipherPages_;

  size_t wireLength_ = 0;
  bool fits_ = false;    // The reply's blocks agree with the request and with wireLength_.
  bool direct_ = false;  // plain_ is the destination itself.
  bool callerPages_ = false;
  size_t callerShift_ = 0;
  bool byRdma_ = false;
  int decryptError_ = 0;
};

}  // namespace vekt::fs
