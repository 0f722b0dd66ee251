// What is asked of every tablet of a table, or of one: the refresh of their schema after the
// table's attributes changed, and a tablet's space usage.
#pragma once

#include <cstdint>

#include "cluster/fid.h"
#include "vekt/export.h"

namespace vekt::fs {

class ClientCore;
class TableState;
class TabletStatResponse;
class WriteQueue;

// Has every tablet of the table bring its schema up to `vn`, a page of at most 1000 tablets at a
// time, their requests side by side on `queue`. Best effort: a tablet that fails is traced and
// the others go on; a listing that fails ends the walk there. Blocks; not on a flusher thread.
VEKT_EXPORT void RefreshSchemaOnAllTablets(ClientCore& core, TableState& table, uint64_t vn,
                                           WriteQueue& queue);

// The tablet's space usage into `reply`, which also holds what a failed try's reply carried.
[[nodiscard]] VEKT_EXPORT int TabletStat(ClientCore& core, const Fid& tablet,
                                         TabletStatResponse* reply);

}  // namespace vekt::fs
