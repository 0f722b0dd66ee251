// Serves the benchmarks, securely if given an argument. Prints its RPC port and its bare port, and
// runs until its input ends.

#include <netinet/tcp.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "base/check.h"
#include "bench/rpc/protocol.h"
#include "rpc/binding/binding.h"
#include "rpc/net/socket_address.h"
#include "rpc/server/call_context.h"
#include "rpc/server/server.h"
#include "tests/rpc/echo/echo_program.h"

namespace vekt::bench {
namespace {

using namespace vekt::fs;

// Answers on the RPC thread.
class Program final : public RpcProgram {
 public:
  Program() : RpcProgram(kEchoProgram) {}

  void RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedure, uint32_t length,
                      void* message) override {
    // Calls are recycled through idle_: a new one is made just when all the others are in use, so
    // the pool grows to the peak number in flight and then stops allocating.
    if (idle_.empty()) idle_.push_back(new Call{.program = this});
    Call* call = idle_.back();
    idle_.pop_back();
    call->binding = binding;
    call->ctx = ctx;
    // Set afresh for each call, but always over the one shared bulk_ buffer: its content has no
    // meaning, and bulk requests land where bulk replies are sent from.
    call->data = {bulk_.data(), bulk_.size()};
    VEKT_CHECK(call->message.ParseFromArray(message, static_cast<int>(length)));
    // Answer has the shape of a completion, so it serves both paths: called at once with no error,
    // or by GetData once the request's bulk data is in.
    if (procedure != kBulkRequest) return Answer(call, 0);
    binding->GetData(ctx, 1, &call->data, Answer, call, &call->wa);
  }

 private:
  struct Call {
    Program* program;
    RpcBinding* binding;
    RpcCallContext* ctx;
    iovec data;
    Key message;
    RpcWorkArea wa;
  };

  // The call returns to the pool only here, because until the send completes its message and work
  // area are still in use.
  static void Finish(void* arg, int) {
    auto* call = static_cast<Call*>(arg);
    call->program->idle_.push_back(call);
  }

  static void Answer(void* arg, int err) {
    auto* call = static_cast<Call*>(arg);
    // If fetching the bulk data failed there is no reply, just the recycling of the call.
    if (err != 0) return Finish(call, err);
    // The comparison doubles as the number of buffers: 1 for kBulkReply, 0 for the other
    // procedures.
    call->binding->SendReply(call->ctx, &call->message, call->ctx->procedureId == kBulkReply,
                             &call->data, true, Finish, call, &call->wa);
  }

  std::vector<char> bulk_ = std::vector<char>(kBulkSize, 'b');
  std::vector<Call*> idle_;
};

void ServeBare(int listener) {
  std::vector<char> buffer(kSmallSize + kBulkSize);
  for (;;) {
    const UniqueFd fd(accept(listener, nullptr, nullptr));
    const int on = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    while (ReceiveAll(fd.get(), buffer.data(), kSmallSize)) {
      // The bulk part has to be drained before answering, or its bytes would be taken for the next
      // small messages.
      if (buffer[0] == kBulkRequest) ReceiveAll(fd.get(), &buffer[kSmallSize], kBulkSize);
      // A bulk reply is 100 + 131072 = 131172 bytes, the small message first; the other replies
      // are its 100 bytes alone.
      SendAll(fd.get(), buffer.data(), buffer[0] == kBulkReply ? buffer.size() : kSmallSize);
    }
  }
}

[[noreturn]] void Serve(bool secure) {
  if (secure) JoinSecureCluster(/*withServerKey=*/true);
  auto* server =
      new RpcServer({.clusterName = secure ? kSecureCluster : nullptr, .separateRpcThread = true});
  server->ExportProgram(new Program, CpuQ_Rpc);
  const int port = server->ListenOn(0);
  VEKT_CHECK(port > 0 && server->Run() == 0);

  // There is no bind: listen on an unbound TCP socket makes the kernel pick a free port, which is
  // then read back.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  SocketAddress bare;
  VEKT_CHECK(listen(listener, 1) == 0 && bare.ReadLocal(listener) == 0);
  std::thread(ServeBare, listener).detach();

  std::printf("%d\n%d\n", port, bare.port());
  // Into a pipe stdout is fully buffered, so without the flush the parent would wait for the ports
  // forever.
  std::fflush(stdout);
  while (std::getchar() != EOF) continue;
  // Leaves without running destructors, as the detached thread and the server are still at work.
  _exit(0);
}

}  // namespace
}  // namespace vekt::bench

int main(int argc, char**) { vekt::bench::Serve(argc > 1); }
