// Streams of ONC RPC records on the server's ONC port: as they come, or laid out from records
// whose mark, call header and body the input chooses. The served NFS program answers NULL, reads
// the data of a WRITE before answering it, and lets any other call go unanswered.

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "fuzz/rpc_peer.h"
#include "rpc/onc/onc_record.h"
#include "tests/support/sandbox/sandbox.h"

using namespace vekt::fs;

namespace {

// Only NfsProgram is exported, so a call to this number names a program the server does not have.
constexpr uint32_t kMountProgram = 100005;

void PutWord(std::string* bytes, uint32_t value) {
  const uint32_t wire = htonl(value);
  bytes->append(reinterpret_cast<const char*>(&wire), 4);
}

// Every request gets a Call on the heap, which Finish deletes exactly once, whichever way the
// request ends. The iovec, work area and reply bytes handed to the binding live inside it, so it
// must not go before the last callback.
class NfsProgram final : public RpcProgram {
 public:
  NfsProgram() : RpcProgram(kNfsProgram) {}

  void RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedure, uint32_t,
                      void* message) override {
    auto* call = new Call{binding, ctx};
    std::memcpy(&call->xid, message, 4);
    // With data announced, Reply runs as the callback of GetData; a WRITE with dataLen 0 has
    // nothing to fetch and is answered at once below.
    if (procedure == 7 && ctx->dataLen != 0) {
      call->data.resize(ctx->dataLen);
      call->iov = {call->data.data(), call->data.size()};
      return binding->GetData(ctx, 1, &call->iov, Reply, call, &call->wa);
    }
    if (procedure == 0 || procedure == 7) return Reply(call, 0);
    binding->ReleaseResources(ctx, Finish, call, &call->wa);
  }

 private:
  struct Call {
    RpcBinding* binding;
    RpcCallContext* ctx;
    uint32_t xid = 0;
    std::string data;
    std::string reply;
    iovec iov = {};
    RpcWorkArea wa;
  };

  static void Finish(void* call, int) { delete static_cast<Call*>(call); }

  // Reached directly with 0 or from GetData with its result; on an error nothing is sent and the
  // call is just freed.
  static void Reply(void* arg, int err) {
    auto* call = static_cast<Call*>(arg);
    if (err != 0) return Finish(call, err);
    // 24 is the length after the mark: 4 bytes of xid and five words of 4.
    PutWord(&call->reply, 24 | kOncLastFragment);
    // The xid was copied raw from the message and goes back raw; PutWord would swap its bytes on a
    // little-endian host.
    call->reply.append(reinterpret_cast<const char*>(&call->xid), 4);
    // Reply, accepted, an empty verifier (flavor and length), success.
    for (const uint32_t word : {1u, 0u, 0u, 0u, 0u}) PutWord(&call->reply, word);
    // Taken only after the last append, which could move the string's storage.
    call->iov = {call->reply.data(), call->reply.size()};
    call->binding->SendONCReply(call->ctx, 1, &call->iov, Finish, call, &call->wa);
  }
};

RpcServer* g_server = nullptr;
uint16_t g_port = 0;

void AppendRecord(FuzzedDataProvider& in, std::string* stream) {
  std::string body;
  PutWord(&body, in.ConsumeIntegral<uint32_t>());                       // xid
  PutWord(&body, in.ConsumeIntegralInRange(0, 8) == 0 ? 1 : kOncCall);  // message type
  PutWord(&body, in.ConsumeIntegralInRange(0, 8) == 0 ? 3 : kOncRpcVersion);
  const uint32_t programs[] = {kNfsProgram, kMountProgram, in.ConsumeIntegral<uint32_t>()};
  PutWord(&body, in.PickValueInArray(programs));
  PutWord(&body, in.ConsumeIntegralInRange(0, 8) == 0 ? 4 : 3);
  PutWord(&body, in.ConsumeIntegralInRange<uint32_t>(0, 22));  // procedure
  body += in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 600));
  // A WRITE may be longer than what the reader takes whole.
  if (in.ConsumeBool()) {
    // This also cuts: a size below 24 leaves even the six header words incomplete.
    body.resize(in.ConsumeIntegralInRange<size_t>(0, kMaxOncRecordLen + 8), 'w');
  }

  uint32_t mark = static_cast<uint32_t>(body.size());
  // The flag is cleared here so that the next line alone decides it, setting it three times in
  // four.
  if (in.ConsumeIntegralInRange(0, 8) == 0)
    mark = in.ConsumeIntegral<uint32_t>() & ~kOncLastFragment;
  if (in.ConsumeIntegralInRange(0, 3) != 0) mark |= kOncLastFragment;
  PutWord(stream, mark);
  *stream += body;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vekt::test::EnterSandbox();
  fuzz::InstallClock();
  // Static, because the server keeps running between inputs and is given its address.
  static NfsProgram nfs;
  RpcServerOptions options;
  options.separateRpcThread = true;
  g_server = new RpcServer(options);
  g_server->ExportProgram(&nfs, CpuQ_Rpc);
  FUZZ_CHECK(g_server->ListenOn(0) > 0);
  const int port = g_server->onc().ListenONC(0, 0);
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
    // Stopping when the input is used up avoids records made only of default values.
    for (int records = 0; records < 8 && in.remaining_bytes() > 0; ++records) {
      AppendRecord(in, &stream);
    }
  }
  fuzz::Exchange(g_port, stream);
  fuzz::ExpectIdle(g_server);
  return 0;
}
