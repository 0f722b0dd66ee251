#pragma once

#include <cstdint>

#include "rpc/frame/program_ids.h"
#include "rpc/server/program.h"

namespace vekt::fs {

// The serving side of the handshake and of ticket refresh, which every server exports on its own
// RPC queue. security/handshake.h decides; this applies the decisions to the caller's binding.
class SecureServer final : public RpcProgram {
 public:
  SecureServer() : RpcProgram(ProgramId::SecureServer) {}

  void RequestArrived(RpcBinding* r, RpcCallContext* ctx, uint16_t procedureId, uint32_t hdrLen,
                      void* hdr) override;
};

}  // namespace vekt::fs
