// Finding bindings, and the library at both ends of a call.

#include <thread>

#include "dispatch/dispatch.h"
#include "proto/fileserver.pb.h"
#include "tests/rpc/wire/fixture.h"

namespace vekt::fs {
namespace {

using Directory = RpcTest;

// Each row uses port numbers that no other row uses, so a binding left by one row can't be found
// by the next and every first request starts clean.
TEST_F(Directory, FindsABindingAgainOnlyForTheSamePeer) {
  const auto peer = [](uint16_t port, uint32_t flags, uint64_t id) {
    return Describe(port, {"10.1.0.1", "fd00::1"}, flags, id);
  };
  // Peer ids matter only for client bindings or when the second request carries
  // kBindingMatchPeerId, and then only if both are non-zero: 7 against 9 differs, while 0 against
  // 9 or 7 against 0 still matches.
  const struct {
    const char* name;
    RpcBindingRequest first, second;
    bool same;
  } kCases[] = {
      {"another order", peer(1, 0, 0), Describe(1, {"fd00::1", "10.1.0.1"}), true},
      {"another port", peer(2, 0, 0), peer(3, 0, 0), false},
      {"client or not", peer(4, kBindingClient, 0), peer(4, 0, 0), false},
      {"ids do not count", peer(5, 0, 7), peer(5, 0, 9), true},
      {"a client's ids do", peer(6, kBindingClient, 7), peer(6, kBindingClient, 9), false},
      {"or when asked", peer(7, 0, 7), peer(7, kBindingMatchPeerId, 9), false},
      {"no id known", peer(8, kBindingClient, 0), peer(8, kBindingClient, 9), true},
      {"no id given", peer(9, kBindingClient, 7), peer(9, kBindingClient, 0), true},
  };
  for (const auto& c : kCases) {
    RpcBinding* first = Bind(c.first);
    // Bind returns the existing binding when the request matches it, so comparing pointers tells
    // whether the second request found the first one's binding.
    EXPECT_EQ(Bind(c.second) == first, c.same) << c.name;
  }
}

TEST_F(Directory, RefusesANodeThatAnotherClusterHas) {
  const auto in = [](const char* cluster, const std::vector<std::string>& ips) {
    RpcBindingRequest request = Describe(1, ips);
    request.set_clustername(cluster);
    return Bind(request);
  };
  RpcBinding* binding = in("a", {"10.1.0.1"});
  EXPECT_EQ(in("alias", {"10.1.0.1"}), binding);
  EXPECT_EQ(in("b", {"10.1.0.1", "10.1.0.2"}), nullptr);
  EXPECT_STREQ(binding->clusterName(), "a");
  EXPECT_EQ(binding->AddressesText(), " [10.1.0.1]:1");
}

TEST_F(Directory, ThreadsAddAddressesToABindingThatIsInUse) {
  std::vector<std::string> ips = {"127.0.0.1"};
  RpcBinding* binding = Bind(Describe(port_, ips, kBindingNotLocal));
  {
    // The inner scope joins the threads at its end, so the address count below is read after the
    // last of them has finished.
    std::vector<std::jthread> threads;
    for (int i = 2; i < 22; ++i) {
      ips.push_back("127.0.0." + std::to_string(i));
      // The list is captured by copy: the loop goes on appending to `ips` while earlier threads
      // are running, and a reference would race with that.
      threads.emplace_back([=, this] {
        EXPECT_EQ(Bind(Describe(port_, ips, kBindingNotLocal)), binding);
        EXPECT_EQ(binding->GetPeerSockAddr(), "127.0.0.1:" + std::to_string(port_));
        EXPECT_EQ(Operation().Call(binding, kEcho, "x"), 0);
      });
    }
  }
  EXPECT_EQ(binding->numIps(), 16);
}

enum class Route { kSocket, kOffloaded, kInProcess };

// The binding leads to the test's own server, so one process both makes and answers the call, once
// for each route.
class BothEnds : public RpcTest, public testing::WithParamInterface<Route> {
 protected:
  void SetUp() override {
    RpcServerOptions options;
    if (GetParam() == Route::kOffloaded) {
      // The low threshold puts messages such as the 200-byte replies below within reach of the two
      // queue threads, while empty ones stay under it.
      options = {.minLenForDeserialization = 100, .compressionThreads = 2};
      ASSERT_EQ(StartQueueThread("offload", 0, CpuQ_Compress1), 0);
      ASSERT_EQ(StartQueueThread("offload", 0, CpuQ_Compress2), 0);
    }
    StartServer(options);
    const bool local = GetParam() == Route::kInProcess;
    // A loopback peer that is this very server is reached in process unless kBindingNotLocal
    // forces a real connection.
    binding_ = Bind(Describe(port_, {"127.0.0.1"}, local ? 0 : kBindingNotLocal));
    ASSERT_EQ(binding_->IsInProcess(), local);
  }

  RpcBinding* binding_ = nullptr;
};

// One Operation serves all nine size combinations, so anything a call leaves behind, in the
// operation or on the connection, would upset the next.
TEST_P(BothEnds, EchoesDropsAndRefuses) {
  Operation call;
  for (const size_t messageLen : {0, 100, 70'000}) {
    for (const size_t dataLen : {0, 50, 300'000}) {
      SCOPED_TRACE(testing::Message() << messageLen << " " << dataLen);
      const std::string text = Pattern(messageLen, 1), data = Pattern(dataLen, 2);
      ASSERT_EQ(call.Call(binding_, kEcho, text, data), 0);
      EXPECT_TRUE(call.reply.key() == text);
      // The reply completes before its data is read; what remains is reported here, and the
      // context must then be either read from or freed.
      ASSERT_EQ(call.wa.moreToRead, dataLen);
      if (dataLen > 0) {
        call.StartRead(binding_, call.wa.context, dataLen);
        ASSERT_EQ(call.Wait(), 0);
        EXPECT_TRUE(call.buffer == data);
        // The same call again, but this time its data is given up unread by freeing the context.
        ASSERT_EQ(call.Call(binding_, kEcho, text, data), 0);
        binding_->ConsumeStaleOrFreeContext(call.wa.context);
      }
      EXPECT_EQ(call.Call(binding_, kIgnoreData, text, data), 0);
      EXPECT_EQ(call.Call(binding_, kRefuse, text, data), ENOSYS);
    }
  }
}

// The first reply is a well-formed message, the second 200 bytes of 0xff that can't be parsed.
// kHold parks the call so that the test can answer it by hand.
TEST_P(BothEnds, ASerializedReplyIsParsedOrFailsTheCall) {
  for (const std::string& bytes : {KeyMessage(Pattern(200)), std::string(200, '\xff')}) {
    Operation call, reply;
    call.Start(binding_, kHold, "");
    RpcCallContext* ctx = NextHeldCall();
    ctx->conn->binding_->SendSerializedReply(
        ctx, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, 0, nullptr,
        Operation::Done, &reply, &reply.wa);
    // The reply's outcome isn't checked, but its completion must be awaited: `reply` is a local
    // that the send still refers to until then.
    reply.Wait();
    if (bytes[0] == '\xff') {
      // The caller sees a different error by route: -2 in process, EPROTO when the bytes came
      // through a socket.
      EXPECT_EQ(call.Wait(), GetParam() == Route::kInProcess ? -2 : EPROTO);
    } else {
      EXPECT_EQ(call.Wait(), 0);
      EXPECT_EQ(call.reply.key(), Pattern(200));
    }
  }
}

TEST_P(BothEnds, AReplyThatCannotBeSerializedIsNotSent) {
  Operation call, reply;
  call.Start(binding_, kHold, "");
  RpcCallContext* ctx = NextHeldCall();
  GetattrResponse incomplete;  // It lacks its required status, and is long enough to offload.
  incomplete.mutable_unknown_fields()->assign(KeyMessage(Pattern(300)));
  ctx->conn->binding_->SendReply(ctx, &incomplete, 0, nullptr, true, Operation::Done, &reply,
                                 &reply.wa);
  // The side that replies learns of the failure through its own completion, on every route.
  EXPECT_NE(reply.Wait(), 0);
  // Nothing was sent. In process the caller hears of the failure; a remote one waits it out.
  if (GetParam() == Route::kInProcess) {
    EXPECT_EQ(call.Wait(), reply.err);
  } else {
    // Time is moved one second past the call's limit, so the remote caller ends with ETIMEDOUT.
    PassSeconds(RpcBinding::TimeoutSeconds() + 1);
    EXPECT_EQ(call.Wait(), ETIMEDOUT);
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, BothEnds,
                         testing::Values(Route::kSocket, Route::kOffloaded, Route::kInProcess));

using InProcess = RpcTest;

// An in-process reply whose context comes from an earlier life of its binding names a sender's
// buffers that may be another call's now: nothing is copied, the read fails, and the context goes.
TEST_F(InProcess, AReplyFromAnEarlierLifeOfItsBindingIsNotRead) {
  RpcBinding* binding = Bind(Describe(port_));
  ASSERT_TRUE(binding->IsInProcess());
  const std::string data = Pattern(5000, 2);
  Operation call;
  ASSERT_EQ(call.Call(binding, kEcho, "x", data), 0);
  ASSERT_EQ(call.wa.moreToRead, data.size());
  // Shifting the context's epoch by one makes it disagree with the binding without the binding
  // having to be reused.
  call.wa.context->bindingEpoch = binding->epoch() + 1;
  call.StartRead(binding, call.wa.context, data.size());
  EXPECT_EQ(call.Wait(), ESTALE);
  // Finding no byte other than zero means the destination was left untouched.
  EXPECT_EQ(call.buffer.find_first_not_of('\0'), std::string::npos) << "bytes were copied";
  // The binding itself serves on.
  ASSERT_EQ(call.Call(binding, kEcho, "x", data), 0);
  // The same read with an unaltered epoch succeeds, which shows that the mismatch alone caused the
  // failure above.
  call.StartRead(binding, call.wa.context, data.size());
  ASSERT_EQ(call.Wait(), 0);
  EXPECT_TRUE(call.buffer == data);
}

}  // namespace
}  // namespace vekt::fs
