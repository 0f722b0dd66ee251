// Streams of sealed frames on a secure server's port. A connection first shakes hands as a client
// would, with a real ticket, unless the input says otherwise; the frames that follow are sealed
// with the session key, the ticket's key or a wrong one, carry the ticket or bytes in its place,
// and are then perhaps damaged. Whatever comes, the server closes the connection once the stream
// ends, and gives back every call context.

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "fuzz/rpc_peer.h"
#include "proto/rpcheader.pb.h"
#include "proto/security.pb.h"
#include "rpc/frame/program_ids.h"
#include "rpc/front/rpc_thr.h"
#include "rpc/server/server.h"
#include "tests/rpc/echo/tickets.h"
#include "tests/rpc/secure/sealed_wire.h"
#include "tests/support/sandbox/sandbox.h"

using namespace vekt::fs;

namespace {

enum Procedure : uint16_t { kEchoCall = 1, kRefuseCall, kCloseCall };

// Echoes a `Key` and the data, on the front's dispatch thread; refuses anything else.
class FrontEcho final : public RpcProgram {
 public:
  static constexpr uint32_t kMaxData = 1 << 20;

  FrontEcho() : RpcProgram(kEchoProgram) {}

  void RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedure, uint32_t length,
                      void* message) override {
    Key echo;
    if (procedure == kCloseCall) RpcThr::CloseBinding(binding);
    if (procedure != kEchoCall || !echo.ParseFromArray(message, static_cast<int>(length))) {
      RpcThr::RejectCall(binding, ctx);
      return;
    }
    // The peer names the length, up to 4 GiB: more than a frame carries is left unread.
    std::string data(ctx->dataLen <= kMaxData ? ctx->dataLen : 0, '\0');
    iovec iov = {data.data(), data.size()};
    ReplyOptions options;
    if (!data.empty()) {
      if (RpcThr::GetData(binding, ctx, {&iov, 1}) != 0) return;
      options.data = {&iov, 1};
    }
    RpcThr::SendReply(binding, ctx, &echo, options);
  }
};

uint16_t g_port = 0;
TicketAndKey g_ticket;

WireFrame Frame(FuzzedDataProvider& in, uint32_t sequence) {
  WireFrame frame;
  RpcHeader& header = frame.header;
  header.set_version(1);
  header.set_epoch(7);
  header.set_program_proc(in.ConsumeBool()
                              ? ProgramProc(kEchoProgram, in.ConsumeIntegralInRange(0, 4))
                              : in.ConsumeIntegral<uint32_t>());
  header.set_sequence(in.ConsumeBool() ? sequence : in.ConsumeIntegral<uint64_t>());
  header.set_callid(sequence);
  header.set_request(in.ConsumeIntegralInRange(0, 7) != 0);
  header.set_connid(in.ConsumeIntegralInRange(0, 7) != 0 ? 1 : in.ConsumeIntegral<uint32_t>());
  header.set_port(5000);
  header.add_ipaddr(0x0a090001);
  if (in.ConsumeIntegralInRange(0, 3) == 0) header.set_flags(in.ConsumeIntegral<uint32_t>());
  if (in.ConsumeIntegralInRange(0, 7) == 0) {
    header.mutable_sessionkey()->set_key(in.ConsumeBytesAsString(32));
  }
  if (in.ConsumeIntegralInRange(0, 7) == 0) {
    header.mutable_nextsessionkey()->set_key(in.ConsumeBytesAsString(32));
    header.set_keynum(in.ConsumeIntegral<uint32_t>());
  }
  Key text;
  text.set_key(in.ConsumeBytesAsString(in.ConsumeIntegral<uint8_t>()));
  frame.message = in.ConsumeBool() ? text.SerializeAsString()
                                   : in.ConsumeBytesAsString(in.ConsumeIntegral<uint8_t>());
  frame.data = in.ConsumeBytesAsString(in.ConsumeIntegral<uint16_t>() % 2048);
  return frame;
}

std::string Challenge() {
  AuthenticationReq request;
  request.set_challenge(UINT64_MAX);
  WireFrame frame = {.key = g_ticket.userkey().key(),
                     .ticket = g_ticket.encryptedticket(),
                     .message = request.SerializeAsString()};
  RpcHeader& header = frame.header;
  header.set_version(1);
  header.set_epoch(7);
  header.set_program_proc(ProgramProc(ProgramId::SecureServer, ChallengeResponseProc));
  header.set_sequence(1);
  header.set_callid(1);
  header.set_request(true);
  header.set_connid(1);
  header.set_port(5000);
  header.add_ipaddr(0x0a090001);
  return EncodeFrame(frame);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vekt::test::EnterSandbox();
  fuzz::InstallClock();
  JoinSecureCluster(true);
  const int port = RpcThr::InitializeIndex(0, {.clusterName = kSecureCluster, .numThreads = 1});
  FUZZ_CHECK(port > 0);
  g_port = static_cast<uint16_t>(port);
  RpcThr::ExportProgram(new FrontEcho);
  g_ticket = MakeTicket(1001);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int fd = fuzz::Connect(g_port);
  SealedWire wire{UniqueFd(fd)};
  std::string sessionKey;
  if (in.ConsumeIntegralInRange(0, 7) != 0) {
    wire.SendBytes(Challenge());
    const std::optional<WireFrame> reply = wire.Receive(g_ticket.userkey().key());
    AuthenticationResp response;
    if (!reply) fprintf(stderr, "no answer to the handshake: %s\n", strerror(errno));
    FUZZ_CHECK(reply && response.ParseFromString(reply->message));
    sessionKey = response.sessionkey().key();
  }

  std::string stream;
  if (in.ConsumeIntegralInRange(0, 7) == 0) {
    stream = in.ConsumeRemainingBytesAsString();
  }
  for (uint32_t sequence = 2; sequence < 10 && in.remaining_bytes() > 0; ++sequence) {
    WireFrame frame = Frame(in, sequence);
    switch (in.ConsumeIntegralInRange(0, 5)) {
      case 0:  // As the first frame of a connection: sealed with the ticket's key.
        frame.key = g_ticket.userkey().key();
        frame.ticket = g_ticket.encryptedticket();
        break;
      case 1:
        frame.key = g_ticket.userkey().key();
        frame.ticket = in.ConsumeBytesAsString(in.ConsumeIntegral<uint8_t>());
        break;
      case 2:
        frame.key = in.ConsumeBytesAsString(32);
        frame.key.resize(32, 'w');
        break;
      case 3:
        break;  // In the clear.
      default:
        frame.key = sessionKey.empty() ? g_ticket.userkey().key() : sessionKey;
        break;
    }
    std::string bytes = EncodeFrame(frame);
    if (in.ConsumeIntegralInRange(0, 7) == 0) {
      bytes[in.ConsumeIntegralInRange<size_t>(0, bytes.size() - 1)] ^=
          static_cast<char>(in.ConsumeIntegralInRange(1, 255));
    }
    stream += bytes;
  }
  fuzz::Exchange(fd, stream);
  fuzz::ExpectIdle(RpcServer::Find(0, 0));
  return 0;
}
