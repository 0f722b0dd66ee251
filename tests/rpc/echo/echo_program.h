#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "rpc/server/program.h"

namespace vekt::fs {

inline constexpr uint16_t kEchoProgram = 667;

// Requests and replies are `Key` messages. Any other procedure echoes the message and the data.
enum EchoProc : uint16_t {
  kEcho = 1,
  kEchoAsync = 101,
  kReject,
  kStaySilent,
  kCloseBinding,
  kWhoAmI,        // Replies "<uid> <may impersonate>", or "nobody".
  kSessionKey,    // Replies with the session key of the caller's binding.
  kAgeKeys,       // Advances the era until the session keys are due.
  kBlacklistUid,  // The request is the uid, in decimal.
};

// To be exported through the front, on an index with a dispatch thread.
class EchoProgram final : public RpcProgram {
 public:
  using RpcProgram::RpcProgram;
  void RequestArrived(RpcBinding* r, RpcCallContext* ctx, uint16_t procedureId, uint32_t hdrLen,
                      void* hdr) override;
};

// Runs `body` on the RPC thread of a server index, and waits for it.
void OnRpcThread(int serverIdx, const std::function<void()>& body);

// Empty when there is none.
std::string SessionKeyOf(RpcBinding* binding);

// Lets the lifetime of a session key pass on a server index. Calls that can time out do.
void AgeSessionKeys(int serverIdx);

// The cluster of the tests. Makes this process a member of it, with security on.
inline constexpr char kSecureCluster[] = "secure.example";
void JoinSecureCluster(bool withServerKey);

}  // namespace vekt::fs
