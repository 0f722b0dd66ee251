// The library against a peer written in Python, with its own framing and cipher code
// (script_peer.py), as its client and as its server. The peer counts every fault that it finds in
// our frames.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/sync_wrapper.h"
#include "proto/common.pb.h"
#include "rpc/binding/binding.h"
#include "rpc/front/rpc_thr.h"
#include "rpc/rpc_errors.h"
#include "security/security.h"
#include "tests/rpc/echo/echo_program.h"
#include "tests/rpc/echo/tickets.h"
#include "tests/rpc/wire/wire_peer.h"
#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::fs {
namespace {

// The procedures of the script peer.
enum ScriptProc : uint16_t {
  kEchoIt = 1,
  kDescribe = 50,
  kSplit,
  kCut,
  kStall,
  kEarly,
  kRejectAs,
};

// The interpreter that has the distribution's message and cipher modules.
std::string Python() {
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

std::string Hex(std::string_view bytes) {
  std::string text;
  for (const unsigned char byte : bytes) text += StringPrintf("%02x", byte);
  return text;
}

constexpr char kPlainCluster[] = "plain.example";

bool Eventually(const std::function<bool()>& done) {
  for (int tries = 0; tries < 40'000; ++tries) {
    if (done()) return true;
    usleep(1000);
  }
  return false;
}

// Two connections, one to each address on which the peer listens.
RpcBinding* BindTo(uint16_t port, const char* clusterName) {
  RpcBindingRequest request;
  request.add_ip()->set_host(0x7f000001);
  request.add_ip()->set_host(0x7f000002);
  request.set_port(port);
  request.set_flags(kBindingNotLocal);
  if (clusterName != nullptr) request.set_clustername(clusterName);
  return RpcBinding::GetBindingTo(&request);
}

class ScriptPeer : public testing::TestWithParam<bool> {
 public:
  static std::vector<std::string> CommandLine() {
    return {Python(), test::SourceDir() + "/tests/rpc/wire/script_peer.py"};
  }
  static std::vector<std::string> Environment() {
    return {"PYTHONPATH=" + test::BuildDir() + "/python"};
  }

 protected:
  void SetUp() override {
    std::vector<std::string> argv = CommandLine();
    if (secure()) {
      JoinSecureCluster(/*withServerKey=*/true);
      UseTicket(MakeTicket(1001));
      argv.push_back("--secure");
      argv.push_back(Hex(std::string(32, 'S')));
    }
    ASSERT_GT(RpcThr::Initialize(1, {.clusterName = secure() ? kSecureCluster : nullptr}), 0);
    peer_.emplace(argv, Environment());
    const std::string port = peer_->ReadLine();
    ASSERT_FALSE(port.empty()) << "the script peer did not start";
    binding_ = BindTo(static_cast<uint16_t>(std::stoi(port)), secure() ? kSecureCluster : nullptr);
    ASSERT_NE(binding_, nullptr);
  }

  void TearDown() override {
    if (!peer_) return;
    peer_->CloseInput();
    EXPECT_EQ(peer_->Wait(), 0) << "the number of faults that the peer found in our frames";
  }

  bool secure() const { return GetParam(); }

  struct Outcome {
    int err;
    std::string text;
    std::string data;
  };

  // `replyRoom` is the size of the buffers for the reply's data, in pieces of 997 bytes.
  Outcome Call(uint16_t procedure, const std::string& text, const std::string& data = "",
               size_t replyRoom = 0, bool encryptProtobuf = true) {
    Key request, reply;
    request.set_key(text);
    const iovec out = {const_cast<char*>(data.data()), data.size()};
    std::string room(replyRoom, '\0');
    std::vector<iovec> in;
    for (size_t at = 0; at < replyRoom; at += 997) {
      in.push_back({&room[at], std::min<size_t>(997, replyRoom - at)});
    }
    const int err = RpcThr::SendRequest(binding_, kEchoProgram, procedure, &request, &reply,
                                        {.requestData = {&out, data.empty() ? 0u : 1u},
                                         .replyData = in,
                                         .encryptProtobuf = encryptProtobuf});
    size_t got = 0;
    for (const iovec& piece : in) got += piece.iov_len;
    return {err, reply.key(), room.substr(0, got)};
  }

  std::optional<test::Subprocess> peer_;
  RpcBinding* binding_ = nullptr;
};

TEST_P(ScriptPeer, AnswersMessagesAndDataHoweverTheyAreCut) {
  const std::string data = test::Pattern(300'001, 7);
  for (const uint16_t procedure : {kEchoIt, kSplit, kEchoIt}) {
    SCOPED_TRACE(procedure);
    const Outcome echo = Call(procedure, "ping", data, data.size());
    EXPECT_EQ(echo.err, 0);
    EXPECT_EQ(echo.text, "ping");
    EXPECT_TRUE(echo.data == data) << echo.data.size() << " bytes came back";
  }
  // A reply that overtakes its request's data leaves the connection in step.
  const Outcome early = Call(kEarly, "early", data);
  EXPECT_EQ(early.err, 0);
  EXPECT_EQ(early.text, "early");
  EXPECT_EQ(Call(kEchoIt, "after").text, "after");
}

TEST_P(ScriptPeer, SealsWhatItMustAndClearsTheMessageOnlyWhenThePeerCan) {
  const char* const sealed = secure() ? "sealed" : "plain";
  const char* const clear = secure() ? "clear-message" : "plain";
  // The peer has announced that it reads clear messages, but a connection trusts that only after
  // many replies on each connection.
  EXPECT_EQ(Call(kDescribe, "", "", 0, false).text, sealed);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(Call(kEchoIt, "x").err, 0);
  EXPECT_EQ(Call(kDescribe, "", "", 0, false).text, clear);
  EXPECT_EQ(Call(kDescribe, "", "", 0, true).text, sealed);

  // A lone buffer without a message is the message, and is sealed with it.
  Key raw;
  raw.set_key("raw");
  const std::string bytes = raw.SerializeAsString();
  const iovec lone = {const_cast<char*>(bytes.data()), bytes.size()};
  Key reply;
  EXPECT_EQ(RpcThr::SendRequest(binding_, kEchoProgram, kDescribe, nullptr, &reply,
                                {.requestData = {&lone, 1}}),
            0);
  EXPECT_EQ(reply.key(), sealed);
}

TEST_P(ScriptPeer, RejectionsCutsAndSilenceEndEachCallOnce) {
  EXPECT_EQ(Call(kRejectAs, "2").err, ENOSYS);
  EXPECT_EQ(Call(kEchoIt, "still").text, "still");

  // The peer closes in the middle of its reply. The request was written whole, so it is not sent
  // again; the next call connects anew.
  EXPECT_NE(Call(kCut, "cut", test::Pattern(5000)).err, 0);
  EXPECT_EQ(Call(kEchoIt, "again").text, "again");
  ASSERT_TRUE(Eventually([this] { return binding_->ipsConnected() == 1; }));

  // A silent peer holds its calls until the binding closes.
  std::vector<std::future<Outcome>> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(std::async(std::launch::async, [this] { return Call(kStall, "..."); }));
  }
  ASSERT_TRUE(Eventually([this] {
    size_t calls = 0;
    OnRpcThread(0, [&] { calls = binding_->calls_.Calls().size(); });
    return calls == 3;
  }));
  EXPECT_EQ(RpcThr::CloseBinding(binding_), 0);
  for (auto& call : silent) EXPECT_EQ(call.get().err, ECONNRESET);
  EXPECT_EQ(Call(kEchoIt, "later").text, "later");

  if (secure()) {
    // A clear refusal of our ticket ends the binding; the next call shakes hands again.
    for (const auto& [reason, err] : {std::pair{"3", kErrAuthnFailed}, {"4", kErrAuthnRetry}}) {
      EXPECT_EQ(Call(kRejectAs, reason).err, err);
      EXPECT_EQ(Call(kEchoIt, "anew").text, "anew");
    }
  }
}

// The handshake took place on one connection. The other proves its right to the session key with
// the ticket on its first frame, and only then.
// Of what follows only the secure form makes sense.
class SecureScriptPeer : public ScriptPeer {};

TEST_P(SecureScriptPeer, AFurtherConnectionShowsTheTicketOnceAndNamesTheSessionKey) {
  ASSERT_EQ(Call(kEchoIt, "x").err, 0);
  ASSERT_TRUE(Eventually([this] { return binding_->ipsConnected() == 2; }));
  std::multiset<std::string> seen;
  for (int i = 0; i < 6; ++i) seen.insert(Call(kDescribe, "").text);
  EXPECT_EQ(seen.count("sealed ticket key") + seen.count("sealed"), 6);
  EXPECT_LE(seen.count("sealed ticket key"), 1);
}

// A work area keeps nothing of its last call that could send a message in the clear.
TEST_P(SecureScriptPeer, AWorkAreaThatServedAPlainBindingSealsOnASecureOne) {
  ASSERT_EQ(Security::GetSecurityInstance()->SetClusterOption(kPlainCluster, "secure", "false"), 0);
  test::Subprocess plainPeer(CommandLine(), Environment());
  RpcBinding* plain = BindTo(static_cast<uint16_t>(std::stoi(plainPeer.ReadLine())), kPlainCluster);
  ASSERT_FALSE(plain->secure_);

  RpcWorkArea wa;
  Key request, reply;
  SyncWrapper done;
  for (RpcBinding* binding : {plain, binding_, plain, binding_}) {
    binding->SendRequest(kEchoProgram, kDescribe, &request, 0, nullptr, 60, &reply,
                         SyncWrapper::Signal, &done, &wa);
    EXPECT_EQ(done.Wait(), 0);
    EXPECT_EQ(reply.key().substr(0, 6), binding == plain ? "plain" : "sealed");
  }
  plainPeer.CloseInput();
  EXPECT_EQ(plainPeer.Wait(), 0);
}

// The library serves the echo program; the peer calls it.
class ScriptClient : public testing::TestWithParam<bool> {};

TEST_P(ScriptClient, CallsAreAnsweredAsSentAndAnUnknownProgramCostsTheConnection) {
  const bool secure = GetParam();
  if (secure) JoinSecureCluster(/*withServerKey=*/true);
  const int port = RpcThr::InitializeIndex(
      0, {.clusterName = secure ? kSecureCluster : nullptr, .numThreads = 1});
  ASSERT_GT(port, 0);
  RpcThr::ExportProgram(new EchoProgram(kEchoProgram));

  std::vector<std::string> argv = ScriptPeer::CommandLine();
  argv.insert(argv.end(), {"call", std::to_string(port)});
  if (secure) {
    const TicketAndKey ticket = MakeTicket(1001);
    argv.insert(argv.end(), {Hex(ticket.encryptedticket()), Hex(ticket.userkey().key())});
  }
  test::Subprocess client(argv, ScriptPeer::Environment());
  EXPECT_EQ(client.ReadLine(), "5");
  EXPECT_EQ(client.Wait(), 0) << "the number of faults that the peer found in our frames";
}

const auto kFrameKind = [](const testing::TestParamInfo<bool>& info) {
  return info.param ? "Secure" : "Plain";
};
INSTANTIATE_TEST_SUITE_P(Frames, ScriptPeer, testing::Bool(), kFrameKind);
INSTANTIATE_TEST_SUITE_P(Frames, SecureScriptPeer, testing::Values(true), kFrameKind);
INSTANTIATE_TEST_SUITE_P(Frames, ScriptClient, testing::Bool(), kFrameKind);

}  // namespace
}  // namespace vekt::fs
