// ONC RPC records on a server's ONC port, from a peer that the test plays.

#include <arpa/inet.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <random>

#include "base/sync_wrapper.h"
#include "rpc/onc/onc_record.h"
#include "tests/rpc/onc/tirpc_client.h"
#include "tests/rpc/wire/fixture.h"

namespace vekt::fs {
namespace {

constexpr uint32_t kMountProgram = 100005;

// Keeps the calls that it gets for the test.
class HeldCalls final : public RpcProgram {
 public:
  using RpcProgram::RpcProgram;

  // Runs on the server's side while the test waits in Next, hence the mutex. The context stays
  // unanswered and belongs to the test, which must hand it back with Free.
  void RequestArrived(RpcBinding*, RpcCallContext* ctx, uint16_t, uint32_t, void*) override {
    std::lock_guard lock(mutex_);
    held_.push_back(ctx);
  }

  // Gives the oldest held call, or null if none came in time. Each try takes the lock anew, so
  // that RequestArrived can add a call between tries.
  RpcCallContext* Next() {
    RpcCallContext* ctx = nullptr;
    const bool came = Eventually([&] {
      std::lock_guard lock(mutex_);
      if (held_.empty()) return false;
      ctx = held_.front();
      held_.pop_front();
      return true;
    });
    return came ? ctx : nullptr;
  }

 private:
  std::mutex mutex_;
  std::deque<RpcCallContext*> held_;
};

// Copies the bytes because the offset need not be aligned for a uint32_t.
uint32_t WordAt(const uint8_t* bytes, size_t offset) {
  uint32_t wire;
  std::memcpy(&wire, bytes + offset, 4);
  return ntohl(wire);
}

void PutWord(std::string* bytes, uint32_t value) {
  const uint32_t wire = htonl(value);
  bytes->append(reinterpret_cast<const char*>(&wire), 4);
}

// Answers ONC calls as a server of RFC 5531 would: 0 is NULL, 1 echoes an opaque, and 7 takes a
// count and as many bytes, and answers with the count and their sum. It reads only calls without
// credentials, and the bytes of 7 beyond the context from the socket.
class OncEcho final : public RpcProgram {
 public:
  using RpcProgram::RpcProgram;

  void RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedure, uint32_t length,
                      void* message) override {
    // On the heap because the read and the reply finish in callbacks after this method has
    // returned. Finish deletes it, or DataRead if the read fails.
    auto* call = new Call{binding, ctx};
    const auto* bytes = static_cast<const uint8_t*>(message);
    // The message starts with the xid; the record mark is not part of it.
    call->xid = WordAt(bytes, 0);
    // The credential and the verifier, of AUTH_NONE: a flavour and an empty body each.
    size_t at = kOncCallHeaderLen + 16;
    if (procedure == 1) {
      const uint32_t size = WordAt(bytes, at);
      PutWord(&call->results, size);
      call->results.append(reinterpret_cast<const char*>(bytes + at + 4), size);
      // XDR pads an opaque to a multiple of 4. The size word is itself 4 bytes, so rounding the
      // whole is the same as rounding the text: "hello" takes 4 + 5 = 9 bytes, padded to 12.
      call->results.resize((call->results.size() + 3) & ~size_t{3});
    } else if (procedure == 7) {
      const uint32_t count = WordAt(bytes, at);
      // Takes the part of the data that came with the context. For a write of 60000 bytes with
      // 1536 in the context, that is 1536 - 40 - 4 = 1492 bytes, and the other 58508 are still in
      // the socket.
      call->data.assign(reinterpret_cast<const char*>(bytes + at + 4), length - at - 4);
      // Must come before the pointer into data is taken, since growing the string may move it.
      call->data.resize(count);
      if (ctx->dataLen != 0) {
        call->iov = {call->data.data() + (length - at - 4), ctx->dataLen};
        // DataRead may have run and freed the call by the time GetData returns, so nothing may
        // touch it afterwards.
        return binding->GetData(ctx, 1, &call->iov, DataRead, call, &call->wa);
      }
      return DataRead(call, 0);
    }
    Reply(call);
  }

 private:
  // Holds all that a pending read or reply points to: the buffers, the iovec and the work area.
  // The read is over before the reply starts, so both can use the same iov and wa.
  struct Call {
    RpcBinding* binding;
    RpcCallContext* ctx;
    uint32_t xid = 0;
    std::string data;
    iovec iov = {};
    std::string results;
    std::string reply;
    RpcWorkArea wa;
  };

  static void DataRead(void* arg, int err) {
    auto* call = static_cast<Call*>(arg);
    // Without its data the call gets no reply; only its memory is released.
    if (err != 0) return delete call;
    uint32_t sum = 0;
    for (const char c : call->data) sum += static_cast<uint8_t>(c);
    PutWord(&call->results, static_cast<uint32_t>(call->data.size()));
    PutWord(&call->results, sum);
    Reply(call);
  }

  static void Reply(Call* call) {
    std::string body;
    // After the xid come 1 for a reply, 0 for accepted, an empty AUTH_NONE verifier in two words,
    // and 0 for success.
    for (const uint32_t word : {call->xid, 1u, 0u, 0u, 0u, 0u}) PutWord(&body, word);
    body += call->results;
    // The mark counts the bytes after itself, with the top bit for the last fragment. A NULL reply
    // has a body of 24 bytes and is sent as 28.
    PutWord(&call->reply, static_cast<uint32_t>(body.size()) | kOncLastFragment);
    call->reply += body;
    call->iov = {call->reply.data(), call->reply.size()};
    call->binding->SendONCReply(call->ctx, 1, &call->iov, Finish, call, &call->wa);
  }

  // Ignores the error: sent or not, the reply's buffers are no longer needed.
  static void Finish(void* call, int) { delete static_cast<Call*>(call); }
};

// Describes one call, well formed or not. The defaults make an NFSv3 WRITE, so a test names only
// the fields in which its record differs.
struct Record {
  uint32_t length;  // As the mark gives it, header included.
  uint32_t program = kNfsProgram;
  uint32_t version = 3;
  uint32_t procedure = 7;
  uint32_t msgType = kOncCall;
  uint32_t rpcVersion = kOncRpcVersion;
  bool last = true;

  // The mark, the header and a body that runs through the bytes.
  std::string Encode(uint32_t xid = 1) const {
    std::string bytes;
    const auto word = [&](uint32_t value) {
      const uint32_t wire = htonl(value);
      bytes.append(reinterpret_cast<const char*>(&wire), 4);
    };
    word(length | (last ? kOncLastFragment : 0));
    for (const uint32_t value : {xid, msgType, rpcVersion, program, version, procedure}) {
      word(value);
    }
    // The xid seeds the pattern, so records with different xids can be told apart by their bodies.
    if (length > kOncCallHeaderLen) bytes += Pattern(length - kOncCallHeaderLen, xid);
    // Cuts only when length is shorter than the header: 23 loses the last byte of the procedure,
    // and the mark still says 23.
    return bytes.substr(0, kOncMarkLen + length);
  }
};

class Onc : public RpcTest {
 protected:
  void SetUp() override {
    RpcTest::SetUp();
    // The programs are in place before the port opens, so the first record already finds its
    // program.
    server_->ExportProgram(&nfs_, CpuQ_Rpc);
    server_->ExportProgram(&mount_, CpuQ_Rpc);
    const int port = server_->onc().ListenONC(0, 0);
    ASSERT_GT(port, 0);
    oncPort_ = static_cast<uint16_t>(port);
  }

  // A source address is used together with kLocalAddress as the target; without one, both ends are
  // on loopback.
  WireSocket Connect(const char* from = nullptr) {
    return WireSocket::Connect(oncPort_, from != nullptr ? kLocalAddress : "127.0.0.1", from);
  }

  // Reads the data of a held call.
  static std::string ReadData(RpcCallContext* ctx) {
    std::string data(ctx->dataLen, '\0');
    iovec iov = {data.data(), data.size()};
    struct {
      SyncWrapper done;
      RpcWorkArea wa;
    } read;
    // The iovec, the signal and the work area are on the stack, so this has to wait for the read
    // before returning.
    ctx->conn->binding_->GetData(ctx, 1, &iov, SyncWrapper::Signal, &read.done, &read.wa);
    EXPECT_EQ(read.done.Wait(), 0);
    return data;
  }

  // Gives a held context back to its binding. Data still unread in the socket is skipped by this,
  // so that the next record can be found.
  static void Free(RpcCallContext* ctx) { ctx->conn->binding_->ConsumeStaleOrFreeContext(ctx); }

  // The server serves them until the process ends, after the test and its fixture.
  HeldCalls& nfs_ = *new HeldCalls(kNfsProgram);
  HeldCalls& mount_ = *new HeldCalls(kMountProgram);
  uint16_t oncPort_ = 0;
};

TEST_F(Onc, EachRecordReachesItsProgramAndLongWritesLeaveTheirDataInTheSocket) {
  // Up to 1536 bytes of a record go into the context, and only a WRITE may be longer: 1537 leaves
  // a single byte in the socket. A record not marked as last is delivered by itself all the same.
  const struct {
    Record record;
    uint32_t inContext;
  } kCases[] = {
      {{.length = 24}, 24},
      {{.length = 100, .last = false}, 100},
      {{.length = 100, .program = kMountProgram, .version = 1, .procedure = 1}, 100},
      {{.length = 1536, .procedure = 6}, 1536},
      {{.length = 1537}, 1536},
      {{.length = kMaxOncRecordLen}, 1536},
  };
  WireSocket socket = Connect();
  RpcBinding* binding = nullptr;
  uint32_t xid = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.record.length);
    // A new xid for each record also changes its pattern, so bytes left from the record before
    // would not match.
    const std::string bytes = c.record.Encode(++xid);
    socket.Send(bytes);
    RpcCallContext* ctx = (c.record.program == kMountProgram ? mount_ : nfs_).Next();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->procedureId, c.record.procedure);
    EXPECT_TRUE(ctx->hdr.request());
    // The program sees the record without its mark, starting at the xid.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ctx->decryptedMsg), ctx->decryptedMsgLen),
              bytes.substr(kOncMarkLen, c.inContext));
    ASSERT_EQ(ctx->dataLen, c.record.length - c.inContext);
    // One binding for the connection, made by its first record.
    if (binding == nullptr) binding = ctx->conn->binding_;
    EXPECT_EQ(ctx->conn->binding_, binding);
    EXPECT_TRUE(binding->isONC_ && binding->anon_);
    if (ctx->dataLen != 0) {
      // The state tells a program whether it still has to call GetData or already has the whole
      // record.
      EXPECT_EQ(ctx->state, RpcCallContext::WaitingForDataRead);
      EXPECT_EQ(ReadData(ctx), bytes.substr(kOncMarkLen + c.inContext));
    } else {
      EXPECT_EQ(ctx->state, RpcCallContext::HaveONCPacket);
    }
    Free(ctx);
  }

  // Data that the program does not want is skipped, and the next record read.
  socket.Send(Record{.length = 5000}.Encode(xid + 1) + Record{.length = 30}.Encode(xid + 2));
  Free(nfs_.Next());
  RpcCallContext* next = nfs_.Next();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->decryptedMsgLen, 30u);
  Free(next);
}

TEST_F(Onc, AClientOfTheSystemsOwnLibraryIsServed) {
  // A program number of its own, so that calls do not end up in the held mount calls.
  server_->ExportProgram(new OncEcho(kMountProgram + 1), CpuQ_Rpc);
  test::TirpcClient client(oncPort_, kMountProgram + 1, 1);
  EXPECT_EQ(client.Null(), 0);
  std::string reply;
  // None of these is a WRITE, so each must fit the context: 1400 bytes make a record of 40 + 4 +
  // 1400 = 1444. The empty text checks an opaque of size 0.
  for (const std::string& text : {std::string("hello"), std::string(1400, 'x'), std::string()}) {
    ASSERT_EQ(client.Echo(text, &reply), 0);
    EXPECT_EQ(reply, text);
  }

  // A long NFSv3 WRITE goes through the context and then straight into the program's buffers.
  server_->ExportProgram(new OncEcho(kNfsProgram), CpuQ_Rpc);
  test::TirpcClient writer(oncPort_, kNfsProgram, 3);
  const std::string data = Pattern(60000, 9);
  uint32_t count = 0, sum = 0, expected = 0;
  for (const char c : data) expected += static_cast<uint8_t>(c);
  ASSERT_EQ(writer.Write(data, &count, &sum), 0);
  EXPECT_EQ(count, data.size());
  EXPECT_EQ(sum, expected);
  // A short write on the same connection succeeds only if the long one was read to its exact end.
  ASSERT_EQ(writer.Write("tail", &count, &sum), 0);
  EXPECT_EQ(count, 4u);
}

TEST_F(Onc, ARecordThatCannotBeServedClosesItsConnectionAlone) {
  // Each record breaks one rule and is otherwise acceptable, so the close can be put down to that
  // rule.
  const struct {
    const char* what;
    Record record;
  } kCases[] = {
      {"too short", {.length = 23}},
      {"too long", {.length = kMaxOncRecordLen + 1}},
      {"long but no write", {.length = 1537, .procedure = 6}},
      {"long write of NFSv4", {.length = 1537, .version = 4}},
      {"a reply", {.length = 40, .msgType = 1}},
      {"RPC version 3", {.length = 40, .rpcVersion = 3}},
      {"unknown program", {.length = 40, .program = 100099}},
  };
  // Connected before the bad records and used after them, which shows that the closes did not
  // spread.
  WireSocket bystander = Connect();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    WireSocket socket = Connect();
    socket.Send(c.record.Encode());
    EXPECT_TRUE(socket.AwaitClose());
  }
  bystander.Send(Record{.length = 64}.Encode());
  RpcCallContext* ctx = nfs_.Next();
  ASSERT_NE(ctx, nullptr);
  Free(ctx);
}

TEST_F(Onc, MangledStreamsCostOnlyTheirConnection) {
  // Takes the place of the held NFS calls, and drops whatever it gets, unread data included.
  class Dropper final : public RpcProgram {
   public:
    using RpcProgram::RpcProgram;
    void RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t, uint32_t,
                        void*) override {
      binding->ConsumeStaleOrFreeContext(ctx);
    }
  };
  server_->ExportProgram(new Dropper(kNfsProgram), CpuQ_Rpc);
  WireSocket bystander = Connect();
  // A fixed seed, so that a failing round comes back in the next run.
  std::mt19937 random(5);
  const auto pick = [&random](std::initializer_list<uint32_t> values) {
    // A value listed twice is drawn twice as often, which keeps most records on the NFS program
    // and its WRITE.
    return values.begin()[random() % values.size()];
  };
  for (int round = 0; round < 300; ++round) {
    std::string stream;
    for (int i = 0; i < 3; ++i) {
      stream += Record{.length = pick({24, 40, 1536, 1537, 9000}),
                       .program = pick({kNfsProgram, kNfsProgram, 100099}),
                       .version = 3,
                       .procedure = pick({7, 7, 6}),
                       .last = pick({0, 1}) == 1}
                    .Encode(static_cast<uint32_t>(round));
    }
    // With no flips the stream stays whole. The ranges steer the damage: 4 hits the first mark, 28
    // the first mark and header, and the full size any byte.
    for (uint32_t flips = pick({0, 1, 3}); flips > 0; --flips) {
      // The remainder is taken before the shift, so this flips one bit of the byte.
      stream[random() % pick({4, 28, static_cast<uint32_t>(stream.size())})] ^= 1 << random() % 8;
    }
    WireSocket socket = Connect();
    // Dropping 1 or 30 bytes ends the stream inside a record. The shortest stream has 3 * (4 + 24)
    // = 84 bytes, so this cannot go below zero. The result is ignored and SIGPIPE suppressed,
    // because the server may close the connection during the send.
    send(socket.fd(), stream.data(), stream.size() - pick({0, 0, 1, 30}), MSG_NOSIGNAL);
    // Goes to the mount program, which the Dropper has not replaced, so its arrival can be awaited
    // in every round.
    bystander.Send(
        Record{.length = 40, .program = kMountProgram, .version = 1, .procedure = 1}.Encode(
            static_cast<uint32_t>(round)));
    RpcCallContext* ctx = mount_.Next();
    ASSERT_NE(ctx, nullptr) << round;
    Free(ctx);
  }
}

TEST_F(Onc, OnlyPeersInTheAcceptListMayConnect) {
  SKIP_UNLESS_ISOLATED();
  // Served means that a record reached the program, not just that the connection was made.
  const auto served = [this](const char* from) {
    WireSocket socket = Connect(from);
    socket.Send(Record{.length = 40}.Encode());
    RpcCallContext* ctx = nfs_.Next();
    if (ctx != nullptr) Free(ctx);
    return ctx != nullptr;
  };
  const auto refused = [this](const char* from) { return Connect(from).AwaitClose(); };
  EXPECT_TRUE(served("10.9.0.3"));  // Before any list, everyone.

  // Starts at -1 so that a callback that never ran differs from one that reported 0. It is checked
  // right after the call, so the callback has to run before the call returns.
  int calledBack = -1;
  const auto note = [](void* arg, int err) { *static_cast<int*>(arg) = err; };
  server_->onc().AcceptONCRequestsOnlyFrom("10.9.0.2/32, 10.9.0.4/32", note, &calledBack, nullptr);
  EXPECT_EQ(calledBack, 0);
  EXPECT_TRUE(refused("10.9.0.3"));
  EXPECT_TRUE(served("10.9.0.2"));
  EXPECT_TRUE(served("10.9.0.4"));

  // A new list replaces the whole of the old one.
  server_->onc().AcceptONCRequestsOnlyFrom("10.9.0.3/32", nullptr, nullptr, nullptr);
  EXPECT_TRUE(refused("10.9.0.2"));
  EXPECT_TRUE(served("10.9.0.3"));

  // A null list does not bring back the initial state in which everyone may connect: a remote peer
  // is refused, while loopback is served.
  server_->onc().AcceptONCRequestsOnlyFrom(nullptr, nullptr, nullptr, nullptr);
  EXPECT_TRUE(refused("10.9.0.3"));
  EXPECT_TRUE(served("127.0.0.1"));
}

TEST_F(Onc, ACallByRdmaGoesToItsProgramFromTheTransportsBuffer) {
  WireSocket socket = Connect();
  socket.Send(Record{.length = 40}.Encode());
  RpcCallContext* first = nfs_.Next();
  ASSERT_NE(first, nullptr);
  // An RDMA call is handed in with the number of its connection's socket. An ordinary record over
  // TCP reveals that number, and the connection has to stay open for the calls below.
  const int sock = first->sock;
  Free(first);

  // A message that comes by RDMA has no record mark, so it is cut off.
  std::string call = Record{.length = 200}.Encode().substr(kOncMarkLen);
  std::string unknown = Record{.length = 200, .program = 100099}.Encode().substr(kOncMarkLen);
  char reply[64];
  int transport = 0;
  // Varies only what the refusals differ in. The 28 and the addresses of reply and transport must
  // turn up unchanged in the context.
  const auto arrive = [&](std::string& bytes, int length, int onSock) {
    return OncService::HandleDataArrivedOnRdmaOnc(0, 0, onSock, bytes.data(), length, reply,
                                                  sizeof(reply), 28, &transport);
  };
  // Refused in turn for an unknown program, a length below the header's and a socket without a
  // connection.
  EXPECT_EQ(arrive(unknown, 200, sock), -1);
  EXPECT_EQ(arrive(call, 23, sock), -1);
  EXPECT_EQ(arrive(call, 200, sock + 1000), -1);
  // The refused calls must not keep a context. The wait also covers the one freed above.
  EXPECT_TRUE(Eventually([this] { return server_->bindings().contexts().counts().active == 0; }));

  // The context will point into call's own bytes, so the string must stay alive and unchanged
  // until Free.
  ASSERT_EQ(arrive(call, 200, sock), 0);
  RpcCallContext* ctx = nfs_.Next();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->state, RpcCallContext::HaveONCHeader);
  EXPECT_EQ(ctx->decryptedMsg, reinterpret_cast<uint8_t*>(call.data()));  // Not copied.
  EXPECT_EQ(ctx->decryptedMsgLen, 200u);
  EXPECT_EQ(ctx->dataLen, 0u);
  EXPECT_EQ(ctx->rdmaWA, &transport);
  EXPECT_EQ(ctx->replyBuf, reply);
  EXPECT_EQ(ctx->rdmaHeaderSize, 28u);
  EXPECT_EQ(ctx->bindingEpoch, ctx->conn->binding_->epoch());
  Free(ctx);
}

}  // namespace
}  // namespace vekt::fs
