/*
 * Reads an offloaded file piece by piece. TieredReadPlan keeps the offset, the bytes placed and
 * the error, and TieredReadRPC drives it: Next cuts a piece, the fid lookup and the chunk read
 * run, and their outcome goes back to the plan. Only Done moves the offset, so a piece that ends
 * without it is offered again, which is how a stale fid gets its second try. A changed layout ends
 * the read with an error once the attributes have been fetched anew.
 */
#include "tier/read/tiered_reader.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "cluster/identity/thread_user.h"
#include "file/data/chunk_fids.h"
#include "file/data/iov_cursor.h"
#include "file/data/read_args.h"
#include "file/inode/file_attr.h"
#include "file/inode/inode.h"
#include "file/inode/inode_tab.h"
#include "file/path/attr_reader.h"
#include "tier/read/chunk_read.h"
#include "tier/read/tiered_data.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr const char* kReadRpc = "TieredReadRPC";
constexpr uint64_t kFirstPiece = 65536;

}  // namespace

uint32_t TieredChunkIndex(uint64_t chunkSize, uint64_t offset) {
  if (chunkSize == 0) return 0;
  // With chunks of 1 MiB, offset 0 gives 0, offset 65536 gives 0 + 1 = 1 and offset 1048576 gives
  // 1 + 1 = 2.
  return static_cast<uint32_t>(offset / chunkSize + (offset >= kFirstPiece ? 1 : 0));
}

// The end is clipped to the file size but never falls below the start, so that endOff_ - off_
// cannot wrap. In a file of 100000 bytes, 20000 bytes at 90000 end at 100000, while a request at
// 120000 ends where it starts.
TieredReadPlan::TieredReadPlan(uint64_t fileSize, uint64_t chunkSize, uint64_t reqOff,
                               uint32_t reqLength)
    : chunkSize_(chunkSize),
      reqLength_(reqLength),
      pastEnd_(reqOff >= fileSize && reqLength > 0),
      off_(reqOff),
      endOff_(std::min(reqOff + reqLength, std::max(fileSize, reqOff))) {}

// Changes nothing in the plan: until Done or EndOfFile is called, it gives the same piece again.
bool TieredReadPlan::Next(TieredPiece* piece) {
  if (over_ || pastEnd_ || off_ >= endOff_) return false;
  const uint64_t left = endOff_ - off_;
  // Without a chunk size the file offset serves as the chunk offset, and only kMaxPiece limits the
  // piece.
  uint64_t chunkOff = off_;
  uint64_t length = left;
  if (chunkSize_ != 0 && off_ < kFirstPiece) {
    length = std::min(kFirstPiece - off_, left);
  } else if (chunkSize_ != 0) {
    // With chunks of 1 MiB, offset 1000000 and 200000 bytes left, the piece is 48576 bytes at
    // chunk offset 1000000; the next one is 151424 bytes at chunk offset 0.
    chunkOff = off_ % chunkSize_;
    length = std::min(chunkSize_ - chunkOff, left);
  }
  *piece = {.fileOff = off_,
            .chunkIdx = TieredChunkIndex(chunkSize_, off_),
            .chunkOff = chunkOff,
            .length = static_cast<uint32_t>(std::min<uint64_t>(length, kMaxPiece))};
  return true;
}

void TieredReadPlan::Done(int result) {
  if (result < 0) {
    // The bytes placed before stay unreported: a short count would read as the end of the file.
    err_ = result;
    over_ = true;
    return;
  }
  // After earlier bytes this ends the read with a short count; as the first outcome it is an I/O
  // error.
  if (result == 0) {
    // Nothing placed would read the same piece for ever.
    err_ = retBytes_ > 0 ? 0 : -EIO;
    over_ = true;
    return;
  }
  // Advancing by the bytes read rather than the piece's length lets a short chunk read go on at
  // the first byte still missing.
  off_ += static_cast<uint64_t>(result);
  retBytes_ += static_cast<uint64_t>(result);
}

bool TieredReadPlan::Located(const Inode& inode, const TieredPiece& piece, int err,
                             const FidLookup& lookup, std::span<const iovec> iov,
                             std::vector<iovec>* window, FidMsg* fid, bool* eofp) {
  if (err != 0) {
    VEKT_TRACE(Client, Debug,
               "%s: GetFidForOffset failed for file %s, off %lld len %lld, error %lld",
               "GetNextFidToReadDone", inode.name(), piece.fileOff, piece.length, err);
    Done(-err);
    return false;
  }
  if (lookup.eof) {
    *eofp = true;
    EndOfFile();
    return false;
  }
  window->clear();
  // Pieces fill `iov` in order, so the bytes placed so far are also this piece's position in it.
  IovCursor at(iov);
  at.Skip(placed());
  at.Describe(piece.length, *window);
  // A zero cid marks a hole. It counts as fully read, so the caller goes straight on to the next
  // piece.
  if (lookup.fid.cid == 0) {
    TieredHoleRead(*window);
    VEKT_TRACE(Client, Debug, "%s: hole chunk lenToRead %d", "GetNextFidToReadDone", piece.length);
    Done(static_cast<int>(piece.length));
    return false;
  }
  lookup.fid.CopyTo(fid);
  return true;
}

bool TieredReadPlan::StaleFid(const Inode& inode, const TieredPiece& piece, int r) {
  // A second -ESTALE at the same offset is refused here and reaches ChunkRead as an ordinary
  // failure, which keeps the retry from going round for ever.
  if (r != -ESTALE || staleAt_ == piece.fileOff) return false;
  staleAt_ = piece.fileOff;
  VEKT_TRACE(Client, Debug, "%s: %s, Got ESTALE, retry-ing read for off %lld, len %lld", kReadRpc,
             inode.name(), piece.fileOff, piece.length);
  return true;
}

bool TieredReadPlan::ChunkRead(const Inode& inode, const TieredPiece& piece, int r) {
  if (r < 0) {
    VEKT_TRACE(Client, Debug,
               "%s: TieredChunkRead failed for file %s, off %lld len %lld chunkIdx %d err %lld",
               r == -EFAULT ? "HandleEFaultError" : "TieredChunkReadDone", inode.name(),
               piece.fileOff, piece.length, piece.chunkIdx, r);
  }
  // The plan is left as it was, so the caller must follow with Refreshed; otherwise Next would
  // give the same piece again.
  if (r == -EFAULT) return true;
  if (r > 0) VEKT_TRACE(Client, Debug, "%s: bytes read %d", "TieredChunkReadDone", r);
  if (r == 0) VEKT_TRACE(Client, Err, "%s: err %d", "TieredChunkReadDone", r);
  Done(r);
  return false;
}

void TieredReadPlan::Refreshed(const Inode& inode, const TieredPiece& piece, int err) {
  if (err != 0) {
    VEKT_TRACE(Client, Debug, "GetAttr failed for file %s, off %lld len %lld chunkIdx %d err %lld",
               inode.name(), piece.fileOff, piece.length, piece.chunkIdx, err);
  }
  // A successful refresh still ends the read, with -EFAULT; an error of the refresh itself takes
  // its place.
  Done(err != 0 ? -err : -EFAULT);
}

void TieredReadPlan::TracePastEnd(const Inode& inode) const {
  VEKT_TRACE(Client, Debug,
             "TieredReadRPC: Attempting to read past end of file for file %s, EOF is at offset "
             "%lld, request starts at offset %lld",
             inode.name(), inode.fileSize(), offset());
}

void TieredReadPlan::TraceResult(const Inode& inode) const {
  // An empty request and an end that the lookup found give 0, which is no failure.
  if (result() < 0) {
    VEKT_TRACE(Client, Err, "%s Failed for file %s, off %lld len %lld err %lld", "TieredReadDone",
               inode.name(), offset(), length(), result());
  }
}

int TieredReadPlan::result() const {
  if (err_ != 0) return err_;
  return static_cast<int>(retBytes_);
}

int TieredReads::TieredReadRPC(const ReadArgs& args) {
  if (args.inode == nullptr) return -EINVAL;
  Inode& inode = *args.inode;
  // Every request of the read goes out as the reader: the one whom the read's credentials name,
  // when it has them, whoever the thread acts for.
  std::optional<ScopedUser> reader;
  // The optional keeps the user in force until the function returns, so it covers the fid lookups,
  // the chunk reads and the attribute fetch.
  if (args.creds != nullptr) reader.emplace(UserInfo::From(*args.creds));
  bool eofIgnored = false;
  bool* const eofp = args.eofp != nullptr ? args.eofp : &eofIgnored;
  VEKT_TRACE(Client, Debug, "%s: reqOff %lld reqLength %lu", kReadRpc, args.startOff,
             args.reqLength);
  *eofp = false;
  // The plan keeps the sizes it is given here for the whole read, so a layout that changes midway
  // cannot be taken up by the pieces that remain.
  TieredReadPlan plan(inode.fileSize(), inode.chunkSize(), args.startOff, args.reqLength);
  if (plan.pastEnd()) {
    plan.TracePastEnd(inode);
    *eofp = true;
    return 0;
  }
  std::vector<iovec> window;
  TieredPiece piece;
  while (plan.Next(&piece)) {
    FidLookup lookup = ChunkFids::LookupFor(inode, piece.fileOff, false, args.sfid);
    const int err = chunks_.GetFidForOffset(lookup, args.creds);
    FidMsg fid;
    if (!plan.Located(inode, piece, err, lookup, args.iov, &window, &fid, eofp)) continue;
    uint64_t lBytesRead = 0;
    const int r = chunkReads_.TieredChunkRead(inode, fid, piece.chunkIdx, piece.chunkOff,
                                              piece.length, window, eofp, &lBytesRead);
    // This must come before ChunkRead, which would record -ESTALE as the result and end the read.
    if (plan.StaleFid(inode, piece, r)) {
      // Without this the second lookup could find the same stale fid in the chunk map.
      chunks_.ForgetFid(lookup);
      continue;
    }
    if (plan.ChunkRead(inode, piece, r)) {
      // The layout changed under the tokens: the caller reads again with fresh attributes.
      inode.InvalidateAttrs();
      VekClntFileAttr fattr;
      const int attrErr = attrs_.DoGetAttr(inode.primaryFid(), &fattr, {.forceSoftMount = true});
      if (attrErr == 0) {
        inodes_.CacheThisInode(inode.primaryFid(), fattr, {.touch = true, .updateIfCreated = true});
      }
      plan.Refreshed(inode, piece, attrErr);
      continue;
    }
    // Added to rather than set, so the caller starts the counter. Pieces that failed or are read
    // again do not count.
    if (r >= 0 && args.localBytesReadp != nullptr) *args.localBytesReadp += lBytesRead;
  }
  plan.TraceResult(inode);
  return plan.result();
}

}  // namespace vekt::fs
