// The server's own RPCs, driven in-process through the entries of the interface: two RPC servers of
// this process serve one program, and a binding of the one calls the other over loopback.
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <string>

#include "api/embed/entries.h"
#include "base/sync_wrapper.h"
#include "rpc/binding/binding.h"
#include "rpc/front/rpc_thr.h"
#include "rpc/server/server.h"

namespace vekt::fs {
namespace {

constexpr int kProgram = 4711;
constexpr int kEcho = 1;  // Answered at once, with the request's bytes backwards.
constexpr int kHold = 2;  // Answered by the test, later.

// An incoming call that the test answers itself.
struct Held {
  uint64_t binding;
  uint64_t ctx;
};
std::promise<Held> held;

// A reply's bytes live until it has been sent.
struct Reply {
  static void Sent(void* arg, int /*err*/) { delete static_cast<Reply*>(arg); }
  std::string bytes;
  iovec iov;
};

void Arrived(uint32_t /*instance*/, uint64_t binding, uint64_t ctx, int /*progId*/, int procId,
             uint8_t* msg, int length) {
  if (procId == kHold) return held.set_value({binding, ctx});
  auto* reply = new Reply{std::string(reinterpret_cast<char*>(msg), length), {}};
  std::reverse(reply->bytes.begin(), reply->bytes.end());
  reply->iov = {reply->bytes.data(), reply->bytes.size()};
  EXPECT_EQ(SendReply(binding, ctx, &reply->iov, Reply::Sent, reply), 0);
}

void Keep(int length, void* bytes, void* arg) {
  static_cast<std::string*>(arg)->assign(static_cast<const char*>(bytes), length);
}

// A waiting request of `bytes`: its code, and the reply's bytes after a space.
std::string Call(uint64_t binding, int procId, std::string bytes) {
  iovec iov = {bytes.data(), bytes.size()};
  std::string reply;
  const int err =
      SendRequest(binding, kProgram, procId, false, false, &iov, Keep, &reply, nullptr, nullptr);
  return std::to_string(err) + " " + reply;
}

uint64_t BindingTo(uint16_t port) {
  DizIpAddr ip = {};
  const uint32_t loopback = INADDR_LOOPBACK;  // In host order.
  std::memcpy(ip.addr, &loopback, sizeof loopback);
  ip.family = AF_INET;
  return GetBinding(nullptr, 0, &ip, 1, port, 0, false, 0, kBindingNotLocal, 0);
}

// The binding that a call arrived on carries requests back to the caller for as long as the
// connection it came on lives; once that has closed, a request on it is refused, and so is one on
// a value that is no binding at all.
TEST(EmbedRpcCalls, TheBindingOfAnIncomingCallServesUntilItsConnectionCloses) {
  int programs[] = {kProgram};
  char name[] = "rpc";
  // Index 0 makes the binding that calls index 1, and answers what comes back on it.
  for (const uint32_t index : {1u, 0u}) {
    ASSERT_EQ(InitRpcServer(name, 3, 0, 1, programs, 1, index, false, Arrived), 0);
  }
  const RpcServer* callee = RpcServer::Find(0, 1);
  ASSERT_NE(callee, nullptr);
  const uint64_t binding = BindingTo(callee->ListenPort());
  ASSERT_NE(binding, 0u);
  EXPECT_EQ(Call(binding, kEcho, "abc"), "0 cba");

  std::string answer;
  SyncWrapper answered;
  std::string hold = "hold";
  iovec holdIov = {hold.data(), hold.size()};
  ASSERT_EQ(SendRequest(binding, kProgram, kHold, false, false, &holdIov, Keep, &answer,
                        SyncWrapper::Signal, &answered),
            0);
  const Held call = held.get_future().get();
  EXPECT_NE(call.binding, binding);
  EXPECT_EQ(Call(call.binding, kEcho, "back"), "0 kcab");
  std::string done = "done";
  iovec doneIov = {done.data(), done.size()};
  EXPECT_EQ(SendReply(call.binding, call.ctx, &doneIov, nullptr, nullptr), 0);
  EXPECT_EQ(answered.Wait(), 0);
  EXPECT_EQ(answer, "done");

  ASSERT_EQ(RpcThr::CloseBinding(reinterpret_cast<RpcBinding*>(call.binding)), 0);
  EXPECT_EQ(Call(call.binding, kEcho, "gone"), std::to_string(EBADF) + " ");
  EXPECT_EQ(Call(call.binding + 8, kEcho, "none"), std::to_string(EBADF) + " ");
}

}  // namespace
}  // namespace vekt::fs
