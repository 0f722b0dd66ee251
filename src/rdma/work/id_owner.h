// What a connection-manager id's context names: the connect work area that is setting the
// connection up, or the connection once it is up. Each owner embeds one of these, and the id's
// context points at it, so the event handlers never read one kind of owner as the other.
#pragma once

#include <cstdint>

namespace vekt::fs {

struct RdmaIdOwner {
  enum Kind : uint32_t { ConnectWA = 1, Conn = 2 };

  Kind kind;
  void* owner;  // The RdmaWA or the RdmaConn that embeds this.
};

}  // namespace vekt::fs
