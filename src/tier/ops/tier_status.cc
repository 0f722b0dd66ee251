/*
 * Works out whether a file's data still lies on the file servers by cutting the file into pieces
 * and scanning the fid behind each one. TierStatus gathers credentials once, opens the file and
 * maps its pieces to fids, which completelyOffloaded then checks through GetOwnedBlockOffsets.
 * That scan asks for the ranges a file server still owns, and GatherOwnedBlocks joins them on
 * their way into the caller's list. For a mirror volume a second stage pages through the recall
 * ranges and asks the tiering gateway about their VCDs. The lower methods return non-zero ints on
 * failure, which TierStatus turns into OP_FAIL.
 */
#include "tier/ops/tier_status.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/strings.h"
#include "cluster/call/call.h"
#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "cluster/containers/container_queries.h"
#include "file/data/chunk_fids.h"
#include "file/inode/inode.h"
#include "file/path/file_opener.h"
#include "proto/ferrygateway.pb.h"
#include "proto/zivu.pb.h"
#include "tier/client/gateway_requests.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

using OwnedList = google::protobuf::RepeatedPtrField<OwnedBlocks>;

constexpr size_t kStatusMessageBytes = 120;
// A file larger than this is cut by TierStatus into a first piece of 65536 bytes and then pieces
// that end at multiples of the chunk size; a file of this size or less is one piece.
constexpr uint64_t kFirstPieceBytes = 65536;

// One ownership scan in the form that TypedCall takes: the fid is the target and Fill writes the
// request. `userCreds` is borrowed, so it must outlive the call.
struct OwnedBlocksOp {
  using Request = ScanFileClustersRequest;
  using Reply = ScanFileClustersResponse;
  static constexpr Access kAccess = Access::kRead;
  static constexpr Proc kProc = VEKT_FS_PROC(FileClusterScanProc);

  Fid fid;
  uint64_t offset = 0;
  bool forOffload = false;
  bool includeAllBlocks = false;
  bool isTierFileOp = false;
  const CredentialsMsg* userCreds = nullptr;

  Fid Target() const { return fid; }
  // Only a tier file operation runs as the user handed in. Other scans use the default CallUser,
  // which is why their `userCreds` may be null.
  CallUser User() const { return isTierFileOp ? CallUser::Given(userCreds) : CallUser(); }
  void Fill(Request& request) const {
    fid.CopyTo(request.mutable_fid());
    request.set_offset(offset);
    request.set_foroffload(forOffload);
    // The two directions exclude each other: a scan is either for offload or for recall, never
    // both or neither.
    request.set_forrecall(!forOffload);
    request.set_includeallblocks(includeAllBlocks);
    request.set_isfileop(isTierFileOp);
  }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "FileClusterScanProc for fid %llu.%llu.%llu", fid.cid, fid.cinum, fid.uniq);
  }
};

}  // namespace

// Each outer pass starts a new entry from the first range not yet taken and widens it while the
// following ranges fit. Entries already in `ranges` are left alone, so a range that continues the
// last one of an earlier page still gets its own entry.
void GatherOwnedBlocks(const ScanFileClustersResponse& reply, OwnedList* ranges) {
  const OwnedList& owned = reply.ownedblocks();
  const int n = owned.size();
  for (int i = 0; i < n;) {
    OwnedBlocks& joined = *ranges->Add();
    joined = owned.Get(i);
    int j = i + 1;
    for (; j < n; ++j) {
      const OwnedBlocks& prev = owned.Get(j - 1);
      const OwnedBlocks& next = owned.Get(j);
      // Neighbours are compared through the reply's own ranges, which keep their original lengths
      // while `joined` grows. The sum is taken in 64 bits so that it can't wrap before the limit
      // is checked. For example, ranges of 8 MiB at 0, 8 MiB at 8 MiB and 64 KiB at 16 MiB give
      // two entries: the first two fill the 16 MiB limit exactly and the third starts anew.
      if (next.offset() != prev.offset() + prev.len() ||
          uint64_t{joined.len()} + next.len() > kMaxJoinedOwnedBytes) {
        break;
      }
      joined.set_len(joined.len() + next.len());
      // The per-block lists are appended in range order, so the joined entry carries the details
      // of everything it covers.
      joined.mutable_vcdlist()->MergeFrom(next.vcdlist());
      joined.mutable_blockinfo()->MergeFrom(next.blockinfo());
      joined.mutable_ctype()->MergeFrom(next.ctype());
      joined.mutable_packed()->MergeFrom(next.packed());
    }
    i = j;
  }
}

// Makes one scan call and so delivers one page; a caller that wants the rest repeats it from the
// end of the last range while `*hasMore` is set. On an error nothing is appended and the output
// arguments keep their old values.
int TierStatusReport::GetOwnedBlockOffsets(const Fid& offloadFid, OwnedList* ranges,
                                           uint64_t offset, bool forOffload, bool includeAllBlocks,
                                           bool* hasMore, bool* hasVcds,
                                           const CredentialsMsg* userCreds, FidMsg* primaryFid,
                                           bool isTierFileOp) {
  VEKT_TRACE(Client, Debug,
             "GetOwnedBlockOffsets, offloadFid: %llu.%llu.%llu, forOffload: %d, offset: %zu",
             VEKT_FID(offloadFid), forOffload, offset);
  // Without this check a tier file operation would reach User() with no credentials to give.
  if (isTierFileOp && userCreds == nullptr) return EINVAL;
  CallLoop& calls = core_.calls();
  TypedCall call(OwnedBlocksOp{.fid = offloadFid,
                               .offset = offset,
                               .forOffload = forOffload,
                               .includeAllBlocks = includeAllBlocks,
                               .isTierFileOp = isTierFileOp,
                               .userCreds = userCreds});
  if (const int err = calls.Prepare(call)) {
    VEKT_TRACE(Client, Err, "GetOwnedBlockOffsets, AddCredentials failed with err: %d", err);
    VEKT_TRACE(Client, Err, "GetOwnedBlockOffsets failed with err %d for fid %llu.%llu.%llu", err,
               VEKT_FID(offloadFid));
    return err;
  }
  if (const int err = call.Finish(calls.Send(call))) {
    VEKT_TRACE(Client, Err, "GetOwnedBlockOffsets failed with err %d for fid %llu.%llu.%llu", err,
               VEKT_FID(offloadFid));
    return err;
  }
  const ScanFileClustersResponse& reply = call.reply;
  GatherOwnedBlocks(reply, ranges);
  *hasMore = reply.hasmore();
  if (hasVcds != nullptr) *hasVcds = reply.hasvcds();
  // A reply without a primary fid leaves the caller's value as it was.
  if (primaryFid != nullptr && reply.has_primaryfid()) *primaryFid = reply.primaryfid();
  VEKT_TRACE(Client, Debug,
             "GetOwnedBlockOffsets, offloadFid: %llu.%llu.%llu, forOffload: %d, offset: %zu, "
             "ownedblock count: %d, hasMore: %d",
             VEKT_FID(offloadFid), forOffload, offset, reply.ownedblocks_size(), reply.hasmore());
  return 0;
}

// Runs in two stages. An offload scan from offset 0 settles the answer when it finds a range, or
// when the volume is no mirror. Otherwise recall scans list the VCDs page by page, and the first
// one that the gateway reports as present turns the answer to false.
int TierStatusReport::completelyOffloaded(const Fid& fid, bool* offloaded, bool* hasVcd,
                                          bool isMirror, const CredentialsMsg* creds,
                                          bool isTierFileOp) {
  bool hasMore = false;
  *offloaded = false;
  // One list for the whole call: each recall page adds to the ranges of the pages before.
  OwnedList ranges;
  // Both stages share `hasMore` and `hasVcd`, so each scan overwrites what the one before it
  // reported.
  const auto ownedFrom = [&](uint64_t from, bool forOffload) {
    const int err = GetOwnedBlockOffsets(fid, &ranges, from, forOffload, true, &hasMore, hasVcd,
                                         creds, nullptr, isTierFileOp);
    if (err != 0) {
      VEKT_TRACE(Client, Err,
                 "CompletelyOffloaded: GetOwnedBlockOffsets failed with err %d for fid "
                 "%llu.%llu.%llu",
                 err, VEKT_FID(fid));
    }
    return err;
  };
  int err = ownedFrom(0, true);
  if (err != 0) return err;
  *offloaded = ranges.empty();
  // A single owned range already proves local data, so the offload scan needs no second page.
  if (!isMirror || !ranges.empty()) return 0;

  const uint64_t volId = core_.GetCidCache().GetVolIdForCid(fid.cid, &err);
  if (err != 0) {
    VEKT_TRACE(Client, Err, "Error in Getting volId for cid %u err %d", fid.cid, err);
    return err;
  }
  uint64_t offset = 0;
  // The offload scan left its own value here; setting it makes the recall loop run at least once.
  hasMore = true;
  while (hasMore) {
    if ((err = ownedFrom(offset, false)) != 0) return err;
    ferrygateway::IsVcdPresentRequest request;
    request.set_volumeid(volId);
    if ((err = core_.AddCredentials(request.mutable_creds())) != 0) {
      VEKT_TRACE(Client, Err, "CompletelyOffloaded: In setting creds %d", err);
      return err;
    }
    // No recall range so far means there is no VCD to ask the gateway about.
    if (ranges.empty()) {
      *offloaded = true;
      return 0;
    }
    // The list still holds the earlier pages, so each request names their VCDs again along with
    // the new ones.
    for (const OwnedBlocks& range : ranges) {
      for (const LocalVcdidMsg& vcd : range.vcdlist()) *request.add_lvcdids() = vcd;
    }
    // The next page begins where the last range ends: a range of 65536 bytes at 16777216 makes the
    // next scan start at 16842752.
    const OwnedBlocks& last = ranges.Get(ranges.size() - 1);
    offset = last.offset() + last.len();
    ferrygateway::IsVcdPresentResponse reply;
    err = gateways_.SendReqToFERRYGw(fid, ferrygateway::IsVcdPresentProc, request, &reply);
    if (err != 0) {
      VEKT_TRACE(Client, Err, "Error in sending request to gateway for volid %ld err(%d)", volId,
                 err);
      return err;
    }
    if (reply.status() != 0) {
      VEKT_TRACE(Client, Err, "Error in response of IsVcdPresentProc for vol %ld err %d", volId,
                 reply.status());
      return reply.status();
    }
    // An answer that leaves some asked VCD unanswered says nothing about that VCD.
    if (reply.ispresent_size() < request.lvcdids_size()) {
      VEKT_TRACE(Client, Err, "IsVcdPresentProc for vol %ld answered %d of %d VCDs", volId,
                 reply.ispresent_size(), request.lvcdids_size());
      return EIO;
    }
    // Only as many answers as VCDs were asked about are searched; surplus entries are ignored.
    // With three VCDs and the answers false, false, true, the chunk counts as not offloaded.
    const auto asked = reply.ispresent().begin() + request.lvcdids_size();
    if (std::find(reply.ispresent().begin(), asked, true) != asked) {
      *offloaded = false;
      return 0;
    }
  }
  return 0;
}

// Checks the cheap conditions first (file type, size, volume, chunk count), then scans piece by
// piece. Without `verbose` the first piece with local data ends the walk.
int TierStatusReport::TierStatus(const char* name, bool verbose, std::string* retMsg) {
  // Prints the text before moving it into `retMsg`, and hands the status back so that each exit is
  // a single return.
  const auto report = [&](int status, std::string text) {
    std::printf("%s\n", text.c_str());
    if (retMsg != nullptr) *retMsg = std::move(text);
    return status;
  };
  CredentialsMsg creds;
  if (const int err = core_.AddCredentials(&creds)) {
    VEKT_TRACE(Client, Err, "TierStatus, AddCredentials failed with err: %d", err);
    return zivu::OP_FAIL;
  }
  InodeRef inode;
  std::string trailpath;
  // Non-regular files are let through the open so that they get their own INVALID_FILE answer
  // below.
  const int openErr = opener_.Open(name != nullptr ? name : "", &inode,
                                   {.failIfNotRegular = false, .trailpath = &trailpath});
  if (openErr != 0) {
    // The open error may carry either sign, while strerror needs the positive errno.
    return report(zivu::OP_FAIL, StringPrintfCut(kStatusMessageBytes, "TierStatus failed, %s",
                                                 std::strerror(openErr < 0 ? -openErr : openErr)));
  }
  const VekClntFileAttr attr = inode->fattr();
  if (attr.fileType != FTRegular) {
    return report(zivu::INVALID_FILE, "Tiered status can be determined only for regular files.");
  }
  const uint64_t fileSize = attr.fileSize;
  const uint64_t numChunks = inode->NumChunks(0, fileSize, true);
  if (fileSize == 0) return report(zivu::FILE_EMPTY, "File empty.");
  const uint64_t chunkSize = attr.chunkSize;
  int err = 0;
  const bool isMirror = core_.GetCidCache().IsMirror(inode->primaryFid().cid, &err);
  if (err != 0) return report(zivu::OP_FAIL, "Unable to get volume properties");
  if (verbose) std::printf("\tFID\tHas Local Data\n");
  if (numChunks == 0) return report(zivu::NO_LOCAL_DATA, "File does not have local data.");

  uint64_t curOffset = 0;
  uint64_t toWrite = fileSize;
  bool allOffloaded = true;
  for (uint64_t chunk = 0; chunk < numChunks; ++chunk) {
    uint64_t fidlen = toWrite;
    uint64_t chunkRemaining = toWrite;
    // With a chunk size of 262144, a file of 600000 bytes is walked in pieces of 65536, 196608,
    // 262144 and 75712 bytes. The second is shorter than a chunk because it ends at the first
    // chunk boundary.
    if (chunkSize != 0 && fileSize > kFirstPieceBytes) {
      chunkRemaining = curOffset < kFirstPieceBytes ? kFirstPieceBytes - curOffset
                                                    : chunkSize - curOffset % chunkSize;
      fidlen = std::min(toWrite, chunkRemaining);
    }
    VEKT_TRACE(Client, Debug,
               "TierStatus: File %s, chunk %lld offset %llu, reqOff %llu, fidlen %llu, toWrite "
               "%llu, chunkSize %llu, chunkRemaining %llu\n",
               name, chunk, curOffset, curOffset, fidlen, toWrite, chunkSize, chunkRemaining);
    Fid fid;
    std::vector<HostPort> hosts;
    if (chunks_.GetFidMap(*inode, curOffset, &hosts, nullptr, true, &fid) != 0) {
      VEKT_TRACE(Client, Err, "TierStatus failed for file %s, could not get fidmap", name);
      return report(zivu::OP_FAIL,
                    StringPrintfCut(kStatusMessageBytes, "TierStatus failed for file %s", name));
    }
    const uint64_t pieceOffset = curOffset;
    // Both counters move on before the skip below, so that `continue` leads to the next piece.
    toWrite -= fidlen;
    curOffset += fidlen;
    // A piece with container 0 has nothing to scan and doesn't affect the result; a file made up
    // of such pieces alone is reported as having no local data.
    if (fid.cid == 0) {
      VEKT_TRACE(Client, Debug, "TierStatus: skipping FID for offset %d, fid : %llu.%llu.%llu",
                 pieceOffset, 0, fid.cinum, fid.uniq);
      continue;
    }
    bool offloaded = false;
    bool hasVcd = false;
    if (const int checkErr =
            completelyOffloaded(fid, &offloaded, &hasVcd, isMirror, &creds, true)) {
      return report(zivu::OP_FAIL, StringPrintfCut(kStatusMessageBytes,
                                                   "Error determining status (%d)", checkErr));
    }
    if (!hasVcd) return report(zivu::FILE_NOT_TIERED, "File is not on a tiered volume.");
    // The table needs a row for every scanned piece, so the verbose walk remembers local data in
    // `allOffloaded` instead of returning at once.
    if (verbose) {
      std::printf("%d.%d.%d\t\t%s\n", fid.cid, fid.cinum, fid.uniq, offloaded ? "No" : "Yes");
      allOffloaded = allOffloaded && offloaded;
    } else if (!offloaded) {
      return report(zivu::HAS_LOCAL_DATA, "File has local data.");
    }
  }
  // Only a verbose walk can arrive here with `allOffloaded` false.
  return allOffloaded ? report(zivu::NO_LOCAL_DATA, "File does not have local data.")
                      : report(zivu::HAS_LOCAL_DATA, "File has local data.");
}

}  // namespace vekt::fs
