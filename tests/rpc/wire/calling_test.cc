// The library as the caller, against a peer that the test plays.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <poll.h>
#include <semaphore.h>

#include <chrono>
#include <deque>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "base/sync_wrapper.h"
#include "dispatch/dispatch.h"
#include "dispatch/idle_workers.h"
#include "rpc/front/rpc_thr.h"
#include "rpc/rpc_errors.h"
#include "tests/rpc/wire/fixture.h"
#include "tests/support/threads.h"

namespace vekt::fs {
namespace {

// More than the socket buffers of a connection hold.
constexpr size_t kFillsTheSocket = 12 << 20;

class Calling : public RpcTest {
 protected:
  // Connects `binding_`, which then has had one call.
  WireSocket Connect() {
    binding_ = Bind(Describe(listener_.port()));
    Operation call;
    call.Start(binding_, kEcho, "");
    WireSocket socket = listener_.Accept();
    socket.Send(socket.ReadFrame().Reply(""));
    EXPECT_EQ(call.Wait(), 0);
    return socket;
  }

  // Connects `binding_` to 127.0.0.1 and the addresses after it.
  std::vector<WireSocket> ConnectAddresses(int count) {
    std::vector<std::string> ips;
    for (int i = 1; i <= count; ++i) ips.push_back("127.0.0." + std::to_string(i));
    binding_ = Bind(Describe(listener_.port(), ips));
    OnRpcThread([this] { binding_->ConnectToPeer(); });
    std::vector<WireSocket> sockets;
    for (int i = 0; i < count; ++i) sockets.push_back(listener_.Accept());
    EXPECT_TRUE(Eventually([&] { return binding_->ipsConnected() == count; }));
    return sockets;
  }

  WireListener listener_;
  RpcBinding* binding_ = nullptr;
};

WireSocket& NextReadable(std::vector<WireSocket>& sockets) {
  std::vector<pollfd> fds;
  for (const WireSocket& socket : sockets) fds.push_back({socket.fd(), POLLIN});
  if (poll(fds.data(), fds.size(), 40000) <= 0) throw std::runtime_error("no frame");
  return sockets[std::ranges::find_if(fds, &pollfd::revents) - fds.begin()];
}

TEST_F(Calling, FramesSayWhatTheFormatPromises) {
  RpcBinding* binding =
      Bind(Describe(listener_.port(), {"127.0.0.1"}, kBindingClient | kBindingTakeAsFound));
  Operation call;
  call.Start(binding, 21 | kNoTimeoutProcBit, "hello", "data");
  WireSocket socket = listener_.Accept();
  const WireFrame first = socket.ReadFrame();
  const std::map<int, uint64_t> expected = {{kVersion, 1},
                                            {kEpoch, binding->epoch()},
                                            {kProgramProc, 667 << 16 | 21},
                                            {kSequence, 1},
                                            {kCallId, 1},
                                            {kIsRequest, 1},
                                            {kPort, port_},
                                            {kDoNotTimeout, 1},
                                            {kConnId, 1},
                                            {kFlags, kBindingClient},
                                            {kCapabilities, 1},
                                            {kMyId, server_->hostId()}};
  for (const auto& [field, value] : expected) EXPECT_EQ(first.header.at(field), value) << field;
  EXPECT_TRUE(!Isolated() || first.header.at(kIpAddr) == 0x0a090001);
  EXPECT_EQ(first.message, KeyMessage("hello"));
  EXPECT_EQ(first.data, "data");
  socket.Send(first.Reply(KeyMessage("world")));
  ASSERT_EQ(call.Wait(), 0);
  EXPECT_EQ(call.reply.key(), "world");

  // A raw call: its one buffer is the message, and the reply comes as bytes.
  std::string raw;
  call.wa.envCBArg = &raw;
  call.wa.envCB = [](int length, uint8_t* bytes, void* arg) {
    static_cast<std::string*>(arg)->assign(bytes, bytes + length);
  };
  binding->SendRequest(kProgram, 2, nullptr, 1, call.iov.data(), 300, nullptr, Operation::Done,
                       &call, &call.wa);
  const WireFrame second = socket.ReadFrame();
  EXPECT_EQ(second.message + "|" + second.data, "data|");
  EXPECT_EQ(second.header.at(kSequence), 2u);
  EXPECT_FALSE(second.header.contains(kDoNotTimeout));
  socket.Send(second.Reply("\xff not a message"));
  ASSERT_EQ(call.Wait(), 0);
  EXPECT_EQ(raw, "\xff not a message");

  // The capability is announced until the peer has been heard seventeen times.
  for (int heard = 2; heard < 19; ++heard) {
    call.Start(binding, kEcho, "");
    const WireFrame frame = socket.ReadFrame();
    EXPECT_EQ(frame.header.contains(kCapabilities), heard < 17) << heard;
    socket.Send(frame.Reply(""));
    ASSERT_EQ(call.Wait(), 0);
  }
}

TEST_F(Calling, AnAnswerThatCameWithTheEndOfTheStreamIsDelivered) {
  WireSocket socket = Connect();
  Operation call;
  call.Start(binding_, kEcho, "last");
  const WireFrame request = socket.ReadFrame();
  // The peer answers and hangs up while the library's thread is busy, which then learns of both
  // at once, as when a server exits right after its answer.
  OnRpcThread([&] {
    socket.Send(request.Reply(KeyMessage("bye")));
    socket.Close();
  });
  EXPECT_EQ(call.Wait(), 0);
  EXPECT_EQ(call.reply.key(), "bye");
  EXPECT_TRUE(Eventually([this] { return binding_->connectState() == RpcBinding::Disconnect; }));
}

TEST_F(Calling, ABadAnswerFailsItsCallAndNoLaterOne) {
  const auto rejection = [](uint32_t reason) {
    return
        [reason](const WireFrame& r) { return r.Reply("").With(kProgramProc, 1 << 16 | reason); };
  };
  const struct {
    const char* name;
    std::function<WireFrame(const WireFrame&)> answer;
    int err;
    bool closes;
  } kCases[] = {
      {"refused", rejection(2), ENOSYS, false},
      {"bad ticket", rejection(3), kErrAuthnFailed, true},
      {"no server key", rejection(4), kErrAuthnRetry, true},
      {"unparsable", [](auto& r) { return r.Reply("\xff", Pattern(5000)); }, EPROTO, false},
      {"wrong call", [](auto& r) { return r.Reply("").With(kSequence, 99); }, EPROTO, true},
      {"wrong version", [](auto& r) { return r.Reply("").With(kVersion, 2); }, EFAULT, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WireSocket socket = Connect();
    Operation call;
    call.Start(binding_, kEcho, "x");
    const WireFrame request = socket.ReadFrame();
    // These two are for nobody.
    socket.Send(request.Reply("", Pattern(3000)).With(kEpoch, binding_->epoch() + 1));
    socket.Send(request.Reply("", Pattern(3000)).With(kCallId, 0));
    socket.Send(c.answer(request));
    EXPECT_EQ(call.Wait(), c.err);
    EXPECT_EQ(call.wa.context, nullptr);
    EXPECT_TRUE(c.closes ? socket.AwaitClose() : bool{CallWorks(binding_, socket)});
    socket.Close();
    ASSERT_TRUE(Eventually([&] { return binding_->connectState() == RpcBinding::Disconnect; }));
  }
}

TEST_F(Calling, AMessageThatFitsNoFrameFailsAlone) {
  WireSocket socket = Connect();
  EXPECT_EQ(Operation().Call(binding_, kEcho, std::string(16 << 20, 'x')), E2BIG);
  EXPECT_TRUE(CallWorks(binding_, socket));
}

TEST_F(Calling, ReplyDataIsReadRefusedOrDroppedWithoutHarmingTheNextCall) {
  WireSocket socket = Connect();
  for (const size_t size : {10, 1400, 1600, 100'000}) {
    for (const int spare : {0, 500, -1, INT_MIN}) {
      SCOPED_TRACE(testing::Message() << size << " " << spare);
      Operation call;
      call.Start(binding_, kEcho, "x");
      socket.Send(socket.ReadFrame().Reply("", Pattern(size)));
      ASSERT_EQ(call.Wait(), 0);
      ASSERT_EQ(call.wa.moreToRead, size);
      if (spare == INT_MIN) {
        binding_->ConsumeStaleOrFreeContext(call.wa.context);
      } else {
        call.StartRead(binding_, call.wa.context, size + spare);
        ASSERT_EQ(call.Wait(), spare < 0 ? EPROTO : 0);
        EXPECT_TRUE(spare < 0 || call.buffer == Pattern(size) + std::string(spare, '\0'));
      }
      ASSERT_TRUE(CallWorks(binding_, socket));
    }
  }
}

TEST_F(Calling, APeerThatDiesInItsDataFailsTheRead) {
  for (const bool readFirst : {true, false}) {
    WireSocket socket = Connect();
    Operation call;
    call.Start(binding_, kEcho, "x");
    socket.Send(socket.ReadFrame().Reply("", Pattern(9000)).Encode().substr(0, 5000));
    ASSERT_EQ(call.Wait(), 0);
    RpcCallContext* ctx = call.wa.context;
    if (readFirst) call.StartRead(binding_, ctx, 9000);
    OnRpcThread([] {});
    socket.Close();
    ASSERT_TRUE(Eventually([&] { return binding_->connectState() == RpcBinding::Disconnect; }));
    if (!readFirst) call.StartRead(binding_, ctx, 9000);
    EXPECT_EQ(call.Wait(), readFirst ? ECONNRESET : ENOTCONN);
  }
}

TEST_F(Calling, SilenceTimesOutAndWhatComesLateIsDropped) {
  WireSocket socket = Connect();
  Operation mortal, immortal, read;
  mortal.Start(binding_, kEcho, "a");
  immortal.Start(binding_, kEcho | kNoTimeoutProcBit, "b");
  read.Start(binding_, kEcho, "c");
  const WireFrame a = socket.ReadFrame(), b = socket.ReadFrame();
  const std::string stalling = socket.ReadFrame().Reply("", Pattern(9000)).Encode();
  socket.Send(stalling.substr(0, 5000));
  ASSERT_EQ(read.Wait(), 0);
  read.StartRead(binding_, read.wa.context, 9000);

  PassSeconds(200);
  EXPECT_FALSE(mortal.done() || read.done());
  PassSeconds(101);
  EXPECT_EQ(mortal.Wait(), ETIMEDOUT);
  EXPECT_EQ(read.Wait(), ETIMEDOUT);
  const std::string abandoned = read.buffer;
  PassSeconds(1000);

  socket.Send(stalling.substr(5000));
  socket.Send(a.Reply(KeyMessage("late"), Pattern(50000)));
  socket.Send(b.Reply(KeyMessage("at last")));
  EXPECT_EQ(immortal.Wait(), 0);
  EXPECT_EQ(immortal.reply.key(), "at last");
  EXPECT_FALSE(mortal.done() || mortal.reply.has_key());
  EXPECT_EQ(read.buffer, abandoned);
}

TEST_F(Calling, ATimeOutInMidFrameCostsTheConnection) {
  for (const bool failAll : {false, true}) {
    WireSocket socket = Connect();
    binding_->failAllOnTimeout_ = failAll;
    Operation sent, stuck, queued;
    // With failAll, the time-out of a call that is long gone reaches the one being written.
    sent.Start(binding_, failAll ? kEcho : kEcho | kNoTimeoutProcBit, "");
    socket.ReadFrame();
    stuck.Start(binding_, failAll ? kEcho | kNoTimeoutProcBit : kEcho, "",
                Pattern(kFillsTheSocket));
    queued.Start(binding_, kEcho | kNoTimeoutProcBit, "");
    socket.Peek(1);
    PassSeconds(301);
    for (Operation* call : {&sent, &stuck, &queued}) EXPECT_EQ(call->Wait(), ETIMEDOUT);
    EXPECT_TRUE(socket.AwaitClose());
  }
}

// How a call of RpcThr is made: waited for, or with a completion.
enum class Sent { kBlocking, kAsynchronous };

// Calls and waits on this thread, either way. An asynchronous call completes on the RPC thread.
class CallingInPlace : public Calling, public testing::WithParamInterface<Sent> {
 protected:
  int Send(const Key& request, Key* reply) {
    if (GetParam() == Sent::kBlocking) {
      return RpcThr::SendRequest(binding_, kProgram, kEcho, &request, reply);
    }
    struct Outcome {
      SyncWrapper done;
      uint32_t queue = 0;
    } outcome;
    constexpr auto finish = [](void* arg, int err) {
      static_cast<Outcome*>(arg)->queue = GetMyQid();
      static_cast<Outcome*>(arg)->done.Signal(err);
    };
    RpcThr::SendRequestAsync(binding_, kProgram, kEcho, &request, reply, finish, &outcome);
    const int err = outcome.done.Wait();
    EXPECT_EQ(outcome.queue, GlobalDispatch::GetRPCQid(server_->moduleIdx()));
    return err;
  }
};

INSTANTIATE_TEST_SUITE_P(, CallingInPlace, testing::Values(Sent::kBlocking, Sent::kAsynchronous),
                         [](const auto& info) {
                           return info.param == Sent::kBlocking ? "Blocking" : "Asynchronous";
                         });

// Calls start on their own threads while the RPC thread sleeps, and on the RPC thread while it is
// busy. Either way each frame leaves whole, numbered in the order of the wire, and each caller gets
// its own reply, however the replies are ordered.
TEST_P(CallingInPlace, CallsFromManyThreadsLeaveWholeAndInOrder) {
  WireSocket socket = Connect();
  constexpr int kThreads = 8;
  uint64_t lastSequence = 1;
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> answers(kThreads);
    std::vector<std::thread> callers;
    for (int i = 0; i < kThreads; ++i) {
      callers.emplace_back([&, i] {
        Key request, reply;
        request.set_key(Pattern(1 + 300 * i, round * kThreads + i));
        EXPECT_EQ(Send(request, &reply), 0);
        answers[i] = reply.key() == request.key() + "!" ? "ok" : "wrong reply";
      });
    }
    std::vector<WireFrame> frames;
    std::set<uint64_t> callIds;
    for (int i = 0; i < kThreads; ++i) {
      frames.push_back(socket.ReadFrame());
      EXPECT_EQ(frames.back().header.at(kSequence), ++lastSequence);
      callIds.insert(frames.back().header.at(kCallId));
    }
    EXPECT_EQ(callIds.size(), kThreads);
    for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame) {
      Key request;
      ASSERT_TRUE(request.ParseFromString(frame->message));
      socket.Send(frame->Reply(KeyMessage(request.key() + "!")));
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(answers, std::vector<std::string>(kThreads, "ok"));
  }
}

// A call does not overtake what its thread has handed to the RPC thread before.
TEST_P(CallingInPlace, ACallLeavesAfterTheCallsItsThreadPostedBefore) {
  WireSocket socket = Connect();
  for (int round = 0; round < 20; ++round) {
    Operation posted;
    std::thread caller([&] {
      posted.Start(binding_, kEcho, "posted");
      Key request, reply;
      request.set_key("in place");
      EXPECT_EQ(Send(request, &reply), 0);
    });
    const WireFrame first = socket.ReadFrame(), second = socket.ReadFrame();
    Key request;
    ASSERT_TRUE(request.ParseFromString(first.message));
    EXPECT_EQ(request.key(), "posted");
    socket.Send(second.Reply(KeyMessage("")));
    socket.Send(first.Reply(KeyMessage("")));
    caller.join();
    EXPECT_EQ(posted.Wait(), 0);
  }
}

// Nor when another producer is still on its way to waking the loop, so that the work posted
// before it has not woken the loop itself. Withholding the loop's wake-up keeps that moment open.
TEST_P(CallingInPlace, ACallWaitsForPostedWorkWhoseWakeUpIsOnItsWay) {
  WireSocket socket = Connect();
  const int iid = server_->iid();
  const uint32_t queue = GlobalDispatch::GetRPCQid(server_->moduleIdx());
  constexpr auto wake = [](void* server) { static_cast<RpcServer*>(server)->Wake(); };
  GlobalDispatch::ClearWakeHook(iid, queue);
  Operation posted;
  posted.Start(binding_, kEcho, "posted");
  std::thread caller([&] {
    Key request, reply;
    request.set_key("in place");
    EXPECT_EQ(Send(request, &reply), 0);
  });
  // A call that overtook the posted one would be on the wire now; give it the time to get there.
  pollfd readable = {.fd = socket.fd(), .events = POLLIN, .revents = 0};
  poll(&readable, 1, 1000);
  GlobalDispatch::SetWakeHook(iid, queue, wake, server_);
  const WireFrame first = socket.ReadFrame(), second = socket.ReadFrame();
  Key request;
  ASSERT_TRUE(request.ParseFromString(first.message));
  EXPECT_EQ(request.key(), "posted");
  socket.Send(second.Reply(KeyMessage("")));
  socket.Send(first.Reply(KeyMessage("")));
  caller.join();
  EXPECT_EQ(posted.Wait(), 0);
}

// The call that its own thread writes is timed like any other, and needs no wake-up of the RPC
// thread: only the reply wakes it.
TEST_P(CallingInPlace, ACallThatLeavesFromItsOwnThreadStillTimesOut) {
  WireSocket socket = Connect();
  constexpr int kCalls = 10;
  const uint64_t wakesBefore = server_->bindings().stats().pokes;
  std::thread caller([this] {
    Key request, reply;
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(Send(request, &reply), 0);
    EXPECT_EQ(Send(request, &reply), ETIMEDOUT);
  });
  for (int i = 0; i < kCalls; ++i) socket.Send(socket.ReadFrame().Reply(KeyMessage("")));
  // Now and then the RPC thread is at work when a call starts, and the call is handed to it.
  EXPECT_LT(server_->bindings().stats().pokes - wakesBefore, kCalls / 2);
  socket.ReadFrame();
  PassSeconds(301);
  caller.join();
}

// A call that a completion starts on the RPC thread is never started in its place, but queued
// there, and it leaves at once all the same: the loop does not sleep on it until its timer comes
// round.
TEST_F(Calling, ACallStartedByACompletionLeavesAtOnce) {
  WireSocket socket = Connect();
  constexpr int kCalls = 40;
  struct Chain {
    static void Next(void* arg, int err) {
      auto* chain = static_cast<Chain*>(arg);
      EXPECT_EQ(err, 0);
      if (--chain->left == 0) return chain->done.Signal(0);
      RpcThr::SendRequestAsync(chain->binding, kProgram, kEcho, &chain->request, &chain->reply,
                               Next, chain);
    }

    RpcBinding* binding;
    int left = kCalls + 1;
    Key request, reply;
    SyncWrapper done;
  } chain{binding_};
  const auto start = std::chrono::steady_clock::now();
  Chain::Next(&chain, 0);
  for (int i = 0; i < kCalls; ++i) socket.Send(socket.ReadFrame().Reply(KeyMessage("")));
  EXPECT_EQ(chain.done.Wait(), 0);
  // Each call that waited for the timer would take 50 ms on average.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// A completion on the RPC thread that wakes a sleeping thread, held for the loop's turn: the wake
// comes as that turn ends, after the call that the completion started has been written, and
// without such a call too, rather than once a later event or the timer ends a poll.
TEST_F(Calling, AWakeHeldByTheLoopComesInItsTurnAfterTheCallsPostedMeanwhile) {
  WireSocket socket = Connect();
  struct Completion {
    static void Done(void* arg, int err) {
      auto* completion = static_cast<Completion*>(arg);
      EXPECT_EQ(err, 0);
      if (completion->startsCall) {
        RpcThr::SendRequestAsync(completion->binding, kProgram, kEcho, &completion->request,
                                 &completion->nextReply, Next, completion);
      }
      HeldWakes::WakeSoon(&completion->sleeper);
    }
    static void Next(void* arg, int err) { static_cast<Completion*>(arg)->next.Signal(err); }

    RpcBinding* binding;
    bool startsCall;
    Key request, reply, nextReply;
    IdleWorker sleeper;
    SyncWrapper next;
  };
  const auto start = std::chrono::steady_clock::now();
  constexpr int kRounds = 20;
  for (const bool startsCall : {true, false}) {
    for (int round = 0; round < kRounds; ++round) {
      Completion completion{binding_, startsCall};
      auto woken = std::async(std::launch::async, [&] {
        while (sem_wait(&completion.sleeper.wake) != 0) continue;
        // The call may come while the test's main thread is still inside its send of the reply.
        return socket.Waiting() > 0;
      });
      RpcThr::SendRequestAsync(binding_, kProgram, kEcho, &completion.request, &completion.reply,
                               Completion::Done, &completion);
      socket.Send(socket.ReadFrame().Reply(KeyMessage("")));
      test::AwaitOrEnd(woken, std::chrono::seconds(20), "the held wake");
      EXPECT_EQ(woken.get(), startsCall) << "round " << round;
      if (!startsCall) continue;
      socket.Send(socket.ReadFrame().Reply(KeyMessage("")));
      EXPECT_EQ(completion.next.Wait(), 0);
    }
  }
  // A wake left for a later poll would wait for the loop's timer, 50 ms on average.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(Calling, AnEarlyReplyWaitsUntilTheRequestIsWritten) {
  WireSocket socket = Connect();
  Operation call;
  call.Start(binding_, kEcho, "", Pattern(kFillsTheSocket));
  size_t dataLen = 0;
  socket.Send(socket.ReadFrameStart(&dataLen).Reply(KeyMessage("early")));
  ASSERT_TRUE(Eventually([&] {
    bool received = false;
    OnRpcThread([&] { received = call.wa.responseReceived_; });
    return received;
  }));
  EXPECT_FALSE(call.done());
  EXPECT_TRUE(socket.Read(dataLen) == call.buffer);
  EXPECT_EQ(call.Wait(), 0);
  EXPECT_EQ(call.reply.key(), "early");
}

// Replaces the writers' pipes, the only ones of their size, with something that cannot be spliced.
void BreakSplicePipes() {
  const UniqueFd useless(open("/dev/null", O_PATH));
  for (int fd = 3; fd < 256; ++fd) {
    if (fcntl(fd, F_GETPIPE_SZ) == 1 << 20) dup2(useless.get(), fd);
  }
}

TEST_F(Calling, ManyOddBuffersArriveIntactWithSplicingOnBrokenAndOff) {
  const std::string memory = Pattern(2 * kFillsTheSocket);
  const RpcStats& stats = server_->bindings().stats();
  for (const std::string mode : {"on", "broken", "off"}) {
    SCOPED_TRACE(mode);
    if (mode == "off") server_->DisableVmSpliceForced();
    WireSocket socket = Connect();
    std::mt19937 random(2);
    Operation call;
    std::string expected;
    while (expected.size() < kFillsTheSocket) {
      const size_t at = random() % kFillsTheSocket;
      const size_t length = call.iov.size() < 1500 ? random() % 40 : random() % 200'000;
      call.iov.push_back({const_cast<char*>(&memory[at]), length});
      expected += memory.substr(at, length);
    }
    const uint64_t splicedBefore = stats.splicedBytes;
    call.Start(binding_, kEcho, "x");
    size_t dataLen = 0;
    const WireFrame request = socket.ReadFrameStart(&dataLen);
    std::string received = socket.Read(1 << 20);
    if (mode == "broken") OnRpcThread(BreakSplicePipes);
    received += socket.Read(dataLen - received.size());
    EXPECT_TRUE(received == expected);
    socket.Send(request.Reply(""));
    EXPECT_EQ(call.Wait(), 0);
    EXPECT_TRUE(mode != "off" || stats.splicedBytes == splicedBefore);
    EXPECT_TRUE(CallWorks(binding_, socket));
    socket.Close();
    ASSERT_TRUE(Eventually([&] { return binding_->connectState() == RpcBinding::Disconnect; }));
  }
}

TEST_F(Calling, CallsFromManyQueuesUseEveryConnectionAndReturnToTheirQueues) {
  std::vector<WireSocket> sockets = ConnectAddresses(3);
  constexpr CpuQid kQueues[] = {CpuQ_FS, CpuQ_DBMain, CpuQ_SysCalls};
  for (const CpuQid queue : kQueues) ASSERT_EQ(StartQueueThread("caller", 0, queue), 0);
  struct QueuedCall : Operation {
    RpcBinding* binding;
    std::string text;
    GlobalDispatchWA start;
  };
  std::deque<QueuedCall> calls(3000);
  for (size_t i = 0; i < calls.size(); ++i) {
    calls[i].binding = binding_;
    calls[i].text = std::to_string(i);
    constexpr auto start = [](void* arg, int) {
      auto* call = static_cast<QueuedCall*>(arg);
      call->Start(call->binding, kEcho, call->text);
    };
    GlobalDispatch::ExecuteAt(kQueues[i % 3], start, &calls[i], 0, 0, &calls[i].start);
  }

  // All are outstanding at once, and are answered last first, each on another connection.
  std::vector<WireFrame> requests;
  std::set<int> used;
  while (requests.size() < calls.size()) {
    WireSocket& socket = NextReadable(sockets);
    used.insert(socket.fd());
    requests.push_back(socket.ReadFrame());
  }
  EXPECT_EQ(used.size(), 3u);
  for (size_t i = requests.size(); i-- > 0;)
    sockets[i % 3].Send(requests[i].Reply(requests[i].message));
  for (size_t i = 0; i < calls.size(); ++i) {
    ASSERT_EQ(calls[i].Wait(), 0);
    EXPECT_EQ(calls[i].reply.key(), calls[i].text);
    EXPECT_EQ(calls[i].completedOn, kQueues[i % 3]);
  }
}

TEST_F(Calling, ACutResendsTheHalfWrittenRequestButNotTheWholeOne) {
  std::vector<WireSocket> sockets = ConnectAddresses(2);
  Operation whole, elsewhere, half;
  whole.Start(binding_, kEcho, "whole");
  WireSocket& cut = NextReadable(sockets);
  WireSocket& other = sockets[&cut == &sockets[0]];
  cut.ReadFrame();
  elsewhere.Start(binding_, kEcho, "elsewhere");
  const WireFrame waiting = other.ReadFrame();
  half.Start(binding_, kEcho, "half", Pattern(kFillsTheSocket));
  cut.Read(100'000);
  cut.Close();

  EXPECT_THAT(whole.Wait(), testing::AnyOf(ECONNRESET, EPIPE));
  const WireFrame resent = other.ReadFrame();
  EXPECT_TRUE(resent.message == KeyMessage("half") && resent.data == half.buffer);
  EXPECT_EQ(resent.header.at(kConnId), waiting.header.at(kConnId));
  other.Send(resent.Reply(""));
  other.Send(waiting.Reply(""));
  EXPECT_EQ(half.Wait(), 0);
  EXPECT_EQ(elsewhere.Wait(), 0);
}

TEST_F(Calling, AClosedPortFailsAtOnceAndTheBindingServesOnceItOpens) {
  SKIP_UNLESS_ISOLATED();
  RpcBinding* binding = Bind(Describe(5660, {"127.0.0.1", "127.0.0.2"}));
  EXPECT_EQ(Operation().Call(binding, kEcho, ""), ECONNRESET);
  WireListener oneOfTwo("127.0.0.2", 5660);
  EXPECT_TRUE(ReconnectWorks(binding, oneOfTwo));
  EXPECT_TRUE(ReconnectWorks(binding, oneOfTwo));
  EXPECT_EQ(Operation().Call(Bind(Describe(5660, {"192.0.2.1"})), kEcho, ""), ENETUNREACH);
}

TEST_F(Calling, ClosingSixteenConnectionsFailsEveryCall) {
  std::vector<WireSocket> sockets = ConnectAddresses(16);
  std::deque<Operation> calls(40);
  for (Operation& call : calls) call.Start(binding_, kEcho, "");
  Operation close;
  binding_->CloseBinding(Operation::Done, &close, &close.wa);
  EXPECT_EQ(close.Wait(), 0);
  for (Operation& call : calls) EXPECT_EQ(call.Wait(), ECONNRESET);
  for (WireSocket& socket : sockets) EXPECT_TRUE(socket.AwaitClose());
  EXPECT_EQ(binding_->ipsConnected(), 0);
}

TEST_F(Calling, AWrongPeerLosesItsAddressInThatBindingOnly) {
  WireSocket bystander = Connect();
  const RpcBindingRequest wanted = Describe(listener_.port(), {"127.0.0.1"}, kBindingClient, 7);
  RpcBinding* binding = Bind(wanted);
  Operation call;
  call.Start(binding, kEcho, "");
  WireSocket impostor = listener_.Accept();
  impostor.Send(impostor.ReadFrame().Reply("").With(kMyId, 8));
  EXPECT_EQ(call.Wait(), ECONNRESET);
  EXPECT_EQ(call.Call(binding, kEcho, ""), EREMOTEIO);
  EXPECT_TRUE(CallWorks(binding_, bystander));
  EXPECT_NE(Bind(wanted), binding);
  EXPECT_TRUE(ReconnectWorks(Bind(wanted), listener_));
}

TEST_F(Calling, AnIdleBindingConnectsAfresh) {
  RpcBinding::SetBindingInactiveThreshold(400);
  WireSocket socket = Connect();
  PassSeconds(200);
  EXPECT_TRUE(CallWorks(binding_, socket));
  PassSeconds(301);
  EXPECT_TRUE(ReconnectWorks(binding_, listener_));
  EXPECT_TRUE(socket.AwaitClose());
}

TEST_F(Calling, ABlacklistedAddressIsNotConnectedAgain) {
  WireSocket socket = Connect();
  OnRpcThread([this] {
    EXPECT_EQ(server_->bindings().RemoveConnFromBinding(IpAddr::FromIpv4(0x7f000009)), ENOENT);
    EXPECT_EQ(server_->bindings().RemoveConnFromBinding(IpAddr::FromIpv4(0x7f000001)), 0);
  });
  EXPECT_TRUE(socket.AwaitClose());
  EXPECT_EQ(Operation().Call(binding_, kEcho, ""), ECONNRESET);
}

}  // namespace
}  // namespace vekt::fs
