/*
 * Finds room for the data of one read reply, then checks it and turns it into the caller's bytes.
 * Prepare starts each try, an Offer method may add segment pages to the request, SetupReadIovCB
 * chooses where socket bytes land, and Deliver finishes the work. Encrypted bytes pass from
 * cipher_ to plain_, which is either the destination itself or pages to copy from. Deliver goes by
 * wireLength_: zero means that nothing followed the reply, so any blocks must lie in the offered
 * pages.
 */
#include "file/data/read_buffers.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "compress/compressor.h"
#include "file/data/shmem.h"
#include "proto/fileserver.pb.h"
#include "security/payload_cipher.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

uint8_t* Bytes(const iovec& entry) { return static_cast<uint8_t*>(entry.iov_base); }

size_t CipherLength(size_t plainLength) {
  return PayloadCipher::GetEncryptedSize(static_cast<int>(plainLength));
}

}  // namespace

// Empties what belongs to one try but keeps the page batches for reuse. cipher_ has to be cleared
// here, because Deliver takes a non-empty one to mean that there is something to decrypt.
void ReadBuffers::Prepare(const Piece& piece, const ReadFileResponse* reply) {
  piece_ = piece;
  reply_ = reply;
  offered_.clear();
  cipher_.clear();
  wireLength_ = callerShift_ = 0;
  fits_ = direct_ = callerPages_ = byRdma_ = false;
}

// All entries are checked before the first is offered, so a refusal leaves the request untouched.
// A piece of 8192 bytes at offset 12288 touches two pages: the first entry must be 4096 bytes
// long, and the second, being the last, may be shorter than a page.
bool ReadBuffers::OfferCallerPages(ReadFileRequest* request) {
  const size_t numPages = BlocksTouched(piece_.offset, piece_.length);
  const std::span<const iovec> caller = piece_.destination.rest();
  if (!piece_.destination.atEntryStart() || caller.size() < numPages) return false;
  for (size_t i = 0; i < numPages; ++i) {
    const size_t room = BlockSize - (i == 0 ? OffsetInLastBlock(piece_.offset) : 0);
    const bool onePage =
        caller[i].iov_len == room || (i + 1 == numPages && caller[i].iov_len < room);
    // The first entry must start its page too, though its data may belong further up: the request
    // names pages by index, with no offset inside them.
    if (!onePage || !shmem().Contains(caller[i].iov_base, BlockSize) ||
        OffsetInLastBlock(shmem().GetShmOff(caller[i].iov_base)) != 0) {
      return false;
    }
  }
  for (const iovec& entry : caller.first(numPages)) {
    offered_.push_back({entry.iov_base, BlockSize});
    request->add_shmindex(shmem().GetPageIndex(entry.iov_base));
  }
  VEKT_TRACE(Client, Debug, "Using caller passed shared memory for read");
  return callerPages_ = true;
}

bool ReadBuffers::OfferPoolPages(ReadFileRequest* request, bool withSpare) {
  const size_t numPages = BlocksTouched(piece_.offset, piece_.length) + (withSpare ? 1 : 0);
  if (!sharedPages_.ReserveShared(numPages)) return false;
  for (const iovec& page : sharedPages_.pages().first(numPages)) {
    offered_.push_back(page);
    request->add_shmindex(shmem().GetPageIndex(page.iov_base));
  }
  return true;
}

void ReadBuffers::Release(bool abandon) {
  // Only segment pages are offered to a server, so the heap pages go back to their pool either
  // way.
  abandon ? sharedPages_.Abandon() : sharedPages_.Release();
  bouncePages_.Release();
  cipherPages_.Release();
}

// Block i stands for page i of the piece. Returns whether they make up the reply's count exactly.
bool ReadBuffers::ListBlocks() {
  const size_t numPages = BlocksTouched(piece_.offset, piece_.length);
  const bool described = reply_->blockinfo_size() > 0;
  const bool asStored = !piece_.storedBlocks.empty();
  size_t left = reply_->count();
  const size_t numBlocks =
      described ? reply_->blockinfo_size() : BlocksTouched(piece_.offset, left);
  if (left > piece_.length || numBlocks > numPages) return false;

  blocks_.clear();
  plainLength_ = 0;
  // For 16384 bytes at offset 12288, wanted becomes 4096, 8192 and 4096, and left ends at 0.
  for (size_t i = 0; i < numBlocks; ++i) {
    const uint32_t skipped = i == 0 ? OffsetInLastBlock(piece_.offset) : 0;
    const uint32_t wanted = std::min(left, BlockSize - skipped);
    Block block = {wanted, skipped, wanted, false};
    if (described) {
      block.length = reply_->blockinfo(i).length();
      block.compressed = reply_->blockinfo(i).iscompressed();
    }
    // A plain block must fill its share exactly, or the blocks behind it would land at the wrong
    // offsets. A compressed one may have any length up to a page.
    if (block.length > BlockSize - (block.compressed ? 0 : skipped)) return false;
    if (!asStored && !block.compressed && block.length != wanted) return false;
    VEKT_TRACE(Client, Debug, "%lld: rbi->len=%llu comp(%lld)", i, block.length, block.compressed);
    blocks_.push_back(block);
    plainLength_ += block.length;
    left -= wanted;
  }
  return left == 0 || asStored;
}

// One block in each page, which is also how an RDMA reply is taken to lie. In `wholePages` plain
// bytes lie where they do in the file's page.
void ReadBuffers::LayOutBlocks(std::span<const iovec> pages, bool wholePages,
                               std::vector<iovec>& list) const {
  list.clear();
  for (size_t i = 0; i < blocks_.size(); ++i) {
    const Block& block = blocks_[i];
    const size_t start = wholePages && !block.compressed ? block.skipped : 0;
    list.push_back({Bytes(pages[i]) + start, block.length});
  }
}

// For blocks that come from the socket or out of the cipher.
void ReadBuffers::ChoosePlainBuffers() {
  // A single compressed block sends all of them through bounce pages: received end to end in the
  // destination, its stored length would shift whatever follows.
  direct_ = piece_.storedBlocks.empty() && std::ranges::none_of(blocks_, &Block::compressed);
  if (direct_) {
    plain_.clear();
    IovCursor(piece_.destination).Describe(plainLength_, plain_);
  } else {
    bouncePages_.ReserveRegular(blocks_.size());
    LayOutBlocks(bouncePages_.pages(), /*wholePages=*/false, plain_);
  }
}

void ReadBuffers::SetupReadIovCB(void* arg, int numBytesPendingOnWire, bool hasRdmaPayload,
                                 int* niovs, iovec** iovp) {
  auto& self = *static_cast<ReadBuffers*>(arg);
  self.byRdma_ = hasRdmaPayload;
  if (numBytesPendingOnWire <= 0) return;
  self.Place(numBytesPendingOnWire);
  VEKT_TRACE(Client, Debug,
             "SetupRd(%llu, %llu) bInfo(%lld) hasRdmaPayload(%d) isCompressed(%d) hasDataKey(%d)",
             self.piece_.offset, self.piece_.length, self.reply_->blockinfo_size(), hasRdmaPayload,
             std::ranges::any_of(self.blocks_, &Block::compressed), self.reply_->has_datakey());
  *niovs = static_cast<int>(self.incoming_.size());
  *iovp = self.incoming_.data();
}

void ReadBuffers::Place(size_t numBytes) {
  const bool encrypted = reply_->has_datakey();
  wireLength_ = numBytes;
  // The order matters: ListBlocks computes the plainLength_ that the last comparison uses, and an
  // error reply is not examined for blocks at all.
  fits_ = reply_->status() == 0 && ListBlocks() &&
          numBytes == (encrypted ? CipherLength(plainLength_) : plainLength_);
  if (!fits_) {
    // Drained into one page, so that the connection's other calls come to no harm.
    bouncePages_.ReserveRegular(1);
    // Every entry names the same page, each overwriting the last: 20000 bytes take three entries
    // but one page. With fits_ false, Deliver does not read it.
    incoming_.assign(BlocksTouched(0, numBytes), bouncePages_.pages().front());
  } else if (encrypted) {
    cipherPages_.ReserveRegular(BlocksTouched(0, numBytes));
    IovCursor(cipherPages_.pages()).Describe(numBytes, cipher_);
    // A copy, so that entries shortened while receiving leave cipher_ whole for Decrypt; plain_ is
    // copied below for the same reason, with CrcOk as its reader.
    incoming_ = cipher_;
  } else {
    ChoosePlainBuffers();
    incoming_ = plain_;
  }
}

ReadBuffers::Outcome ReadBuffers::Deliver() {
  if (wireLength_ == 0) {
    fits_ = ListBlocks();
    if (fits_ && plainLength_ == 0 && offered_.empty()) {
      ChoosePlainBuffers();
    } else if (fits_ && reply_->has_datakey()) {
      const size_t length = CipherLength(plainLength_);
      // Ciphertext runs on from page to page, so only its total must fit. It is refused in the
      // caller's pages, since Decrypt may write its output into that same memory.
      fits_ = length <= offered_.size() * BlockSize && !callerPages_;
      IovCursor(offered_).Describe(length, cipher_);
    } else if (fits_ = fits_ && blocks_.size() <= offered_.size(); fits_) {
      // A server that is not remote leaves plain bytes at their place in the file's page; from a
      // remote one each block starts its page.
      LayOutBlocks(offered_, /*wholePages=*/!reply_->isremote(), plain_);
    }
  }
  if (!fits_) {
    VEKT_TRACE(Client, Err,
               "*** Read: reply of %u bytes in %d blocks, %llu sent, does not fit %llu",
               reply_->count(), reply_->blockinfo_size(), wireLength_, piece_.length);
    return Outcome::kDamaged;
  }
  if (!cipher_.empty() && Decrypt() != Outcome::kDelivered) return Outcome::kUndecrypted;
  // Checksums cover the blocks as sent, so they are compared before anything is expanded. If
  // direct_ is set, the bytes are in the caller's memory already, and a mismatch leaves them
  // there.
  if (!piece_.skipCRCCheck && !CrcOk()) return Outcome::kDamaged;
  const bool copied = direct_ || (piece_.storedBlocks.empty() ? CopyOut() : CopyStoredBlocks());
  return copied ? Outcome::kDelivered : Outcome::kDamaged;
}

ReadBuffers::Outcome ReadBuffers::Decrypt() {
  ChoosePlainBuffers();
  decryptError_ =
      PayloadCipher::Decrypt(&reply_->datakey(), cipher_.data(), static_cast<int>(cipher_.size()),
                             plain_.data(), static_cast<int>(plain_.size()), nullptr);
  return decryptError_ == 0 ? Outcome::kDelivered : Outcome::kUndecrypted;
}

bool ReadBuffers::CrcOk() const {
  IovCursor sent(plain_);
  for (int i = 0; i < reply_->blockinfo_size(); ++i) {
    const Block& block = blocks_[i];
    const uint32_t expected = reply_->blockinfo(i).crc();
    // The rotation below allows for that: skipped 4098 gives 4098 % 4 * 8 = 16 bits, while a
    // multiple of 4 gives none.
    const uint32_t crc = sent.Checksum(block.length, block.skipped);
    // A compressed block comes whole, so a server may also count its lanes from its own start.
    if (crc == expected ||
        (block.compressed && std::rotr(crc, block.skipped % 4 * 8) == expected)) {
      continue;
    }
    VEKT_TRACE(Client, Err,
               "*** Read: CRC FAILURE on%s block %lld, bad crc %x, expect %x eof(%lld) len(%lld) "
               "isRemote(%lld)",
               block.compressed ? " Compressed" : "", i, crc, expected, reply_->eof(), block.length,
               reply_->isremote());
    return false;
  }
  return true;
}

bool ReadBuffers::CopyOut() {
  IovCursor to = piece_.destination;
  for (size_t i = 0; i < blocks_.size(); ++i) {
    const Block& block = blocks_[i];
    if (block.compressed) {
      if (!Expand(block, static_cast<int>(i), plain_[i], to)) return false;
    } else if (callerPages_) {
      if (i == 0) callerShift_ = Bytes(plain_[0]) - Bytes(offered_[0]);
      to.Skip(block.wanted);
    } else {
      to.CopyFrom(Bytes(plain_[i]), block.wanted);
    }
  }
  return true;
}

bool ReadBuffers::Expand(const Block& block, int index, const iovec& source, IovCursor& to) {
  const ReadResponseBlockInfo& info = reply_->blockinfo(index);
  const uint32_t type = info.has_compressortype() ? info.compressortype() : DefaultCompressionType;
  // Expands straight into the destination only when the whole page is wanted and has one run of
  // memory. The caller's own pages are excluded, because the compressed source may lie in the very
  // page to be written.
  uint8_t* const inPlace =
      block.wanted == BlockSize && !callerPages_ ? to.Contiguous(BlockSize) : nullptr;
  uint8_t spare[BlockSize];
  const int result = Compressor::Decompress(type, &source, 1, inPlace ? inPlace : spare, BlockSize);
  if (result != static_cast<int>(BlockSize)) {
    VEKT_TRACE(Client, Err, "*** Read: block %lld of type %u does not decompress, error %d", index,
               type, result);
    return false;
  }
  inPlace ? to.Skip(BlockSize) : to.CopyFrom(spare + block.skipped, block.wanted);
  return true;
}

bool ReadBuffers::CopyStoredBlocks() {
  const std::span<iovec> to = piece_.storedBlocks;
  // Both checks finish before the first copy, so a refusal leaves the caller's buffers and lengths
  // as they were. Entries beyond the reply's last block keep their lengths even on success.
  if (plain_.size() > to.size()) return false;
  for (size_t i = 0; i < plain_.size(); ++i) {
    if (plain_[i].iov_len > to[i].iov_len) return false;
  }
  for (size_t i = 0; i < plain_.size(); ++i) {
    std::memcpy(to[i].iov_base, plain_[i].iov_base, plain_[i].iov_len);
    to[i].iov_len = plain_[i].iov_len;
  }
  return true;
}

}  // namespace vekt::fs
