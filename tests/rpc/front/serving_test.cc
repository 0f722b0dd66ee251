/*
 * Drives the static RpcThr interface from start-up to answered call: servers start at an index, a
 * background thread sends a request, and the test thread fetches it or receives it through the
 * up-call and replies. Outcomes are checked on both sides, at the caller's future and in the
 * server's statistics or callbacks. The started indexes are shared by the whole process. As
 * starting a running index returns 0, the tests that assert a positive port for index 0 each need
 * a process where it has not been started.
 */
#include <gtest/gtest.h>
#include <jni.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "base/sync_wrapper.h"
#include "proto/security.pb.h"
#include "rpc/front/rpc_stats.h"
#include "rpc/front/rpc_thr.h"
#include "rpc/net/listen_sockets.h"
#include "rpc/server/server.h"
#include "tests/rpc/echo/echo_peer.h"
#include "tests/rpc/echo/echo_program.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs {
namespace {

constexpr int kPrograms[] = {kEchoProgram};

// Reading /proc/self/fd opens a descriptor that is listed too, but it is in every such count, so
// comparing two counts cancels it out.
auto CountEntries(const char* directory) {
  return std::ranges::distance(std::filesystem::directory_iterator(directory));
}

// Linux limits a thread name to 16 bytes with its terminator, and pthread_getname_np fails on a
// smaller buffer.
std::string MyThreadName() {
  char name[16];
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// The lambda copies the pointers, not what they point to, so binding and reply must live until the
// future is ready. The call needs its own thread because the caller of this helper goes on to play
// the server.
std::future<int> CallInBackground(RpcBinding* binding, uint16_t procedure, Key* reply) {
  return std::async(std::launch::async, [=] {
    Key request;
    request.set_key("hello");
    return RpcThr::SendRequest(binding, kEchoProgram, procedure, &request, reply);
  });
}

TEST(StartUp, ABusyPortLeavesNothingBehindAndCanBeTriedAgain) {
  const std::atomic<uint16_t> quiet = 0;
  // Held by pointer so that the port can be given up in the middle of the test.
  auto occupant = std::make_unique<ListenSockets>(quiet);
  const uint16_t port = occupant->Listen(0, PT_Regular, 0);
  const RpcStartOptions options = {.port = port, .numThreads = 1, .progIds = kPrograms};

  // Counted while the occupant's socket is open, so an equal count after the failed start means
  // that the start closed whatever it had opened.
  const auto descriptors = CountEntries("/proc/self/fd");
  EXPECT_EQ(RpcThr::InitializeIndex(0, options), -EADDRINUSE);
  EXPECT_EQ(CountEntries("/proc/self/fd"), descriptors);
  EXPECT_EQ(RpcServer::Find(0, 0), nullptr);
  EXPECT_EQ(RpcThr::numRpcThrServers(), 0);

  occupant.reset();
  EXPECT_EQ(RpcThr::InitializeIndex(0, options), port);
  // A running index answers 0, neither its port nor an error.
  EXPECT_EQ(RpcThr::InitializeIndex(0, {}), 0);

  // Index 1 cannot have the port too, and the running index 0 does not hide that.
  EXPECT_EQ(RpcThr::Initialize(2, options), -EADDRINUSE);
  // Six are asked for but four run, so index 4 below is the first that is out of range.
  EXPECT_EQ(RpcThr::Initialize(6, {}), 0);
  EXPECT_EQ(RpcThr::numRpcThrServers(), 4);
  EXPECT_EQ(RpcThr::InitializeIndex(4, {}), -EINVAL);
}

TEST(Serving, AFetcherAnswersCallsAndIsCounted) {
  // Static because RpcThr keeps the address, which it gets as a plain integer, and goes on filling
  // the block after the call that passes it.
  static struct {
    uint8_t callers[264];
    ZIVURpcStats block;
  } memory;
  RpcThr::CopyRpcSlabInfo();
  RpcThr::InitZIVURpcStats(reinterpret_cast<int64_t>(&memory));
  const int port = RpcThr::InitializeIndex(1, {.progIds = kPrograms});
  ASSERT_GT(RpcThr::InitializeIndex(0, {}), 0);

  // A case that leaves out its flags has them false: {0} is answered normally, and {443, true} is
  // rejected.
  const struct {
    uint16_t procedure;
    bool reject, busy;
  } kCalls[] = {{5, false, false}, {5, false, true}, {5, true, false}, {0}, {443, true}};
  for (const auto& c : kCalls) {
    Key reply;
    std::future<int> result = CallInBackground(BindToPort(port), c.procedure, &reply);
    const IncomingCall call = RpcThr::JavaFetchNewCall(1);
    EXPECT_EQ(call.programId, kEchoProgram);
    EXPECT_EQ(call.procedureId, c.procedure);
    // Refreshed while the fetched call is still unanswered, which is why at least one must show as
    // active.
    RpcThr::CopyRpcSlabInfo();
    EXPECT_GE(memory.block.slabs[0][1].activeCount, 1);

    // The request's own bytes serve as the reply. Both are a Key, so the caller reads "hello"
    // back.
    const iovec same = {call.msg.data(), call.msg.size()};
    EXPECT_EQ(c.reject ? RpcThr::RejectCall(call.binding, call.context)
                       : RpcThr::SendReply(call.binding, call.context, nullptr,
                                           {.data = {&same, 1}, .replyWithEBusy = c.busy}),
              0);
    // A busy reply still reaches the caller as a success with its data; only a rejected call
    // fails, with ENOSYS and an untouched reply.
    EXPECT_EQ(result.get(), c.reject ? ENOSYS : 0);
    EXPECT_EQ(reply.key(), c.reject ? "" : "hello");
  }
  const ZIVURpcStat* stats = memory.block.stats[1];
  // Procedure 5 was called three times: answered, answered as busy and rejected. The last two both
  // count as rejects. Slot 0 adds up 3 calls of procedure 5 and 2 for procedure 0, which makes 5;
  // the call of 443 shows up in neither of its counts.
  EXPECT_EQ(stats[5].numRpcs, 3);
  EXPECT_EQ(stats[5].numRejects, 2);
  EXPECT_EQ(stats[0].numRpcs, 5);  // Procedure 0 counts twice.
  EXPECT_EQ(stats[0].numRejects, 2);
}

TEST(Serving, TheUpCallTakesCallsAndTheReplyThreadReportsTheOutcome) {
  // Static so that the up-call, which captures nothing, can reach it. A promise takes one value,
  // so only one call may arrive.
  static std::promise<IncomingCall> arrived;
  RpcThr::set_upCall([](uint32_t, uint64_t binding, uint64_t context, int, int, uint8_t*, int) {
    EXPECT_EQ(MyThreadName(), "abc2RpcThr0");
    arrived.set_value(
        {reinterpret_cast<RpcBinding*>(binding), reinterpret_cast<RpcCallContext*>(context)});
  });
  // Thread names are built from the process name, the index and the thread's number: "abc", 2 and
  // 0 give abc2RpcThr0 for dispatch and abc2RReply0 for replies.
  const int port = RpcThr::InitializeIndex(
      2, {.processName = "abc", .progIds = kPrograms, .enableAsyncSendReply = true});
  ASSERT_GT(RpcThr::InitializeIndex(0, {}), 0);

  Key reply;
  std::future<int> result = CallInBackground(BindToPort(port), 1, &reply);
  const IncomingCall call = arrived.get_future().get();
  // Closing the binding before the reply fails the waiting caller and makes the context stale.
  EXPECT_EQ(RpcThr::CloseBinding(call.binding), 0);
  EXPECT_NE(result.get(), 0);

  SyncWrapper sent;
  const auto report = [](void* arg, int err) {
    EXPECT_EQ(MyThreadName(), "abc2RReply0");
    SyncWrapper::Signal(arg, err);
  };
  // The reply is accepted with 0 although its binding is closed; the failure comes later, through
  // doneCB on the reply thread. The wait below also keeps sent alive until then.
  EXPECT_EQ(
      RpcThr::SendReply(call.binding, call.context, &reply, {.doneCB = report, .cbarg = &sent}), 0);
  EXPECT_EQ(sent.Wait(), ESTALE);
}

// A program that Java registers by its number alone has no handler here: on a dispatch thread,
// attached to the virtual machine or not, each of its calls is refused and the next one served.
TEST(Serving, AProgramWithoutAHandlerRefusesEveryCall) {
  static std::atomic<int> attachedThreads = 0;
  // The other entries stay null, so a dispatch thread may use the virtual machine only to attach.
  // The env it gets is just the counter's address, with no JNI functions behind it.
  static const JNIInvokeInterface_ kAttaches = {
      .AttachCurrentThreadAsDaemon = [](JavaVM*, void** env, void*) -> jint {
        *env = &attachedThreads;
        ++attachedThreads;
        return JNI_OK;
      },
  };
  static JavaVM jvm = {&kAttaches};
  const int attached =
      RpcThr::InitializeIndex(1, {.numThreads = 1, .progIds = kPrograms, .jvm = &jvm});
  const int plain = RpcThr::InitializeIndex(2, {.numThreads = 1, .progIds = kPrograms});
  ASSERT_GT(RpcThr::InitializeIndex(0, {}), 0);
  for (const int port : {attached, plain}) {
    ASSERT_GT(port, 0);
    // Each server has one thread, so an answer to the second procedure shows that the thread
    // outlived its first refusal.
    for (const uint16_t procedure : {1, 7}) {
      Key reply;
      EXPECT_EQ(CallInBackground(BindToPort(port), procedure, &reply).get(), ENOSYS) << port;
    }
  }
  // Four calls but one attachment: a thread attaches once, not per call, and the server without a
  // jvm does not attach.
  EXPECT_EQ(attachedThreads.load(), 1);
}

TEST(StartUp, ReportsTheHostsAddresses) {
  SKIP_UNLESS_ISOLATED();
  IpAddr ips[4];
  // Before start-up there is nothing to report, and that is a count of 0, not an error.
  EXPECT_EQ(RpcThr::GetLocalIpAddresses(ips, 4), 0);
  setenv("VEKT_EXTERNAL", "192.0.2.7;5660", 1);
  ASSERT_GT(RpcThr::Initialize(1, {}), 0);

  ASSERT_EQ(RpcThr::GetLocalIpAddresses(ips, 4), 1);
  EXPECT_EQ(ips[0].toString(), test::kLocalAddress);
  ASSERT_EQ(RpcThr::GetExternalIPAddresses(ips, 4), 1);
  EXPECT_EQ(ips[0].toString(), "192.0.2.7");
  externalPorts_t ports;
  RpcThr::GetExternalPorts(&ports);
  EXPECT_EQ(ports.instances[0].ports[0], 5660);
}

}  // namespace
}  // namespace vekt::fs
