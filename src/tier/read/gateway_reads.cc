/*
 * Turns one read of offloaded data into a gateway request, sends it, and lands the reply's bytes
 * in the caller's buffers, unsealing them where the reply says they are encrypted. A descriptor
 * built by one of three factories is turned into a request by its Fill, and DoRead adds
 * credentials and sends it. While the reply comes in, a callback picks the destination buffers,
 * and Finish then yields a byte count or a negated errno. The checksum walk feeds such reads one
 * token at a time, with Next and Done strictly alternating. Descriptors hold pointers and spans
 * rather than copies, so tokens and buffers must outlive the send.
 */
#include "tier/read/gateway_reads.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <vector>

#include "base/clock.h"
#include "cluster/call/backoff.h"
#include "cluster/client_core.h"
#include "file/data/iov_cursor.h"
#include "security/payload_cipher.h"
#include "tier/client/gateway_requests.h"
#include "tier/read/tiered_data.h"
#include "trace/trace.h"

namespace vekt::fs {
// The reply message must already be decoded when this runs, since its encryption flag decides the
// buffers. The array handed back is the storage of `chosen`, which must stay untouched until the
// data is in.
void GatewayReplyBuffers::Setup(void* cbarg, int numBytesPendingOnWire, bool /*hasRdmaPayload*/,
                                int* niovs, iovec** iovp) {
  auto& arg = *static_cast<GatewayReplyBuffers*>(cbarg);
  const bool encrypted = arg.reply->isdataencrypted();
  VEKT_TRACE(Client, Debug, "%s: numIov %d numCipherIov %d isdataencrypted %d",
             "TieredVcdReadSetupIovCB", arg.read->iov.size(), arg.read->cipherIov.size(),
             encrypted);
  // A negative count becomes 0 here so that the cast cannot wrap to a huge size; the count itself
  // is still refused below.
  arg.arrived = numBytesPendingOnWire > 0 ? static_cast<uint64_t>(numBytesPendingOnWire) : 0;
  if (encrypted && arg.read->cipherIov.empty()) {
    // No more than the sealed form of what was asked for; a longer count is refused below.
    const uint32_t asked = arg.read->length;
    // A length above the cipher's plaintext limit gets a sealed size of 0, which leaves no room,
    // so any data for it is refused.
    const uint64_t sealedLength =
        asked > PayloadCipher::kMaxPlaintextSize
            ? 0
            : static_cast<uint64_t>(PayloadCipher::GetEncryptedSize(static_cast<int>(asked)));
    arg.unexpected.resize(std::min(arg.arrived, sealedLength));
    // Taken after the resize, which may move the vector's storage.
    arg.unexpectedIov = {arg.unexpected.data(), arg.unexpected.size()};
    arg.chosen.assign(1, arg.unexpectedIov);
  } else {
    const std::span<const iovec> to = arg.read->DataBuffers(*arg.reply);
    arg.chosen.assign(to.begin(), to.end());
  }
  // The count is the peer's word. More than the request asked for is refused here, before any of
  // it is read or room is made for it; the RPC layer then drops it from the connection.
  uint64_t room = 0;
  for (const iovec& buffer : arg.chosen) room += buffer.iov_len;
  // A count equal to the room or below it passes: two buffers of 4096 give room 8192, so 8192
  // bytes are accepted and 8193 are refused.
  arg.refused = numBytesPendingOnWire < 0 || arg.arrived > room;
  if (arg.refused) {
    VEKT_TRACE(Client, Err, "%s: gateway sent %u bytes of data where %llu were asked for",
               "TieredVcdReadSetupIovCB", static_cast<uint32_t>(numBytesPendingOnWire), room);
  }
  *niovs = static_cast<int>(arg.chosen.size());
  *iovp = arg.chosen.data();
}

// Hands out the addresses of this object and of its `refused` flag, so it must neither move nor
// die before the send ends. A read-ahead registers no callback, as it has no data to place.
GatewayReplyData GatewayReplyBuffers::Data() {
  return read->isReadAhead
             ? GatewayReplyData{}
             : GatewayReplyData{.setup = Setup, .setupArg = this, .refused = &refused};
}

// A non-empty `unexpected` means that sealed data went there and not to the read's own cipher
// buffers, so it is opened from there. With no data arrived it stays empty, and the read's
// ordinary path decides the result.
int GatewayReplyBuffers::Finish() const {
  if (read->isReadAhead || unexpected.empty()) return read->Finish(*reply, arrived);
  return TieredGWDataDecrypt(*reply, read->iov, {&unexpectedIov, 1}, read->length, arrived);
}

GatewayDataRead GatewayDataRead::Vcd(const FidMsg& fid, const StripeletTokenParam& token,
                                     std::span<const iovec> iov, std::span<const iovec> cipherIov,
                                     bool checkCrc) {
  return {.fid = Fid(fid),
          .token = &token,
          .length = token.fragLength,
          .checkCrc = checkCrc,
          .iov = iov,
          .cipherIov = cipherIov};
}

GatewayDataRead GatewayDataRead::Object(const FidMsg& fid, uint64_t startOff, uint32_t length,
                                        std::span<const iovec> iov,
                                        std::span<const iovec> cipherIov,
                                        const std::string* accessToken, uint64_t tokenExpiryTime,
                                        bool isReadAhead) {
  return {.fid = Fid(fid),
          .startOff = startOff,
          .accessToken = accessToken,
          .tokenExpiryTime = tokenExpiryTime,
          .isReadAhead = isReadAhead,
          .length = length,
          .iov = iov,
          .cipherIov = isReadAhead ? std::span<const iovec>() : cipherIov};
}

// Keeps the whole token span, not just the one token, because Fill looks past `tokenIdx` for
// merged followers. `tokenIdx` must be within the span; it is not checked here.
GatewayDataRead GatewayDataRead::VcdRanges(const FidMsg& fid,
                                           std::span<const StripeletTokenParam> tokens,
                                           size_t tokenIdx, int fragIdx, uint32_t length,
                                           std::span<const iovec> iov,
                                           std::span<const iovec> cipherIov, bool isReadAhead) {
  const StripeletTokenParam& token = tokens[tokenIdx];
  return {.fid = Fid(fid),
          .tokenExpiryTime = token.tokenExpiryTime,
          .isReadAhead = isReadAhead,
          .ranges = tokens,
          .tokenIdx = tokenIdx,
          .fragIdx = fragIdx,
          .length = length,
          .iov = iov,
          .cipherIov = isReadAhead ? std::span<const iovec>() : cipherIov};
}

namespace {

// One VCD range of `token`: from where the token's stored bytes start (the second fragment
// continues after the first), and `length` bytes.
void AddVcdRange(const StripeletTokenParam& token, int fragIdx, uint32_t length,
                 ferrygateway::VcdDataReadRequest* request) {
  *request->add_lvcdids() = token.cluster.lvcdid();
  // With a start offset of 4096 and a first fragment of 1000 bytes, fragment 1 starts at 5096.
  request->add_vcdoffset(token.startOffset + (fragIdx == 0 ? 0 : token.frags[0].length));
  request->add_vcdlen(length);
}

}  // namespace

// The form is chosen by what is set: ranges first, then a token, else the object. After -EINVAL
// the request may be partly filled and must not be sent.
int GatewayDataRead::Fill(ferrygateway::VcdDataReadRequest* request) const {
  request->set_isclient(true);
  if (!ranges.empty()) {
    const StripeletTokenParam& head = ranges[tokenIdx];
    // The offset arithmetic of AddVcdRange knows only a first and a second fragment, so index 2 is
    // refused even if the token counts more.
    if (fragIdx < 0 || fragIdx >= std::min<int>(head.numFrags, 2)) return -EINVAL;
    request->set_requirecrccheck(false);
    request->set_isreadahead(isReadAhead);
    request->set_vcdlocationtoken(head.vcdToken);
    request->set_expirytime(head.tokenExpiryTime);
    const uint32_t whole = length;
    // Added first at full length to keep the head's range at index 0; its length is cut down once
    // the followers are summed.
    AddVcdRange(head, fragIdx, whole, request);
    // The head's last fragment was lengthened by the first fragments of the tokens merged into
    // it, whose bytes lie in VCDs of their own.
    uint64_t followers = 0;
    // Merged tokens continue only the head's last fragment. The scan stops at the first token that
    // is not merged, which begins a read of its own.
    if (fragIdx == head.numFrags - 1) {
      for (size_t t = tokenIdx + 1; t < ranges.size() && ranges[t].isMerged; ++t) {
        AddVcdRange(ranges[t], 0, ranges[t].frags[0].length, request);
        followers += ranges[t].frags[0].length;
      }
    }
    // Checked before the subtraction, which is unsigned and would wrap.
    if (followers > whole) return -EINVAL;
    // For a length of 12288 with followers of 4096 and 2048, the head keeps 6144, and the three
    // ranges again add up to 12288.
    request->set_vcdlen(0, static_cast<uint32_t>(whole - followers));
    return 0;
  }
  if (token != nullptr) {
    request->set_requirecrccheck(checkCrc);
    request->set_isreadahead(false);
    *request->add_lvcdids() = token->cluster.lvcdid();
    // This form alone also names the chunk and the cluster's offset within it, beside the VCD
    // range.
    fid.CopyTo(request->add_fid());
    // The cluster's index is signed on the wire.
    request->add_offset(
        static_cast<uint64_t>(int64_t{static_cast<int32_t>(token->cluster.idx())} * kClusterSize));
    request->add_vcdoffset(token->startOffset);
    request->add_vcdlen(token->fragLength);
    request->set_vcdlocationtoken(token->vcdToken);
    request->set_expirytime(token->tokenExpiryTime);
    return 0;
  }
  // The request's offset field is 32 bits wide: 4294967295 still fits, while 4294967296 would be
  // cut to 0.
  if (startOff > std::numeric_limits<uint32_t>::max()) return -EINVAL;
  request->set_requirecrccheck(false);
  request->set_isreadahead(isReadAhead);
  if (accessToken != nullptr) request->set_objtoken(*accessToken);
  request->set_objtokenexpirytime(tokenExpiryTime);
  request->set_objoffset(static_cast<uint32_t>(startOff));
  request->set_objlen(length);
  return 0;
}

// Sealed data without cipher buffers would fall through to the plain ones; Setup catches that case
// before it asks here.
std::span<const iovec> GatewayDataRead::DataBuffers(
    const ferrygateway::VcdDataReadResponse& reply) const {
  return reply.isdataencrypted() && !cipherIov.empty() ? cipherIov : iov;
}

int GatewayDataRead::Finish(const ferrygateway::VcdDataReadResponse& reply,
                            uint64_t arrived) const {
  if (isReadAhead) return 0;
  return TieredGWDataDecrypt(reply, iov, cipherIov, length, arrived);
}

// A read by VCD ranges has no `token`, so it is traced by the object branch, with a start offset
// of 0.
void GatewayDataRead::TraceFailure(int err) const {
  if (token != nullptr) {
    const LocalVcdidMsg& vcd = token->cluster.lvcdid();
    VEKT_TRACE(Client, Debug,
               "%s: SendReqToFERRYGw failed for fid %llu.%llu.%llu offset %llu length %u vcd "
               "%llu.%llu.%u err %d",
               "DoTieredVcdRead", VEKT_FID(fid), token->startOffset, token->fragLength,
               vcd.cycleid(), vcd.seqnum(), vcd.localext(), err);
  } else {
    VEKT_TRACE(Client, Debug,
               "%s: SendReqToFERRYGw failed for fid %llu.%llu.%llu offset %llu length %u ra %d "
               "err %d",
               "DoTieredObjectRead", VEKT_FID(fid), startOff, length, isReadAhead, err);
  }
}

// Fill's error is already negated, while those of the credentials and the send are positive and
// are negated here. Request and reply are built anew on each call, so repeated range fields do not
// pile up over retries.
int GatewayReads::DoRead(const GatewayDataRead& read) {
  ferrygateway::VcdDataReadRequest request;
  if (const int err = read.Fill(&request)) return err;
  if (const int err = core_.AddCredentials(request.mutable_creds())) return -err;
  ferrygateway::VcdDataReadResponse reply;
  GatewayReplyBuffers buffers{.read = &read, .reply = &reply};
  const int err = gateways_.SendReqToFERRYGw(read.fid, ferrygateway::VcdDataReadProc, request,
                                             &reply, buffers.Data());
  if (err != 0) {
    read.TraceFailure(err);
    return -err;
  }
  return buffers.Finish();
}

// Only a result other than -EAGAIN ends the loop; the count of tries and the mount's hardness just
// set the pause.
int GatewayReads::Read(const GatewayDataRead& read) {
  const bool hardMount = core_.calls().isHardMount();
  for (int tries = 1;; ++tries) {
    const int result = DoRead(read);
    if (result != -EAGAIN) return result;
    VEKT_TRACE(Client, Info, "Backoff in function %s at %d numTries %d hardMount %d",
               read.token != nullptr ? "TieredVcdRead" : "TieredObjectRead", __LINE__, tries,
               hardMount);
    // A pause of 0 means trying again at once.
    if (const long secs = GatewayBackoffSecs(tries, hardMount)) {
      SleepFor(std::chrono::seconds(secs));
    }
  }
}

// Keeps a reference to `fid`, which must outlive the walk. Cipher buffers beyond the first nine
// are left unused.
GatewayCrcWalk::GatewayCrcWalk(const FidMsg& fid, std::span<StripeletTokenParam> tokens,
                               std::span<const iovec> iov, bool errTokensOnly,
                               std::span<const iovec> cipherIov)
    : fid_(fid),
      tokens_(tokens),
      iov_(iov),
      errTokensOnly_(errTokensOnly),
      cipher_(cipherIov.first(std::min(cipherIov.size(), GatewayReads::kMaxCipherIov))) {}

// Does not step past the token it returns; Done does that, so a second call without Done would
// yield the same token. The read's buffers point into `window_`, which the next call overwrites.
bool GatewayCrcWalk::Next(GatewayDataRead* read) {
  const char* const fn = "TieredGWDataReadWithCrc";
  for (; result_ == 0 && t_ < tokens_.size(); ++t_) {
    const StripeletTokenParam& token = tokens_[t_];
    if (errTokensOnly_ && token.err == 0) {
      VEKT_TRACE(Client, Debug, "%s: Skipped Non-error Token %d/%d", fn, t_, tokens_.size());
      // A skipped token still moves the position by its total length, so that later tokens land at
      // their own place in the output.
      bytesRead_ += static_cast<int>(token.totalLength);
      continue;
    }
    // A token that is all hole needs no read; its output bytes are counted but not written here.
    if (token.holeLength == token.totalLength) {
      VEKT_TRACE(Client, Debug, "%s: Skipped Full Hole Token %d/%d", fn, t_, tokens_.size());
      bytesRead_ += static_cast<int>(token.totalLength);
      continue;
    }
    VEKT_TRACE(Client, Debug, "%s: Token %d/%d Vcd offset %llu length %u", fn, t_, tokens_.size(),
               token.startOffset, token.fragLength);
    window_.clear();
    IovCursor at(iov_);
    // `bytesRead_` is both the count and the output position: after a token that placed 6000 bytes
    // and has a hole of 2192, the next one starts at 8192.
    at.Skip(static_cast<size_t>(bytesRead_));
    at.Describe(token.fragLength, window_);
    *read = GatewayDataRead::Vcd(fid_, token, window_, cipher_, true);
    return true;
  }
  return false;
}

void GatewayCrcWalk::Done(int result) {
  const char* const fn = "TieredGWDataReadWithCrc";
  StripeletTokenParam& token = tokens_[t_];
  if (result < 0) {
    VEKT_TRACE(Client, Debug,
               "%s: TieredVcdRead failed for fid %llu.%llu.%llu Token %d offset %llu  length %u "
               "err %d",
               fn, VEKT_FID(fid_), t_, token.startOffset, token.fragLength, result);
    // The failed token keeps its `err` and its place, and a non-zero `result_` makes Next return
    // false from then on.
    result_ = result;
    return;
  }
  // Cleared so that a later pass over error tokens only will skip this one.
  token.err = 0;
  bytesRead_ += result;
  VEKT_TRACE(Client, Debug, "%s: Skipped Hole Length %u Token %d/%d", fn, token.holeLength, t_,
             tokens_.size());
  bytesRead_ += static_cast<int>(token.holeLength);
  ++t_;
}

int GatewayReads::TieredGWDataReadWithCrc(const FidMsg& fid, std::span<StripeletTokenParam> tokens,
                                          std::span<const iovec> iov, int* bytesRead,
                                          bool errTokensOnly, std::span<const iovec> cipherIov) {
  GatewayCrcWalk walk(fid, tokens, iov, errTokensOnly, cipherIov);
  // The descriptor is reused, and Next overwrites it whole, so nothing carries over between
  // tokens.
  for (GatewayDataRead read; walk.Next(&read);) walk.Done(Read(read));
  *bytesRead = walk.bytesRead();
  // The byte count is set on failure too, and then covers the tokens before the failed one.
  return walk.result();
}

}  // namespace vekt::fs
