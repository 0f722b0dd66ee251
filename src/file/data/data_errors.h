// Statuses that file servers give to reads and writes, besides errno values.
#pragma once

#include <cerrno>
#include <climits>

namespace vekt::fs {

inline constexpr int kErrBadDataCrc = 52;  // A write failed its checksums for good.
inline constexpr int kErrSendAgain = 119;  // Perhaps damaged on the way.
inline constexpr int EMOVED = 20022;       // The data is moving to or from a tier.
inline constexpr int EMOVED2 = 20023;      // It lives in a tier.
inline constexpr int kErrTierOverwritten = 20024;

// A peer may give an error either sign; a negated one must never pass for a byte count.
constexpr int PositiveError(int err) { return err >= 0 ? err : err == INT_MIN ? EIO : -err; }

}  // namespace vekt::fs
