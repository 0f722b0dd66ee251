// Whether a table's replicas and secondary indexes have caught up with its puts.
#pragma once

#include <cstdint>
#include <span>

namespace vekt::fs {

struct IndexSyncState {
  bool caughtUp = true;
  int64_t waitMillis = 0;  // How far the slowest lags behind the newest put known; 0 if caught up.
};

// `lastReplicated` holds each replica's or index's last replicated put time, in the servers'
// milliseconds. Caught up means all of them stand at one point, not before `maxPutTs`. A table
// with neither is caught up.
IndexSyncState JudgeIndexSync(int64_t maxPutTs, std::span<const int64_t> lastReplicated);

}  // namespace vekt::fs
