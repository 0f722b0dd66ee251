// The requests of a client to the tiering gateways of its volumes: which gateway serves a
// container's volume, and the blocking sender of gateway procedures.
#pragma once

#include <cstdint>

#include "cluster/call/ferry_gw_comms.h"
#include "cluster/fid.h"
#include "vekt/export.h"

namespace vekt::fs {

class CidCache;
class VolCache;

// Thread-safe; everything but the lookups blocks, so none of it runs on a dispatch or RPC thread.
class VEKT_EXPORT GatewayRequests final : public FerryGwBindings {
 public:
  using Message = RpcThr::Message;

  GatewayRequests(CidCache& cids, VolCache& volumes) : cids_(cids), volumes_(volumes) {}

  // The gateway of the container's volume; null with 0 when none serves it.
  int GetFerryGWBinding(uint32_t cid, RpcBinding** binding) override;
  // Replaces `*binding`, which just failed, by the volume's current gateway.
  int RefreshFerryGWBinding(RpcBinding** binding, uint32_t cid) override;
  // The erasure coding of the container's volume; `*stripeletSize` only for an erasure-coded tier.
  [[nodiscard]] int GetECProps(uint32_t cid, bool* isECTier, uint64_t* stripeletSize);
  // The same from what the caches hold, or false. Never waits.
  bool LookupECProps(uint32_t cid, bool* isECTier, uint64_t* stripeletSize);

  // Sends procedure `procId` of program 38 about `fid` to the gateway of its volume and waits,
  // sending again as GatewayResend says. Returns 0, the reply's status (GatewayReplyStatus) or a
  // transport error; ENODEV when no gateway serves the volume. The reply's bulk data goes where
  // `data` says.
  [[nodiscard]] int SendReqToFERRYGw(const Fid& fid, uint16_t procId, const Message& request,
                                     Message* reply, GatewayReplyData data = {});

 private:
  uint64_t VolumeOf(uint32_t cid, int* err);

  CidCache& cids_;
  VolCache& volumes_;
};

}  // namespace vekt::fs
