// The frames that a binding writes in the clear are laid out around the header's steady bytes, kept
// from frame to frame: they must stay those of the header made as a message, as what the header is
// made from changes.
#include <gtest/gtest.h>

#include <functional>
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
    return std::pair{header.has_rdmaaccessinfo(), header.ByteSizeLong()};
  };
  g_segments = 0;
  g_lastDevice = 0;
  const int most = (511 - static_cast<int>(carries().second)) / 4;
  bool carried = false;
  bool dropped = false;
  for (g_segments = most - 6; g_segments < most + 2; ++g_segments) {
    for (const uint32_t device : {1u, 1u << 7, 1u << 14, 1u << 21, 1u << 28}) {
      SCOPED_TRACE(testing::Message() << g_segments << " segments, " << device);
      g_lastDevice = device;
      ExpectFramesOfTheHeaderMessage(binding);
      (carries().first ? carried : dropped) = true;
    }
  }
  EXPECT_TRUE(carried && dropped);
}

}  // namespace
}  // namespace vekt::fs
