// One end of a secure connection, scripted by a test. It shares neither framing nor cipher code
// with the library, so a mistake that both of the library's ends make alike still shows.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/unique_fd.h"
#include "proto/rpcheader.pb.h"

namespace vekt::fs {

struct WireFrame {
  std::string key;  // Empty: nothing is encrypted.
  std::string ticket;
  RpcHeader header;
  std::string message;
  std::string data;
};

std::string EncodeFrame(const WireFrame& frame);

class SealedWire {
 public:
  // A frame that is not whole within this long fails the test, rather than hang it.
  static constexpr int kReceiveSeconds = 20;

  explicit SealedWire(UniqueFd fd);

  // From and to `address`, which is one of this host.
  static SealedWire Connect(uint16_t port, const char* address = "127.0.0.1");
  static SealedWire Accept(int listener);

  void SendBytes(const std::string& bytes);
  void Send(const WireFrame& frame) { SendBytes(EncodeFrame(frame)); }

  // Nothing when the connection has been closed, or when the frame is late (a failure). An
  // encrypted frame must open with `key`.
  std::optional<WireFrame> Receive(const std::string& key);

 private:
  std::optional<std::string> Read(size_t size);

  UniqueFd fd_;
};

}  // namespace vekt::fs
