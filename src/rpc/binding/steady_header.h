// What a binding's frame headers say the same way frame after frame, serialised once. Used by
// whichever thread writes the binding's frames: the RPC thread, or a caller in the place of an idle
// one (EventLoop::RunInPlace); holding the loop's ownership keeps them one at a time.
#pragma once

#include <cstdint>
#include <optional>

#include "rpc/frame/header_codec.h"

namespace vekt::fs {

struct SteadyHeader {
  // Everything that the steady fields are made from, but the server's fixed host id.
  struct Source {
    uint32_t headerFlags = 0;  // As the header carries them.
    uint32_t bindingFlags = 0;
    uint16_t listenPort = 0;
    uint16_t extListenPort = 0;
    uint32_t addressGeneration = 0;  // The server and its host addresses.

    bool operator==(const Source&) const = default;
  };

  std::optional<Source> source;  // None until the first frame.
  SteadyHeaderBytes bytes;
  bool noLocalAddresses = false;  // The header would list the host's and it has none.
};

}  // namespace vekt::fs
