// Builds the frame of a request or a reply in its work area. RPC thread only.
#pragma once

#include <cstdint>

namespace vekt::fs {

class RpcHeader;
struct RpcWorkArea;

// What a header says beyond the work area's program, procedure, ids and flags.
struct FrameParams {
  bool firstRequest = false;          // The first frame of its connection.
  bool peerSentCapabilities = false;  // In the request that this frame answers.
};

// Returns 0 with the frame in `wa->frame`, or an errno: E2BIG for a message that is too long or
// lacks a required field, or what PrepareSeal or the cipher reports.
[[nodiscard]] int FormatMsg(RpcWorkArea* wa, const FrameParams& params);

// The header of the frame that FormatMsg makes in the clear, as a message: the frame holds the
// bytes that it serialises to. A sealed frame's header also names its keys, and carries the RDMA
// access information only if it fits the header so sealed.
void BuildHeader(const RpcWorkArea& wa, const FrameParams& params, RpcHeader* header);

}  // namespace vekt::fs
