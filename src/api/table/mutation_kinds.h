// The creates that take the mutation's kind, for the object-store index puts and deletes of the
// embedding server: a put or a delete of any kind the mutation handle builds (the name does not
// restrict it), 22 for any other kind.
#pragma once

#include "api/table/runtime/mutation_handle.h"
#include "vekt/export.h"
#include "vekt/table.h"

extern "C" {
VEKT_EXPORT int32_t vdb_put_create_common(const byte_t* rk, size_t rkLen, vdb_put_t* put,
                                          vekt::db::VDB_MUTATION_TYPE mutType);
VEKT_EXPORT int32_t vdb_delete_create_common(const byte_t* rk, size_t rkLen, vdb_delete_t* del,
                                             vekt::db::VDB_MUTATION_TYPE mutType);
// With true, the index service makes a version id for the row, which the put's result then
// carries; false changes nothing. A put of any other kind ignores it.
VEKT_EXPORT int32_t vdb_put_set_generate_versionid(vdb_put_t put, bool genVersionId);
// An object-store put or delete: the creates above with ZSI_PUT and ZSI_DELETEX.
VEKT_EXPORT int32_t vdb_put_create_zsi(const byte_t* rk, size_t rkLen, vdb_put_t* put);
VEKT_EXPORT int32_t vdb_delete_create_zsi(const byte_t* rk, size_t rkLen, vdb_delete_t* del);
// The row's smallest snapshot id, sent when not 0; on a put of any kind.
VEKT_EXPORT int32_t vdb_put_set_minsnapid(vdb_put_t put, uint64_t minSnapId);
}
