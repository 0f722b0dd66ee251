// What the descriptions of table-service operations share (`table/call/table_call.h`), for the
// administration requests, the tablet lookups, the schema refresh and the stream service's
// requests. An operation derives one of these, naming itself, and is built with designated
// initializers, since the bases take none of their own:
//
//   struct FamilyScanOp : HandsReplyBack<FamilyScanOp> {
//     ...
//     Fid table;
//     Reply* out;
//     Fid Target() const { return table; }
//   };
//   RunTableCall(calls_, FamilyScanOp{.table = table, .out = reply});
//
// The bases hold no data and add no virtual calls: each hook is the operation's own, found by
// call.h as it finds any other.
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

// The reply of the last try swapped into the operation's `out`, which must be given: the caller
// reads it after a failure too. A call whose Fill or credentials failed leaves `out` as it was.
template <typename Op>
struct SwapsReplyOut {
  template <typename Reply>
  int Apply(int err, Reply& reply) const {
    static_cast<const Op&>(*this).out->Swap(&reply);
    return err;
  }
};

// Both: the traces that name the fid, and the reply handed back whole.
template <typename Op>
struct HandsReplyBack : NamesItsFid<Op>, SwapsReplyOut<Op> {};

}  // namespace vekt::fs
