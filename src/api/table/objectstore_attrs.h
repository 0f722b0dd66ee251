// The object-store attributes of a table, for the embedding server's flat calls: read them from
// the client's cache (or afresh), change a bucket's version strings or the prepare-for-delete
// time, mark a table as an object-location table. Each runs on the caller's thread as the
// connection's user and returns 0 or an error number; a change refreshes the cache before it
// returns, so that later reads through any handle see it. Each opens the table and, before it
// returns, sends what the table's put buffers hold, as closing a table does.
#pragma once

#include <cstdint>

#include "vekt/export.h"
#include "vekt/table.h"

namespace vekt::fs {
class FidMsg;
class ObjectStoreTableAttrs;
class S3BucketVnInfo;
}  // namespace vekt::fs

extern "C" {
// Fills `attrs`: schemavn and isolt always, the bucket's versions and the prepare-for-delete time
// when the table has them; fields it does not set keep what the caller left there.
VEKT_EXPORT int32_t vdb_client_get_objectstore_attrs(vdb_client_t client,
                                                     const vekt::fs::FidMsg* tableFid,
                                                     vekt::fs::ObjectStoreTableAttrs* attrs,
                                                     bool forceRefresh);
// `verifyVnInfo`, when given, holds the versions the table must hold now.
VEKT_EXPORT int32_t vdb_client_update_s3bucket_vn(vdb_client_t client,
                                                  const vekt::fs::FidMsg* tableFid,
                                                  const vekt::fs::S3BucketVnInfo* vnInfo,
                                                  const vekt::fs::S3BucketVnInfo* verifyVnInfo);
// Only the prepare-for-delete time is changed; without one nothing is sent.
VEKT_EXPORT int32_t
vdb_client_update_objectstore_attrs(vdb_client_t client, const vekt::fs::FidMsg* tableFid,
                                    const vekt::fs::ObjectStoreTableAttrs* attrs);
// The table is named by `tableName` alone, as by the other table calls of an admin.
VEKT_EXPORT int32_t vdb_admin_table_set_as_olt(const vdb_admin_t admin, const char* nameSpace,
                                               const char* tableName);
}
