// The error codes of the RPC layer that are no errno values. STRERROR has their texts.
#pragma once

namespace vekt::fs {

inline constexpr int kErrNoTicket = 20020;     // We have no ticket for the peer's cluster.
inline constexpr int kErrAuthnFailed = 20021;  // The peer refused our ticket.
inline constexpr int kErrAuthnRetry = 20025;   // The peer has no key for our ticket yet.

}  // namespace vekt::fs
