// The older forms of a scanner's batch request and destroy, kept for the programs built against
// them and exported under their C++ names. Each runs whole on a worker of the normal pool: the
// batch is fetched there, blocking, and the destroy waits for the close. The checks, the opening
// of the scan and the refusal of a request while one is pending are those of vdb_scanner_next
// and vdb_scanner_destroy; a batch request that finds the pool full is called back with ENOBUFS
// and leaves the scanner as it was, and such a destroy closes the scanner before it returns.
#pragma once

#include "vekt/export.h"
#include "vekt/table.h"

namespace vekt::db {

VEKT_EXPORT int32_t vdb_scanner_next_old(vdb_scanner_t scanner, hb_scanner_cb cb,
                                         void* userContext);
VEKT_EXPORT int32_t vdb_scanner_destroy_old(vdb_scanner_t scanner, hb_scanner_destroy_cb cb,
                                            void* userContext);

}  // namespace vekt::db
