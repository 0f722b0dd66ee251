// The readers of a result: its key, names, version id and cells, and its destruction. Each checks
// its arguments in order and refuses the first bad one without writing anything.
#include "table/result/result.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "api/table/entry.h"
#include "api/table/family_name.h"
#include "api/table/request_args.h"
#include "api/table/runtime/client.h"
#include "api/table/runtime/result_handle.h"
#include "api/table/runtime/table_cache.h"
#include "client/vek_client.h"
#include "table/admin/table_schema.h"
#include "table/result/cell.h"
#include "trace/error_text.h"
#include "trace/printable.h"
#include "vekt/table.h"

using namespace vekt::db;  // NOLINT(google-build-using-namespace)
using vekt::fs::Printable;
using vekt::fs::VektCResult;

namespace {

// The result behind a live handle, else null.
const VektDBResultHandle* ResultOf(vdb_result_t result) {
  // Callers test for a null handle before they come here, so null from this lookup means a handle
  // that is not a live result, and they refuse it as invalid rather than as NULL.
  return Live<VektDBResultHandle>(result, CKind::kResult);
}

// The id of the family named by exactly these bytes in the row's table: 0, or ENOENT when not even
// a fresh schema has it.
int FamilyId(const VektDBResultHandle* handle, const byte_t* family, size_t familyLen, int* id) {
  // Without a client or a table inode there is no schema to ask, so the family counts as not
  // found. The order matters: vdbInode is tested before getInode is called through it.
  if (handle->vekClient() == nullptr || handle->vdbInode == nullptr ||
      handle->vdbInode->getInode() == nullptr) {
    return ENOENT;
  }
  // The family arrives as bytes and a length, while GetFamilyId takes a C string, so the copy
  // supplies the terminator. A NUL inside the bytes would cut the name short: "a", NUL, "b" with
  // length 3 would be looked up as "a". The caller has to rule that out first.
  const std::string name(reinterpret_cast<const char*>(family), familyLen);
  int32_t found = 0;
  // The row's table is its cluster's, whose client need not be the connection's.
  const int err = handle->vdbInode->client()
                      ->SchemaOf(*handle->vdbInode->getInode())
                      .GetFamilyId(name.c_str(), &found);
  // Written only on success, so after an error the caller's id keeps the value it had.
  if (err == 0) *id = found;
  return err;
}

}  // namespace

// Turns the family id that a cell carries into a name, through the schema of the given table, and
// hands the cell its own copy. On failure the cell is left as it was.
int32_t vekt::db::populate_family_name(fs::VekClient* client, fs::Inode* table,
                                       fs::VektCCell* cell) {
  const std::optional<std::string> name = client->SchemaOf(*table).GetFamilyName(cell->familyId());
  if (!name) return ENOMEM;
  // One byte more than the name, for the terminator: "cf" takes 3 bytes here, while the cell is
  // told a length of 2 below.
  auto copy = std::make_unique<char[]>(name->size() + 1);
  memcpy(copy.get(), name->c_str(), name->size() + 1);
  // The buffer's ownership moves to the cell here; until then the unique_ptr frees it on any early
  // exit. The length comes from name, which the move does not touch.
  cell->takeFamily(std::move(copy), name->size());
  return 0;
}

int32_t vdb_result_get_key(vdb_result_t result, const byte_t** rk, size_t* rk_len) {
  return kTableApi.Run([&]() -> int32_t {
    if (result == nullptr) return VDB_REFUSE("result handle is NULL");
    const VektDBResultHandle* const live = ResultOf(result);
    if (live == nullptr) return VDB_REFUSE("result handle is invalid");
    if (rk == nullptr) return VDB_REFUSE("row key pointer is NULL");
    if (rk_len == nullptr) return VDB_REFUSE("row key len pointer is NULL");
    // No status is taken from this call, so once the arguments have passed, the reader reports 0.
    live->result->getKey(rk, rk_len);
    return 0;
  });
}

int32_t vdb_result_get_table(vdb_result_t result, const char** tableName, size_t* tableLen) {
  return kTableApi.Run([&]() -> int32_t {
    if (result == nullptr) return VDB_REFUSE("result handle is NULL");
    const VektDBResultHandle* const live = ResultOf(result);
    if (live == nullptr) return VDB_REFUSE("result handle is invalid");
    if (tableName == nullptr) return VDB_REFUSE("table name pointer is NULL");
    if (tableLen == nullptr) return VDB_REFUSE("table name len pointer is NULL");
    live->result->getTable(tableName, tableLen);
    return 0;
  });
}

int32_t vdb_result_get_namespace(vdb_result_t result, const char** nameSpace,
                                 size_t* nameSpaceLen) {
  return kTableApi.Run([&]() -> int32_t {
    if (result == nullptr) return VDB_REFUSE("result handle is NULL");
    const VektDBResultHandle* const live = ResultOf(result);
    if (live == nullptr) return VDB_REFUSE("result handle is invalid");
    if (nameSpace == nullptr) return VDB_REFUSE("namespace pointer is NULL");
    if (nameSpaceLen == nullptr) return VDB_REFUSE("namespace len pointer is NULL");
    live->result->getNameSpace(nameSpace, nameSpaceLen);
    return 0;
  });
}

int32_t vdb_result_get_cell_count(vdb_result_t result, size_t* cellCount) {
  return kTableApi.Run([&]() -> int32_t {
    if (result == nullptr) return VDB_REFUSE("result handle is NULL");
    const VektDBResultHandle* const live = ResultOf(result);
    if (live == nullptr) return VDB_REFUSE("result handle is invalid");
    if (cellCount == nullptr) return VDB_REFUSE("cell count pointer is NULL");
    *cellCount = live->result->getCellCount();
    return 0;
  });
}

// Unlike the other readers, this one clears its outputs before it asks the result, though only
// after both pointers have passed their checks.
int32_t vdb_result_get_versionid(vdb_result_t result, const byte_t** ver, size_t* ver_len) {
  return kTableApi.Run([&]() -> int32_t {
    if (result == nullptr) return VDB_REFUSE("result handle is NULL");
    const VektDBResultHandle* const live = ResultOf(result);
    if (live == nullptr) return VDB_REFUSE("result handle is invalid");
    if (ver == nullptr) return VDB_REFUSE("versionId pointer is NULL");
    if (ver_len == nullptr) return VDB_REFUSE("versionId length pointer is NULL");
    *ver = nullptr;
    *ver_len = 0;
    // If this writes nothing, the caller sees a null pointer and length 0 along with a return of
    // 0, not whatever its variables held before.
    live->result->getZSIVersionId(ver, ver_len);
    return 0;
  });
}

int32_t vdb_result_get_schemavn(vdb_result_t result, uint64_t* schemaVnp) {
  return kTableApi.Run([&]() -> int32_t {
    if (result == nullptr) return VDB_REFUSE("result handle is NULL");
    const VektDBResultHandle* const live = ResultOf(result);
    if (live == nullptr) return VDB_REFUSE("result handle is invalid");
    if (schemaVnp == nullptr) return VDB_REFUSE("schemaVn ptr is NULL");
    *schemaVnp = live->result->getSchemaVn();
    return 0;
  });
}

// Looks a cell up in two steps: the family name becomes an id through the table's schema, then the
// id and qualifier pick the record within this row. ENOENT can come from either step, and only the
// trace line tells an unknown family from an absent cell.
int32_t vdb_result_get_cell(vdb_result_t result, const byte_t* family, size_t familyLen,
                            const byte_t* qualifier, size_t qualLen, const hb_cell_t** cell_ptr) {
  return kTableApi.Run([&]() -> int32_t {
    if (result == nullptr) return VDB_REFUSE("result handle is NULL");
    const VektDBResultHandle* const live = ResultOf(result);
    if (live == nullptr) return VDB_REFUSE("result handle is invalid");
    if (family == nullptr) return VDB_REFUSE("family name is NULL");
    if (familyLen == 0) return VDB_REFUSE("family name len is 0");
    // Needed because FamilyId passes the name on as a C string. The qualifier gets no such check,
    // since it travels with its length all the way.
    if (HoldsNul(family, familyLen)) return VDB_REFUSE("family name holds a NUL byte");
    if (qualifier == nullptr) return VDB_REFUSE("qualifier is NULL");
    // A cell with an empty qualifier therefore cannot be asked for through this call.
    if (qualLen == 0) return VDB_REFUSE("qualifier name len is 0");
    if (cell_ptr == nullptr) return VDB_REFUSE("cell handle pointer is NULL");
    int id = 0;
    if (const int err = FamilyId(live, family, familyLen, &id); err != 0) {
      VEKT_TRACE(LibHdfsApi, Err, "Invalid column family name %s. err=%s(%lld)",
                 Printable(family, familyLen), vekt::fs::STRERROR(err), int64_t{err});
      // The schema lookup's own error is passed on unchanged, so a failure other than an unknown
      // family stays visible to the caller.
      return err;
    }
    // Any nonzero status here becomes ENOENT, and the original value is dropped.
    if (live->result->cellRecord(id, qualifier, qualLen, cell_ptr) != 0) {
      VEKT_TRACE(LibHdfsApi, Err, "Could not find cell with family %s, qualifier %s",
                 Printable(family, familyLen), Printable(qualifier, qualLen));
      return ENOENT;
    }
    return 0;
  });
}

int32_t vdb_result_get_cell_at(vdb_result_t result, size_t index, const hb_cell_t** cell_ptr) {
  return kTableApi.Run([&]() -> int32_t {
    if (result == nullptr) return VDB_REFUSE("result handle is NULL");
    const VektDBResultHandle* const live = ResultOf(result);
    if (live == nullptr) return VDB_REFUSE("result handle is invalid");
    if (cell_ptr == nullptr) return VDB_REFUSE("cell handle pointer is NULL");
    // The index is not compared with the cell count here; cellRecordAt decides, and its status
    // goes back to the caller as it is.
    return live->result->cellRecordAt(index, cell_ptr);
  });
}

int32_t vdb_result_get_cells(vdb_result_t result, const hb_cell_t*** cells_ptr, size_t* numCells) {
  return kTableApi.Run([&]() -> int32_t {
    if (result == nullptr) return VDB_REFUSE("result handle is NULL");
    const VektDBResultHandle* const live = ResultOf(result);
    if (live == nullptr) return VDB_REFUSE("result handle is invalid");
    if (cells_ptr == nullptr) return VDB_REFUSE("cells pointer is NULL");
    if (numCells == nullptr) return VDB_REFUSE("number of cells pointer is NULL");
    // The extra level of pointer is there because the caller receives an array of record pointers,
    // not one record. The status is returned unchanged, unlike in the lookup by name.
    return live->result->cellRecords(cells_ptr, numCells);
  });
}

int32_t vdb_result_destroy(vdb_result_t result) {
  return kTableApi.Run([&]() -> int32_t {
    if (result == nullptr) return VDB_REFUSE("result handle is NULL");
    // Of destroys that race, one ends the handle and is given the result.
    VektDBResultHandle* const handle = TakeLive<VektDBResultHandle>(result, CKind::kResult);
    // A second destroy of the same handle ends here: the first call took the result, this one gets
    // null and never reaches the delete.
    if (handle == nullptr) return VDB_REFUSE("result handle is invalid");
    // The handle is already out of service by now, so a lookup that starts later is refused
    // instead of finding freed memory.
    delete handle;
    return 0;
  });
}
