// How a refused administration request hands its detail back to the caller.
#pragma once

#include <cerrno>

#include "proto/error.pb.h"

namespace vekt::fs {

// When the reply's detail names a non-zero code and the caller gave somewhere to put it: copies
// the detail there and returns the code. Otherwise returns `err`.
template <typename Reply>
int TakeExtendedError(int err, const Reply& reply, ExtendedError* eerror) {
  if (err == 0 || eerror == nullptr || !reply.has_eerror()) return err;
  const ExtendedError& detail = reply.eerror();
  if (!detail.has_ecode() || detail.ecode() == ErrNoError) return err;
  eerror->CopyFrom(detail);
  return detail.ecode();
}

// Whether the reply's detail would be taken over, for choosing the failure's trace line.
template <typename Reply>
bool HasExtendedError(const Reply& reply, const ExtendedError* eerror) {
  return eerror != nullptr && reply.has_eerror() && reply.eerror().has_ecode() &&
         reply.eerror().ecode() != ErrNoError;
}

// The server's answer when a table would have more children than it supports. Creating one is
// then refused as EINVAL; modifying one keeps the server's E2BIG.
constexpr bool TooManyChildren(int err) { return err == E2BIG; }

}  // namespace vekt::fs
