/*
 * Drives RpcThr as a client against an EchoPeer and checks that each call ends once, with its own
 * result, reply and data. Calls are waited for through Call or SendRequest, or end in a callback
 * that records the error and counts down a latch; the test waits on the latch before it reads the
 * results. Closed bindings, refused calls and a killed peer supply the failures. After a close the
 * same RpcBinding pointer is used again, since bindings outlive their connections.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <random>
#include <thread>

#include "base/cpu_queue.h"
#include "dispatch/brief_watch.h"
#include "proto/security.pb.h"
#include "rpc/front/rpc_thr.h"
#include "tests/rpc/echo/echo_peer.h"
#include "tests/rpc/echo/echo_program.h"

namespace vekt::fs {
namespace {

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  // The first term alone would repeat every 256 bytes; the second shifts it every 251, so data
  // displaced by 256 shows. Byte 0 is 0, while byte 256 is 256 * 131 + 1, which is 1 once cut to a
  // byte.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + i / 251);
  return bytes;
}

// An asynchronous call and how it ended.
struct PendingCall {
  void Send(RpcBinding* binding, uint16_t procedure, std::latch* latch) {
    // Set before the request goes out, since the callback counts it down.
    done = latch;
    const auto finish = [](void* arg, int error) {
      auto* call = static_cast<PendingCall*>(arg);
      // Errors are appended, not overwritten, so that a call ending twice shows. The append comes
      // before the count-down, which lets whoever waits on the latch read it without a lock.
      call->errors.push_back(error);
      call->done->count_down();
    };
    // The call keeps the addresses of this object, its request and its reply, so the object must
    // neither move nor die until the callback has run. The tests size their vectors before sending
    // for this reason.
    RpcThr::SendRequestAsync(binding, kEchoProgram, procedure, &request, &reply, finish, this);
  }

  Key request, reply;
  std::vector<int> errors;
  std::latch* done = nullptr;
};

class Calling : public testing::Test {
 protected:
  // Runs before each test, so within one process Initialize must accept being called again. The
  // peer is a member and is therefore constructed before this.
  void SetUp() override { ASSERT_GE(RpcThr::Initialize(4, {.isClient = true}), 0); }

  static int Call(RpcBinding* binding, uint16_t procedure) {
    Key request, reply;
    return RpcThr::SendRequest(binding, kEchoProgram, procedure, &request, &reply);
  }

  EchoPeer peer_;
};

TEST_F(Calling, ThreadsExchangeMessagesAndDataOnFourIndexes) {
  std::vector<std::jthread> callers;
  for (int i = 0; i < 8; ++i) {
    // Threads i and i + 4 share an index, one calling kEcho and the other kEchoAsync, so both
    // kinds of reply mix on each index. The threads are joined when the vector goes out of scope,
    // while the peer still exists.
    callers.emplace_back([this, i] {
      for (const size_t size : {0, 1, 1400, 70'000, 3 << 20}) {
        std::string sent = Pattern(size), received(size, 'x');
        iovec out = {sent.data(), size}, in = {received.data(), size};
        Key request, reply;
        // Key lengths vary with the data and the thread: for 1400 bytes of data thread 3 sends a
        // key of 1403, and for 70'000 a key of 3.
        request.set_key(Pattern(size % 5000 + i));
        ASSERT_EQ(RpcThr::SendRequest(peer_.Bind(i % 4), kEchoProgram, i < 4 ? kEcho : kEchoAsync,
                                      &request, &reply,
                                      {.requestData = {&out, 1}, .replyData = {&in, 1}}),
                  0);
        EXPECT_EQ(reply.key(), request.key());
        EXPECT_TRUE(received == sent) << size;
      }
    });
  }
}

TEST_F(Calling, AsynchronousCallsGetTheirOwnReplies) {
  std::vector<PendingCall> calls(2000);
  std::latch done(calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    calls[i].request.set_key(std::to_string(i));
    calls[i].Send(peer_.Bind(i % 4), kEcho, &done);
  }
  done.wait();
  for (const PendingCall& call : calls) {
    // Compares the whole list, so a missing callback, a second one and an error all fail here.
    ASSERT_EQ(call.errors, std::vector{0});
    ASSERT_EQ(call.reply.key(), call.request.key());
  }
}

TEST_F(Calling, ARawCallToAReadProcedureKeepsItsCallbacksApart) {
  Key message;
  message.set_key("raw");
  const std::string bytes = message.SerializeAsString();
  std::string reply;
  const auto take = [](int len, uint8_t* data, void* arg) {
    static_cast<std::string*>(arg)->assign(data, data + len);
  };
  const std::span request(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // The reply is read right after the call returns, so the callback must have run by then. It
  // copies the bytes rather than keep the pointer it is given.
  EXPECT_EQ(RpcThr::SendJavaRequest(peer_.Bind(), 28, 22, request, take, &reply), 0);
  EXPECT_EQ(reply, bytes);
}

TEST_F(Calling, TheSetUpCallbackProvidesTheBuffers) {
  struct Receiver {
    std::vector<int> pending;
    std::string data;
    iovec iov;
  };
  const auto setUp = [](void* arg, int moreToRead, bool, int* outIovlen, iovec** outIov) {
    auto* receiver = static_cast<Receiver*>(arg);
    receiver->pending.push_back(moreToRead);
    // A count of 0 announces that no data is left, so no buffer is offered. The resize below would
    // otherwise discard the data already received.
    if (moreToRead == 0) return;
    receiver->data.resize(moreToRead);
    // The iovec is kept in the receiver because the caller uses it after this callback has
    // returned, when a local one would be gone.
    receiver->iov = {receiver->data.data(), receiver->data.size()};
    *outIov = &receiver->iov;
    *outIovlen = 1;
  };
  // `pending` lists the counts the callback is expected to see, in order. Some procedures get a
  // closing call with 0 after their data, or that call alone when there is none; others get just
  // the data, or no call at all.
  const struct {
    uint16_t program, procedure;
    size_t size;
    std::vector<int> pending;
  } kCases[] = {
      {28, 22, 9000, {9000, 0}}, {28, 122, 0, {0}}, {35, 3 | kRpcNeverTimeOut, 10, {10, 0}},
      {35, 22, 9000, {9000}},    {28, 3, 0, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(&c - kCases);
    std::string data = Pattern(c.size);
    const iovec iov = {data.data(), data.size()};
    Key request, reply;
    Receiver receiver;
    EXPECT_EQ(RpcThr::SendRequest(
                  peer_.Bind(), c.program, c.procedure, &request, &reply,
                  {.requestData = {&iov, 1}, .iovSetupCB = setUp, .iovSetupCBArg = &receiver}),
              0);
    EXPECT_EQ(receiver.pending, c.pending);
    EXPECT_EQ(receiver.data, data);
  }
}

// Each call starts the next from its reply's set-up callback, on the server thread, before its own
// data is read: the next leaves at once, in the middle of that reply, and every call ends once with
// its own reply and data.
TEST_F(Calling, CallsStartedAtOnceInsideAReplyEndOnceWithTheirOwnData) {
  constexpr size_t kCalls = 40;
  struct Link {
    static void Send(std::vector<Link>* chain, size_t index, RpcBinding* binding) {
      Link& link = (*chain)[index];
      link.chain = chain;
      link.index = index;
      link.binding = binding;
      link.out = {link.sent.data(), link.sent.size()};
      link.request.set_key(std::to_string(index));
      (void)RpcThr::SendRequest(binding, kEchoProgram, kEcho, &link.request, &link.reply,
                                {.requestData = {&link.out, 1},
                                 .iovSetupCB = SetUp,
                                 .iovSetupCBArg = &link,
                                 .asyncCB = Done,
                                 .asyncCBarg = &link,
                                 .startAtOnce = true});
    }
    static void SetUp(void* arg, int moreToRead, bool, int* outIovlen, iovec** outIov) {
      Link& link = *static_cast<Link*>(arg);
      if (moreToRead == 0) return;
      // The buffer is filled and handed over before the next call starts, so this reply's
      // destination is settled by the time another call is under way.
      link.received.assign(static_cast<size_t>(moreToRead), 'x');
      link.in = {link.received.data(), link.received.size()};
      *outIov = &link.in;
      *outIovlen = 1;
      // The return above for a count of 0 keeps a link from starting its successor a second time.
      // The last link starts nothing, which ends the chain.
      if (link.index + 1 < link.chain->size()) Send(link.chain, link.index + 1, link.binding);
    }
    static void Done(void* arg, int err) {
      Link& link = *static_cast<Link*>(arg);
      link.errors.push_back(err);
      link.done->count_down();
    }

    std::vector<Link>* chain = nullptr;
    size_t index = 0;
    RpcBinding* binding = nullptr;
    std::latch* done = nullptr;
    std::string sent, received;
    iovec out = {}, in = {};
    Key request, reply;
    std::vector<int> errors;
  };
  std::vector<Link> chain(kCalls);
  std::latch done(kCalls);
  // All links are filled in before the first is sent, because from then on the callbacks start the
  // others. The sizes differ by one byte from link to link, so data that ends up in the wrong one
  // cannot compare equal.
  for (size_t i = 0; i < kCalls; ++i) {
    chain[i].sent = Pattern(70'000 + i);
    chain[i].done = &done;
  }
  Link::Send(&chain, 0, peer_.Bind());
  done.wait();
  for (const Link& link : chain) {
    SCOPED_TRACE(link.index);
    EXPECT_EQ(link.errors, std::vector{0});
    EXPECT_EQ(link.reply.key(), std::to_string(link.index));
    EXPECT_TRUE(link.received == link.sent);
  }
}

// A waited call's completion sets the word that the thread's watcher watches before it wakes the
// caller, whether the call succeeds, is refused or loses its connection, and the call still ends
// once with its own result. This watcher waits for the word for seconds rather than microseconds.
TEST_F(Calling, AWaitedCallsCompletionSetsTheWordItsWatcherWatches) {
  struct Patient final : ReplyWatcher {
    // Returns true only if the word was set within five seconds. `asked` counts the times a call
    // consulted the watcher, `seen` the times it saw the word.
    bool Watch(const std::atomic<bool>& done) override {
      ++asked;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!done.load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
      }
      ++seen;
      return true;
    }
    int asked = 0;
    int seen = 0;
  } watcher;
  RpcBinding* binding = peer_.Bind();
  const ReplyWatcher::Scope watching(watcher);
  struct Case {
    uint16_t procedure;
    bool fails;
  };
  for (const Case c : {Case{kEcho, false}, Case{kReject, true}, Case{kCloseBinding, true}}) {
    SCOPED_TRACE(c.procedure);
    const int before = watcher.seen;
    const int err = Call(binding, c.procedure);
    EXPECT_EQ(err != 0, c.fails) << err;
    EXPECT_EQ(watcher.seen, before + 1);
  }
  // One question per call: the failing calls consult the watcher as well.
  EXPECT_EQ(watcher.asked, 3);
}

TEST_F(Calling, FailuresLeaveTheBindingUsable) {
  RpcBinding* binding = peer_.Bind();
  EXPECT_EQ(Call(binding, kReject), ENOSYS);
  EXPECT_EQ(Call(binding, kEcho), 0);
  // The peer drops the connection during this call, and the next one must succeed on the same
  // binding without any step in between.
  EXPECT_NE(Call(binding, kCloseBinding), 0);
  EXPECT_EQ(Call(binding, kEcho), 0);

  // Reply data with nowhere to go, come with the reply or still in the socket: either is refused
  // before it is read, and the data in the socket is skipped.
  for (const size_t size : {10, 9000}) {
    std::string data = Pattern(size);
    const iovec iov = {data.data(), data.size()};
    Key request, reply;
    EXPECT_EQ(RpcThr::SendRequest(binding, kEchoProgram, kEcho, &request, &reply,
                                  {.requestData = {&iov, 1}}),
              EPROTO)
        << size;
    EXPECT_EQ(Call(binding, kEcho), 0);
  }

  std::latch done(1);
  PendingCall silent;
  silent.Send(binding, kStaySilent, &done);
  // Nothing but this close can end the silent call, as the peer never answers it. Its callback
  // must report ECONNRESET, and the binding must then serve again.
  EXPECT_EQ(RpcThr::CloseBinding(binding), 0);
  done.wait();
  EXPECT_EQ(silent.errors, std::vector{ECONNRESET});
  EXPECT_EQ(Call(binding, kEcho), 0);
}

TEST_F(Calling, KillingThePeerEndsEachCallOnce) {
  std::vector<PendingCall> calls(200);
  std::latch done(calls.size());
  for (size_t i = 0; i < calls.size(); ++i) calls[i].Send(peer_.Bind(i % 4), kStaySilent, &done);
  // An answered call shows that the peer was up and serving, so the failures below come from
  // killing it.
  ASSERT_EQ(Call(peer_.Bind(0), kEcho), 0);
  peer_.Kill();
  done.wait();
  for (int i = 0; i < 4; ++i) EXPECT_NE(Call(peer_.Bind(i), kEcho), 0);
  for (const PendingCall& call : calls) {
    ASSERT_EQ(call.errors.size(), 1);
    ASSERT_NE(call.errors[0], 0);
  }

  // Bindings are never replaced: the one that its callers hold serves the peer's next life.
  RpcBinding* const binding = peer_.Bind(0);
  // Listens on the port of the killed peer, so that the old binding's address leads to the new
  // one.
  const EchoPeer restarted({"port=" + std::to_string(peer_.port(0))});
  EXPECT_EQ(restarted.Bind(0), binding);
  EXPECT_EQ(Call(binding, kEcho), 0);
}

// Threads call, stay silent, are refused and close bindings at random, at both ends. Whatever the
// order, each call ends once, and a call that succeeds brings back what it sent.
TEST_F(Calling, RandomCallsAndClosesEndEachCallOnce) {
  // What a call may end with when a close cuts it off, before, during or after its reply.
  const auto Lost = [](int err) {
    return err == ECONNRESET || err == ECONNABORTED || err == EPIPE || err == ENOTCONN;
  };
  const uint32_t seed = std::random_device()();
  // The seed is shown on failure and repeats each thread's choices, though not how the threads
  // interleave.
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  constexpr int kThreads = 4, kSteps = 150;
  std::vector<PendingCall> silent(kThreads * kSteps);
  std::atomic<int> silentStarted = 0;
  std::latch silentDone(static_cast<ptrdiff_t>(silent.size()));
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(seed + t);
      RpcBinding* binding = peer_.Bind(t % 2);
      for (int step = 0; step < kSteps; ++step) {
        // Each step has a slot of its own, 4 * 150 = 600 in all, so threads never share a
        // PendingCall. Steps that make no silent call leave theirs empty.
        PendingCall& quiet = silent[t * kSteps + step];
        const unsigned op = random() % 10;
        switch (op) {
          case 0:
            quiet.Send(binding, kStaySilent, &silentDone);
            ++silentStarted;
            // Skips the count-down after the switch, since the call's own callback will do it.
            // Counting here too would release the latch while silent calls are still pending.
            continue;
          case 1:
            EXPECT_EQ(RpcThr::CloseBinding(binding), 0);
            break;
          case 2:    // Refused, unless a close comes first,
          case 3: {  // or the peer closes the binding as it refuses.
            const int err = Call(binding, op == 2 ? kReject : kCloseBinding);
            EXPECT_TRUE(err == ENOSYS || Lost(err)) << err;
            break;
          }
          default: {
            std::string sent = Pattern(random() % 100'000), received(sent.size(), 'x');
            iovec out = {sent.data(), sent.size()}, in = {received.data(), received.size()};
            Key request, reply;
            request.set_key(std::to_string(step));
            const int err = RpcThr::SendRequest(
                binding, kEchoProgram, kEcho, &request, &reply,
                {.requestData = {&out, sent.empty() ? 0u : 1u}, .replyData = {&in, 1}});
            if (err == 0) {
              EXPECT_EQ(reply.key(), request.key());
              EXPECT_TRUE(received == sent);
            } else {
              EXPECT_TRUE(Lost(err)) << err;
            }
          }
        }
        silentDone.count_down();  // The place of a silent call that was not made.
      }
    });
  }
  // Joins the threads first. A silent call sent after the final closes would have nothing to end
  // it, and the wait below would hang.
  threads.clear();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(RpcThr::CloseBinding(peer_.Bind(i)), 0);
  silentDone.wait();
  for (const PendingCall& call : silent) {
    ASSERT_LE(call.errors.size(), 1u);
    EXPECT_TRUE(call.errors.empty() || Lost(call.errors[0])) << call.errors[0];
  }
  // About 60 of the 600 steps should be silent calls, so none at all would mean that the case was
  // not exercised.
  EXPECT_GT(silentStarted, 0);
}

TEST_F(Calling, AThreadThatServesAQueueMayWait) {
  // The temporary thread is joined at the end of this statement. Having taken a queue's identity,
  // it must still be able to block in a call and in a close without stalling the work that it
  // waits for.
  std::jthread([this] {
    SetMyCpuQid(CpuQ_FS, 0);
    EXPECT_EQ(Call(peer_.Bind(), kEcho), 0);
    EXPECT_EQ(RpcThr::CloseBinding(peer_.Bind()), 0);
  });
}

}  // namespace
}  // namespace vekt::fs
