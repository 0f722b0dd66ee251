#pragma once

#include <cstdint>

#include "base/callback.h"
#include "dispatch/dispatch_wa.h"

namespace vekt::fs {

// The refresh of all bindings of one RPC server. It is the caller's again when `cb` runs.
struct UpdateAllBindingWA {
  CallbackFunc* cb = nullptr;  // Gets this work area and `err`, on the server's RPC thread.
  void* client = nullptr;      // For the caller's own use.
  int iid = 0;
  int serverId = 0;
  GlobalDispatchWA globalWA;  // For the caller to queue the refresh with.

  uint32_t counter = 0;  // Refreshes still running.
  int err = 0;           // Of the last binding that failed: a transport error or a refusal.
};

// Tells peers of a renewed ticket, so that their bindings outlive the old one.
class TicketRefresh {
 public:
  // To be queued on the RPC queue of the server that `arg`, an UpdateAllBindingWA, names. Reloads
  // the ticket of every listed binding, and sends it to the peer of each that is not disconnected.
  static void RefreshTicketOnAllBinding(void* arg, int err);
};

}  // namespace vekt::fs
