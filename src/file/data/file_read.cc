/*
 * Reads a byte range as a state machine that leaves sending to its driver: each method returns the
 * Step to carry out next, and the driver reports back through LookedUp, SizeKnown, NoServer or
 * Judged. Start checks and clips the range, NextPiece cuts off what one fid holds, PrepareTry fits
 * out each try, and Judged passes the outcome to Answered or Failed. The position, the room left
 * and the byte count move only when a piece or hole is done, so a retry starts from the same
 * place. Finish and Fail end the read and release the buffers.
 */
#include "file/data/file_read.h"

#include <algorithm>
#include <climits>

#include "base/iov_array.h"
#include "base/stats.h"
#include "cluster/call/client_stats.h"
#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "cluster/settings/host_info.h"
#include "compress/compression_type.h"
#include "file/data/data_errors.h"
#include "file/data/regular_pages.h"
#include "file/data/shmem.h"
#include "file/path/file_caches.h"

namespace vekt::fs {
namespace {

using Step = FileRead::Step;

std::string NameAtEdge(const Inode* inode) { return inode ? inode->name() : " for openFid2"; }

// Callers meet these in the ordinary course of things.
bool IsExpected(int err) { return err == 136 || err == kErrTierOverwritten || err == 10019; }

}  // namespace

Step FileRead::Start(const ReadArgs& args) {
  args_ = args;
  const Inode* const inode = args.inode;
  layout_ = inode ? FileLayout::Of(*inode) : FileLayout{args.dirFid, args.dirChunkSize};
  // A tiered read is cut as if the file were one chunk, though lookup_ keeps the file's real
  // layout.
  if (args.tieredRead) layout_.chunkSize = 0;
  result_ = 0;
  if (args.iov.empty()) {
    VEKT_TRACE(Client, Debug, "ReadRPC: iovLen is zero, fid %llu.%llu.%llu, off %lu, length %u",
               VEKT_FID(layout_.primaryFid), args.startOff, args.reqLength);
    return Step::kDone;
  }
  if (args.eofp != nullptr) *args.eofp = false;
  if (args.localBytesReadp != nullptr) *args.localBytesReadp = 0;
  VEKT_TRACE(Client, Debug, "ReadRPC startOff %llu, length %llu, intendReadTillOffset %llu",
             args.startOff, args.reqLength, args.intendReadTillOffset);
  VEKT_TRACE(Client, Debug, " -- Enter ReadRPC -- %s", NameAtEdge(inode));
  // The result is an int, hence the limit on the length. The last test also sets endOff_, which
  // must not wrap.
  if (args.reqLength > INT_MAX || IovLength(args.iov) < args.reqLength ||
      __builtin_add_overflow(args.startOff, args.reqLength, &endOff_)) {
    return Fail(EINVAL);
  }
  core_.features().CheckIfNewRpcsEnabled();

  destination_ = IovCursor(args.iov);
  startOff_ = args.startOff;
  length_ = args.reqLength;
  eof_ = haveCreds_ = sizeAsked_ = false;
  serverSize_ = 0;
  request_.Clear();
  reply_.Clear();
  if (inode != nullptr && !args.tieredRead && !core_.isFuseClient()) {
    // Only endOff_ is clipped; length_ keeps the length asked for. Reading 500 bytes at 800 of a
    // 1000-byte file gets 200 and leaves length_ at 300, from which Finish tells the end of the
    // file. A start past the size leaves an empty range, which ends with 0 bytes.
    const uint64_t size = inode->fileSize();
    endOff_ = std::min(endOff_, size);
    if (size < startOff_) {
      VEKT_TRACE(Client, Debug,
                 "ReadRPC: Attempting to read past end of file for file %s, EOF is at offset %lld, "
                 "request starts at offset %lld",
                 inode->name(), size, startOff_);
    }
  }
  return NextPiece();
}

Step FileRead::NextPiece() {
  if (eof_ || startOff_ >= endOff_) return Finish();
  // Nothing names the next chunk of a file without an inode.
  if (args_.inode == nullptr && result_ > 0) return Fail(EINVAL);

  // A piece asks for no more than the range, which ends at the size that this client holds: a
  // server that has more, from another client's writes, would send it, and the read would end at
  // neither size.
  piece_ = layout_.Cut(startOff_, endOff_ - startOff_);
  if (args_.inode != nullptr && !args_.tieredRead && args_.vcdList == nullptr) {
    // The offset within the first block counts towards the limit, so an unaligned piece does not
    // spill into one more block.
    piece_.length = std::min(piece_.length, kMaxPieceLength - OffsetInLastBlock(piece_.offset));
  }
  // The primary fid is the target of reads that skip the lookup; the others have it overwritten.
  lookup_ = {.layout = args_.inode ? FileLayout::Of(*args_.inode) : layout_,
             .inode = args_.inode,
             .offset = startOff_,
             .sfid = args_.sfid,
             .fid = layout_.primaryFid};
  // Reset per piece, so each may look its fid up once more after an ESTALE.
  clearedFidMap_ = false;
  if (args_.inode == nullptr || args_.readFromFid) {
    const int err = FillPieceRequest();
    return err != 0 ? Fail(err) : StartTries();
  }
  VEKT_TRACE(Client, Debug, "ReadRPC: %s >GetFidForOffset off: %lld", NameOf(args_.inode),
             startOff_);
  return Step::kLookUp;
}

Step FileRead::LookedUp(int err) {
  if (err != 0) {
    VEKT_TRACE(Client, Err,
               "Read: Failed for file %s, fid %llu.%llu.%llu off %lld len %lld, error %lld",
               NameOf(args_.inode), VEKT_FID(target()), startOff_, piece_.length, err);
    return Fail(err);
  }
  // Past the last chunk the read succeeds with the bytes it has so far.
  if (lookup_.eof) {
    VEKT_TRACE(Client, Warn, "Read: Finished for file %s, off %lld len %lld, with EOF",
               NameOf(args_.inode), startOff_, piece_.length);
    return Finish();
  }
  VEKT_TRACE(Client, Debug, "ReadRPC: %s <GetFidForOffset off: %lld, offset fid %llu.%llu.%llu",
             NameOf(args_.inode), startOff_, VEKT_FID(target()));
  if (target().cid == 0) return Hole();
  err = FillPieceRequest();
  return err != 0 ? Fail(err) : StartTries();
}

// No server holds a hole, so none tells where the file ends in one: its zeros stop at the file's
// size even for a client that leaves the end of the file to the servers. Such a client may hold an
// old size, and asks for the size once before it cuts a hole short.
Step FileRead::Hole() {
  const uint64_t pieceEnd = std::min(endOff_, startOff_ + piece_.length);
  const uint64_t end = HoleEnd();
  // Say the hole's piece covers 4096 to 8192 and the inode's size is 5000: the first pass asks for
  // the size. If the servers say 6000, the second zeroes 1904 bytes, and the short Advance ends
  // the read.
  if (end < pieceEnd && !std::exchange(sizeAsked_, true)) return Step::kSize;
  destination_.Zero(end - startOff_);
  Advance(end - startOff_);
  return NextPiece();
}

uint64_t FileRead::HoleEnd() const {
  const uint64_t pieceEnd = std::min(endOff_, startOff_ + piece_.length);
  if (args_.inode == nullptr || args_.tieredRead) return pieceEnd;
  // The inode's size also counts this client's writes that no server has seen yet.
  const uint64_t size = std::max(args_.inode->fileSize(), serverSize_);
  // The lower bound keeps Hole's `end - startOff_` from wrapping when the size lies before the
  // position.
  return std::clamp(size, startOff_, pieceEnd);
}

Step FileRead::SizeKnown(int err, uint64_t size) {
  if (err != 0) {
    VEKT_TRACE(Client, Err, "Read: Failed for file %s, getattr fid %llu.%llu.%llu, error %lld",
               NameOf(args_.inode), VEKT_FID(layout_.primaryFid), err);
    return Fail(err);
  }
  // Kept for the later holes of this read; sizeAsked_ is set by now, so Hole cannot ask again.
  serverSize_ = size;
  return Hole();
}

// request_ serves every piece and try, so whatever an earlier one set must be overwritten or
// cleared.
int FileRead::FillPieceRequest() {
  VEKT_TRACE(
      Client, Debug, "ReadRPC: %s %lld len: %lld, req for: fid %llu.%llu.%llu off %lld len %lld",
      NameOf(args_.inode), startOff_, length_, VEKT_FID(target()), piece_.offset, piece_.length);
  numRetriesOnCrcError_ = numRetriesOnDecryptError_ = 0;
  // Without an inode the reply must bring the attributes from which Finish makes one; with a path,
  // the server also resolves the file below the directory.
  if (args_.inode == nullptr) request_.set_needrespattrs(true);
  if (args_.inode == nullptr && args_.file != nullptr) {
    target().CopyTo(request_.mutable_dirfid());
    request_.set_filepath(args_.file);
  } else {
    target().CopyTo(request_.mutable_fid());
  }
  request_.set_offset(piece_.offset);
  request_.set_count(piece_.length);
  request_.set_clientid(ProcessClientIds().readaheadClientId);
  request_.set_checkpermsforowner(true);
  request_.set_isnorecallforecvolume(true);
  // A piece that follows a damaged one starts without the mark, which would also keep it off RDMA.
  request_.clear_retryingoncrcfailure();
  if (args_.vcdList != nullptr) {
    request_.set_isoffloadread(true);
    request_.mutable_offloadreadcookie()->set_cookie(args_.offloadCookie);
  }
  if (args_.tieredRead) {
    request_.set_tieredtokenexpirytime(args_.tieredTokenExpiryTime);
    if (args_.tieredAccessToken) request_.set_tieredaccesstoken(*args_.tieredAccessToken);
  }
  // Credentials are filled in once per read. The flag is set even if that fails, but a failure
  // ends the read.
  if (std::exchange(haveCreds_, true)) return 0;
  if (args_.creds == nullptr) return core_.AddCredentials(request_.mutable_creds());
  *request_.mutable_creds() = *args_.creds;
  return 0;
}

// Runs again after damaged data, too: the re-read gets a full set of tries and may use shared
// memory again, which isRetryOnError_ closes.
Step FileRead::StartTries() {
  counter_ = {};
  isRetryOnError_ = sameServer_ = false;
  return Step::kSend;
}

Step FileRead::NoServer(int err) {
  VEKT_TRACE(Client, Err,
             "Read failed for file %s, no server found for cid %llu fid %llu.%llu.%llu",
             NameOf(args_.inode), target().cid, VEKT_FID(target()));
  return Fail(err);
}

// The entries not yet full are the last ones: with 10 entries and 4 left in the cursor, entries 6
// to 9.
std::span<iovec> FileRead::UnfilledIov() const {
  return args_.iov.last(destination_.rest().size());
}

// Starts from the plain road and withdraws the last try's offers. After a failed try no pages are
// offered at all. If the local road is open but no pages can be had, the read goes remote without
// trying RDMA.
void FileRead::ChooseRoad(RpcBinding& binding) {
  road_ = Road::kRemote;
  request_.clear_shmsegid();
  request_.clear_shmindex();
  request_.clear_rdmabaseaddr();
  if (isRetryOnError_) return;

  // Pages that a server fills in place can take only plain data.
  const Inode* const inode = args_.inode;
  const bool plain = inode != nullptr && !inode->iscompress() && args_.vcdList == nullptr;
  if (LocalRoadIsOpen(binding) && !args_.forceRemote) {
    if ((plain && buffers_.OfferCallerPages(&request_)) ||
        buffers_.OfferPoolPages(&request_, /*withSpare=*/false)) {
      road_ = Road::kLocal;
      request_.set_shmsegid(shmem().GetShmid());
    }
  } else if (!request_.retryingoncrcfailure() && core_.features().supportRdmaTransport() &&
             IsRdmaReady(binding)) {
    if ((plain && !inode->IsWireSecurityEnabled() && buffers_.OfferCallerPages(&request_)) ||
        buffers_.OfferPoolPages(&request_, /*withSpare=*/true)) {
      road_ = Road::kRdma;
      request_.set_rdmabaseaddr(reinterpret_cast<uintptr_t>(shmem().GetShmBase()));
      ++ClientCounters().fsrvRdmaReadReq;
    }
  }
}

SendOptions FileRead::PrepareTry(CallTry& attempt) {
  // Nothing of the last answer may survive. destination_ has not moved since the piece began, so
  // this try writes over whatever an earlier one left.
  reply_.Clear();
  buffers_.Prepare({destination_, piece_.offset, piece_.length, args_.skipCRCCheck,
                    args_.vcdList != nullptr ? UnfilledIov() : std::span<iovec>()},
                   &reply_);
  ChooseRoad(*attempt.binding);
  const bool local = road_ == Road::kLocal;
  // A local try given up half-way costs the pool its pages, see Judged.
  attempt.neverTimeOut = local;
  request_.set_isremote(!local);
  request_.set_numretries(counter_.numTries);
  if (core_.features().useMCProc()) {
    attempt.proc = VEKT_FS_PROC(FileReadMCProc);
    request_.set_maxcompressortype(CompressionType::MaxVal);
  } else {
    attempt.proc = VEKT_FS_PROC(FileReadProc);
    request_.clear_maxcompressortype();
  }

  const Inode* const inode = args_.inode;
  const bool secure = !local && core_.dataSecurityOn();
  if (secure && inode != nullptr && inode->encryptOnWire) request_.set_wiresecurityenabled(true);
  if (local) {
    VEKT_TRACE(
        Client, Debug,
        ">ReadRPC: %s %lld len: %lld, local read req for fid: %llu.%llu.%llu off %lld len %lld",
        NameOf(inode), startOff_, length_, VEKT_FID(target()), piece_.offset, piece_.length);
  } else {
    VEKT_TRACE(Client, Debug,
               ">ReadRPC: fileserver %s file %s soff %llu slen %llu ,remote read req fid:%d.%d.%d "
               "off %llu len %llu rdmaBase %llu",
               attempt.binding->GetPeerSockAddr(), NameOf(inode), startOff_, length_,
               VEKT_FID(target()), piece_.offset, piece_.length, request_.rdmabaseaddr());
  }
  timer_.Start();
  // A file that is not known yet may be one whose data key must not travel in the clear.
  return {.encryptProtobuf = secure && (inode == nullptr || inode->IsWireSecurityEnabled()),
          .iovSetupCB = ReadBuffers::SetupReadIovCB,
          .iovSetupCBArg = &buffers_};
}

void FileRead::TraceTiming(const CallTry& attempt, int err) const {
  if (const int64_t millis = timer_.ProfileMillis(); millis >= 0) {
    VEKT_TRACE(ClntProfileRpc, Debug,
               "Profile: CltRpcDone: server %s name %s took %ld msec for Proc Read error %d FID "
               "%llu.%llu.%llu off %lld len %lld",
               attempt.binding->GetPeerSockAddr(), NameOf(args_.inode), millis, err,
               VEKT_FID(target()), piece_.offset, piece_.length);
  }
  if (const int64_t millis = timer_.SlowMillis(); millis >= 0) {
    VEKT_TRACE(Client, Err, "ReadRPC for file %s FID%llu.%llu.%llutook %ld ms returning %lld bytes",
               NameOf(args_.inode), VEKT_FID(target()), millis, result_);
  }
}

// rpcErr tells whether the server answered, verdict whether the try succeeded. An answer that
// carries an error leaves rpcErr 0, and the offered pages can then be used again.
Step FileRead::Judged(const CallTry& attempt, int rpcErr, int verdict) {
  VEKT_TRACE(
      Client, Debug,
      "<ReadRPC: %s node %s startOff: %lld len: %lld , resp for fid: %llu.%llu.%llu off %lld "
      "len %lld, err: %lld status %lld",
      NameOf(args_.inode), attempt.binding->GetPeerSockAddr(), startOff_, length_,
      VEKT_FID(target()), piece_.offset, piece_.length, verdict, reply_.status());
  // A server that has not answered may yet write the pages that it was offered, so the pool's are
  // never used again: a local server's after any try that ended unanswered, for it works on the
  // segment whatever becomes of the socket; an RDMA server's after a time-out, for a connection
  // that goes down takes its RDMA connection with it.
  const int unanswered = PositiveError(rpcErr);
  if (road_ == Road::kLocal ? unanswered != 0 : road_ == Road::kRdma && unanswered == ETIMEDOUT) {
    buffers_.Release(true);
  }
  // The caller's pages go back to the caller, who is given others in their place. Any try that
  // ended unanswered gives them up, on either road, for nothing tells what the server still does.
  if (unanswered != 0 && args_.replacedPages != nullptr) ReplaceOfferedCallerPages();
  return verdict == 0 ? Answered() : Failed(attempt, PositiveError(verdict));
}

void FileRead::ReplaceOfferedCallerPages() {
  const std::span<iovec> unfilled = UnfilledIov();
  // Offered pages start at the first unfilled entry: with 10 entries of which 4 are unfilled,
  // first is 6, and the offered page at index 1 is entry 7 to the caller.
  const size_t first = args_.iov.size() - unfilled.size();
  for (size_t i = 0; i < buffers_.callerPagesOffered(); ++i) {
    uint8_t* page = shmem().AllocPage();
    const bool shared = page != nullptr;
    if (!shared) page = AllocOnePage();
    unfilled[i].iov_base = page;
    args_.replacedPages->Replaced(first + i, page, shared);
  }
  shmem().CountLostPages(buffers_.callerPagesOffered());
}

// Undoes the shift that Answered gives the entry's base. A base within one block of the old one is
// still the same page and gets its old entry back, length included; any other is a replacement
// page and must stay.
void RestoreFirstEntry(std::span<iovec> iov, const iovec& first) {
  if (iov.empty()) return;
  const auto* const was = static_cast<const uint8_t*>(first.iov_base);
  const auto* const now = static_cast<const uint8_t*>(iov.front().iov_base);
  if (now >= was && now < was + BlockSize) iov.front() = first;
}

Step FileRead::Failed(const CallTry& attempt, int err) {
  const Inode* const inode = args_.inode;
  // A stale fid means the cached map is out of date. A read straight from a fid has no lookup to
  // repeat.
  if (err == ESTALE && inode != nullptr && !args_.readFromFid) {
    VEKT_TRACE(Client, Err,
               "ReadRPC: %s node %s, Got ESTALE, deleting fid %llu.%llu.%llu from cache, for "
               "startOff %lld",
               inode->name(), attempt.binding->GetPeerSockAddr(), VEKT_FID(target()), startOff_);
    caches_.fidmap().ClearEntryForOffset(lookup_);
    // Only the first ESTALE of a piece leads to a new lookup; a second is retried or failed like
    // other errors, which prevents an endless loop.
    if (!std::exchange(clearedFidMap_, true)) {
      VEKT_TRACE(Client, Debug, "ReadRPC: %s, Got ESTALE, retry-ing read for off %lld, len %lld",
                 inode->name(), startOff_, piece_.length);
      return Step::kLookUp;
    }
  }
  VEKT_TRACE(Client, Debug,
             "ReadRPC: %s, node %s  error %d, deleting fid %llu.%llu.%llu from cache, for off %lld",
             NameOf(inode), attempt.binding->GetPeerSockAddr(), err, VEKT_FID(target()), startOff_);
  if (err == EMOVED || err == EMOVED2) {
    VEKT_TRACE(Client, Debug, "ReadRPC: %s %s fid %llu.%llu.%llu for off %lld",
               err == EMOVED ? "EMOVED" : "EMOVED2", NameOf(inode), VEKT_FID(target()),
               piece_.offset);
  }
  // Not retried here: the caller has to learn that the data lives in a tier. The volume is noted
  // first, while the reply is at hand.
  if (err == EMOVED2) {
    if (reply_.has_volid()) core_.GetCidCache().SetVolIdForCid(target().cid, reply_.volid());
    return Fail(err);
  }
  // The next try goes out on the plain road, and after EMOVED it asks for the same server.
  isRetryOnError_ = true;
  sameServer_ = err == EMOVED;
  if (ShouldRetry(err, counter_, core_.calls().Mount(args_.forceSoftMount))) return Step::kSend;
  VEKT_TRACE_AT(Module::Client, IsExpected(err) ? TraceLevel::Debug : TraceLevel::Err,
                "Read failed for file %s, error %s(%lld), off %lld len %lld for fid %llu.%llu.%llu",
                NameOf(inode), STRERROR(err), err, startOff_, piece_.length, VEKT_FID(target()));
  return Fail(err);
}

Step FileRead::Answered() {
  VEKT_TRACE(Client, Debug, "ReadRPC %s resp bytes %lld, eof %lld, blockInfo %lld",
             NameOf(args_.inode), reply_.count(), reply_.eof(), reply_.blockinfo_size());
  // Taken before destination_ moves, as the branches below need the entries that this piece
  // filled.
  const std::span<iovec> unfilled = UnfilledIov();
  switch (buffers_.Deliver()) {
    case ReadBuffers::Outcome::kDamaged:
      return Damaged();
    case ReadBuffers::Outcome::kUndecrypted:
      return Undecrypted();
    case ReadBuffers::Outcome::kDelivered:
      break;
  }
  const size_t count = reply_.count();
  if (args_.vcdList != nullptr) {
    args_.vcdList->insert(args_.vcdList->end(), reply_.vcdlist().begin(), reply_.vcdlist().end());
    // An offloaded read uses up one entry per block touched, however few bytes fall in it, so the
    // cursor moves by whole entries rather than by count.
    const size_t used = std::min(BlocksTouched(piece_.offset, piece_.length), unfilled.size());
    destination_ = IovCursor(unfilled.subspan(used));
    // Pieces after this one are promised their room, too.
    if (IovLength(destination_.rest()) < endOff_ - startOff_ - piece_.length) return Fail(EINVAL);
  } else {
    destination_.Skip(count);
    // Pages filled in place hold the data callerShift() bytes in, so the base is moved up to the
    // first byte read.
    unfilled[0].iov_base = static_cast<uint8_t*>(unfilled[0].iov_base) + buffers_.callerShift();
  }
  if (args_.postAttrLBlocks != nullptr) *args_.postAttrLBlocks = reply_.lblocks();
  if (road_ == Road::kLocal && args_.localBytesReadp != nullptr) *args_.localBytesReadp += count;
  ClientStats& counters = ClientCounters();
  counters.fsrvReadSize += count;
  // Only data that the server moved itself counts as moved by RDMA.
  if (road_ == Road::kRdma && buffers_.cameByRdma()) {
    ++counters.fsrvRdmaReadResp;
    counters.fsrvRdmaReadSize += count;
  }
  Advance(count);
  return NextPiece();
}

Step FileRead::Damaged() {
  if (args_.inode != nullptr) {
    VEKT_TRACE(Client, Err,
               "***Read: File %s, CRC FAILURE pfid %llu.%llu.%llu, startOff %lld, len %lld, "
               "%llu.%llu.%llu off %lld len %lld",
               args_.inode->name(), VEKT_FID(layout_.primaryFid), startOff_, length_,
               VEKT_FID(target()), piece_.offset, piece_.length);
  } else {
    VEKT_TRACE(Client, Err,
               "***Read: CRC FAILURE pfid %llu.%llu.%llu, startOff %lld, len %lld, off %lld len "
               "%lld, fidToRead %llu.%llu.%llu",
               VEKT_FID(args_.dirFid), startOff_, length_, piece_.offset, piece_.length,
               VEKT_FID(target()));
  }
  // The first read is not counted: with a maximum of 2, the third damaged answer fails the read.
  if (numRetriesOnCrcError_++ == kMaxCrcRetries) return Fail(EIO);
  request_.set_retryingoncrcfailure(true);
  return StartTries();
}

Step FileRead::Undecrypted() {
  const int err = buffers_.decryptError();
  VEKT_TRACE(Client, Debug,
             "ReadRPC: fid %llu.%llu.%llu off %lld len %lld Decrypt err %d keySize %d",
             VEKT_FID(target()), piece_.offset, piece_.length, err, reply_.datakey().key().size());
  if (numRetriesOnDecryptError_++ == kMaxDecryptRetries) {
    VEKT_TRACE(Client, Err, "ReadRPC: Decrypt failed fid %llu.%llu.%llu off %lld len %u err %d",
               VEKT_FID(target()), piece_.offset, piece_.length, err);
    return Fail(EIO);
  }
  request_.set_retryingoncrcfailure(true);
  return StartTries();
}

void FileRead::Advance(size_t delivered) {
  result_ += static_cast<int>(delivered);
  startOff_ += delivered;
  length_ -= delivered;
  // A piece that came up short marks the end of the file, and NextPiece then finishes.
  eof_ = delivered < piece_.length;
}

Step FileRead::Finish() {
  buffers_.Release();
  // Only a read without an inode enters one here. It has a single piece, so reply_ is still the
  // one that answered it.
  if (args_.inode == nullptr && reply_.has_attr() && reply_.has_child()) {
    VekClntFileAttr fattr;
    GetAttrFromMsg(reply_.attr(), &fattr);
    const Fid fid = args_.file != nullptr ? Fid(reply_.child()) : args_.dirFid;
    InodeTab& inodes = caches_.GetInodeTable();
    if (args_.retInode != nullptr) {
      *args_.retInode = inodes.CreateOrUpdate(fid, fattr, {.updateIfCreated = false});
    } else {
      inodes.CacheThisInode(fid, fattr, {.updateIfCreated = false});
    }
  }
  // True when fewer bytes came than were asked for; a read that stops exactly at the file's end
  // gives false.
  if (args_.eofp != nullptr) *args_.eofp = length_ > 0;
  VEKT_TRACE(Client, Debug, " -- Exit ReadRPC -- %s, returning %lld bytes", NameAtEdge(args_.inode),
             result_);
  return Step::kDone;
}

Step FileRead::Fail(int err) {
  buffers_.Release();
  // Bytes from earlier pieces are not reported. Either sign of `err` comes out negative, and 0
  // becomes -EIO, lest a failure look like an empty read.
  result_ = err != 0 ? -PositiveError(err) : -EIO;
  return Step::kDone;
}

}  // namespace vekt::fs
