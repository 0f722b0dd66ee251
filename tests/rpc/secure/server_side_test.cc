// The library as a secure server, against a scripted client.

#include <gtest/gtest.h>

#include <atomic>

#include "proto/rdma.pb.h"
#include "rpc/binding/binding.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/front/rpc_thr.h"
#include "rpc/rdma_hooks.h"
#include "tests/rpc/echo/tickets.h"
#include "tests/rpc/secure/sealed_wire.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs {
namespace {

// What the server puts in a reply's header when it refuses a ticket or its proof.
constexpr uint32_t kAuthnFailed = ProgramProc(1, 3);
constexpr char kSecondAddress[] = "10.9.0.2";

// A scripted client with one connection, opened by the constructor. Until ShakeHands has stored a
// session key, Request builds clear frames, and only WithTicket gives them a key. Clients differ
// in ticket, source address and connection id alone, which is what the tests of shared bindings
// rely on.
class Client {
 public:
  // Every client claims to be the same process, with two addresses.
  Client(int port, TicketAndKey ticket, const char* address = "127.0.0.1", uint32_t connId = 1)
      : wire(SealedWire::Connect(port, address)), ticket_(std::move(ticket)), connId_(connId) {}

  WireFrame Request(uint16_t program, uint16_t procedure, std::string message = "") {
    WireFrame frame = {.key = sessionKey, .message = std::move(message)};
    RpcHeader& header = frame.header;
    header.set_version(1);
    header.set_epoch(7);
    header.set_program_proc(ProgramProc(program, procedure));
    // Each frame built uses up a sequence number, sent or not, so frames are to be sent in the
    // order they were built.
    header.set_sequence(++sequence_);
    header.set_callid(sequence_);
    header.set_request(true);
    header.set_connid(connId_);
    header.set_port(5000);
    header.add_ipaddr(0x0a090001);
    header.add_ipaddr(0x0a090002);
    return frame;
  }

  // Seals with the ticket's user key in place of any session key; the ticket itself travels beside
  // the header, in the clear.
  WireFrame WithTicket(WireFrame frame) const {
    frame.key = ticket_.userkey().key();
    frame.ticket = ticket_.encryptedticket();
    return frame;
  }

  WireFrame Challenge() {
    AuthenticationReq request;
    // The largest challenge: one more wraps round to 0, the answer that ShakeHands expects.
    request.set_challenge(UINT64_MAX);
    return WithTicket(Request(4001, ChallengeResponseProc, request.SerializeAsString()));
  }

  std::optional<WireFrame> Exchange(const WireFrame& request) {
    wire.Send(request);
    // The answer to a first challenge comes under the user key, as no session key is shared yet;
    // anything later comes under the session key. For a reply in the clear the choice has no
    // effect.
    return wire.Receive(request.ticket.empty() || !sessionKey.empty() ? sessionKey : request.key);
  }

  void ShakeHands() {
    AuthenticationResp response;
    ASSERT_TRUE(response.ParseFromString(Exchange(Challenge()).value().message));
    EXPECT_EQ(response.challengeresponse(), 0);
    sessionKey = response.sessionkey().key();
  }

  // Gives the user the server sees and whether it may impersonate, as in "1001 0". A closed
  // connection gives "closed", so a test can compare either outcome as text.
  std::string WhoAmI() {
    const std::optional<WireFrame> reply = Exchange(Request(kEchoProgram, kWhoAmI));
    Key text;
    return reply && text.ParseFromString(reply->message) ? text.key() : "closed";
  }

  SealedWire wire;
  std::string sessionKey;

 private:
  const TicketAndKey ticket_;
  const uint32_t connId_;
  uint32_t sequence_ = 0;
};

class SecureServerSide : public testing::Test {
 protected:
  void SetUp() override {
    if (test::Isolated()) {
      ASSERT_EQ(test::AddLocalAddress(kSecondAddress, 24), 0);
    }
    // Comes before the servers start, as they name this cluster.
    JoinSecureCluster(true);
    port_ = RpcThr::InitializeIndex(0, {.clusterName = kSecureCluster, .numThreads = 1});
    ASSERT_GT(port_, 0);
    // A later server that names no cluster must not turn security off.
    ASSERT_GT(RpcThr::InitializeIndex(1, {}), 0);
    // Static and never deleted, so the exported program outlives the test.
    static auto* program = new EchoProgram(kEchoProgram);
    RpcThr::ExportProgram(program);
  }

  int port_ = 0;
};

TEST_F(SecureServerSide, AFailedAuthenticationIsRejectedAndKeepsTheConnection) {
  Client client(port_, MakeTicket(1001));
  const std::function<void(WireFrame&)> kFaults[] = {
      [](WireFrame& f) { f.message.clear(); },
      [](WireFrame& f) { f.key[0] ^= 1; },
      [](WireFrame& f) { f.ticket.back() ^= 1, f.data.assign(5000, 'd'); },
      [](WireFrame& f) { f.ticket = "\xff"; },
      [](WireFrame& f) {
        const TicketAndKey elsewhere = MakeTicket(1001, {.ips = {IpAddr::FromIpv4(0x0a090001)}});
        f.ticket = elsewhere.encryptedticket();
        f.key = elsewhere.userkey().key();
      },
  };
  for (const auto& spoil : kFaults) {
    SCOPED_TRACE(&spoil - kFaults);
    WireFrame challenge = client.Challenge();
    spoil(challenge);
    // All five go over one connection, so each answer also shows that the refusal before it did
    // not close it.
    const WireFrame reply = client.Exchange(challenge).value();
    EXPECT_EQ(reply.header.program_proc(), kAuthnFailed);
    // The refusal comes in the clear.
    EXPECT_EQ(reply.key, "");
  }
  client.ShakeHands();
  EXPECT_EQ(client.WhoAmI(), "1001 0");
}

TEST_F(SecureServerSide, AFrameWithoutProofClosesItsConnection) {
  // Built when the attack runs, after the handshake, so it carries that client's session key.
  const auto echo = [](Client& c) { return c.Request(kEchoProgram, kEcho, "\x0a\x01x"); };
  // The change is made before sealing, so a header altered here is still sealed correctly, and
  // only its content can give it away.
  const auto changed = [&](void (*change)(WireFrame&)) {
    return [=](Client& c) {
      WireFrame frame = echo(c);
      change(frame);
      return EncodeFrame(frame);
    };
  };
  const auto withTicket = [&](uint32_t flags, const char* namedKey) {
    // Captures by copy, since `flags` and `namedKey` are gone by the time the attack runs.
    return [=](Client& c) {
      // A valid ticket on an ordinary call instead of a challenge: the frame opens with the user
      // key, but it either names no session key or names a wrong one.
      WireFrame frame = c.WithTicket(echo(c));
      frame.header.set_flags(flags);
      if (namedKey != nullptr) frame.header.mutable_sessionkey()->set_key(namedKey);
      return EncodeFrame(frame);
    };
  };
  // As long as a real session key, so only its value is wrong.
  constexpr char kWrongKey[] = "0123456789abcdef0123456789abcdef";
  const std::pair<const char*, std::function<std::string(Client&)>> kAttacks[] = {
      {"replay",
       [&](Client& c) {
         const WireFrame frame = echo(c);
         EXPECT_TRUE(c.Exchange(frame));
         // Sealed again with a fresh IV, so the bytes differ from the first sending: what repeats
         // is the sequence number inside the header.
         return EncodeFrame(frame);
       }},
      {"other connid", changed([](WireFrame& f) { f.header.set_connid(9); })},
      {"no connid", changed([](WireFrame& f) { f.header.clear_connid(); })},
      {"clear", changed([](WireFrame& f) { f.key.clear(); })},
      {"other key", changed([](WireFrame& f) { f.key[31] ^= 1; })},
      {"no session key", withTicket(0, nullptr)},
      {"wrong session key", withTicket(0, kWrongKey)},
      {"clear message, wrong session key", withTicket(0x40, kWrongKey)},
      {"reply with a ticket",
       [&](Client& c) {
         WireFrame frame = c.WithTicket(echo(c));
         frame.header.set_request(false);
         return EncodeFrame(frame);
       }},
      {"changed message",
       [&](Client& c) {
         std::string bytes = EncodeFrame(echo(c));
         // The frame has no data, so its last byte belongs to the message's tag: the header still
         // opens and the message does not.
         bytes.back() ^= 1;
         return bytes;
       }},
      {"header too short to be sealed",
       [](Client&) {
         // Written by hand: length 0x1f is 31, the 11 fixed bytes and a header of 0x14, or 20. The
         // frame says it is sealed, yet 20 bytes cannot hold the 32 of IV and tag. The explicit
         // size of 15 keeps the zero bytes of the literal.
         return std::string("\0\0\0\x1f\1\0\0\0\0\x14\0\0\0\0\0", 15).append(20, 'h');
       }},
  };
  // Connected throughout, to show that an attack closes its own connection and no other.
  Client bystander(port_, MakeTicket(1002));
  bystander.ShakeHands();
  for (const auto& [name, attack] : kAttacks) {
    SCOPED_TRACE(name);
    Client client(port_, MakeTicket(1001));
    client.ShakeHands();
    client.wire.SendBytes(attack(client));
    // Nothing received means closed here; a connection left open and silent fails through the time
    // limit.
    EXPECT_FALSE(client.wire.Receive(client.sessionKey));
  }
  EXPECT_EQ(bystander.WhoAmI(), "1002 0");
}

// A clear frame proves nothing, so it must be refused before it can name or make a binding.
TEST_F(SecureServerSide, AClearFirstFrameGetsNoBinding) {
  const auto bindings = [] {
    size_t count = 0;
    // The count is read as soon as OnRpcThread returns, which relies on the lambda having finished
    // by then.
    OnRpcThread(0, [&] { count = RpcBindingInstance::Find(0, 0)->directory().activeCount(); });
    return count;
  };
  const size_t before = bindings();
  for (const bool request : {true, false}) {
    SCOPED_TRACE(request ? "request" : "rejection");
    Client client(port_, MakeTicket(1001));
    // No handshake has taken place, so the session key is empty and the frame goes out in the
    // clear. The second turn copies a rejection: program 1, procedure 2, not a request.
    WireFrame frame = client.Request(request ? kEchoProgram : 1, 2);
    frame.header.set_request(request);
    client.wire.Send(frame);
    EXPECT_FALSE(client.wire.Receive(""));
  }
  EXPECT_EQ(bindings(), before);
}

TEST_F(SecureServerSide, OnlyItsUserJoinsABinding) {
  SKIP_UNLESS_ISOLATED();
  Client first(port_, MakeTicket(1001), test::kLocalAddress);
  first.ShakeHands();
  ASSERT_EQ(first.WhoAmI(), "1001 0");

  // Claims the same process as `first` but is another user, so it gets a binding and a key of its
  // own.
  Client intruder(port_, MakeTicket(1002), kSecondAddress, 2);
  intruder.ShakeHands();
  EXPECT_NE(intruder.sessionKey, first.sessionKey);
  EXPECT_EQ(intruder.WhoAmI(), "1002 0");

  // The right user, but with connection id 1, which `first` already uses: it is closed, and
  // `first` stays.
  Client copycat(port_, MakeTicket(1001), kSecondAddress, 1);
  EXPECT_FALSE(copycat.Exchange(copycat.Challenge()));
  EXPECT_EQ(first.WhoAmI(), "1001 0");

  // The same user with a free connection id joins the binding and is given its existing key.
  Client second(port_, MakeTicket(1001), kSecondAddress, 2);
  second.ShakeHands();
  EXPECT_EQ(second.sessionKey, first.sessionKey);
}

TEST_F(SecureServerSide, ARefusedRefreshChangesNothing) {
  Client client(port_, MakeTicket(1001));
  client.ShakeHands();
  const auto refresh = [&](const std::string& ticket) {
    RefreshTicketReq request;
    request.set_encryptedticket(ticket);
    RefreshTicketResp response;
    const WireFrame call = client.Request(4001, RefreshTicketProc, request.SerializeAsString());
    EXPECT_TRUE(response.ParseFromString(client.Exchange(call).value().message));
    return response.status();
  };
  const std::string ticket = MakeTicket(1002, {.canUserImpersonate = true}).encryptedticket();
  // One byte short, the ticket is refused through the status of the response; the connection and
  // its user stay as they were.
  EXPECT_EQ(refresh(ticket.substr(0, ticket.size() - 1)), EINVAL);
  EXPECT_EQ(client.WhoAmI(), "1001 0");
  EXPECT_EQ(refresh(ticket), 0);
  // The same connection now acts for the new user, and the new ticket brings the right to
  // impersonate.
  EXPECT_EQ(client.WhoAmI(), "1002 1");
  // An unknown procedure of the handshake's program is rejected, not answered by a close.
  EXPECT_EQ(client.Exchange(client.Request(4001, 3)).value().header.program_proc(),
            ProgramProc(1, 2));
}

TEST_F(SecureServerSide, BlacklistingClosesOnlyThatUsersExternalTickets) {
  // Both are user 1001, but the second ticket is made with empty options instead of the default
  // ones, and it must outlive the blacklisting.
  Client revoked(port_, MakeTicket(1001)), internal(port_, MakeTicket(1001, {}));
  Client other(port_, MakeTicket(1002));
  for (Client* client : {&revoked, &internal, &other}) client->ShakeHands();
  Key uid;
  uid.set_key("1001");
  ASSERT_TRUE(other.Exchange(other.Request(kEchoProgram, kBlacklistUid, uid.SerializeAsString())));
  EXPECT_FALSE(revoked.wire.Receive(revoked.sessionKey));
  EXPECT_EQ(internal.WhoAmI(), "1001 0");
  EXPECT_EQ(other.WhoAmI(), "1002 0");

  RpcBinding::BlacklistUsersAndCloseConnections({{1003}, {UINT64_MAX / 2}}, 0);
  // An empty task: once the RPC thread has run it, the change to the blacklist is expected to be
  // in force.
  OnRpcThread(0, [] {});
  Client late(port_, MakeTicket(1003));
  EXPECT_EQ(late.Exchange(late.Challenge()).value().header.program_proc(), kAuthnFailed);
  RpcBinding::RemoveFromBlacklist({1003}, 0);
  OnRpcThread(0, [] {});
  // On the connection that was refused before, which shows that the refusal left it usable.
  late.ShakeHands();
  EXPECT_EQ(late.WhoAmI(), "1003 0");
}

TEST_F(SecureServerSide, AnExpiredTicketEndsTheBindingAtTheNextRenewal) {
  Client client(port_, MakeTicket(1001));
  client.ShakeHands();
  OnRpcThread(0, [] {
    for (RpcConnection* conn : RpcBindingInstance::Find(0, 0)->AllConnections()) {
      const auto obtained = conn->binding_->ticketObtained();
      if (obtained == nullptr) continue;
      // Changes a copy and puts it back, on the RPC thread. The expiry time of 1 is long past.
      Ticket expired = *obtained;
      expired.set_expirytime(1);
      conn->binding_->SetTicketObtained(expired);
    }
  });
  // Expiry alone does not stop a call; the ticket matters again once the session key is due for
  // renewal.
  EXPECT_EQ(client.WhoAmI(), "1001 0");
  AgeSessionKeys(0);
  EXPECT_EQ(client.WhoAmI(), "closed");
}

// The hooks capture nothing and so read these globals. The test changes them only between
// exchanges, while no request is under way.
int g_segments = 0;
int g_widerDevice = 0;  // The last segment's device id takes this many bytes more.
// Atomic because the hook counts while serving a reply and the test's thread reads it.
std::atomic<int> g_leftOut = 0;

// `segments` segments, the last with a device id `wider` bytes longer: the information grows a
// byte at a time.
RdmaAccessInfo Segments(int segments, int wider) {
  RdmaAccessInfo info;
  for (int i = 0; i < segments; ++i) info.add_rsi()->set_devid(1);
  // A varint holds seven bits a byte: with `wider` 2 the id is 1 << 14, which takes three bytes
  // where 1 takes one. Without segments there is no last one to change.
  if (segments > 0) info.mutable_rsi(segments - 1)->set_devid(1u << (7 * wider));
  return info;
}

// A sealed header is 32 bytes longer on the wire than in the clear, and may name the next session
// key: the access information goes in only when the header so sealed stays within 511 bytes, and
// each reply that goes without it says so to the transport, which offers it again.
TEST_F(SecureServerSide, SealedRepliesCarryAccessInformationOnlyWhenTheSealedHeaderFits) {
  Client client(port_, MakeTicket(1001));
  client.ShakeHands();
  // Only its address is used, as a server pointer that is not null.
  static int rdmaServer;
  // Removes the hooks in its destructor, so a failed ASSERT, which returns early, does not leave
  // them installed. They are cleared on the RPC thread, so that this cannot fall in the middle of
  // a reply made there.
  struct Hooks {
    Hooks() {
      RdmaDefaultHelper.GetRdmaServerFunc = [](int, int) {
        return reinterpret_cast<RdmaServer*>(&rdmaServer);
      };
      RdmaDefaultHelper.GetRdmaAccessInfoFunc = [](RpcBinding*, RdmaAccessInfo* info) {
        *info = Segments(g_segments, g_widerDevice);
      };
      RdmaDefaultHelper.RdmaAccessInfoLeftOutFunc = [](RpcBinding*) { ++g_leftOut; };
    }
    ~Hooks() {
      OnRpcThread(0, [] { RdmaDefaultHelper = {}; });
    }
  } hooks;
  for (const bool keyProposed : {false, true}) {
    SCOPED_TRACE(keyProposed ? "a key proposed" : "no key proposed");
    // This client never takes up the proposed key, so the replies of the whole second round go on
    // naming one.
    if (keyProposed) AgeSessionKeys(0);
    int carried = 0;
    int dropped = 0;
    bool at511 = false;
    bool at512 = false;
    g_leftOut = 0;
    for (g_segments = 80; g_segments < 130; ++g_segments) {
      for (g_widerDevice = 0; g_widerDevice < 4; ++g_widerDevice) {
        SCOPED_TRACE(testing::Message() << g_segments << " segments, " << g_widerDevice);
        const std::optional<WireFrame> reply =
            client.Exchange(client.Request(kEchoProgram, kEcho, "\x0a\x01x"));
        ASSERT_TRUE(reply.has_value());
        ASSERT_FALSE(reply->key.empty());  // Sealed.
        ASSERT_EQ(reply->header.has_nextsessionkey(), keyProposed);
        // Works out the size the header would have with the information, whether or not the reply
        // carried it; setting the field replaces any value already there.
        RpcHeader withInfo = reply->header;
        withInfo.set_rdmaaccessinfo(Segments(g_segments, g_widerDevice).SerializeAsString());
        const size_t sealed = withInfo.ByteSizeLong() + 32;
        at511 |= sealed == 511;
        at512 |= sealed == 512;
        EXPECT_EQ(reply->header.has_rdmaaccessinfo(), sealed <= 511)
            << sealed << " bytes sealed with it";
        ++(reply->header.has_rdmaaccessinfo() ? carried : dropped);
      }
    }
    EXPECT_TRUE(carried > 0 && dropped > 0);
    EXPECT_TRUE(at511 && at512);  // Both sides of the bound were tried.
    // The transport is told once for each reply that went without, no more and no less.
    EXPECT_EQ(g_leftOut, dropped);
  }
}

}  // namespace
}  // namespace vekt::fs
