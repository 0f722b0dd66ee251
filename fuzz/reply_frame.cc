// Replies as a peer sends them to a call of ours. The target plays the peer: each input starts one
// call, reads its request, answers with frames whose message, data and header fields the input
// chooses (a right answer, one for another call, a rejection, a wrong version...) or with bytes as
// they come, and then closes. The call must end exactly once, soon, and whatever bulk data its
// reply announced must be readable or refusable without harm.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "fuzz/rpc_peer.h"
#include "proto/common.pb.h"
#include "proto/security.pb.h"
#include "tests/rpc/wire/wire_peer.h"
#include "tests/support/sandbox/sandbox.h"

using namespace vekt::fs;
using vekt::test::WireFrame;

namespace {

constexpr uint32_t kProgram = 667;

struct Call {
  static void Done(void* arg, int err) {
    auto* call = static_cast<Call*>(arg);
    call->err = err;
    FUZZ_CHECK(++call->completions == 1);
  }

  // The outcome, once the call has ended.
  int Wait() {
    const auto deadline = std::chrono::steady_clock::now() + fuzz::kPatience;
    while (completions.load() == 0) {
      FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    completions = 0;
    return err;
  }

  RpcWorkArea wa;
  Key request;
  Key reply;
  int err = 0;
  std::atomic<int> completions = 0;
};

RpcServer* g_server = nullptr;
vekt::test::WireListener* g_listener = nullptr;
RpcBinding* g_binding = nullptr;

std::string Answer(FuzzedDataProvider& in, const WireFrame& request) {
  if (in.ConsumeIntegralInRange(0, 7) == 0)
    return in.ConsumeBytesAsString(in.ConsumeIntegral<uint16_t>());
  const std::string message = in.ConsumeBool()
                                  ? vekt::test::KeyMessage(in.ConsumeRandomLengthString(64))
                                  : in.ConsumeRandomLengthString(64);
  const size_t dataLen = in.ConsumeIntegralInRange(0, 3) == 0 ? in.ConsumeIntegral<uint16_t>() * 4
                                                              : in.ConsumeIntegral<uint8_t>();
  WireFrame reply = request.Reply(message, vekt::test::Pattern(dataLen, dataLen));
  const vekt::test::HeaderField fields[] = {
      vekt::test::kVersion,  vekt::test::kEpoch,  vekt::test::kProgramProc,
      vekt::test::kSequence, vekt::test::kCallId, vekt::test::kIsRequest,
      vekt::test::kFlags,    vekt::test::kConnId, vekt::test::kDoNotTimeout};
  for (int changes = in.ConsumeIntegralInRange(0, 3) == 0 ? in.ConsumeIntegralInRange(1, 3) : 0;
       changes > 0; --changes) {
    const vekt::test::HeaderField field = in.PickValueInArray(fields);
    // A rejection names its reason as the procedure of program 1.
    reply = field == vekt::test::kProgramProc && in.ConsumeBool()
                ? reply.With(field, 1 << 16 | in.ConsumeIntegralInRange(0, 6))
                : reply.With(field, in.ConsumeIntegral<uint32_t>() % 4);
  }
  std::string bytes = reply.Encode();
  if (in.ConsumeIntegralInRange(0, 7) == 0) {
    bytes[in.ConsumeIntegralInRange<size_t>(0, bytes.size() - 1)] ^=
        static_cast<char>(in.ConsumeIntegralInRange(1, 255));
  } else if (in.ConsumeIntegralInRange(0, 7) == 0) {
    bytes.resize(in.ConsumeIntegralInRange<size_t>(0, bytes.size()));
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vekt::test::EnterSandbox();
  fuzz::InstallClock();
  RpcServerOptions options;
  options.separateRpcThread = true;
  g_server = new RpcServer(options);
  FUZZ_CHECK(g_server->ListenOn(0) > 0);
  FUZZ_CHECK(g_server->Run() == 0);
  g_listener = new vekt::test::WireListener("127.0.0.1");
  RpcBindingRequest peer;
  IpAddr ip;
  FUZZ_CHECK(ip.parseString("127.0.0.1", /*skipParseHostName=*/true));
  ip.toIPAddress(peer.add_ip());
  peer.set_port(g_listener->port());
  g_binding = RpcBinding::GetBindingTo(&peer);
  FUZZ_CHECK(g_binding != nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Call call;
  call.request.set_key(in.ConsumeRandomLengthString(16));
  g_binding->SendRequest(kProgram, 1, &call.request, 0, nullptr, RpcBinding::TimeoutSeconds(),
                         &call.reply, Call::Done, &call, &call.wa);
  {
    vekt::test::WireSocket socket = g_listener->Accept();
    const WireFrame request = socket.ReadFrame();
    std::string stream;
    for (int replies = in.ConsumeIntegralInRange(1, 4); replies > 0 && in.remaining_bytes() > 0;
         --replies) {
      stream += Answer(in, request);
    }
    if (stream.empty()) stream = request.Reply("").Encode();
    send(socket.fd(), stream.data(), stream.size(), MSG_NOSIGNAL);
    // The socket closes here, which ends a call that no answer has ended.
  }
  const int err = call.Wait();
  if (err == 0 && call.wa.moreToRead > 0) {
    RpcCallContext* context = call.wa.context;
    // A peer may announce far more than it sends, and more than is worth a buffer here.
    if (call.wa.moreToRead <= (1u << 20) && in.ConsumeBool()) {
      std::string buffer(call.wa.moreToRead + in.ConsumeIntegralInRange(0, 100), '\0');
      iovec iov = {buffer.data(), buffer.size() - in.ConsumeIntegralInRange<size_t>(0, 100)};
      Call read;
      g_binding->GetData(context, 1, &iov, Call::Done, &read, &read.wa);
      read.Wait();
    } else {
      g_binding->ConsumeStaleOrFreeContext(context);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + fuzz::kPatience;
  while (g_binding->connectState() != RpcBinding::Disconnect) {
    FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  fuzz::ExpectIdle(g_server);
  return 0;
}
