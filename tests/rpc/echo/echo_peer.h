#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/sandbox/subprocess.h"

namespace vekt::fs {

class RpcBinding;

// A binding of this process to a port on loopback, which never takes the in-process shortcut.
RpcBinding* BindToPort(uint16_t port, int serverIdx = 0, const char* clusterName = nullptr);

// Another process that serves EchoProgram, as programs 667, 28 and 35, on four server indexes.
// Options: "secure", "keyless" (secure, but without the server key), "hostid=N" and "port=N" (of
// index 0).
class EchoPeer {
 public:
  explicit EchoPeer(std::vector<std::string> options = {});

  // From our index `serverIdx` to the peer's.
  RpcBinding* Bind(int serverIdx = 0, const char* clusterName = nullptr) const {
    return BindToPort(ports_[serverIdx], serverIdx, clusterName);
  }
  uint16_t port(int serverIdx = 0) const { return ports_[serverIdx]; }
  void Kill() { process_.Kill(); }
  int Wait() { return process_.Wait(); }  // Its exit status.

 private:
  test::Subprocess process_;
  std::array<uint16_t, 4> ports_;
};

}  // namespace vekt::fs
