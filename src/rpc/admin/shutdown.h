// Whether a caller may stop this process. No I/O: the administration program gathers the facts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vekt::fs {

class CredentialsMsg;
class RpcShutdownRequest;

struct ShutdownCall {
  bool secure = false;                          // It came over a secure connection,
  const CredentialsMsg* creds = nullptr;        // with these credentials from its ticket.
  const RpcShutdownRequest* request = nullptr;  // Null if it does not parse.
  std::string_view processName;
  uint32_t euid = 0;  // Of this process.
  bool peerOnSameHost = false;
  std::string_view peerText;
};

struct ShutdownVerdict {
  int status = 0;   // 0, EINVAL or EPERM.
  std::string why;  // The log line of a refusal.
};

// Only root or this process's own user, on this host, naming this process, may stop it. What the
// request says of the caller counts for nothing.
ShutdownVerdict JudgeShutdown(const ShutdownCall& call);

}  // namespace vekt::fs
