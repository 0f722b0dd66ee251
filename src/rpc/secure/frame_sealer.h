// Encrypts outgoing frames. The header is always encrypted, the message unless both ends agree to
// spare it, the ticket and the bulk data never. RPC thread only.
#pragma once

#include <memory>
#include <string_view>

#include "rpc/frame/frame_layout.h"

namespace vekt::fs {

class TicketAndKey;
struct RpcWorkArea;

// How one frame is to be sealed. Its views last until the binding's keys next change.
struct FrameSeal {
  std::string_view key;
  std::string_view ticket;  // Sent ahead of the header, for the peer to get `key` from.
  bool clearMessage = false;
  std::shared_ptr<const void> owner;  // Of the ticket that the views point into, if any.
};

// Chooses the seal for the frame of `wa`, and adds the key fields and the flag to its header.
//
// A request fails with kErrNoTicket or EKEYEXPIRED for want of a usable ticket of ours, a reply
// with ESTALE for want of a key, and either with ETIME when the session key is due for renewal but
// the peer's ticket has expired.
[[nodiscard]] int PrepareSeal(const RpcWorkArea& wa, bool firstRequest, RpcHeader* header,
                              FrameSeal* seal);

// As LayOutClearFrame. `*cipherErr` explains the two errors that say a part was not sealed.
[[nodiscard]] LayoutError LayOutSealedFrame(const RpcHeader& header, const FrameBody& body,
                                            const FrameSeal& seal, OutgoingFrame* frame,
                                            int* cipherErr);

}  // namespace vekt::fs
