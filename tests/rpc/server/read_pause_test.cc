// An embedding program pauses and resumes the reading of one socket.

#include <poll.h>

#include "tests/rpc/wire/fixture.h"

namespace vekt::fs {
namespace {

class ReadPause : public RpcTest {
 protected:
  // The server's descriptor of the connection of `socket`.
  int ServerSideOf(WireSocket& socket) {
    socket.Send(WireFrame::Request(kProgram, kHold, 1, ""));
    RpcCallContext* ctx = NextHeldCall();
    const int sock = ctx->sock;
    ctx->conn->binding_->ConsumeStaleOrFreeContext(ctx);
    return sock;
  }

  // Whether the server's own thread sees the socket paused, once the change has been made there.
  bool Paused(int sock) {
    bool paused = false;
    OnRpcThread([&] {
      const RpcSocket* socket = server_->loop().FindSocket(sock);
      paused = socket != nullptr && socket->readPaused();
    });
    return paused;
  }

  static bool Answered(WireSocket& socket, int waitMillis) {
    pollfd readable = {.fd = socket.fd(), .events = POLLIN};
    return poll(&readable, 1, waitMillis) == 1;
  }
};

TEST_F(ReadPause, APausedSocketIsReadOnlyOnceResumed) {
  WireSocket paused = WireSocket::Connect(port_);
  WireSocket other = WireSocket::Connect(port_);
  const int sock = ServerSideOf(paused);
  for (const bool keepWrite : {false, true}) {
    SCOPED_TRACE(keepWrite);
    server_->StopReadNotify(sock, keepWrite, port_);
    ASSERT_TRUE(Paused(sock));
    paused.Send(WireFrame::Request(kProgram, kEcho, 2, KeyMessage("later")));
    other.Send(WireFrame::Request(kProgram, kEcho, 3, KeyMessage("now")));
    EXPECT_EQ(other.ReadFrame().message, KeyMessage("now"));
    EXPECT_FALSE(Answered(paused, 100));

    server_->ResumeReadNotify(sock, keepWrite, port_);
    EXPECT_EQ(paused.ReadFrame().message, KeyMessage("later"));
    EXPECT_FALSE(Paused(sock));
  }

  // A hang-up still closes a paused socket.
  server_->StopReadNotify(sock, false, port_);
  ASSERT_TRUE(Paused(sock));
  paused.Close();
  EXPECT_TRUE(Eventually([&] {
    bool gone = false;
    OnRpcThread([&] { gone = server_->loop().FindSocket(sock) == nullptr; });
    return gone;
  }));
  server_->ResumeReadNotify(sock + 1000, false, port_);  // No such socket: nothing happens.
  OnRpcThread([] {});
}

}  // namespace
}  // namespace vekt::fs
