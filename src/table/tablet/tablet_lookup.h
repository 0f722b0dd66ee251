// The table service's lookups of a table's tablets, as operations for the call drivers.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "cluster/call/call.h"
#include "cluster/call/proc.h"
#include "cluster/fid.h"
#include "proto/dbserver.pb.h"
#include "table/call/op_base.h"
#include "trace/printable.h"

namespace vekt::fs {

// The tablet that holds `key` and, with `numFids`, up to that many after it. Sent to any copy of
// the table's container; a server marked down is not tried.
struct TabletLookupOp : NamesItsFid<TabletLookupOp> {
  using Request = TabletLookupRequest;
  using Reply = TabletLookupResponse;
  static constexpr Access kAccess = Access::kRead;
  static constexpr Proc kProc = VEKT_DB_PROC(TabletLookupProc);

  Fid table;
  std::string_view key;
  uint64_t schemaVersionPri = 0;
  uint32_t numFids = 0;  // 0: one tablet, and the field unset.
  TabletLookupResponse* out = nullptr;

  Fid Target() const { return table; }
  void Fill(Request& request) const {
    table.CopyTo(request.mutable_table());
    request.set_key(key.data(), key.size());
    if (numFids != 0) request.set_numfids(numFids);
    request.set_schemaversionpri(schemaVersionPri);
  }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "TabletLookupProc table %u.%u.%u key [%s] numfids %u", VEKT_FID(table),
                    Printable(key), numFids);
  }
  int Apply(int err, Reply& reply) const {
    if (err == 0) out->Swap(&reply);
    return err;
  }
};

// A question about one tablet, whose reply the caller keeps: its partition split keys
// (GetPartitionSplitsProc) or its space usage (TabletStatProc).
template <typename RequestT, typename ReplyT>
struct TabletQueryOp : NamesItsFid<TabletQueryOp<RequestT, ReplyT>> {
  using Request = RequestT;
  using Reply = ReplyT;
  static constexpr Access kAccess = Access::kUpdateReadOnCopy;

  Proc proc;
  Fid tablet;
  ReplyT* out = nullptr;

  Proc Procedure(const ServerFeatures&) const { return proc; }
  Fid Target() const { return tablet; }
  void Fill(Request& request) const { tablet.CopyTo(request.mutable_tablet()); }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "%s tablet %u.%u.%u", proc.name, VEKT_FID(tablet));
  }
  int Apply(int err, Reply& reply) const {
    if (err == 0) out->Swap(&reply);
    return err;
  }
};

using PartitionSplitsOp = TabletQueryOp<GetPartitionSplitsRequest, GetPartitionSplitsResponse>;
using TabletStatOp = TabletQueryOp<TabletStatRequest, TabletStatResponse>;

}  // namespace vekt::fs
