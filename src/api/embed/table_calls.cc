// The tables through which an embedding server reaches the cluster's tables: one list per table
// gives its initialiser and pins each field at its place.
#include <cstddef>

#include "api/embed/table_flat.h"
#include "api/table/mutation_kinds.h"

namespace vekt::fs {
namespace {

// field, what fills it
#define VDB_CALLS(X)                                          \
  X(cgoCallback, nullptr)                                     \
  X(vdbConnectionCreate, VdbConnectionCreate)                 \
  X(vdbConnectionDestroy, vdb_connection_destroy)             \
  X(vdbAdminCreate, VdbAdminCreate)                           \
  X(vdbAdminDestroy, vdb_admin_destroy)                       \
  X(vdbClientCreate, VdbClientCreate)                         \
  X(vdbClientDestroy, vdb_client_destroy)                     \
  X(vdbColdescCreate, VdbColdescCreate)                       \
  X(vdbColdescDestroy, vdb_coldesc_destroy)                   \
  X(vdbColdescSetMaxVersions, vdb_coldesc_set_maxversions)    \
  X(vdbColdescSetMinVersions, vdb_coldesc_set_minversions)    \
  X(vdbColdescSetTTL, vdb_coldesc_set_ttl)                    \
  X(vdbColdescSetInMemory, vdb_coldesc_set_inmemory)          \
  X(vdbTableCreate, VdbTableCreate)                           \
  X(vdbTableExists, VdbTableExists)                           \
  X(vdbTableDelete, VdbTableDelete)                           \
  X(vdbTableExpire, VdbTableExpire)                           \
  X(vdbTableIsOLT, VdbTableIsOLT)                             \
  X(vdbTableAddColumnFamily, VdbTableAddColumnFamily)         \
  X(vdbTableModifyColumnFamily, VdbTableModifyColumnFamily)   \
  X(vdbPutCreate, VdbPutCreate)                               \
  X(vdbPutDestroy, vdb_mutation_destroy)                      \
  X(vdbPutSetTableName, VdbMutationSetTableName)              \
  X(vdbPutSetDurability, vdb_mutation_set_durability)         \
  X(vdbPutSetBufferable, vdb_mutation_set_bufferable)         \
  X(vdbPutAddColumn, VdbPutAddColumn)                         \
  X(vdbPutAddTsColumn, VdbPutAddTsColumn)                     \
  X(vdbPutAddDeleteColumn, VdbPutAddDeleteColumn)             \
  X(vdbPutSend, VdbPutSend)                                   \
  X(vdbGetCreate, VdbGetCreate)                               \
  X(vdbGetDestroy, vdb_get_destroy)                           \
  X(vdbGetSetTableName, VdbGetSetTableName)                   \
  X(vdbGetSetFilter, VdbGetSetFilter)                         \
  X(vdbGetSetNumVersions, vdb_get_set_num_versions)           \
  X(vdbGetSetTimeStamp, vdb_get_set_timestamp)                \
  X(vdbGetSetTimeRange, vdb_get_set_timerange)                \
  X(vdbGetAddColumn, VdbGetAddColumn)                         \
  X(vdbGetSend, VdbGetSend)                                   \
  X(vdbMultiGetCreate, VdbMultiGetCreate)                     \
  X(vdbMultiGetDestroy, vdb_multiget_destroy)                 \
  X(vdbMultiGetSetTableName, VdbMultiGetSetTableName)         \
  X(vdbMultiGetSetFilter, VdbMultiGetSetFilter)               \
  X(vdbMultiGetSetNumVersions, vdb_multiget_set_num_versions) \
  X(vdbMultiGetSetTimeStamp, vdb_multiget_set_timestamp)      \
  X(vdbMultiGetSetTimeRange, vdb_multiget_set_timerange)      \
  X(vdbMultiGetAddColumn, VdbMultiGetAddColumn)               \
  X(vdbMultiGetSend, VdbMultiGetSend)                         \
  X(vdbScannerCreate, VdbScannerCreate)                       \
  X(vdbScannerDestroy, vdb_scanner_destroy)                   \
  X(vdbScannerSetTable, VdbScannerSetTable)                   \
  X(vdbScannerSetMaxRows, vdb_scanner_set_num_max_rows)       \
  X(vdbScannerSetNumVersions, vdb_scanner_set_num_versions)   \
  X(vdbScannerSetTimeStamp, vdb_scanner_set_timestamp)        \
  X(vdbScannerSetTimeRange, vdb_scanner_set_timerange)        \
  X(vdbScannerAddFilter, VdbScannerAddFilter)                 \
  X(vdbScannerAddColumn, VdbScannerAddColumn)                 \
  X(vdbScannerSetStartRowKey, VdbScannerSetStartRowKey)       \
  X(vdbScannerSetEndRowKey, VdbScannerSetEndRowKey)           \
  X(vdbScannerSetNextRowKey, VdbScannerSetNextRowKey)         \
  X(vdbScannerNext, VdbScannerNext)                           \
  X(vdbDeleteCreate, VdbDeleteCreate)                         \
  X(vdbDeleteDestroy, vdb_mutation_destroy)                   \
  X(vdbDeleteSetTable, VdbMutationSetTableName)               \
  X(vdbDeleteAddColumn, VdbDeleteAddColumn)                   \
  X(vdbDeleteSetMinSnapId, vdb_delete_set_minsnapid)          \
  X(vdbDeleteSend, VdbDeleteSend)                             \
  X(vdbUpdateObjStoreAttrs, VdbUpdateObjStoreAttrs)           \
  X(vdbGetObjStoreAttrs, VdbGetObjStoreAttrs)                 \
  X(vdbUpdateBucketVn, VdbUpdateBucketVn)

#define VDB_ZSI_CALLS(X)                                      \
  X(cgoCallback, nullptr)                                     \
  X(vdbZsiSetProcAsCorra, VdbZsiSetProcAsCorra)               \
  X(vdbZsiTableSetAsOLT, VdbZsiTableSetAsOLT)                 \
  X(vdbZsiPutCreate, VdbZsiPutCreate)                         \
  X(vdbZsiPutSetGenVersionId, vdb_put_set_generate_versionid) \
  X(vdbZsiPutSetMinSnapId, vdb_put_set_minsnapid)             \
  X(vdbZsiPutSend, VdbZsiPutSend)                             \
  X(vdbZsiDeleteCreate, VdbZsiDeleteCreate)

// Each field's place in its list, which is its place in the record.
#define VDB_PLACE(field, function) k_##field,
enum class VdbPlaces { VDB_CALLS(VDB_PLACE) kFields };
enum class VdbZsiPlaces { VDB_ZSI_CALLS(VDB_PLACE) kFields };
#undef VDB_PLACE

#define VDB_AT(field, function)                 \
  static_assert(offsetof(DizVdbCalls, field) == \
                sizeof(void*) * static_cast<size_t>(VdbPlaces::k_##field));
VDB_CALLS(VDB_AT)
#undef VDB_AT
#define VDB_AT(field, function)                    \
  static_assert(offsetof(DizVdbZsiCalls, field) == \
                sizeof(void*) * static_cast<size_t>(VdbZsiPlaces::k_##field));
VDB_ZSI_CALLS(VDB_AT)
#undef VDB_AT
static_assert(static_cast<size_t>(VdbPlaces::kFields) == 69 &&
              sizeof(DizVdbCalls) == 69 * sizeof(void*));
static_assert(static_cast<size_t>(VdbZsiPlaces::kFields) == 8 &&
              sizeof(DizVdbZsiCalls) == 8 * sizeof(void*));

}  // namespace
}  // namespace vekt::fs

#define VDB_FILL(field, function) .field = function,

extern "C" {
VEKT_EXPORT DizVdbCalls dizVdbCalls = {VDB_CALLS(VDB_FILL)};
VEKT_EXPORT DizVdbZsiCalls dizVdbZsiCalls = {VDB_ZSI_CALLS(VDB_FILL)};
}
