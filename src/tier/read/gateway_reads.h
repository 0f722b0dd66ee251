// The client's reads of offloaded data through a tiering gateway: a token's bytes named by their
// VCD, or a fragment's bytes named by its access token, and the run of a piece's tokens read with
// the gateway checking its stored checksums.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cluster/call/ferry_gw_comms.h"
#include "cluster/fid.h"
#include "tier/tokens/stripelet_token.h"

namespace vekt::fs::ferrygateway {

class VcdDataReadRequest;
class VcdDataReadResponse;

}  // namespace vekt::fs::ferrygateway

namespace vekt::fs {

class ClientCore;
class GatewayRequests;

// One data read of the gateway, either form: what it sends and how its reply becomes a result.
// Free of I/O; the blocking reader below runs it, and an asynchronous one can. Results are a byte
// count or a negated errno.
struct GatewayDataRead {
  // A token's bytes, by its VCD.
  static GatewayDataRead Vcd(const FidMsg& fid, const StripeletTokenParam& token,
                             std::span<const iovec> iov, std::span<const iovec> cipherIov,
                             bool checkCrc);
  // `length` bytes at `startOff` of the object that `accessToken` opens. A read-ahead asks the
  // gateway to fetch them and transfers nothing.
  static GatewayDataRead Object(const FidMsg& fid, uint64_t startOff, uint32_t length,
                                std::span<const iovec> iov, std::span<const iovec> cipherIov,
                                const std::string* accessToken, uint64_t tokenExpiryTime,
                                bool isReadAhead);

  // For a token whose clusters were located without the gateway: fragment `fragIdx` of token
  // `tokenIdx` by its VCD range and, from the token's last fragment on, the ranges of the tokens
  // merged into it, all under the token's VCD location token. `length` is the fragment's, which
  // covers its merged followers.
  static GatewayDataRead VcdRanges(const FidMsg& fid, std::span<const StripeletTokenParam> tokens,
                                   size_t tokenIdx, int fragIdx, uint32_t length,
                                   std::span<const iovec> iov, std::span<const iovec> cipherIov,
                                   bool isReadAhead);

  // Fills everything but the credentials. -EINVAL for what the wire cannot name: an object
  // offset past 32 bits would read another range.
  [[nodiscard]] int Fill(ferrygateway::VcdDataReadRequest* request) const;
  // Where the reply's data goes, once the reply says whether it is encrypted.
  std::span<const iovec> DataBuffers(const ferrygateway::VcdDataReadResponse& reply) const;
  // The result of a reply that came with `arrived` bytes of data.
  [[nodiscard]] int Finish(const ferrygateway::VcdDataReadResponse& reply, uint64_t arrived) const;
  void TraceFailure(int err) const;

  Fid fid;
  const StripeletTokenParam* token = nullptr;  // The VCD form.
  uint64_t startOff = 0;                       // The object form, and its next three.
  const std::string* accessToken = nullptr;
  uint64_t tokenExpiryTime = 0;
  bool isReadAhead = false;
  std::span<const StripeletTokenParam> ranges;  // The VCD-range form, and its next two.
  size_t tokenIdx = 0;
  int fragIdx = 0;
  uint32_t length = 0;  // Plain bytes asked for.
  bool checkCrc = false;
  std::span<const iovec> iov;
  std::span<const iovec> cipherIov;  // Empty when the data is not expected encrypted.
};

// The run of a piece's tokens read one after another by their VCDs, the gateway checking their
// checksums, into consecutive bytes of `iov`; with `errTokensOnly` only those whose `err` is set,
// the others counted in place. Free of I/O; both drivers run it. The first failure ends it.
class GatewayCrcWalk {
 public:
  GatewayCrcWalk(const FidMsg& fid, std::span<StripeletTokenParam> tokens,
                 std::span<const iovec> iov, bool errTokensOnly, std::span<const iovec> cipherIov);

  // The next read, or false once every token is done.
  bool Next(GatewayDataRead* read);
  // Its outcome: the bytes it placed, or a negated errno.
  void Done(int result);

  int bytesRead() const { return bytesRead_; }
  int result() const { return result_; }

 private:
  const FidMsg& fid_;
  std::span<StripeletTokenParam> tokens_;
  std::span<const iovec> iov_;
  const bool errTokensOnly_;
  std::span<const iovec> cipher_;
  size_t t_ = 0;
  int bytesRead_ = 0;
  int result_ = 0;
  std::vector<iovec> window_;
};

// Where one send of a read puts its reply's bulk data, asked by the RPC thread when the data
// arrive; it lives as long as the send. The data's count comes from the RPC layer, never from the
// reply alone, and more than the read's buffers hold is refused.
struct GatewayReplyBuffers {
  static void Setup(void* cbarg, int numBytesPendingOnWire, bool hasRdmaPayload, int* niovs,
                    iovec** iovp);
  GatewayReplyData Data();
  // The read's result, once the reply and its data are in.
  [[nodiscard]] int Finish() const;

  const GatewayDataRead* read = nullptr;
  const ferrygateway::VcdDataReadResponse* reply = nullptr;
  std::vector<iovec> chosen;
  uint64_t arrived = 0;
  bool refused = false;
  // A gateway seals by its tier's word, which a read that located its clusters without it may not
  // have heard: sealed data that finds no room made for it lands here, to be opened into `iov`.
  std::vector<char> unexpected;
  iovec unexpectedIov{};
};

// The blocking side. Thread-safe; never on a dispatch or RPC thread.
class GatewayReads {
 public:
  GatewayReads(ClientCore& core, GatewayRequests& gateways) : core_(core), gateways_(gateways) {}

  // One send of `read`, with its gateway's own resends.
  [[nodiscard]] int DoRead(const GatewayDataRead& read);
  // DoRead again while the gateway answers EAGAIN, backing off by the count of tries.
  [[nodiscard]] int Read(const GatewayDataRead& read);

  [[nodiscard]] int TieredVcdRead(const FidMsg& fid, const StripeletTokenParam& token,
                                  std::span<const iovec> iov, std::span<const iovec> cipherIov,
                                  bool checkCrc) {
    return Read(GatewayDataRead::Vcd(fid, token, iov, cipherIov, checkCrc));
  }
  [[nodiscard]] int TieredObjectRead(const FidMsg& fid, uint64_t startOff, uint32_t length,
                                     std::span<const iovec> iov, std::span<const iovec> cipherIov,
                                     const std::string* accessToken, uint64_t tokenExpiryTime) {
    return Read(GatewayDataRead::Object(fid, startOff, length, iov, cipherIov, accessToken,
                                        tokenExpiryTime, false));
  }
  // Once, not sent again on EAGAIN.
  [[nodiscard]] int TieredObjectRA(const FidMsg& fid, uint64_t startOff, uint32_t length,
                                   const std::string* accessToken, uint64_t tokenExpiryTime) {
    return DoRead(
        GatewayDataRead::Object(fid, startOff, length, {}, {}, accessToken, tokenExpiryTime, true));
  }

  // Reads the tokens one after another into consecutive bytes of `iov`, the gateway checking
  // checksums; with `errTokensOnly` only those whose `err` is set, the others counted in place.
  // Each read sets its token's `err` to 0. `*bytesRead` counts the bytes accounted. 0, or the
  // first failure, after which no token is read.
  [[nodiscard]] int TieredGWDataReadWithCrc(const FidMsg& fid,
                                            std::span<StripeletTokenParam> tokens,
                                            std::span<const iovec> iov, int* bytesRead,
                                            bool errTokensOnly, std::span<const iovec> cipherIov);

  static constexpr size_t kMaxCipherIov = 9;  // Cipher buffers handed to one token's read.

 private:
  ClientCore& core_;
  GatewayRequests& gateways_;
};

}  // namespace vekt::fs
