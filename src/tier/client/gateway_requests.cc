/*
 * Finds the gateway that serves a container's volume and sends requests to it, blocking until
 * there is a final result. Lookups take two steps: the CID cache turns the container into a volume
 * id, and the volume cache turns that into a binding or into erasure coding properties.
 * SendReqToFERRYGw gets its binding this way and then loops, with GatewayResend judging each
 * result and each resend going out on a binding refreshed through the same two steps. The caches
 * are held by reference and must outlive the object.
 */
#include "tier/client/gateway_requests.h"

#include <cerrno>
#include <chrono>
#include <string>

#include "base/clock.h"
#include "cluster/call/gateway_resend.h"
#include "cluster/call/proc.h"
#include "cluster/containers/cid_cache.h"
#include "rpc/binding/binding.h"
#include "rpc/front/rpc_thr.h"
#include "tier/volumes/volume_cache.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

std::string Peer(RpcBinding* binding) {
  return binding != nullptr ? binding->GetPeerSockAddr() : std::string("none");
}

}  // namespace

// Callers go by *err and not by the returned id, so it is cleared before the lookup.
uint64_t GatewayRequests::VolumeOf(uint32_t cid, int* err) {
  *err = 0;
  const uint64_t volId = cids_.GetVolIdForCid(cid, err);
  if (*err != 0) VEKT_TRACE(Cidcache, Err, "Error in getting VolId for cid %uerr %d", cid, *err);
  return volId;
}

int GatewayRequests::GetFerryGWBinding(uint32_t cid, RpcBinding** binding) {
  *binding = nullptr;
  int err = 0;
  const uint64_t volId = VolumeOf(cid, &err);
  if (err != 0) return err;
  err = volumes_.GetVolumeGatewayBinding(volId, binding);
  if (err != 0) VEKT_TRACE(Cidcache, Err, "Getting binding for volid %u err %d", volId, err);
  return err;
}

int GatewayRequests::RefreshFerryGWBinding(RpcBinding** binding, uint32_t cid) {
  int err = 0;
  const uint64_t volId = VolumeOf(cid, &err);
  // The binding that failed is cleared, so that the caller cannot go on using it.
  if (err != 0) {
    *binding = nullptr;
    return err;
  }
  return volumes_.RefreshVolumeCacheEntry(volId, binding);
}

int GatewayRequests::GetECProps(uint32_t cid, bool* isECTier, uint64_t* stripeletSize) {
  int err = 0;
  const uint64_t volId = VolumeOf(cid, &err);
  if (err != 0) return err;
  err = volumes_.GetVolumeECProps(volId, isECTier, stripeletSize);
  if (err != 0) VEKT_TRACE(Cidcache, Err, "Getting EC Props for volid %u err %d", volId, err);
  return err;
}

// A volume id of 0 means that the container is not cached, and the volume cache is then not asked.
bool GatewayRequests::LookupECProps(uint32_t cid, bool* isECTier, uint64_t* stripeletSize) {
  const uint64_t volId = cids_.LookupVolIdForCid(cid);
  return volId != 0 && volumes_.LookupVolumeECProps(volId, isECTier, stripeletSize);
}

int GatewayRequests::SendReqToFERRYGw(const Fid& fid, uint16_t procId, const Message& request,
                                      Message* reply, GatewayReplyData data) {
  RpcBinding* binding = nullptr;
  int err = GetFerryGWBinding(fid.cid, &binding);
  // A lookup may succeed without finding a gateway; as an error, this keeps a null binding out of
  // the loop.
  if (err == 0 && binding == nullptr) err = ENODEV;
  if (err != 0) {
    VEKT_TRACE(Cidcache, Err,
               "SendReqToFERRYGw: Error in CidCache.GetFerryGWBinding %llu.%llu.%llu err:%d",
               VEKT_FID(fid), err);
    return err;
  }
  // Read once, so that start is set whenever the end of the call uses it.
  const bool profile = VEKT_TRACE_ON(ClntProfileRpc, Debug);
  const uint64_t start = profile ? MonotonicMicros() : 0;
  const bool withData = data.setup != nullptr || !data.iov.empty();
  // A setup callback takes precedence: if both are given, the iov is left out.
  const SendOptions send{.replyData = data.setup != nullptr ? std::span<iovec>() : data.iov,
                         .iovSetupCB = data.setup,
                         .iovSetupCBArg = data.setupArg};
  const uint16_t proc = GatewayProcedure(procId, withData);
  GatewayResend resend;
  while (true) {
    VEKT_TRACE(Cidcache, Debug, ">SendReqToFERRYGw: gateway %s 38.%d fid %llu.%llu.%llu",
               Peer(binding), procId, VEKT_FID(fid));
    err = RpcThr::SendRequest(binding, kGatewayProgram, proc, &request, reply, send);
    // The reply's status counts only if the transport succeeded. With err 0 and status 5, After
    // gets both and cause below becomes 5.
    const int status = err == 0 ? GatewayReplyStatus(procId, *reply) : 0;
    const GatewayResend::Step step =
        resend.After(err, status, data.refused != nullptr && *data.refused);
    if (step.closeConnection) (void)RpcThr::CloseBinding(binding);
    if (step.action == GatewayResend::Action::kDone) {
      if (step.result != 0) {
        VEKT_TRACE(Cidcache, Err, "Got response from gateway %s, procid %d cid %u err %d",
                   Peer(binding), procId, fid.cid, step.result);
        return step.result;
      }
      break;
    }
    const int cause = err != 0 ? err : status;
    VEKT_TRACE(Cidcache, Debug, "SendReqToFERRYGw: RPC to FERRYGw %s failed with error%s(%lld)",
               Peer(binding), STRERROR(cause), cause);
    if (step.action == GatewayResend::Action::kPauseAndRefresh) {
      SleepFor(std::chrono::seconds(GatewayResend::kPauseSecs));
    }
    // Overwrites the send's error, so a return from here reports why no new binding was found.
    err = RefreshFerryGWBinding(&binding, fid.cid);
    if (err == 0 && binding == nullptr) err = ENODEV;
    if (err != 0) {
      VEKT_TRACE(Cidcache, Err, "SendReqToFERRYGw: RPC error%s(%lld) to FERRYGw failed",
                 STRERROR(err), err);
      return err;
    }
  }
  VEKT_TRACE(Cidcache, Debug, "<SendReqToFERRYGw: %s 38.%d fid %u.%u.%u err %d", Peer(binding),
             procId, VEKT_FID(fid), 0);
  // Failed requests have returned by now and leave no profile. The time includes resends and
  // pauses, in whole milliseconds: 2999 microseconds show as 2.
  if (profile) {
    const uint64_t micros = MonotonicMicros() - start;
    VEKT_TRACE(ClntProfileRpc, Debug,
               "Profile: FerryGWRPC %s proc %d FID %u.%u.%u took %ld msec error %d", Peer(binding),
               procId, VEKT_FID(fid), micros / 1000, 0);
  }
  return 0;
}

}  // namespace vekt::fs
