// What the operation descriptions of the table administration share (`table/call/table_call.h`).
// An operation derives one of these, naming itself, and is built with designated initializers,
// since the base takes none of its own:
//
//   struct FamilyScanOp : HandsReplyBack<FamilyScanOp> {
//     ...
//     Fid table;
//     Reply* out;
//     Fid Target() const { return table; }
//   };
//   RunTableCall(calls_, FamilyScanOp{.table = table, .out = reply});
//
// Only this folder's files include it; the operations live in their anonymous namespaces.
#pragma once

#include <cstdint>

#include "cluster/call/call.h"
#include "table/call/request_traces.h"

namespace vekt::fs {

// The traces of a bind that found no server and of a slow try, in the table service's wording:
// they name the fid that `Op::Target()` gives and the procedure, `Op::kProc` or else the one that
// `Op::Procedure` gives when nothing is known of the server.
template <typename Op>
struct NamesItsFid {
  void NoServer(int) const {
    const Op& op = static_cast<const Op&>(*this);
    if constexpr (requires { Op::kProc; }) {
      TraceNoServer(Op::kProc, op.Target());
    } else {
      TraceNoServer(op.Procedure(ServerFeatures{}), op.Target());
    }
  }
  void Slow(const CallTry& attempt, int64_t millis) const {
    TraceSlowRequest(attempt, static_cast<const Op&>(*this).Target(), millis);
  }
};

// Those traces, and the reply of the last try swapped into the operation's `out`, which must be
// given: the caller reads it after a failure too. A call whose Fill or credentials failed leaves
// `out` as it was.
template <typename Op>
struct HandsReplyBack : NamesItsFid<Op> {
  template <typename Reply>
  int Apply(int err, Reply& reply) const {
    static_cast<const Op&>(*this).out->Swap(&reply);
    return err;
  }
};

}  // namespace vekt::fs
