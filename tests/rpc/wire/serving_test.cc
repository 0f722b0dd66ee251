// The library as the server, against a caller that the test plays.

#include <sys/socket.h>

#include <filesystem>
#include <random>
#include <thread>

#include "tests/rpc/wire/fixture.h"
#include "tests/support/manual_clock.h"

namespace vekt::fs {
namespace {

// Plays the caller over raw sockets, writing encoded frames to the server and checking the
// replies, the closed connections and the bindings that result. Calls to kEcho are answered by the
// program itself, while calls to kHold wait until NextHeldCall hands over their context, so that a
// test decides when and how each one ends. From a held context a test reaches the binding and
// replies, closes the connection or frees the context through it. Failure tests often keep a
// second connection open and call through it, which shows that the damage stayed on the first.
class Serving : public RpcTest {
 protected:
  static testing::AssertionResult Serves(WireSocket& socket) {
    socket.Send(WireFrame::Request(kProgram, kEcho, 1, KeyMessage("ping")));
    return socket.ReadFrame().message == KeyMessage("ping") ? testing::AssertionSuccess()
                                                            : testing::AssertionFailure();
  }

  // Makes a call with `header`, and returns the binding on which the program got it.
  RpcBinding* BindingOf(WireSocket& socket, const std::map<HeaderField, uint64_t>& header) {
    // The caller's fields overwrite those that Request filled in, so a test can claim any address,
    // port or id for its peer.
    WireFrame request = WireFrame::Request(kProgram, kHold, 1, "");
    for (const auto& [field, value] : header) request.header[field] = value;
    socket.Send(request);
    RpcCallContext* ctx = NextHeldCall();
    // Taken before the context is given back, since the context is the only way from the call to
    // its binding.
    RpcBinding* binding = ctx->conn->binding_;
    binding->ConsumeStaleOrFreeContext(ctx);
    return binding;
  }
};

TEST_F(Serving, AStreamGivesTheSameCallsHoweverItIsCut) {
  // Eleven zero bytes, the length of a frame's prefix, follow each request whose id is a multiple
  // of three. They must get no reply and leave the next frame in step.
  const std::string poke(11, '\0');
  std::string stream;
  std::vector<WireFrame> requests;
  const auto add = [&](TestProc procedure, size_t messageLen, size_t dataLen) {
    const auto id = static_cast<uint32_t>(requests.size());
    // The id doubles as the pattern's seed, so a message or data delivered to the wrong call would
    // show up in the comparison.
    requests.push_back(WireFrame::Request(
        kProgram, procedure, id, KeyMessage(Pattern(messageLen, id)), Pattern(dataLen, id + 1)));
    stream += requests.back().Encode() + (id % 3 == 0 ? poke : "");
  };
  // Sizes 1508 to 1515 are tried once as the message and once as the data, to cross the limit from
  // both sides one byte at a time.
  for (size_t nearLimit = 1508; nearLimit < 1516; ++nearLimit) {
    add(kEcho, nearLimit, 0);
    add(kEcho, 0, nearLimit);
  }
  for (const TestProc procedure : {kEcho, kIgnoreData, kRefuse}) {
    add(procedure, 0, 0);
    add(procedure, 20, 300);
    add(procedure, 17000, 20000);
  }

  std::mt19937 random(3);
  // The first pass sends the stream in one piece, the second byte by byte, and the others in
  // random cuts of up to 40 and 5000 bytes.
  for (const size_t longestCut : {stream.size(), size_t{1}, size_t{40}, size_t{5000}}) {
    SCOPED_TRACE(longestCut);
    WireSocket socket = WireSocket::Connect(port_);
    // Sending runs beside reading, because with both in one thread the two ends could each block
    // on full socket buffers. Declared after the socket, the thread is joined before the socket
    // goes, and before the next pass uses `random`.
    const std::jthread sender([&] {
      for (std::string_view rest = stream; !rest.empty();) {
        const size_t cut = longestCut < stream.size() ? 1 + random() % longestCut : longestCut;
        socket.Send(rest.substr(0, cut));
        rest.remove_prefix(std::min(cut, rest.size()));
      }
    });
    // Replies may come in any order, so they are matched by call id. A second reply to the same id
    // fails the emplace.
    std::map<uint64_t, WireFrame> replies;
    while (replies.size() < requests.size()) {
      const WireFrame reply = socket.ReadFrame();
      ASSERT_TRUE(replies.emplace(reply.header.at(kCallId), reply).second);
    }
    for (const WireFrame& request : requests) {
      const auto procedure = static_cast<uint16_t>(request.header.at(kProgramProc));
      // A refusal has no message and carries 1 << 16 | 2 in place of the procedure. kIgnoreData
      // returns the message without the data, though the server must still get past that data to
      // reach the next frame.
      const WireFrame expected =
          procedure == kRefuse
              ? request.Reply("").With(kProgramProc, 1 << 16 | 2)
              : request.Reply(request.message, procedure == kEcho ? request.data : "");
      const WireFrame& reply = replies.at(request.header.at(kCallId));
      // Only the expected fields are compared, so a reply may carry others as well.
      for (const auto& [field, value] : expected.header) EXPECT_EQ(reply.header.at(field), value);
      EXPECT_TRUE(reply.message == expected.message && reply.data == expected.data);
    }
  }
}

TEST_F(Serving, AHostileFrameCostsOnlyItsConnection) {
  const WireFrame good = WireFrame::Request(kProgram, kEcho, 1, KeyMessage("hello"));
  // Overwrites bytes in place and never changes the frame's length. The prefix holds the total at
  // 0, the header's length at 4, the message's length at 6 and the two check bytes at 9 and 10;
  // the header starts at 11.
  const auto patched = [&good](size_t at, std::vector<uint8_t> bytes) {
    std::string frame = good.Encode();
    std::ranges::copy(bytes, frame.begin() + static_cast<ptrdiff_t>(at));
    return frame;
  };
  WireFrame incomplete = good;
  incomplete.header.erase(kCallId);
  const std::string frame = good.Encode();
  // Each entry spoils one thing. Flipping the lowest bit of a check byte is sure to make it
  // differ, and "header is no message" gives a length of 10 followed by ten zero bytes, which
  // protobuf rejects because no field has number zero.
  const std::map<std::string, std::string> kFrames = {
      {"total too short", patched(0, {0, 0, 0, 11})},
      {"total too long", patched(0, {0x82, 0x01, 0x00, 0x08})},
      {"data of 2 GiB", patched(0, {0x81, 0, 0, 0})},
      {"header too short", patched(4, {0, 9})},
      {"header too long", patched(0, {0, 1, 0, 0, 2, 1})},
      {"message beyond the total", patched(6, {200, 0, 0})},
      {"header check byte", patched(9, {static_cast<uint8_t>(frame[9] ^ 1)})},
      {"message check byte", patched(10, {static_cast<uint8_t>(frame[10] ^ 1)})},
      {"header is no message", patched(4, {0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"version", good.With(kVersion, 2).Encode()},
      {"no call id", incomplete.Encode()},
      {"unknown program", good.With(kProgramProc, 668 << 16).Encode()},
      {"reserved program", good.With(kProgramProc, 1 << 16).Encode()},
  };
  WireSocket bystander = WireSocket::Connect(port_);
  for (const auto& [name, hostile] : kFrames) {
    // Each frame is tried on a fresh connection and again after a served call, as the server may
    // be in a different state by then.
    for (const bool firstFrame : {true, false}) {
      SCOPED_TRACE(name);
      WireSocket socket = WireSocket::Connect(port_);
      ASSERT_TRUE(firstFrame || Serves(socket));
      socket.Send(hostile);
      EXPECT_TRUE(socket.AwaitClose());
      ASSERT_TRUE(Serves(bystander));
    }
  }
}

TEST_F(Serving, MangledStreamsLeaveNothingBehind) {
  WireSocket bystander = WireSocket::Connect(port_);
  std::mt19937 random(4);
  // Repeating a value raises its odds: kProgram listed three times out of four is picked about
  // three times in four.
  const auto pick = [&random](std::initializer_list<uint32_t> values) {
    return values.begin()[random() % values.size()];
  };
  for (int round = 0; round < 300; ++round) {
    std::string stream;
    for (uint32_t id = 0; id < 4; ++id) {
      stream +=
          WireFrame::Request(pick({kProgram, kProgram, kProgram, 1}), pick({1, 1, 2, 3}), id,
                             KeyMessage(Pattern(pick({0, 30, 2000}))), Pattern(pick({0, 9, 3000})))
              .With(kIsRequest, pick({1, 1, 0}))
              .With(kPort, pick({0, port_, 70000}))
              .With(kIpAddr, pick({0, 0x0a090001, 0x0a090002}))
              .With(kFlags, random())
              .With(kMyId, pick({0, 1}))
              .Encode();
    }
    // The modulus chooses where the damage falls: in the first prefix, in the first 60 bytes, or
    // anywhere. Each flip changes one bit.
    for (uint32_t flips = pick({0, 1, 3}); flips > 0; --flips) {
      stream[random() % pick({11, 60, static_cast<uint32_t>(stream.size())})] ^= 1 << random() % 8;
    }
    WireSocket socket = WireSocket::Connect(port_, Isolated() ? kLocalAddress : "127.0.0.1");
    // Up to 20 bytes are held back, which leaves the last frame unfinished. The server may already
    // have closed, so the result is ignored and MSG_NOSIGNAL keeps a broken pipe from killing the
    // test.
    send(socket.fd(), stream.data(), stream.size() - pick({0, 0, 1, 20}), MSG_NOSIGNAL);
    // A hang-up that came with the bytes would be seen first.
    ASSERT_TRUE(Serves(bystander) && Serves(bystander)) << round;
  }
}

TEST_F(Serving, ACallerThatDiesFailsTheReadAndTheReply) {
  WireSocket socket = WireSocket::Connect(port_);
  socket.Send(WireFrame::Request(kProgram, kHold, 1, ""));
  socket.Send(WireFrame::Request(kProgram, kHold, 2, ""));
  // The frame stops after 5000 bytes, so the read of its 9000 bytes of data started below cannot
  // finish.
  socket.Send(WireFrame::Request(kProgram, kHold, 3, "", Pattern(9000)).Encode().substr(0, 5000));
  RpcCallContext* calls[] = {NextHeldCall(), NextHeldCall(), NextHeldCall()};
  RpcBinding* binding = calls[0]->conn->binding_;
  Operation stuck, late, read;
  // 12 MiB is meant to be more than the sockets buffer, so that the reply is still being written
  // when the caller goes. The buffer must outlive the write, which `data` only points into.
  stuck.buffer = Pattern(12 << 20);
  iovec data = {stuck.buffer.data(), stuck.buffer.size()};
  binding->SendReply(calls[0], &stuck.reply, 1, &data, true, Operation::Done, &stuck, &stuck.wa);
  read.StartRead(binding, calls[2], 9000);
  // Waits for the RPC thread, so that the reply and the read are under way before the caller
  // closes.
  OnRpcThread([] {});
  socket.Read(1000);
  socket.Close();

  // Both pending operations end with the same error. What starts afterwards fails differently: a
  // reply with ESTALE and a new call with EPROTO.
  EXPECT_GT(stuck.Wait(), 0);
  EXPECT_EQ(read.Wait(), stuck.err);
  binding->SendReply(calls[1], &late.reply, 0, nullptr, true, Operation::Done, &late, &late.wa);
  EXPECT_EQ(late.Wait(), ESTALE);
  EXPECT_EQ(late.Call(binding, kEcho, ""), EPROTO);
}

// As an ONC RPC reply does, with its record mark. Its context goes at once, unread data included.
TEST_F(Serving, AReplyThatTheProgramLaysOutLeavesAsItIs) {
  WireSocket socket = WireSocket::Connect(port_);
  socket.Send(WireFrame::Request(kProgram, kHold, 1, "", Pattern(3000)));
  socket.Send(WireFrame::Request(kProgram, kHold, 2, ""));
  RpcCallContext* ctx = NextHeldCall();
  RpcBinding* binding = ctx->conn->binding_;

  // More buffers than one write takes, the first of them empty.
  const std::string record = Pattern(5000, 3);
  // 5000 bytes in threes make 1666 full pieces and one of two bytes, which with the empty one is
  // 1668, beyond the 1024 that Linux takes in one writev.
  std::vector<iovec> pieces = {{nullptr, 0}};
  for (size_t at = 0; at < record.size(); at += 3) {
    pieces.push_back({const_cast<char*>(&record[at]), std::min<size_t>(3, record.size() - at)});
  }
  Operation reply;
  binding->SendONCReply(ctx, static_cast<int>(pieces.size()), pieces.data(), Operation::Done,
                        &reply, &reply.wa);
  EXPECT_EQ(reply.Wait(), 0);
  EXPECT_EQ(socket.Read(record.size()), record);

  ctx = NextHeldCall();
  socket.Close();
  // Without this wait the reply could be written before the server noticed the close, and succeed.
  EXPECT_TRUE(Eventually([binding] { return binding->connectState() == RpcBinding::Unusable; }));
  // Unlike the other failures in these tests, this one is reported as a negative number.
  binding->SendKafkaReply(ctx, 1, pieces.data() + 1, Operation::Done, &reply, &reply.wa);
  EXPECT_EQ(reply.Wait(), -ENOTCONN);
}

TEST_F(Serving, AProgramCanCallBackAndCloseItsCaller) {
  WireSocket socket = WireSocket::Connect(port_);
  socket.Send(WireFrame::Request(kProgram, kHold, 1, ""));
  RpcCallContext* ctx = NextHeldCall();
  RpcBinding* binding = ctx->conn->binding_;
  // The server's own call travels over the connection on which the caller's request is still held.
  EXPECT_TRUE(CallWorks(binding, socket));
  Operation op;
  binding->CloseIncomingConnection(ctx, Operation::Done, &op, &op.wa);
  EXPECT_EQ(op.Wait(), 0);
  EXPECT_TRUE(socket.AwaitClose());
  // Closing the connection does not free the context, which is still valid here; the release then
  // reports that its connection is gone.
  binding->ReleaseResources(ctx, Operation::Done, &op, &op.wa);
  EXPECT_EQ(op.Wait(), ESTALE);
}

TEST_F(Serving, APeerThatNamesItselfSharesOneBindingWithOurCalls) {
  SKIP_UNLESS_ISOLATED();
  const auto connect = [this](const char* from) {
    return WireSocket::Connect(port_, kLocalAddress, from);
  };
  const std::map<HeaderField, uint64_t> peer = {{kIpAddr, 0x0a090002}, {kPort, 7000}, {kMyId, 9}};
  WireSocket first = connect("10.9.0.2");
  RpcBinding* anonymous = BindingOf(first, peer);

  // We have one address, so a second connection from the peer's means that the first is dead.
  WireSocket second = connect("10.9.0.2");
  RpcBinding* binding = BindingOf(second, peer);
  EXPECT_TRUE(first.AwaitClose());
  EXPECT_EQ(anonymous->connectState(), RpcBinding::Unusable);

  // Binding by address from our side finds the binding that the peer's connection made. From then
  // on a further connection joins it instead of replacing the last, hence the count of two.
  EXPECT_EQ(Bind(Describe(7000, {"10.9.0.2"})), binding);
  EXPECT_TRUE(CallWorks(binding, second));
  WireSocket third = connect("10.9.0.2");
  EXPECT_EQ(BindingOf(third, peer), binding);
  EXPECT_EQ(binding->ipsConnected(), 2);

  WireSocket translated = connect("10.9.0.3");
  EXPECT_EQ(BindingOf(translated, peer)->natIp().toString(), "10.9.0.3");
  WireSocket loopback = WireSocket::Connect(port_);
  EXPECT_NE(BindingOf(loopback, peer), binding);

  // A header that names this very process does not get its in-process binding.
  WireSocket pretender = connect(kLocalAddress);
  EXPECT_FALSE(BindingOf(pretender, {{kIpAddr, 0x0a090001}, {kPort, 0}})->IsInProcess());
}

TEST_F(Serving, OnePortServesBothFamiliesWithinTheWhiteList) {
  SKIP_UNLESS_ISOLATED();
  server_->acceptor().InitWhiteList(",10.9.0.2/32");
  for (const char* from : {"127.0.0.1", "10.9.0.2", "::1"}) {
    if (from[0] == ':' && !server_->listeners().nativeIPv6Support()) continue;
    WireSocket socket = WireSocket::Connect(port_, from, from);
    EXPECT_TRUE(Serves(socket)) << from;
  }
  EXPECT_TRUE(WireSocket::Connect(port_, kLocalAddress, "10.9.0.3").AwaitClose());
}

TEST_F(Serving, ShortConnectionsGiveBackTheirDescriptorsAndBindings) {
  const auto descriptors = [] {
    // The iterator's own descriptor is counted too, but equally in each count, so comparisons
    // hold.
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
  };
  BindingDirectory& directory = server_->bindings().directory();
  WireSocket resident = WireSocket::Connect(port_);
  ASSERT_TRUE(Serves(resident));
  const auto before = descriptors();
  const size_t bindings = directory.activeCount();
  const auto visit = [this] {
    WireSocket socket = WireSocket::Connect(port_);
    return Serves(socket);
  };
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(visit());
  ASSERT_TRUE(Eventually([&] { return descriptors() == before; }));
  // The close that gave back the last descriptor goes on to retire its binding, before the clock
  // moves.
  OnRpcThread([] {});

  ManualClock clock;
  clock.Advance(std::chrono::seconds(800));
  PassSeconds(1);
  // After 800 seconds the bindings of the 100 closed connections still count as active; 102
  // seconds later they do not, while that of the open `resident` remains.
  EXPECT_EQ(directory.activeCount(), bindings + 100);
  clock.Advance(std::chrono::seconds(102));
  PassSeconds(1);
  EXPECT_EQ(directory.activeCount(), bindings);
  EXPECT_TRUE(visit());
  // The last visit took one of the 100 retired bindings for its connection, leaving 99.
  EXPECT_EQ(directory.availCount(), 99u);
}

}  // namespace
}  // namespace vekt::fs
