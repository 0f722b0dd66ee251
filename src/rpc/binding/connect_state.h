#pragma once

#include <cstdint>

namespace vekt::fs {

// The state of a binding or of one of its connections. The administration program reports the
// numbers.
enum class ConnectState : uint8_t {
  Disconnect = 0,
  Connecting = 1,
  Connected = 2,       // For a binding: at least one connection is.
  Failed = 3,          // A connection whose connect could not be started.
  Unusable = 4,        // A binding that waits to be recycled; a connection whose address is gone.
  BlackList = 5,       // A connection that is not to be connected again.
  Authenticating = 6,  // Connected, but the secure handshake has not finished.
  Local = 7,           // The two kinds of binding whose calls stay in this process.
  Program = 8,
};

}  // namespace vekt::fs
