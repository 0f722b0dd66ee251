/*
 * Packs written bytes into the blocks of one write request, with a checksum and a length for each
 * block. A caller begins with Start, asks FlushRequired before each further piece and passes it to
 * AddClusters until that asks for a send; then come Close, Describe and Reset. Whole blocks go
 * through AddCluster, compressed or plain, while a partial tail may wait in the prebuffer for the
 * next write. blocks_ and sendIOV_ describe the same bytes in the same order, and count_, wirelen_
 * and ctotal_ have to move with them.
 */
#include "file/writeback/request_builder.h"

#include <algorithm>
#include <new>
#include <tuple>
#include <utility>

#include "compress/compressor.h"
#include "file/data/shmem.h"
#include "proto/fileserver.pb.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Below these limits there is room for one more cluster, each of whose blocks may straddle a page.
constexpr size_t kMaxWireBeforeAdd = ClusterSize;
constexpr size_t kMaxIovBeforeAdd = RequestBuilder::MaxSendIov - 2 * ClusterSize / BlockSize;

size_t RoomInBlock(uint64_t offset) { return BlockSize - OffsetInLastBlock(offset); }

void Consume(WritePiece& piece, size_t len) {
  piece.offsetInPrimary += len;
  piece.clusterOff += len;
  piece.lenLeft -= len;
}

}  // namespace

// Sets the position only; the counters must already be zero, from construction or Reset, or
// NextOffset() would begin past the piece.
void RequestBuilder::Start(const WritePiece& piece) {
  fid_ = piece.filelet;
  offset_ = piece.clusterOff;
  offsetInPrimary_ = piece.offsetInPrimary;
  compressorType_ = piece.compressorType;
}

// An open prebuffer counts as if it were already a block: its bytes in the position and length
// tests, and one more entry in the buffer test. Since it ends inside a block, a piece that follows
// on without usePrebuf is refused, so AddCluster meets no open prebuffer.
bool RequestBuilder::FlushRequired(const WritePiece& piece) const {
  if (piece.filelet != fid_) {
    VEKT_TRACE(Client, Debug, "FlushRequired: fids don't match, flush");
  } else if (piece.offsetInPrimary != limitPos() || piece.clusterOff != NextOffset() + prebuflen_) {
    VEKT_TRACE(Client, Debug, "FlushRequired: req not contigous, flush");
  } else if (OffsetInLastBlock(piece.clusterOff) != 0 && (prebuflen_ == 0 || !piece.usePrebuf)) {
    // Only a request's first block may begin inside a block of the file.
  } else if (wirelen_ > kMaxWireBeforeAdd || ctotal_ > kMaxWireBeforeAdd) {
    VEKT_TRACE(Client, Debug, "FlushRequired: wirelen > 64k");
  } else if (sendIOV_.size() + (prebuflen_ > 0 ? 1 : 0) > kMaxIovBeforeAdd) {
    VEKT_TRACE(Client, Debug, "FlusherRequired: nsediov reached maximum");
  } else if (count_ + prebuflen_ + piece.GetClusterLenToAdd() > kMaxDataLength) {
    VEKT_TRACE(Client, Debug, "FlushRequired: larger write");
  } else {
    return false;
  }
  return true;
}

bool RequestBuilder::AddClusters(WritePiece& piece) {
  // What an add changes but the bytes that it writes past the request's end, and the pages that
  // it reserves, which the next add uses.
  const WritePiece before = piece;
  const auto saved = std::tuple(blocks_.size(), sendIOV_.size(), count_, wirelen_, ctotal_,
                                prebuflen_, prebufMarkCompressFailed_);
  try {
    return AddEachCluster(piece);
  } catch (const std::bad_alloc&) {
    size_t blocks, iovs;
    std::tie(blocks, iovs, count_, wirelen_, ctotal_, prebuflen_, prebufMarkCompressFailed_) =
        saved;
    // Shrinking is enough to restore the lists, because AddCompressed lengthens only entries that
    // its own add has pushed; those from before are untouched.
    blocks_.resize(blocks);
    sendIOV_.resize(iovs);
    piece = before;
    throw;
  }
}

// The first cluster is taken unchecked, so the caller must have used Start or got false from
// FlushRequired. With usePrebuf, three blocks' worth of bytes in one cluster, beginning a quarter
// into a block, give three quarters to the prebuffer, two whole blocks to AddCluster and the last
// quarter to the prebuffer again.
bool RequestBuilder::AddEachCluster(WritePiece& piece) {
  do {
    size_t len = piece.GetClusterLenToAdd();
    if (!piece.usePrebuf) {
      AddCluster(piece, len);
      continue;
    }
    if (OffsetInLastBlock(piece.clusterOff) != 0) {
      const size_t head = std::min(len, RoomInBlock(piece.clusterOff));
      CopyIntoPrebuf(piece, head);
      len -= head;
    }
    // A rest of exactly one block goes through the prebuffer too, and so is sent plain.
    if (len > BlockSize) {
      AddCluster(piece, len - OffsetInLastBlock(len));
      len = OffsetInLastBlock(len);
    }
    if (len > 0) CopyIntoPrebuf(piece, len);
  } while (piece.lenLeft > 0 && !FlushRequired(piece));
  return piece.lenLeft > 0 || wirelen_ > kMaxWireBeforeAdd;
}

void RequestBuilder::AddCluster(WritePiece& piece, size_t len) {
  VEKT_TRACE(Client, Debug,
             "*>WBUF Enter AddCluster: offsetInPrimary %lld len %lld fid %llu.%llu.%llu off %lld",
             piece.offsetInPrimary, len, VEKT_FID(fid_), piece.clusterOff);
  // AddCompressed reserves nothing itself and may write into two pages, so they must exist by now.
  // Direct pieces are not compressed, and AddPlain reserves a page where it has to copy.
  if (!piece.direct) pages_.Reserve(NextPage() + BlocksTouched(piece.clusterOff, len));
  bool compress = piece.canCompress && piece.clusterOff >= ClusterSize;
  bool mark = piece.markCompressFailed;

  const size_t savedBlocks = blocks_.size(), savedIov = sendIOV_.size();
  const auto saved = std::tuple(piece.data, count_, wirelen_, ctotal_);
  const uint64_t end = piece.clusterOff + len;
  while (NextOffset() < end) {
    const size_t lenInBlock = std::min(end - NextOffset(), RoomInBlock(NextOffset()));
    if (!compress || lenInBlock < BlockSize) {
      AddPlain(piece.data, lenInBlock, piece.direct, mark);
    } else if (piece.direct || !AddCompressed(piece.data, savedIov)) {
      // One failure sends the whole add plain, and tells the server not to try either.
      compress = false;
      mark = true;
      blocks_.resize(savedBlocks);
      sendIOV_.resize(savedIov);
      // Putting count_ back moves NextOffset() to the start of the add, so the loop goes through
      // the blocks again: if the second of three fails, all three end up plain and marked.
      std::tie(piece.data, count_, wirelen_, ctotal_) = saved;
    }
  }
  Consume(piece, len);
}

// Entries from `firstIov` on belong to this add, and may be lengthened.
bool RequestBuilder::AddCompressed(IovCursor& data, size_t firstIov) {
  uint8_t gathered[BlockSize];
  const uint8_t* input = data.Contiguous(BlockSize);
  if (input != nullptr) {
    data.Skip(BlockSize);
  } else {
    data.CopyTo(gathered, BlockSize);
    input = gathered;
  }

  // Output follows straight after the last byte stored. With ctotal_ at one block and 100 bytes,
  // it begins 100 bytes into page 1 and may run on into page 2; at a page's start one page is
  // enough.
  const size_t page = ctotal_ / BlockSize, outPos = OffsetInLastBlock(ctotal_);
  iovec out[2] = {{pages_[page] + outPos, BlockSize - outPos}};
  const int numOut = outPos != 0 ? 2 : 1;
  if (numOut == 2) out[1] = {pages_[page + 1], BlockSize};
  uint16_t length = 0;
  uint32_t crc = 0;
  if (Compressor::Compress(compressorType_, input, BlockSize, out, numOut, &length, &crc) != 0) {
    return false;
  }

  IovCursor(std::span(out, numOut)).Take(length, [&](uint8_t* bytes, size_t size) {
    iovec* const last = sendIOV_.size() > firstIov ? &sendIOV_.back() : nullptr;
    // Output that follows on in memory joins the last entry, so one entry can hold several blocks
    // and the limit on entries is reached later.
    if (last != nullptr && static_cast<uint8_t*>(last->iov_base) + last->iov_len == bytes) {
      last->iov_len += size;
    } else {
      sendIOV_.push_back({bytes, size});
    }
  });
  blocks_.push_back({length, crc, /*compressed=*/true, /*compressFailed=*/false});
  ctotal_ += length;
  wirelen_ += length;
  count_ += BlockSize;
  return true;
}

void RequestBuilder::AddPlain(IovCursor& data, size_t len, bool direct, bool mark) {
  uint8_t* bytes = direct ? data.Contiguous(len) : nullptr;
  if (bytes != nullptr) {
    data.Skip(len);
  } else {
    // ctotal_ is rounded up to a page: at two and a half blocks the bytes go to page 3, and a
    // whole block then leaves ctotal_ at four.
    const size_t page = NextPage();
    pages_.Reserve(page + 1);
    bytes = pages_[page];
    data.CopyTo(bytes, len);
    ctotal_ = page * BlockSize + len;
  }
  NotePlain(bytes, len, mark);
}

void RequestBuilder::NotePlain(uint8_t* bytes, size_t len, bool mark) {
  // Must come before count_ grows, as NextOffset() has to give this block's own start.
  const uint32_t crc = XorCrc32::Of(bytes, len, OffsetInLastBlock(NextOffset()));
  blocks_.push_back({static_cast<uint32_t>(len), crc, /*compressed=*/false, mark});
  sendIOV_.push_back({bytes, len});
  wirelen_ += len;
  count_ += len;
}

void RequestBuilder::CopyIntoPrebuf(WritePiece& piece, size_t len) {
  VEKT_TRACE(Client, Debug, "--- Enter CopyIntoPrebuf --- %lu %d", piece.offsetInPrimary, len);
  if (prebuflen_ == 0) {
    pages_.Reserve(NextPage() + 1);
    // Room for the block that the prebuffer becomes, which Close may add: submitting a buffer
    // needs no memory.
    if (blocks_.size() == blocks_.capacity()) blocks_.reserve(2 * blocks_.size() + 1);
    if (sendIOV_.size() == sendIOV_.capacity()) sendIOV_.reserve(2 * sendIOV_.size() + 1);
    prebufMarkCompressFailed_ = piece.markCompressFailed;
  }
  piece.data.CopyTo(pages_[NextPage()] + prebuflen_, len);
  prebuflen_ += len;
  Consume(piece, len);
  if (OffsetInLastBlock(piece.clusterOff) == 0) AddPrebufToCluster();
}

void RequestBuilder::AddPrebufToCluster() {
  if (prebuflen_ == 0) return;
  VEKT_TRACE(Client, Debug, "--- Enter AddPrebufToCluster --- %llu.%llu.%llu", VEKT_FID(fid_));
  const size_t page = NextPage(), len = std::exchange(prebuflen_, 0);
  ctotal_ = page * BlockSize + len;
  NotePlain(pages_[page], len, prebufMarkCompressFailed_);
}

void RequestBuilder::Close() {
  AddPrebufToCluster();
  // Only now does ctotal_ cover the prebuffer's page; released earlier, that page would be given
  // back with its bytes unsent.
  pages_.Release(/*keep=*/NextPage());
}

bool RequestBuilder::Describe(WriteFileRequest* request) const {
  fid_.CopyTo(request->mutable_fid());
  request->set_offset(offset_);
  request->set_count(count_);
  request->set_compressortype(compressorType_);
  request->clear_blockinfo();

  const Shmem& segment = shmem();
  const bool shared = segment.IovecUsesOnlyShmem(sendIOV_);
  // Walks the entries in step with the blocks: one entry may cover several compressed blocks, and
  // one block may lie in two entries.
  IovCursor sent(sendIOV_);
  for (const Block& block : blocks_) {
    WriteRequestBlockInfo& info = *request->add_blockinfo();
    info.set_length(block.length);
    info.set_iscompressed(block.compressed);
    info.set_crc(block.crc);
    if (block.compressFailed) info.set_compressfailed(true);
    if (!shared) continue;
    sent.Take(block.length, [&](uint8_t* bytes, size_t size) {
      ShmIovec& place = *info.add_shmiov();
      place.set_base(segment.GetShmOff(bytes));
      place.set_len(size);
    });
  }
  return shared;
}

void RequestBuilder::Reset(bool releaseShmPages) {
  releaseShmPages ? pages_.Release() : pages_.Abandon();
  blocks_.clear();
  sendIOV_.clear();
  count_ = wirelen_ = ctotal_ = prebuflen_ = 0;
}

}  // namespace vekt::fs
