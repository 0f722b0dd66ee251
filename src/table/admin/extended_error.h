// How a refused administration request hands its detail back to the caller.
#pragma once

#include <cerrno>

#include "cluster/fid.h"
#include "proto/error.pb.h"
#include "table/admin/table_admin.h"
#include "trace/error_text.h"
#include "trace/trace.h"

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

// The failure of a request whose reply may carry the server's detail: the detail goes to `eerror`
// where the caller gave room for it, and the result is then its code. Traced at ERROR in `module`
// as `failed` and `name` (say "CreateTable failed for table " and the table's name, or
// "ModifyTableAttr failed" and ""), with the text of the code and `fid`; a reply without a detail
// is not traced.
template <typename Reply>
int TraceRefusal(int err, const Reply& reply, ExtendedError* eerror, Module::Id module,
                 const char* failed, const char* name, const Fid& fid) {
  if (HasExtendedError(reply, eerror)) {
    err = TakeExtendedError(err, reply, eerror);
    VEKT_TRACE_AT(module, TraceLevel::Err, "%s%s, extended error %s (%lld) for fid %llu.%llu.%llu",
                  failed, name, ExtendedErrorText(err), err, VEKT_FID(fid));
  } else if (reply.has_eerror()) {
    VEKT_TRACE_AT(module, TraceLevel::Err, "%s%s, error %s(%lld) for fid %llu.%llu.%llu", failed,
                  name, STRERROR(err), err, VEKT_FID(fid));
  }
  return err;
}

// The server's answer when a table would have more children than it supports. Creating one is
// then refused as EINVAL; modifying one keeps the server's E2BIG.
constexpr bool TooManyChildren(int err) { return err == E2BIG; }

}  // namespace vekt::fs
