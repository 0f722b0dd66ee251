// The key under which the row data of one call is sealed, and whether it is sealed at all.
#pragma once

#include <string>

namespace vekt::fs {

class ClientCore;
class RpcBinding;
class SealedPayload;
struct TableRef;

// The session key of `binding`, read on its RPC thread, or a fresh random key of 32 bytes when it
// has none or there is no binding. Blocks until that thread has answered, so never on it; any
// other thread may call.
std::string PayloadKeyFor(RpcBinding* binding);

// Whether the client and the table want row data encrypted on the wire.
bool WantsSealing(ClientCore& core, const TableRef& table);

// Seals the rows for the first try that goes out, under the session key of that try's binding
// when it has one. The key travels in the request, so every later try, to whichever server, sends
// the same bytes under the same key. Blocks as PayloadKeyFor does, until the payload is sealed;
// later calls return at once. `who` names the call in the trace.
[[nodiscard]] int SealForTry(SealedPayload& payload, RpcBinding* binding, const char* who);

}  // namespace vekt::fs
