// The library as a secure client, against a scripted server.

#include <gtest/gtest.h>

#include <future>

#include "proto/common.pb.h"
#include "rpc/binding/binding.h"
#include "rpc/front/rpc_thr.h"
#include "rpc/net/listen_sockets.h"
#include "security/handshake.h"
#include "tests/rpc/echo/echo_peer.h"
#include "tests/rpc/echo/tickets.h"
#include "tests/rpc/secure/sealed_wire.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs {
namespace {

// Thirty-two bytes, the only key length that Gcm in sealed_wire.cc accepts.
const std::string kClientSessionKey(32, 'K');

// Keeping the request's header keeps its call id, sequence and connection id, and also its flags:
// a message that came in the clear under flag 0x40 is answered in the clear, because EncodeFrame
// reads the same flag. Ticket and data stay empty.
WireFrame ReplyTo(const WireFrame& request) {
  WireFrame reply = {.key = request.key, .header = request.header, .message = request.message};
  reply.header.set_request(false);
  reply.header.set_capabilities(1);
  return reply;
}

class SecureClientSide : public testing::Test {
 protected:
  void SetUp() override {
    JoinSecureCluster(true);
    ticket_ = MakeTicket(1001);
    UseTicket(ticket_);
    serverPort_ = RpcThr::Initialize(1, {.clusterName = kSecureCluster});
    ASSERT_GT(serverPort_, 0);
    binding_ = BindToPort(listener_.Listen(0, PT_Regular, 0), 0, kSecureCluster);
  }

  // SendRequest blocks until the scripted server answers, and that server runs on the test's own
  // thread, so the call needs a thread of its own. With `raw` the same serialized bytes go as
  // request data and no protobuf is passed. The reply must hold the text on success and stay empty
  // on any error.
  std::future<int> Call(bool encryptProtobuf = true, bool raw = false) {
    return std::async(std::launch::async, [=, this] {
      Key request, reply;
      request.set_key("secret");
      std::string bytes = request.SerializeAsString();
      const iovec lone = {bytes.data(), bytes.size()};
      const int err = RpcThr::SendRequest(
          binding_, kEchoProgram, kEcho, raw ? nullptr : &request, &reply,
          {.requestData = std::span(&lone, raw ? 1 : 0), .encryptProtobuf = encryptProtobuf});
      EXPECT_EQ(reply.key(), err == 0 ? "secret" : "");
      return err;
    });
  }

  // Plays the server's half of the handshake on the next connection. The challenge opens with the
  // user key of the ticket, and ReplyTo seals the answer with that same key, so the session key is
  // handed over under it. `spoil` runs last, on an otherwise correct response, so each case
  // differs from a good one in a single field.
  SealedWire AnswerChallenge(void (*spoil)(AuthenticationResp&) = nullptr) {
    SealedWire wire = SealedWire::Accept(listener_.sock(0));
    const WireFrame challenge = wire.Receive(ticket_.userkey().key()).value();
    EXPECT_EQ(challenge.ticket, ticket_.encryptedticket());
    EXPECT_EQ(challenge.header.program_proc(), ProgramProc(4001, ChallengeResponseProc));
    AuthenticationReq request;
    EXPECT_TRUE(request.ParseFromString(challenge.message));
    AuthenticationResp response;
    response.set_status(0);
    response.set_challengeresponse(AnswerToChallenge(request.challenge()));
    response.mutable_sessionkey()->set_key(kClientSessionKey);
    if (spoil != nullptr) spoil(response);
    WireFrame reply = ReplyTo(challenge);
    reply.message = response.SerializeAsString();
    wire.Send(reply);
    return wire;
  }

  // Declared before listener_, whose constructor is given it: members are initialized in the order
  // of declaration.
  const std::atomic<uint16_t> quiet_ = 0;
  ListenSockets listener_{quiet_};
  TicketAndKey ticket_;
  int serverPort_ = 0;
  RpcBinding* binding_ = nullptr;
};

TEST_F(SecureClientSide, ABadAnswerFailsTheCallBeforeItIsSent) {
  // A wrong answer gives EACCES, a missing session key or status gives EINVAL, and a status set by
  // the server becomes the error of the call.
  const std::pair<void (*)(AuthenticationResp&), int> kCases[] = {
      {[](AuthenticationResp& r) { r.set_challengeresponse(r.challengeresponse() + 1); }, EACCES},
      {[](AuthenticationResp& r) { r.clear_sessionkey(); }, EINVAL},
      {[](AuthenticationResp& r) { r.clear_status(); }, EINVAL},
      {[](AuthenticationResp& r) { r.set_status(EPERM); }, EPERM},
  };
  for (const auto& [spoil, err] : kCases) {
    std::future<int> result = Call();
    SealedWire wire = AnswerChallenge(spoil);
    EXPECT_EQ(result.get(), err);
    // The client must close without sending the call. A client that only fell silent would also
    // fail here, through the time limit in Read.
    EXPECT_FALSE(wire.Receive(kClientSessionKey));
  }
}

TEST_F(SecureClientSide, AMessageTravelsInTheClearOnlyByAgreement) {
  std::optional<SealedWire> wire;
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE(i);
    // Four turns cover each pairing of encryption and raw data: turns 0 and 1 are raw, 2 and 3 are
    // not, and the odd ones permit a clear message.
    const bool encrypt = i % 2 == 0;
    std::future<int> result = Call(encrypt, /*raw=*/i % 4 < 2);
    // Only the first call opens a connection and shakes hands; the other 23 reuse it.
    if (!wire) wire = AnswerChallenge();
    const WireFrame request = wire->Receive(kClientSessionKey).value();
    // Receive fills in the key only for a sealed frame, so the header is sealed even when the
    // message is not.
    EXPECT_EQ(request.key, kClientSessionKey);
    EXPECT_EQ(request.ticket + request.data, "");
    // Protobuf and raw calls put the same eight bytes on the wire: a tag, the length 6 and the
    // text.
    EXPECT_EQ(request.message, "\x0a\x06secret");
    // Seventeen replies, the handshake's among them, settle what the peer can do.
    EXPECT_EQ((request.header.flags() & 0x40) != 0, !encrypt && i >= 16);
    wire->Send(ReplyTo(request));
    ASSERT_EQ(result.get(), 0);
  }
}

TEST_F(SecureClientSide, AClearFrameCanRejectButNeitherAnswerNorChooseTheKey) {
  std::future<int> result = Call();
  SealedWire wire = AnswerChallenge();
  // With no key set, EncodeFrame sends the whole frame in the clear.
  WireFrame rejection = {.header = ReplyTo(wire.Receive(kClientSessionKey).value()).header};
  rejection.header.set_program_proc(ProgramProc(1, 2));
  // The rejection also names a next session key, which the client must not adopt from a clear
  // frame.
  rejection.header.mutable_nextsessionkey()->set_key(std::string(32, 'F'));
  rejection.header.set_keynum(0);
  wire.Send(rejection);
  EXPECT_EQ(result.get(), ENOSYS);
  EXPECT_EQ(SessionKeyOf(binding_), kClientSessionKey);

  result = Call();
  // The second call comes over the same connection, so the rejection ended only its own call. This
  // reply is correct but for the missing key.
  WireFrame forged = ReplyTo(wire.Receive(kClientSessionKey).value());
  forged.key.clear();
  wire.Send(forged);
  EXPECT_EQ(result.get(), EFAULT);
}

// A binding that this process opened does not know its peer's user. Someone else who claims to be
// that peer, with a ticket of their own, must neither share it nor learn its session key.
TEST_F(SecureClientSide, AStrangerWhoClaimsToBeOurPeerGetsABindingOfItsOwn) {
  SKIP_UNLESS_ISOLATED();
  const uint16_t peerPort = listener_.port(0);
  RpcBindingRequest request;
  request.add_ip()->set_host(0x0a090001);
  request.set_port(peerPort);
  request.set_flags(kBindingNotLocal);
  request.set_clustername(kSecureCluster);
  binding_ = RpcBinding::GetBindingTo(&request);
  std::future<int> result = Call();
  SealedWire wire = AnswerChallenge();
  wire.Send(ReplyTo(wire.Receive(kClientSessionKey).value()));
  ASSERT_EQ(result.get(), 0);

  const TicketAndKey stranger = MakeTicket(1002);
  AuthenticationReq challenge;
  challenge.set_challenge(5);
  WireFrame claim = {.key = stranger.userkey().key(),
                     .ticket = stranger.encryptedticket(),
                     .message = challenge.SerializeAsString()};
  RpcHeader& header = claim.header;
  header.set_version(1);
  header.set_epoch(7);
  header.set_program_proc(ProgramProc(4001, ChallengeResponseProc));
  header.set_sequence(1);
  header.set_callid(1);
  header.set_request(true);
  header.set_connid(1);
  header.set_port(peerPort);
  header.add_ipaddr(0x0a090001);
  // Goes to the library's own server port, not to the listener, so the library now plays the
  // server to someone who claims its peer's identity.
  SealedWire intruder = SealedWire::Connect(serverPort_, test::kLocalAddress);
  intruder.Send(claim);
  const std::optional<WireFrame> answer = intruder.Receive(stranger.userkey().key());
  AuthenticationResp response;
  // The server may answer or close. Without an answer the response stays empty, and its empty key
  // passes the check below as well.
  if (answer) {
    ASSERT_TRUE(response.ParseFromString(answer->message));
  }
  ASSERT_NE(response.sessionkey().key(), kClientSessionKey);
  EXPECT_EQ(SessionKeyOf(binding_), kClientSessionKey);

  // The first binding must still work over its first connection.
  result = Call();
  wire.Send(ReplyTo(wire.Receive(kClientSessionKey).value()));
  EXPECT_EQ(result.get(), 0);
}

}  // namespace
}  // namespace vekt::fs
