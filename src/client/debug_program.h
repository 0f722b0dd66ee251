// RPC program 779, through which a tool looks into a running client: its container cache, its ZIVU
// connections and its asynchronous work. Served only if VEKT_ENABLE_CLIENT_DEBUG_TOOL is 1. Every
// question goes to the oldest client that is ready. Any thread.
#pragma once

namespace vekt::fs {

class VekClient;

bool ClientDebugToolEnabled();

// Lists a ready client, and exports the program if that is wanted and has not been done. Returns 0.
int OfferClientForDebug(VekClient& client);

// Returns once no call is using the client.
void WithdrawClientFromDebug(VekClient& client);

}  // namespace vekt::fs
