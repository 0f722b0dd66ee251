// The asynchronous reads of a piece's fragments: from backend files through the file servers,
// from the chunk itself, and through the tiering gateway.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "cluster/call/backoff.h"
#include "cluster/call/ferry_gw_comms.h"
#include "cluster/call/fsrv_comms.h"
#include "cluster/call/gateway_resend.h"
#include "cluster/client_core.h"
#include "file/async/async_attributes.h"
#include "file/async/async_file_reader.h"
#include "file/data/iov_cursor.h"
#include "file/data/read_args.h"
#include "file/inode/file_attr.h"
#include "file/inode/inode_ref.h"
#include "file/inode/inode_tab.h"
#include "proto/ferrygateway.pb.h"
#include "tier/async/async_tiered_reads.h"
#include "tier/client/gateway_requests.h"
#include "tier/read/gateway_reads.h"
#include "tier/tokens/tier_state.h"
#include "tier/tokens/token_layout.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Passed to SendReqToFERRYGw by GatewaySendAsync, so that a status carried inside the reply comes
// to light as well as a failure of the call.
int DataReadStatus(const RpcThr::Message* reply) {
  return GatewayReplyStatus(ferrygateway::VcdDataReadProc, *reply);
}

}  // namespace

// Reads the fragments one after another: each step of the walk is awaited and its outcome given to
// the walk before the next step is taken. The caller must pass *peof as false, because a flag that
// is already set would end the read at the first fragment that does not go through the gateway.
Async AsyncTieredReads::TieredDataReadAsync(
    Inode& inode, FidMsg fid, std::span<StripeletTokenParam> tokens, std::span<const iovec> dest,
    std::span<const iovec> final, std::span<const iovec> cipherIov, int* bytesRead, bool* peof,
    uint64_t* plBytesRead, TieredDataReadOptions options, int* result) {
  const bool isECTier = options.ecStripeletSize != 0;
  FragmentWalk walk(tokens, dest, final, options.finalEnd, options.errTokensOnly);
  FragmentStep step;
  while (walk.Next(&step)) {
    const StripeletTokenFrag& frag = *step.frag;
    int e = 0;
    // An object read names no fid: the gateway can serve only what its access token opens, so
    // bytes still in the chunk are read from the chunk whatever the strategy.
    if (options.readFromGW && step.isOffloaded) {
      // Lives in this coroutine's frame until the await ends, which GatewayReadAsync needs because
      // it takes the read by reference.
      const GatewayDataRead read = GatewayReadOf(fid, tokens, step, cipherIov);
      (void)co_await GatewayReadAsync(read, &e);
      if (e < 0) {
        VEKT_TRACE(Client, Debug,
                   "%s: TieredObjectRead failed for backend fid %llu.%llu.%llu offset %llu length "
                   "%u err %d",
                   "SendReadRequestDone", VEKT_FID(frag.fid), step.offset, step.length, e);
      }
      // A negative result is handed over like a byte count. The walk keeps the overall result, and
      // whether another fragment follows is up to its Next.
      walk.Done(e);
      continue;
    }
    // The erasure coding fields are set for offloaded fragments only. With ecStripeletSize
    // 1048576, an offloaded fragment carries true and 1048576, while a fragment still in the chunk
    // carries false and 0 and is read as a plain file. The CRC check is likewise skipped only for
    // offloaded data, and not even there when forceCRCCheck is set.
    const FragmentRead read{.fid = frag.fid,
                            .startOff = step.offset,
                            .reqLength = step.length,
                            .window = step.window,
                            .peof = peof,
                            .plBytesRead = plBytesRead,
                            .skipCRCCheck = step.isOffloaded && !options.forceCRCCheck,
                            .accessToken = step.accessToken(),
                            .tokenExpiryTime = frag.tokenExpiryTime,
                            .isECTier = step.isOffloaded && isECTier,
                            .ecStripeletSize = step.isOffloaded ? options.ecStripeletSize : 0};
    // Only a chunk read is told how much of its range the output needs, since the chunk may end
    // inside the widened part.
    if (step.isOffloaded) {
      (void)co_await TieredFragReadAsync(inode, read, &e);
    } else {
      (void)co_await ReadChunkFragmentAsync(inode, read, step.needed, &e);
    }
    // Either sign of a range beyond the file's end stops the whole read. Both are reported as
    // -EFAULT with the flag cleared, so the caller has one case to handle. The walk is not told of
    // this fragment, so bytesRead covers only the ones before it.
    if (e == -EFAULT || *peof) {
      VEKT_TRACE(Client, Debug,
                 "TieredDataRead: TieredFragRead hit EFAULT/eof fid %llu.%llu.%llu offset %llu "
                 "length %u isOffloaded %d err %d eof %d",
                 VEKT_FID(frag.fid), step.offset, step.length, step.isOffloaded, e, *peof);
      *peof = false;
      *bytesRead = walk.bytesRead();
      *result = -EFAULT;
      co_return 0;
    }
    if (e < 0) {
      VEKT_TRACE(Client, Debug,
                 "TieredDataRead: TieredFragRead failed for backend fid %llu.%llu.%llu offset %llu "
                 "length %u err %d",
                 VEKT_FID(frag.fid), step.offset, step.length, e);
    }
    walk.Done(e);
  }
  *bytesRead = walk.bytesRead();
  *result = walk.result();
  co_return 0;
}

// Reads one fragment from the file that holds it, be it a backend file or the chunk. The order is
// fixed: Admit checks the range before any request is sent, the attributes are fetched, Open turns
// them into a held inode, and Finish makes the result from the read's return value and the block
// count that the read left behind.
Async AsyncTieredReads::TieredFragReadAsync(Inode& inode, const FragmentRead& read, int* result) {
  const BackendOpen open{.caller = "TieredFragRead",
                         .afterAttrs = "GetAttrDone",
                         .isAdvice = false,
                         .isECTier = read.isECTier,
                         .fid = read.fid,
                         .ecStripeletSize = read.ecStripeletSize,
                         .offline = TierState::Of(inode).offlineCids()};
  if ((*result = open.Admit(read.startOff, read.reqLength)) != 0) co_return 0;
  VekClntFileAttr fattr;
  InodeRef backend;
  const int attrErr = co_await attrs_.GetAttrAsync(Fid(read.fid), &fattr, open.attrOptions());
  // A failed attribute fetch is not handled separately: Open receives attrErr along with the
  // attributes and gives the result for both cases.
  if ((*result = open.Open(attrErr, fattr, inodes_, &backend)) != 0) co_return 0;
  uint32_t postAttrLBlocks = 0;
  int r = 0;
  (void)co_await reader_.FrontEndReadAsync(read.Args(backend.get(), &postAttrLBlocks), &r);
  *result = read.Finish(r, postAttrLBlocks);
  // The last hold of an inode may have to flush it; that waits off the queue.
  if (!backend.TryReset()) {
    (void)co_await BlockingEnd([&] {
      backend.reset();
      return 0;
    });
  }
  co_return 0;
}

// Takes the read by value because a second try narrows its window and length. Example: reqLength
// is 65536, needed is 10000 and the first try gives -EFAULT. The last 55536 bytes of the window
// are zeroed, the first 10000 are read again, and success is reported as 65536.
Async AsyncTieredReads::ReadChunkFragmentAsync(Inode& inode, FragmentRead read, uint32_t needed,
                                               int* result) {
  (void)co_await TieredFragReadAsync(inode, read, result);
  // When the range was not widened there is no tail to give up, so -EFAULT stands as the result,
  // as does any other outcome of the first try.
  if (*result != -EFAULT || needed == read.reqLength) co_return 0;
  // The chunk ends inside the widened range's last block: its bytes are what the output needs,
  // the rest of the window zeros.
  const uint32_t whole = read.reqLength;
  IovCursor rest(read.window);
  rest.Skip(needed);
  rest.Zero(whole - needed);
  *read.peof = false;
  // The output needs nothing from the chunk, so the zeroed window is already the full answer and
  // no second request is sent.
  if (needed == 0) {
    *result = static_cast<int>(whole);
    co_return 0;
  }
  // The narrowed window is a span over this vector, which therefore has to outlive the second
  // read.
  std::vector<iovec> head;
  IovCursor(read.window).Describe(needed, head);
  read.window = head;
  read.reqLength = needed;
  (void)co_await TieredFragReadAsync(inode, read, result);
  // The zeroed tail counts as read, so the caller sees the length it asked for; an error of the
  // second try passes through unchanged.
  if (*result >= 0) *result = static_cast<int>(whole);
  co_return 0;
}

// Makes one attempt at a gateway read, leaving the wait and retry to GatewayReadAsync. The result
// is what Finish returns, or a negative errno.
Async AsyncTieredReads::GatewaySendAsync(const GatewayDataRead& read, int* result) {
  ferrygateway::VcdDataReadRequest request;
  // This error is passed on with its sign as it is, whereas the ones from AddCredentials and the
  // send are positive errnos and are negated.
  if (const int err = read.Fill(&request)) {
    *result = err;
    co_return 0;
  }
  int err = co_await FsrvComms::AddCredentials(core_, nullptr, request.mutable_creds());
  if (err != 0) {
    VEKT_TRACE(Client, Err, "%s: AddCreds Error %s(%d)",
               read.token != nullptr ? "TieredVcdRead" : "TieredObjectRead", STRERROR(err), err);
    *result = -err;
    co_return 0;
  }
  ferrygateway::VcdDataReadResponse reply;
  // Refers to both the read and the reply, so all three must stay alive until Finish has run after
  // the send.
  GatewayReplyBuffers buffers{.read = &read, .reply = &reply};
  err = co_await FerryGWComms::SendReqToFERRYGw(gateways_, read.fid, ferrygateway::VcdDataReadProc,
                                                &request, &reply, DataReadStatus, buffers.Data());
  if (err != 0) {
    read.TraceFailure(err);
    *result = -err;
    co_return 0;
  }
  *result = buffers.Finish();
  co_return 0;
}

// Repeats the send for as long as it yields -EAGAIN, with no limit on the tries here; any other
// result, success or failure, ends the loop.
Async AsyncTieredReads::GatewayReadAsync(const GatewayDataRead& read, int* result) {
  const bool hardMount = core_.calls().isHardMount();
  for (int tries = 1;; ++tries) {
    (void)co_await GatewaySendAsync(read, result);
    // A read-ahead does not wait for a busy gateway: it hands -EAGAIN back at once.
    if (*result != -EAGAIN || read.isReadAhead) co_return 0;
    VEKT_TRACE(Client, Info, "Backoff in function %s at %d numTries %d hardMount %d",
               read.token != nullptr ? "TieredVcdRead" : "TieredObjectRead", __LINE__, tries,
               hardMount);
    co_await Delay(std::chrono::seconds(GatewayBackoffSecs(tries, hardMount)));
  }
}

Async AsyncTieredReads::GWDataReadWithCrcAsync(FidMsg fid, std::span<StripeletTokenParam> tokens,
                                               std::span<const iovec> iov, int* bytesRead,
                                               bool errTokensOnly, std::span<const iovec> cipherIov,
                                               int* result) {
  GatewayCrcWalk walk(fid, tokens, iov, errTokensOnly, cipherIov);
  for (GatewayDataRead read; walk.Next(&read);) {
    int got = 0;
    (void)co_await GatewayReadAsync(read, &got);
    // Must come before the next call of walk.Next, which reuses the same read object for the
    // following request.
    walk.Done(got);
  }
  *bytesRead = walk.bytesRead();
  *result = walk.result();
  co_return 0;
}

}  // namespace vekt::fs
