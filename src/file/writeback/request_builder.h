// Gathers written bytes into the blocks of one write request. No lock, no I/O.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>
#include <vector>

#include "cluster/fid.h"
#include "file/data/iov_cursor.h"
#include "file/data/page_batch.h"

namespace vekt::fs {

class CredentialsMsg;
class WriteFileRequest;

// The part of a write that lies in one chunk. Adding to a buffer uses it up from the front.
struct WritePiece {
  // The next add's bytes: as far as the end of their cluster.
  size_t GetClusterLenToAdd() const {
    return std::min<uint64_t>(lenLeft, ClusterSize - clusterOff % ClusterSize);
  }

  IovCursor data;  // Holds at least `lenLeft` bytes.
  size_t lenLeft = 0;
  uint64_t offsetInPrimary = 0;  // In the file.
  uint64_t clusterOff = 0;       // In the chunk.
  Fid filelet = {};              // The chunk.

  const CredentialsMsg* creds = nullptr;  // Null: the calling thread's user.
  uint8_t compressorType = 0;             // For a new request.
  bool canCompress = false;
  bool markCompressFailed = false;
  bool flushInline = false;  // The writer sends each buffer itself.
  bool direct = false;       // And so it may be sent from `data`, uncompressed.
  bool usePrebuf = false;    // A partial block stays open for the next write to complete.
};

// One run of bytes in one chunk, copied, compressed and checksummed as it arrives. It stays within
// what a request may carry: 128 KiB in 64 buffers on the wire, for 512 KiB of data. One thread at
// a time; allocates nothing once it has been used.
class RequestBuilder {
 public:
  static constexpr size_t MaxSendIov = 64;
  static constexpr size_t kMaxDataLength = 512 << 10;

  // Begins an empty request where `piece` begins.
  void Start(const WritePiece& piece);

  // Whether the request is closed to the next cluster of `piece`.
  bool FlushRequired(const WritePiece& piece) const;

  // Takes that cluster, and those after it that fit. Returns whether to send the request now.
  // All or nothing: one that runs out of memory part way throws std::bad_alloc with the request
  // and `piece` as they were before it.
  [[nodiscard]] bool AddClusters(WritePiece& piece);

  // Ends the adding, and gives back the pages that hold nothing. Needs no memory.
  void Close();

  // After Close. Fills the fid, the range, the compressor and the blocks. Returns whether the data
  // lies wholly in the segment, in which case the blocks say where.
  bool Describe(WriteFileRequest* request) const;
  std::span<const iovec> sendIov() const { return sendIOV_; }

  // Gives back the pages; those of the segment only with `releaseShmPages`.
  void Reset(bool releaseShmPages);

  const Fid& fid() const { return fid_; }
  uint64_t startPos() const { return offsetInPrimary_; }
  uint64_t limitPos() const { return offsetInPrimary_ + count_ + prebuflen_; }  // One past the end.
  size_t wirelen() const { return wirelen_; }

 private:
  struct Block {
    uint32_t length;  // As sent.
    uint32_t crc;
    bool compressed;
    bool compressFailed;
  };

  bool AddEachCluster(WritePiece& piece);
  void AddCluster(WritePiece& piece, size_t len);
  bool AddCompressed(IovCursor& data, size_t firstIov);
  void AddPlain(IovCursor& data, size_t len, bool direct, bool mark);
  void NotePlain(uint8_t* bytes, size_t len, bool mark);
  void CopyIntoPrebuf(WritePiece& piece, size_t len);
  void AddPrebufToCluster();

  size_t NextPage() const { return BlocksTouched(0, ctotal_); }
  uint64_t NextOffset() const { return offset_ + count_; }

  Fid fid_;
  uint64_t offset_ = 0;  // In the chunk.
  uint64_t offsetInPrimary_ = 0;
  uint8_t compressorType_ = 0;

  std::vector<Block> blocks_;
  std::vector<iovec> sendIOV_;
  size_t count_ = 0;    // Of file data in blocks_.
  size_t wirelen_ = 0;  // The same as sent.

  // Read as one stream. Compressed blocks are packed; a plain one starts a page.
  PageBatch pages_;
  size_t ctotal_ = 0;

  // A last block that may still grow. It already lies where it will be sent from, in NextPage().
  size_t prebuflen_ = 0;
  bool prebufMarkCompressFailed_ = false;
};

}  // namespace vekt::fs
