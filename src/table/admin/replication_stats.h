// How far a table's replicas have got, as the containers of its volume report it: one request per
// container, side by side, and their reports merged into one.
#pragma once

#include <cstdint>

#include "cluster/fid.h"
#include "vekt/export.h"

namespace vekt::fs {

class ClientCore;
class CredentialsMsg;
class TableActivity;
class WriteQueue;

// Asks every container of the table's volume but the table's own, a page of them at a time, and
// merges their reports into `report` in the reverse of the order in which they were listed. The
// first failure ends the walk. Blocks; not on a flusher thread.
[[nodiscard]] VEKT_EXPORT int GetTableReplicationStats(ClientCore& core, const Fid& table,
                                                       TableActivity* report, WriteQueue& queue);

// The report of one container, sent with `creds`.
[[nodiscard]] VEKT_EXPORT int GetTableReplicationStatsOnCid(ClientCore& core, const Fid& table,
                                                            uint32_t cid,
                                                            const CredentialsMsg& creds,
                                                            TableActivity* report);

// Folds `incoming` into `total`, replica by replica: pending times widened, counts added with
// wrapping, errors of a new code appended; the other fields keep the total's values.
VEKT_EXPORT void MergeTableActivityReports(TableActivity& total, const TableActivity& incoming);

}  // namespace vekt::fs
