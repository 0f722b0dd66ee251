/*
 * Keeps one gateway record for the client and refreshes it from ZIVU when asked.
 * GetFerryGatewayInfo fills the record, and the address and binding getters read it, so a lookup
 * has to succeed before they return anything useful. The Locked methods expect `mutex_` to be held
 * by their caller.
 */
#include "tier/ops/transfer_gateway.h"

#include <cerrno>
#include <chrono>

#include "base/clock.h"
#include "base/ip_addr.h"
#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "proto/zivu.pb.h"
#include "trace/trace.h"

namespace vekt::fs {

bool SameGatewayToRefresh(const IPAddress& a, const IPAddress& b) {
  if (a.has_hostipaddr() && b.has_hostipaddr()) {
    IpAddr left;
    IpAddr right;
    left.CopyFrom(&a.hostipaddr());
    right.CopyFrom(&b.hostipaddr());
    // Two invalid typed addresses don't count as the same gateway.
    return left.isValid() && left == right;
  }
  return a.host() == b.host();
}

IPAddress TransferGateway::FirstAddressLocked() const {
  return ferryGwInfo_.serveraddresses().empty() ? IPAddress() : ferryGwInfo_.serveraddresses(0);
}

// Only EAGAIN is retried. Eight such answers cost 80 seconds of sleep, all of it with `mutex_`
// held.
int TransferGateway::GetFerryGatewayInfoLocked(int volId) {
  zivu::VolumeTierGatewayRequest request;
  request.set_volumeid(volId);
  request.set_iptype(core_.getIPType());
  zivu::VolumeTierGatewayResponse reply;
  int err = EAGAIN;
  for (int attempt = 1; attempt <= kLookupAttempts; ++attempt) {
    VEKT_TRACE(Client, Debug, "TFT:Sending req for gateway, ipType: %u \n", request.iptype());
    // Clearing keeps fields of an earlier attempt from passing the checks below.
    reply.Clear();
    err = core_.GetCidCache().FERRYGwSendReqToZIVU(zivu::VolumeTierGatewayProc, request, &reply,
                                                   true);
    if (err != EAGAIN) break;
    VEKT_TRACE(Client, Debug,
               "TFT:Got EAGAIN 2, waiting for gateway info.. will retry in 10 seconds.\n");
    SleepFor(std::chrono::seconds(kEagainSleepSecs));
  }
  if (err != 0) {
    VEKT_TRACE(Client, Debug, "TFT:Got status from ZIVU for gateway req: %d", err);
    return err;
  }
  // A record without an address could be neither reached nor told apart from another.
  if (!reply.has_volumeid() || !reply.has_gatewayinfo() ||
      reply.gatewayinfo().serveraddresses().empty()) {
    VEKT_TRACE(Client, Err, "Tierfile transfer failed, Cannot determine gateway for volume %d",
               volId);
    return EINVAL;
  }
  if (reply.volumeid() != volId) return EINVAL;
  ferryGwInfo_ = reply.gatewayinfo();
  return 0;
}

int TransferGateway::GetFerryGatewayInfo(int volId, const IPAddress& oldIpAddr, bool retryRequest) {
  const std::lock_guard lock(mutex_);
  // If two callers lose gateway A, the first waits, asks ZIVU and may record B. The second then
  // finds B in the record, returns 0 and goes on with B.
  if (retryRequest) {
    // Another caller has already moved the record on from the failed gateway.
    if (!SameGatewayToRefresh(FirstAddressLocked(), oldIpAddr)) return 0;
    VEKT_TRACE(Client, Debug, "TFT:Refreshing gateway for volId %d after %d seconds.\n", volId,
               kRefreshSleepSecs);
    SleepFor(std::chrono::seconds(kRefreshSleepSecs));
  }
  VEKT_TRACE(Client, Debug, "TFT:Getting gateway for volId %d\n", volId);
  return GetFerryGatewayInfoLocked(volId);
}

IPAddress TransferGateway::GetFerryGatewayIpAddr() {
  const std::lock_guard lock(mutex_);
  return FirstAddressLocked();
}

RpcBinding* TransferGateway::GetNewFerryGatewayBinding() {
  const std::lock_guard lock(mutex_);
  if (ferryGwInfo_.serveraddresses().empty()) return nullptr;
  // The lock stays held during the call so that no lookup can replace the record while it is being
  // read.
  return core_.GetCidCache().GetNewFerryGatewayBindingLocked(ferryGwInfo_);
}

}  // namespace vekt::fs
