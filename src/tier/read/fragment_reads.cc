/*
 * Reads the fragments that a range's tokens describe, from backend files or through the gateway,
 * into windows over the output buffers. A walk hands out one fragment at a time with the place for
 * its bytes, the reader fetches it, and the outcome is recorded in the token before the next is
 * asked for. A backend read first passes an offline check, an attribute fetch and a size check,
 * and its byte count is checked afterwards. An early end of file or -EFAULT from the backend stops
 * the walk; other failures mark their token and let it go on, so that a later strategy can read
 * the marked tokens alone.
 */
#include "tier/read/fragment_reads.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/clock.h"
#include "file/data/file_reader.h"
#include "file/data/iov_cursor.h"
#include "file/data/read_args.h"
#include "file/inode/file_attr.h"
#include "file/inode/inode_ref.h"
#include "file/inode/inode_tab.h"
#include "file/path/attr_reader.h"
#include "proto/fileserver.pb.h"
#include "tier/read/gateway_reads.h"
#include "tier/tokens/tier_state.h"
#include "tier/tokens/token_layout.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

uint64_t Length(std::span<const iovec> iov) {
  uint64_t total = 0;
  for (const iovec& piece : iov) total += piece.iov_len;
  return total;
}

}  // namespace

// A merged token's first fragment counts as read with the token before it: it is not handed out,
// and the token inherits that one's error. If token 0 failed with -EIO, token 1 is marked -EIO
// too, and a later pass over marked tokens skips neither. The first token has no predecessor, so
// its fragments are all handed out.
void FragmentWalk::BeginToken() {
  StripeletTokenParam& tp = tokens_[t_];
  inToken_ = true;
  // Decided before the merge below overwrites err, so it goes by what the last strategy left for
  // this token.
  skipToken_ = errTokensOnly_ && tp.err == 0;
  f_ = 0;
  if (tp.numFrags > 0 && tp.isMerged && t_ > 0) {
    const StripeletTokenFrag& frag = tp.frags[0];
    VEKT_TRACE(Client, Debug,
               "TieredDataRead: Skipped Merged Token %d/%d Frag %d/%d Backend fid %llu.%llu.%llu "
               "offset %llu length %u err %d",
               t_, tokens_.size(), 0, tp.numFrags, VEKT_FID(frag.fid), frag.offset, frag.length,
               tp.err);
    tp.err = tokens_[t_ - 1].err;
    f_ = 1;
  }
}

// Moves bytesRead_ on by the hole, and logicalBytesRead_ by the part of the cluster from the
// token's first block to the end. A token that starts at block 3 adds a cluster less 24 KiB.
void FragmentWalk::EndToken() {
  const StripeletTokenParam& tp = tokens_[t_];
  if (tp.holeLength != 0) {
    VEKT_TRACE(Client, Debug, "TieredDataRead: Skipped Hole Length %u Token %d/%d", tp.holeLength,
               t_, tokens_.size());
  }
  bytesRead_ += tp.holeLength;
  logicalBytesRead_ += kClusterSize - uint64_t{tp.startBlockIdx} * kBlockSize;
  inToken_ = false;
  ++t_;
}

// retErr_ keeps the latest failure, and a later success does not clear it.
void FragmentWalk::Fail(int err) {
  tokens_[t_].err = err;
  retErr_ = err;
}

// A direct read passes the token list with the indexes of the token and fragment; any other passes
// the offset and the access token held in the fragment.
GatewayDataRead GatewayReadOf(const FidMsg& fid, std::span<const StripeletTokenParam> tokens,
                              const FragmentStep& step, std::span<const iovec> cipherIov) {
  if (step.isDirect) {
    return GatewayDataRead::VcdRanges(fid, tokens, step.tokenIdx, step.fragIdx, step.length,
                                      step.window, cipherIov, /*isReadAhead=*/false);
  }
  return GatewayDataRead::Object(fid, step.offset, step.length, step.window, cipherIov,
                                 &step.frag->token, step.frag->tokenExpiryTime,
                                 /*isReadAhead=*/false);
}

// Does not move past the fragment it returns, so Done must follow before the next call, or the
// same fragment comes back. False means that the tokens are used up, not that the reads succeeded.
bool FragmentWalk::Next(FragmentStep* step) {
  while (t_ < tokens_.size()) {
    if (!inToken_) BeginToken();
    StripeletTokenParam& tp = tokens_[t_];
    const int numFrags = tp.numFrags > 2 ? 2 : tp.numFrags;
    while (f_ < numFrags) {
      const StripeletTokenFrag& frag = tp.frags[f_];
      if (skipToken_) {
        VEKT_TRACE(Client, Debug,
                   "%s: Skipped Non-error Token %d/%d Frag %d/%d err %d Backend fid "
                   "%llu.%llu.%llu offset %llu length %u",
                   "TieredDataRead", t_, tokens_.size(), f_, numFrags, tp.err, VEKT_FID(frag.fid),
                   frag.offset, frag.length);
        // A skipped fragment still takes its room: with stored lengths of 4096 and 6000, the
        // second is placed at 4096 whether or not the first is read again.
        bytesRead_ += frag.length;
        ++f_;
        continue;
      }
      VEKT_TRACE(Client, Debug,
                 "%s: Token %d/%d Frag %d/%d Backend fid %llu.%llu.%llu offset %llu length %u "
                 "bytesRead %u",
                 "TieredDataRead", t_, tokens_.size(), f_, numFrags, VEKT_FID(frag.fid),
                 frag.offset, frag.length, bytesRead_);
      // Offloaded bytes follow those fetched so far; a cluster still in the chunk goes straight
      // to its blocks of the output.
      IovCursor at(tp.isOffloaded ? dest_ : final_);
      // The two positions drift apart, as stored bytes are packed and the output is laid out by
      // cluster. After an offloaded token of 20000 stored bytes that starts at block 0, a cluster
      // still in the chunk goes one cluster into the output, not to 20000.
      at.Skip(tp.isOffloaded ? bytesRead_ : logicalBytesRead_);
      window_.clear();
      at.Describe(frag.length, window_);
      // Caught before any I/O. The token is marked, and bytesRead_ still advances so that later
      // fragments keep their places.
      if (Length(window_) != frag.length) {
        VEKT_TRACE(Client, Err, "TieredDataRead: token %d fragment %d of %u bytes has no room", t_,
                   f_, frag.length);
        Fail(-EIO);
        bytesRead_ += frag.length;
        ++f_;
        continue;
      }
      // The test keeps the unsigned subtraction from wrapping past the output's end. With
      // finalEnd_ 70000, logicalBytesRead_ 65536 and a chunk fragment of 8192 bytes, 4464 are
      // needed.
      const uint64_t meaningful = finalEnd_ > logicalBytesRead_ ? finalEnd_ - logicalBytesRead_ : 0;
      *step = {.tokenIdx = t_,
               .fragIdx = f_,
               .frag = &frag,
               .offset = frag.offset,
               .length = frag.length,
               .needed = tp.isOffloaded
                             ? frag.length
                             : static_cast<uint32_t>(std::min<uint64_t>(frag.length, meaningful)),
               .isOffloaded = tp.isOffloaded,
               .isDirect = tp.isCorraDirectRead,
               .window = window_};
      return true;
    }
    // Also reached by a token without fragments, whose hole still has to be counted.
    EndToken();
  }
  return false;
}

void FragmentWalk::Done(int result) {
  StripeletTokenParam& tp = tokens_[t_];
  if (result < 0) {
    Fail(result);
  } else if (f_ == 0) {
    // Only the first fragment's success clears the mark; if the second's did, it would hide a
    // failure of the first.
    tp.err = 0;
  }
  // Advances after a failure too, so the next fragment's place does not depend on this outcome.
  bytesRead_ += tp.frags[f_].length;
  ++f_;
}

int FragmentReads::TieredDataRead(Inode& inode, const FidMsg& fid,
                                  std::span<StripeletTokenParam> tokens,
                                  std::span<const iovec> dest, std::span<const iovec> final,
                                  std::span<const iovec> cipherIov, int* bytesRead, bool* peof,
                                  uint64_t* plBytesRead, const TieredDataReadOptions& options) {
  const bool profile = VEKT_TRACE_ON(ClntProfileRpc, Debug);
  const uint64_t start = profile ? MonotonicMicros() : 0;
  const bool isECTier = options.ecStripeletSize != 0;
  FragmentWalk walk(tokens, dest, final, options.finalEnd, options.errTokensOnly);
  FragmentStep step;
  while (walk.Next(&step)) {
    const StripeletTokenFrag& frag = *step.frag;
    VEKT_TRACE(Client, Debug, "FragRead base %llx iov_len %d numRiov %d readFromGW %d isOff %d",
               step.window.empty() ? nullptr : step.window.front().iov_base,
               step.window.empty() ? 0 : step.window.front().iov_len, step.window.size(),
               options.readFromGW, step.isOffloaded);
    int e = 0;
    // An object read names no fid: the gateway can serve only what its access token opens, so
    // bytes still in the chunk are read from the chunk whatever the strategy.
    if (options.readFromGW && step.isOffloaded) {
      e = gateway_.Read(GatewayReadOf(fid, tokens, step, cipherIov));
      if (e < 0) {
        VEKT_TRACE(Client, Debug,
                   "%s: TieredObjectRead failed for backend fid %llu.%llu.%llu offset %llu length "
                   "%u err %d",
                   "TieredDataRead", VEKT_FID(frag.fid), step.offset, step.length, e);
      }
    } else {
      e = step.isOffloaded
              ? TieredFragRead(inode, frag.fid, step.offset, step.length, step.window, peof,
                               plBytesRead, !options.forceCRCCheck, step.accessToken(),
                               frag.tokenExpiryTime, isECTier, options.ecStripeletSize)
              : ReadChunkFragment(inode, frag.fid, step.offset, step.length, step.needed,
                                  step.window, peof, plBytesRead);
      // *peof must be false on entry, or a plain failure such as -ENODEV would pass for an early
      // end. The end of a fragment's file is not the end of the caller's, so the flag is cleared,
      // and -EFAULT makes the chunk read drop its tokens and stop.
      if (e == -EFAULT || *peof) {
        VEKT_TRACE(Client, Debug,
                   "TieredDataRead: TieredFragRead hit EFAULT/eof fid %llu.%llu.%llu offset %llu "
                   "length %u isOffloaded %d err %d eof %d",
                   VEKT_FID(frag.fid), step.offset, step.length, step.isOffloaded, e, *peof);
        *peof = false;
        *bytesRead = walk.bytesRead();
        return -EFAULT;
      }
      if (e < 0) {
        VEKT_TRACE(Client, Debug,
                   "TieredDataRead: TieredFragReae failed for backend fid %llu.%llu.%llu offset "
                   "%llu length %u err %d",
                   VEKT_FID(frag.fid), step.offset, step.length, e);
      }
    }
    walk.Done(e);
  }
  *bytesRead = walk.bytesRead();
  if (profile) {
    VEKT_TRACE(ClntProfileRpc, Debug, "<TieredDataRead took %ld 100us FID %llu.%llu.%llu len %u",
               (MonotonicMicros() - start) / 100, VEKT_FID(fid), *bytesRead);
  }
  return walk.result();
}

// Runs before the attribute fetch, so a container marked offline costs no call. When -ENODEV is
// the result of the first strategy, the chunk read goes straight to the gateway.
int BackendOpen::Admit(uint64_t offset, uint64_t length) const {
  if (!offline.IsContainerOffline(fid.cid())) return 0;
  if (isAdvice) {
    VEKT_TRACE(Client, Debug,
               "%s: Skipped for backend fid %llu.%llu.%llu offset %llu length %u Marked down in "
               "TierTokenCache",
               caller, VEKT_FID(fid), offset, length);
  } else {
    VEKT_TRACE(Client, Debug,
               "%s: Read skipped for backend fid %llu.%llu.%llu offset %llu length %u! Marked "
               "down in TierTokenCache",
               caller, VEKT_FID(fid), offset, length);
  }
  return -ENODEV;
}

// Takes a positive errno and returns negated ones. isAdvice changes only the traces.
int BackendOpen::Open(int attrErr, const VekClntFileAttr& fattr, InodeTab& inodes,
                      InodeRef* backend) const {
  if (attrErr != 0) {
    VEKT_TRACE(Client, Debug, "%s: DoGetAttr failed for backend fid %llu.%llu.%llu err %d",
               afterAttrs, VEKT_FID(fid), attrErr);
    // One failed attribute fetch marks the whole container, so Admit then turns away its other
    // fragments too.
    offline.MarkContainerOffline(fid.cid());
    return -attrErr;
  }
  // Goes by the block count, not the file size: a stripelet of 4 MiB needs 512 blocks of 8 KiB,
  // and a file with 500 is refused.
  if (isECTier && fattr.nblocks * kBlockSize < ecStripeletSize) {
    if (isAdvice) {
      VEKT_TRACE(Client, Debug,
                 "%s: Invalid size for EC backend fid %llu.%llu.%llu actual %llu expected %llu",
                 afterAttrs, VEKT_FID(fid), fattr.fileSize, ecStripeletSize);
    } else {
      VEKT_TRACE(Client, Debug,
                 "%s: Invalid size for EC backend fid %llu.%llu.%llu nblocks %llu actual %llu "
                 "expected %llu",
                 afterAttrs, VEKT_FID(fid), fattr.nblocks, fattr.fileSize, ecStripeletSize);
    }
    return -ENOENT;
  }
  *backend = inodes.GetInodeWithRef2(Fid(fid), fattr);
  if (!*backend) {
    if (isAdvice) {
      VEKT_TRACE(Client, Debug, "%s: Open failed for backend fid %llu.%llu.%llu err %d", afterAttrs,
                 VEKT_FID(fid), ENOENT);
    } else {
      VEKT_TRACE(Client, Debug, "%s: Open failed for backend fid %llu.%llu.%llu", afterAttrs,
                 VEKT_FID(fid));
    }
    return -ENOENT;
  }
  return 0;
}

int FragmentReads::TieredFragRead(Inode& inode, const FidMsg& fid, uint64_t startOff,
                                  uint32_t reqLength, std::span<iovec> window, bool* peof,
                                  uint64_t* plBytesRead, bool skipCRCCheck,
                                  const std::string* accessToken, uint64_t tokenExpiryTime,
                                  bool isECTier, uint64_t ecStripeletSize) {
  const BackendOpen open{.caller = "TieredFragRead",
                         .afterAttrs = "TieredFragRead",
                         .isAdvice = false,
                         .isECTier = isECTier,
                         .fid = fid,
                         .ecStripeletSize = ecStripeletSize,
                         .offline = TierState::Of(inode).offlineCids()};
  if (const int err = open.Admit(startOff, reqLength)) return err;
  VekClntFileAttr fattr;
  InodeRef backend;
  const int attrErr = attrs_.GetAttr(Fid(fid), &fattr, open.attrOptions());
  if (const int err = open.Open(attrErr, fattr, inodes_, &backend)) return err;
  const FragmentRead read{.fid = fid,
                          .startOff = startOff,
                          .reqLength = reqLength,
                          .window = window,
                          .peof = peof,
                          .plBytesRead = plBytesRead,
                          .skipCRCCheck = skipCRCCheck,
                          .accessToken = accessToken,
                          .tokenExpiryTime = tokenExpiryTime,
                          .isECTier = isECTier,
                          .ecStripeletSize = ecStripeletSize};
  // Starts at 0, so an erasure-coded read that leaves it unset counts as a partial stripelet in
  // Finish.
  uint32_t postAttrLBlocks = 0;
  // The read gets a raw pointer, so the reference in backend has to outlive the call.
  const int r = reader_.ReadRPCInternal(read.Args(backend.get(), &postAttrLBlocks));
  return read.Finish(r, postAttrLBlocks);
}

// A null access token makes this an ordinary chunk read and not a tiered one. Soft-mount behaviour
// is asked for whatever the mount is, and the retries are the chunk read plan's.
ReadArgs FragmentRead::Args(Inode* backend, uint32_t* postAttrLBlocks) const {
  return {.inode = backend,
          .startOff = startOff,
          .reqLength = reqLength,
          .iov = window,
          .eofp = peof,
          .localBytesReadp = plBytesRead,
          .postAttrLBlocks = postAttrLBlocks,
          .intendReadTillOffset = startOff + reqLength,
          .readFromFid = true,
          .skipCRCCheck = skipCRCCheck,
          .forceRemote = true,
          .forceSoftMount = true,
          .tieredRead = accessToken != nullptr,
          .tieredAccessToken = accessToken,
          .tieredTokenExpiryTime = tokenExpiryTime};
}

// Turns a count other than the full length into an error, so callers see either reqLength or a
// negated errno. reqLength has to fit an int for the comparison to hold.
int FragmentRead::Finish(int r, uint32_t postAttrLBlocks) const {
  const char* const fn = "TieredFragRead";
  if (r < 0) {
    VEKT_TRACE(Client, Debug,
               "%s: ReadRPCInternal failed for backend fid %llu.%llu.%llu offset %llu length %u "
               "err %d",
               fn, VEKT_FID(fid), startOff, reqLength, r);
  } else if (isECTier && uint64_t{postAttrLBlocks} * kBlockSize < ecStripeletSize) {
    VEKT_TRACE(Client, Debug,
               "%s: ReadRPCInternal failed for backend fid %llu.%llu.%llu offset %llu length %u "
               "partial stripelet lblocks %u",
               fn, VEKT_FID(fid), startOff, reqLength, postAttrLBlocks);
    // The same shortage found by Open gives -ENOENT, which lets the walk go on; found after the
    // read, it stops the walk.
    r = -EFAULT;
  } else if (r != static_cast<int>(reqLength)) {
    // Ending before the fragment does, the file is not what the tokens describe; any other short
    // read would leave the rest of the window with the bytes it held before.
    VEKT_TRACE(Client, Err, "%s: backend fid %llu.%llu.%llu gave %d of %u bytes eof %d", fn,
               VEKT_FID(fid), r, reqLength, *peof);
    r = *peof ? -EFAULT : -EIO;
  } else {
    *peof = false;  // A fragment may end where its file does.
  }
  return r;
}

// Lets the chunk's file end inside the fragment as long as the bytes that the output needs are
// there. With 8192 asked for and 4464 needed, an early end zeroes the last 3728 and reads the
// first 4464 again.
int FragmentReads::ReadChunkFragment(Inode& inode, const FidMsg& fid, uint64_t startOff,
                                     uint32_t reqLength, uint32_t needed, std::span<iovec> window,
                                     bool* peof, uint64_t* plBytesRead) {
  int r = TieredFragRead(inode, fid, startOff, reqLength, window, peof, plBytesRead, false, nullptr,
                         0, false, 0);
  if (r != -EFAULT || needed == reqLength) return r;
  IovCursor rest(window);
  rest.Skip(needed);
  rest.Zero(reqLength - needed);
  *peof = false;
  // The fragment lies wholly past the output's end, so the zeroes are enough.
  if (needed == 0) return static_cast<int>(reqLength);
  // The read ended early; enough if it got what the output needs. It says how far it got only
  // through its count, so ask again for those bytes alone.
  std::vector<iovec> head;
  IovCursor(window).Describe(needed, head);
  *peof = false;
  r = TieredFragRead(inode, fid, startOff, needed, head, peof, plBytesRead, false, nullptr, 0,
                     false, 0);
  // A second -EFAULT means that even the needed bytes are not there, and it ends the whole read.
  if (r < 0) return r;
  // Reports the full length, as a whole read would, since the zeroed tail fills the rest of the
  // window.
  return static_cast<int>(reqLength);
}

}  // namespace vekt::fs
