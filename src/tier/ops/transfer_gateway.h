// The tiering gateway that a client's file transfers talk to: ZIVU's answer for the volume of the
// last lookup, its first address and new bindings to it.
#pragma once

#include <cstdint>
#include <mutex>

#include "proto/common.pb.h"
#include "vekt/export.h"

namespace vekt::fs {

class ClientCore;
class RpcBinding;

// Whether two gateway addresses name the same gateway after a lost connection: by their typed
// addresses when both have one, else by their IPv4 `host` fields.
bool SameGatewayToRefresh(const IPAddress& a, const IPAddress& b);

// One per client. Thread-safe: one mutex serialises every lookup, address read and binding,
// and is held across the waits of a lookup (10 s per EAGAIN) and of a refresh (30 s), so that
// the callers that lost the same gateway queue behind the one that asks ZIVU again.
class VEKT_EXPORT TransferGateway {
 public:
  static constexpr int kLookupAttempts = 8;
  static constexpr int kEagainSleepSecs = 10;
  static constexpr int kRefreshSleepSecs = 30;

  explicit TransferGateway(ClientCore& core) : core_(core) {}

  // Asks ZIVU for the gateway of `volId`. EINVAL for an answer without a gateway, without a
  // server address or about another volume; the last good record is kept on every failure.
  // With `retryRequest`, the caller lost the gateway at `oldIpAddr`: ZIVU is asked, after a
  // pause, only when the record still names that gateway; else this returns 0 at once.
  [[nodiscard]] int GetFerryGatewayInfo(int volId, const IPAddress& oldIpAddr, bool retryRequest);

  // The record's first server address; empty when it has none.
  IPAddress GetFerryGatewayIpAddr();
  // A binding to the recorded gateway, or null. Bindings belong to the container cache.
  RpcBinding* GetNewFerryGatewayBinding();

 private:
  int GetFerryGatewayInfoLocked(int volId);  // Under mutex_.
  IPAddress FirstAddressLocked() const;

  ClientCore& core_;
  std::mutex mutex_;
  GatewayInfo ferryGwInfo_;  // Guarded by mutex_.
};

}  // namespace vekt::fs
