// Pipelined small requests from a plain socket into the server, answered by a program that sends
// the message back, against an epoll server that echoes the same bytes.

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "base/check.h"
#include "bench/support/compare.h"
#include "rpc/binding/binding.h"
#include "rpc/server/call_context.h"
#include "rpc/server/server.h"
#include "tests/rpc/wire/wire_peer.h"

namespace vekt::bench {
namespace {

using namespace vekt::fs;
using test::WireFrame;
using test::WireSocket;

constexpr uint16_t kProgram = 667;
// Both the number of requests in a batch and the number of replies read back before the next batch
// is sent.
constexpr int kDepth = 64;

// Sends each message back as it came.
class Echo final : public RpcProgram {
 public:
  Echo() : RpcProgram(kProgram) {}

  void RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t, uint32_t length,
                      void* message) override {
    // The reply may complete after this method has returned, so the work area lives on the heap.
    // It is passed twice, as the completion's argument and as the area itself, which lets Sent
    // free it.
    auto* wa = new RpcWorkArea;
    binding->SendSerializedReply(ctx, {static_cast<const uint8_t*>(message), length}, 0, nullptr,
                                 Sent, wa, wa);
  }

 private:
  static void Sent(void* wa, int) { delete static_cast<RpcWorkArea*>(wa); }
};

uint16_t OurPort() {
  // The library calls a benchmark function several times while it settles on an iteration count;
  // the static starts one server for all of them. It is never deleted, as its thread serves until
  // the process ends.
  static const uint16_t port = [] {
    auto* server = new RpcServer({.separateRpcThread = true});
    server->ExportProgram(new Echo, CpuQ_Rpc);
    const int listening = server->ListenOn(0);
    VEKT_CHECK(listening > 0 && server->Run() == 0);
    return static_cast<uint16_t>(listening);
  }();
  return port;
}

// One connection at a time, whose bytes it writes back.
uint16_t BarePort() {
  static const uint16_t port = [] {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at zero, so bind picks a free one and getsockname below fetches it.
    sockaddr_in address = {.sin_family = AF_INET, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    socklen_t length = sizeof(address);
    VEKT_CHECK(bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0);
    // Listening starts before the thread does, so a client that connects early waits in the
    // backlog instead of being refused.
    VEKT_CHECK(listen(listener, 16) == 0);
    VEKT_CHECK(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0);
    std::thread([listener] {
      const int poller = epoll_create1(EPOLL_CLOEXEC);
      for (;;) {
        // The listener blocks, so the thread sleeps here between connections. The connection
        // itself must not block, since it is read until it runs dry.
        const int conn = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // Edge-triggered: an event comes only when new bytes arrive, so the loop below has to read
        // up to EAGAIN or the rest could lie there unannounced.
        epoll_event event = {.events = EPOLLIN | EPOLLET, .data = {.fd = conn}};
        VEKT_CHECK(epoll_ctl(poller, EPOLL_CTL_ADD, conn, &event) == 0);
        char buffer[16 << 10];
        for (bool open = true; open;) {
          epoll_event ready;
          if (epoll_wait(poller, &ready, 1, -1) != 1) continue;
          for (;;) {
            const ssize_t got = read(conn, buffer, sizeof(buffer));
            if (got <= 0) {
              // EAGAIN means drained, so wait for the next event; end of stream or another error
              // ends the connection.
              open = got < 0 && errno == EAGAIN;
              break;
            }
            // A write may take only part of the chunk, so it resumes at `sent` until everything is
            // out; a missing byte would leave the reader waiting for its last frame.
            for (ssize_t sent = 0; sent < got;) {
              const ssize_t n = write(conn, buffer + sent, static_cast<size_t>(got - sent));
              if (n > 0) sent += n;
            }
          }
        }
        // Closing also takes the descriptor out of the epoll set, so the poller can be used for
        // the next connection.
        close(conn);
      }
    }).detach();
    return ntohs(address.sin_port);
  }();
  return port;
}

// Reads `count` whole frames, by their lengths alone, so that the caller's side costs little.
void ReadFrames(int fd, int count) {
  static thread_local char buffer[64 << 10];
  size_t held = 0;
  while (count > 0) {
    const ssize_t got = recv(fd, buffer + held, sizeof(buffer) - held, 0);
    // Zero means that the peer closed, or that an unfinished frame fills the whole buffer and recv
    // was asked for no bytes. A frame, with its length, must therefore fit in 64 KiB.
    VEKT_CHECK(got > 0);
    held += static_cast<size_t>(got);
    size_t at = 0;
    while (count > 0 && held - at >= 4) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(buffer + at);
      // The length is big-endian and does not count its own four bytes: 0, 0, 0, 120 makes a frame
      // of 124.
      const size_t frame = 4 + (uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 |
                                uint32_t{bytes[2]} << 8 | bytes[3]);
      if (held - at < frame) break;
      at += frame;
      --count;
    }
    // The unfinished frame moves to the front, where the next recv adds to it. Bytes left after
    // the last wanted frame are lost on return, so callers must ask for all the replies they are
    // due.
    std::memmove(buffer, buffer + at, held - at);
    held -= at;
  }
}

void Pipelined(benchmark::State& state, uint16_t port) {
  std::string batch;
  // The batch is encoded once, before the clock runs. Its ids 0 to 63 are repeated in each round,
  // but only after all replies of the round before have been read.
  for (uint32_t id = 0; id < kDepth; ++id) {
    batch += WireFrame::Request(kProgram, 1, id, std::string(100, 'x')).Encode();
  }
  WireSocket socket = WireSocket::Connect(port);
  for (auto _ : state) {
    socket.Send(batch);
    ReadFrames(socket.fd(), kDepth);
  }
  state.SetItemsProcessed(state.iterations() * kDepth);
}

// The port is an argument, so the server is up before the timed loop begins.
void BM_PipelinedIntoServer(benchmark::State& state) { Pipelined(state, OurPort()); }
void BM_PipelinedIntoBareEpoll(benchmark::State& state) { Pipelined(state, BarePort()); }

BENCHMARK(BM_PipelinedIntoServer)->UseRealTime();
BENCHMARK(BM_PipelinedIntoBareEpoll)->UseRealTime();

// No target: ours reads, checks, dispatches and frames each call; the baseline only copies bytes.
const Comparison kPipelined("64 pipelined requests: server vs bare epoll echo",
                            "BM_PipelinedIntoServer/real_time",
                            "BM_PipelinedIntoBareEpoll/real_time", 0);

}  // namespace
}  // namespace vekt::bench
