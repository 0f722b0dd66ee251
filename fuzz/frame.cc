// Streams of frames on the server's port. A stream is either taken as it comes or laid out from
// frames whose header fields, message and data the input chooses, some then damaged, so that most
// of them get past the prefix and the header checks to the served program.

#include <memory>
#include <string>
#include <vector>

#include "fuzz/rpc_peer.h"
#include "proto/rpcheader.pb.h"
#include "proto/security.pb.h"
#include "rpc/frame/frame_layout.h"
#include "rpc/frame/outgoing_frame.h"
#include "tests/support/sandbox/sandbox.h"

using namespace vekt::fs;

namespace {

// Sends streams built from the fuzz input to a live RpcServer through its listening port. One
// server, started once at initialization, serves every input, and its address is kept in globals.
// Each run fills one string, either with the raw input or with the output of repeated AppendFrame
// calls, passes it to fuzz::Exchange, and then calls fuzz::ExpectIdle on the server. Requests that
// get through reach EchoProgram, whose heap-allocated Call carries the state from arrival to the
// final callback.
constexpr uint32_t kProgram = 667;
// The order matters: RequestArrived treats everything above kIgnoreData, other than kRelease, as a
// refusal.
enum Procedure : uint16_t { kEcho = 1, kIgnoreData, kRefuse, kRelease };

// Echoes a `Key` and the data; refuses, or lets go without a reply, as the procedure says.
class EchoProgram final : public RpcProgram {
 public:
  EchoProgram() : RpcProgram(kProgram) {}

  void RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedure, uint32_t length,
                      void* message) override {
    auto call = std::make_unique<Call>(binding, ctx);
    // Tested before the range check below, which would otherwise reject kRelease (4) as well.
    if (procedure == kRelease) {
      Call* c = call.release();
      return binding->ReleaseResources(ctx, Finish, c, &c->wa);
    }
    // Values 3 and 5 are rejected without parsing the message, while 0 goes on and is echoed like
    // 1. On this path the unique_ptr still owns the call and frees it on return.
    if (procedure > kIgnoreData ||
        !call->message.ParseFromArray(message, static_cast<int>(length))) {
      return binding->RejectCall(ctx);
    }
    Call* c = call.release();
    // Answering here leaves iov empty, so the reply carries no data; it also keeps a declared
    // length above 1 MiB from sizing the buffer.
    if (procedure == kIgnoreData || ctx->dataLen > kMaxData) return Answer(c, 0);
    // Sized before iov takes its address, since a later resize could move the bytes.
    c->data.resize(ctx->dataLen);
    c->iov = {c->data.data(), c->data.size()};
    binding->GetData(ctx, 1, &c->iov, Answer, c, &c->wa);
  }

 private:
  static constexpr size_t kMaxData = 1 << 20;

  // Holds the message, buffer and work area that pending operations point into, so it must stay
  // alive until Finish deletes it.
  struct Call {
    Call(RpcBinding* b, RpcCallContext* c) : binding(b), ctx(c) {}
    RpcBinding* binding;
    RpcCallContext* ctx;
    Key message;
    std::string data;
    iovec iov = {};
    RpcWorkArea wa;
  };

  static void Finish(void* call, int) { delete static_cast<Call*>(call); }

  static void Answer(void* arg, int err) {
    auto* call = static_cast<Call*>(arg);
    // A failed data read ends the call here, with no SendReply.
    if (err != 0) return Finish(call, err);
    call->binding->SendReply(call->ctx, &call->message, 1, &call->iov, true, Finish, call,
                             &call->wa);
  }
};

RpcServer* g_server = nullptr;
uint16_t g_port = 0;

void AppendFrame(FuzzedDataProvider& in, std::string* stream) {
  RpcHeader header;
  header.set_version(in.ConsumeBool() ? 1 : in.ConsumeIntegral<uint8_t>());
  const uint32_t procedure = in.ConsumeIntegralInRange<uint32_t>(0, kRelease + 1);
  // The program sits above the low 16 bits and the procedure in them: 667 and kEcho give 43712513.
  header.set_program_proc(in.ConsumeBool() ? kProgram << 16 | procedure
                                           : in.ConsumeIntegral<uint32_t>());
  header.set_callid(in.ConsumeIntegral<uint32_t>());
  header.set_request(in.ConsumeIntegralInRange(0, 3) != 0);
  if (in.ConsumeBool()) header.set_epoch(in.ConsumeIntegral<uint32_t>());
  if (in.ConsumeBool()) header.set_sequence(in.ConsumeIntegral<uint64_t>());
  if (in.ConsumeBool()) header.set_port(in.ConsumeIntegral<uint16_t>());
  if (in.ConsumeBool()) header.set_connid(in.ConsumeIntegral<uint32_t>());
  if (in.ConsumeBool()) header.set_flags(in.ConsumeIntegral<uint32_t>());
  if (in.ConsumeBool()) header.set_myid(in.ConsumeIntegral<uint64_t>());
  if (in.ConsumeBool()) header.set_donottimeout(true);
  if (in.ConsumeBool()) header.set_hasrdmapayload(true);
  if (in.ConsumeBool()) header.set_capabilities(in.ConsumeIntegral<uint32_t>());
  if (in.ConsumeBool()) header.add_ipaddr(in.ConsumeIntegral<uint32_t>());
  if (in.ConsumeBool()) header.add_ipv6addr(in.ConsumeBytesAsString(in.ConsumeIntegral<uint8_t>()));

  Key key;
  key.set_key(in.ConsumeBytesAsString(in.ConsumeIntegral<uint8_t>()));
  const std::string message = in.ConsumeBool()
                                  ? key.SerializeAsString()
                                  : in.ConsumeBytesAsString(in.ConsumeIntegral<uint8_t>());
  // At most 4095 bytes, so an intact frame's data stays well below kMaxData.
  const std::string data = in.ConsumeBytesAsString(in.ConsumeIntegral<uint16_t>() % 4096);
  const iovec dataIov = {const_cast<char*>(data.data()), data.size()};
  // The body only refers to message and data, so both must outlive the copy into bytes below.
  const FrameBody body(nullptr,
                       std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size()),
                       data.empty() ? std::span<const iovec>() : std::span(&dataIov, 1));
  OutgoingFrame frame;
  if (LayOutClearFrame(header, body, /*secure=*/false, &frame) != LayoutError::kNone) return;

  std::string bytes;
  for (const IovecCursor* part : {&frame.front(), &frame.data()}) {
    part->ForEach([&](iovec piece) {
      bytes.append(static_cast<const char*>(piece.iov_base), piece.iov_len);
      return true;
    });
  }
  // Then, perhaps, one byte changed or the frame cut short.
  switch (in.ConsumeIntegralInRange(0, 7)) {
    // XOR with a nonzero value always alters the byte. Once the input is used up, the provider
    // returns each range's minimum, so this case runs and flips the lowest bit of byte 0.
    case 0:
      bytes[in.ConsumeIntegralInRange<size_t>(0, bytes.size() - 1)] ^=
          static_cast<char>(in.ConsumeIntegralInRange(1, 255));
      break;
    case 1:
      // Whatever frame is appended next then starts where the rest of this one was due.
      bytes.resize(in.ConsumeIntegralInRange<size_t>(0, bytes.size()));
      break;
    default:
      break;
  }
  *stream += bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vekt::test::EnterSandbox();
  fuzz::InstallClock();
  // Static because the server is given its address and goes on running after this function
  // returns.
  static EchoProgram program;
  RpcServerOptions options;
  options.separateRpcThread = true;
  g_server = new RpcServer(options);
  g_server->ExportProgram(&program, CpuQ_Rpc);
  // Port 0 lets the system pick a free one, so fuzzing processes running side by side don't
  // collide.
  const int port = g_server->ListenOn(0);
  FUZZ_CHECK(port > 0);
  g_port = static_cast<uint16_t>(port);
  FUZZ_CHECK(g_server->Run() == 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string stream;
  if (in.ConsumeBool()) {
    stream = in.ConsumeRemainingBytesAsString();
  } else {
    // Stops when the input runs out, as further frames would be built from default values alone.
    for (int frames = 0; frames < 8 && in.remaining_bytes() > 0; ++frames) AppendFrame(in, &stream);
  }
  fuzz::Exchange(g_port, stream);
  fuzz::ExpectIdle(g_server);
  return 0;
}
