// The frames that a binding writes in the clear are laid out around the header's steady bytes, kept
// from frame to frame: they must stay those of the header made as a message, as what the header is
// made from changes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "proto/rdma.pb.h"
#include "proto/rpcheader.pb.h"
#include "rpc/binding/frame_writer.h"
#include "rpc/frame/frame_layout.h"
#include "rpc/frame/frame_prefix.h"
#include "rpc/rdma_hooks.h"
#include "tests/rpc/wire/fixture.h"

namespace vekt::fs {
namespace {

using Bytes = std::vector<uint8_t>;

// The access information that the endpoint has to send: this many segments of four bytes, and one
// whose device number takes from one to five bytes.
int g_segments = 0;
uint32_t g_lastDevice = 0;

void AccessInfo(RpcBinding*, RdmaAccessInfo* info) {
  info->Clear();
  for (int i = 0; i < g_segments; ++i) info->add_rsi()->set_devid(1);
  if (g_lastDevice != 0) info->add_rsi()->set_devid(g_lastDevice);
}

Bytes FrameBytes(const OutgoingFrame& frame) {
  Bytes bytes;
  const auto append = [&bytes](iovec piece) {
    const auto* first = static_cast<const uint8_t*>(piece.iov_base);
    bytes.insert(bytes.end(), first, first + piece.iov_len);
    return true;
  };
  frame.front().ForEach(append);
  frame.data().ForEach(append);
  return bytes;
}

class HeaderBytes : public RpcTest {
 protected:
  void TearDown() override {
    OnRpcThread([] { RdmaDefaultHelper = {}; });
    RpcTest::TearDown();
  }

  // A request, a reply to a peer that announced its capabilities, and a frame with every flag,
  // each written by FormatMsg and laid out from the header that BuildHeader makes.
  void ExpectFramesOfTheHeaderMessage(RpcBinding* binding) {
    Key message;
    message.set_key("ping");
    iovec data = {const_cast<char*>("data"), 4};
    const struct {
      RpcWorkArea::Kind kind;
      bool peerSentCapabilities;
      bool flagged;
    } kFrames[] = {{RpcWorkArea::Kind::kRequest, false, false},
                   {RpcWorkArea::Kind::kReply, true, false},
                   {RpcWorkArea::Kind::kReply, false, true}};
    for (const auto& f : kFrames) {
      RpcWorkArea wa;
      wa.kind = f.kind;
      wa.callBinding = binding;
      wa.programId = kProgram;
      wa.procedureId = kEcho;
      (wa.isReply() ? wa.answerMsg : wa.requestMsg) = &message;
      wa.iov = &data;
      wa.iovlen = 1;
      wa.encryptMsg_ = false;
      wa.callEpoch = binding->epoch();
      wa.seqNo = ++sequence_ << 30;
      wa.callId = static_cast<uint32_t>(sequence_ * 1000);
      wa.connId = 3;
      wa.doNotTimeout_ = wa.hasRdmaPayload_ = f.flagged;
      const FrameParams params = {.peerSentCapabilities = f.peerSentCapabilities};

      bool same = false;
      OnRpcThread([&] {
        ASSERT_EQ(FormatMsg(&wa, params), 0);
        RpcHeader header;
        BuildHeader(wa, params, &header);
        OutgoingFrame expected;
        ASSERT_EQ(LayOutClearFrame(header, FrameBody(&message, {}, {&data, 1}), binding->secure_,
                                   &expected),
                  LayoutError::kNone);
        same = FrameBytes(wa.frame) == FrameBytes(expected);
      });
      EXPECT_TRUE(same) << "frame " << &f - kFrames;
    }
  }

  uint64_t sequence_ = 0;
};

TEST_F(HeaderBytes, FramesStayTheHeaderMessagesBytesAsTheirSourcesChange) {
  WireListener listener("127.0.0.1");
  RpcBinding* binding = Bind(Describe(listener.port(), {"127.0.0.1"}, kBindingClient));
  ASSERT_NE(binding, nullptr);
  static int rdmaServer;
  const struct {
    const char* what;
    std::function<void()> change;
  } kChanges[] = {
      {"first frames", [] {}},
      {"a role added to the binding", [&] { binding->set_flags(kBindingInternal); }},
      {"the server serving files", [this] { server_->set_isfsrv(true); }},
      {"the binding a mirror", [&] { binding->set_flags(kBindingMirror); }},
      {"the capabilities settled",
       [&] {
         binding->handshake_ = true;
         binding->peerCapabilities_ = kCapabilityClearMessage;
       }},
      {"an RDMA server",
       [] {
         RdmaDefaultHelper.GetRdmaServerFunc = [](int, int) {
           return reinterpret_cast<RdmaServer*>(&rdmaServer);
         };
       }},
      {"RDMA access information", [] { RdmaDefaultHelper.GetRdmaAccessInfoFunc = AccessInfo; }},
      {"a secure binding", [&] { binding->secure_ = true; }},
  };
  for (const auto& c : kChanges) {
    SCOPED_TRACE(c.what);
    OnRpcThread(c.change);
    ExpectFramesOfTheHeaderMessage(binding);
  }

  // Access information of every length about the most that a header may carry.
  const auto carries = [&] {
    RpcHeader header;
    OnRpcThread([&] {
      RpcWorkArea wa;
      wa.kind = RpcWorkArea::Kind::kRequest;
      wa.callBinding = binding;
      BuildHeader(wa, {}, &header);
    });
    return header;
  };
  g_segments = 0;
  g_lastDevice = 0;
  const int most = (511 - static_cast<int>(carries().ByteSizeLong())) / 4;
  bool carried = false;
  bool dropped = false;
  for (g_segments = most - 6; g_segments < most + 2; ++g_segments) {
    for (const uint32_t device : {1u, 1u << 7, 1u << 14, 1u << 21, 1u << 28}) {
      SCOPED_TRACE(testing::Message() << g_segments << " segments, " << device);
      g_lastDevice = device;
      ExpectFramesOfTheHeaderMessage(binding);
      const RpcHeader header = carries();
      // The information goes in when the header with it is at most 511 bytes, and only then.
      RdmaAccessInfo info;
      AccessInfo(binding, &info);
      RpcHeader withInfo = header;
      withInfo.set_rdmaaccessinfo(info.SerializeAsString());
      EXPECT_EQ(header.has_rdmaaccessinfo(), withInfo.ByteSizeLong() <= 511)
          << withInfo.ByteSizeLong() << " bytes with it";
      (header.has_rdmaaccessinfo() ? carried : dropped) = true;
    }
  }
  EXPECT_TRUE(carried && dropped);
}

// A server with external addresses, so that each of a binding's address branches can be taken.
class SteadySources : public HeaderBytes {
 protected:
  void SetUp() override {
    setenv("VEKT_EXTERNAL", "192.0.2.7;5660", 1);
    StartServer({});
    unsetenv("VEKT_EXTERNAL");
  }
};

// Beyond the flags, the steady bytes are made from the binding's ports and from the server, which
// the binding outlives: the next server on its instance has another host id and other addresses.
TEST_F(SteadySources, FramesFollowTheBindingsPortsAndItsServer) {
  SKIP_UNLESS_ISOLATED();  // For an address of the host's own to list.
  ASSERT_TRUE(server_->isExternalIPConfigured());
  WireListener inside("127.0.0.1"), outside("127.0.0.1"), plainPeer("127.0.0.1");
  RpcBinding* local = Bind(Describe(inside.port(), {"127.0.0.1"}, kBindingInternal));
  RpcBinding* external = Bind(Describe(outside.port(), {"127.0.0.1"}, kBindingExternal));
  RpcBinding* plain = Bind(Describe(plainPeer.port()));
  ASSERT_TRUE(local != nullptr && external != nullptr && plain != nullptr);
  RpcBinding* const bindings[] = {local, external, plain};
  const struct {
    const char* what;
    std::function<void()> change;
  } kChanges[] = {
      {"first frames", [] {}},
      {"the listen ports", [&] { ++local->listenPort_, ++external->listenPort_; }},
      {"the external listen ports", [&] { ++local->extListenPort_, ++external->extListenPort_; }},
      // Not in the header's flags, but the binding then lists none of the host's addresses.
      {"a flag that no header carries", [&] { plain->set_flags(kBindingTakeAsFound); }},
  };
  for (const auto& c : kChanges) {
    SCOPED_TRACE(c.what);
    OnRpcThread(c.change);
    for (RpcBinding* binding : bindings) ExpectFramesOfTheHeaderMessage(binding);
  }

  // It runs no loop: the first server's thread still writes the frames.
  SCOPED_TRACE("the next server");
  const auto next = std::make_unique<RpcServer>(RpcServerOptions{});
  EXPECT_EQ(&local->server(), next.get());
  for (RpcBinding* binding : bindings) ExpectFramesOfTheHeaderMessage(binding);
  server_->bindings().set_server(server_);
}

// The RDMA port goes with the addresses the header lists: a binding that lists none names no port,
// though it still carries the access information.
TEST_F(SteadySources, OnlyAHeaderThatSaysHowWeAreReachedNamesTheRdmaPort) {
  WireListener inside("127.0.0.1"), plainPeer("127.0.0.1");
  RpcBinding* local = Bind(Describe(inside.port(), {"127.0.0.1"}, kBindingInternal));
  RpcBinding* plain = Bind(Describe(plainPeer.port()));
  ASSERT_TRUE(local != nullptr && plain != nullptr);
  static int rdmaServer;
  OnRpcThread([&] {
    plain->set_flags(kBindingTakeAsFound);
    RdmaDefaultHelper.GetRdmaServerFunc = [](int, int) {
      return reinterpret_cast<RdmaServer*>(&rdmaServer);
    };
    RdmaDefaultHelper.GetRdmaAccessInfoFunc = AccessInfo;
  });
  g_segments = 1;
  g_lastDevice = 0;
  for (RpcBinding* binding : {local, plain}) {
    SCOPED_TRACE(binding == local ? "local" : "plain");
    RpcHeader header;
    OnRpcThread([&] {
      RpcWorkArea wa;
      wa.kind = RpcWorkArea::Kind::kRequest;
      wa.callBinding = binding;
      BuildHeader(wa, {}, &header);
    });
    EXPECT_EQ(header.has_rdmaport(), binding == local);
    EXPECT_EQ(header.has_port(), binding == local);
    EXPECT_TRUE(header.has_rdmaaccessinfo());
    ExpectFramesOfTheHeaderMessage(binding);  // And so the frames in the clear.
  }
}

}  // namespace
}  // namespace vekt::fs
