// What the blocking driver writes to the trace about a try that the reply policy has looked at.
#pragma once

#include "cluster/call/reply_policy.h"
#include "cluster/fid.h"

namespace vekt::fs {

class RefreshableTable;
class RpcBinding;

// The peer's address is formatted only for a line that is really written.
struct ReplyTraces {
  void Diagnosed(const Diagnosis& diagnosis) const;
  void Judged(const Diagnosis& diagnosis, int repairAnswer, const Verdict& verdict) const;

  const TryFacts& facts;
  const RpcBinding& binding;
  Fid fid;
  const RefreshableTable* table;
};

}  // namespace vekt::fs
