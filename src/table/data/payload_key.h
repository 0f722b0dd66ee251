// The key under which the row data of one call is sealed.
#pragma once

#include <string>

namespace vekt::fs {

class RpcBinding;

// The session key of `binding`, read on its RPC thread, or a fresh random key of 32 bytes when it
// has none or there is no binding. Blocks until that thread has answered, so never on it; any
// other thread may call.
std::string PayloadKeyFor(RpcBinding* binding);

}  // namespace vekt::fs
