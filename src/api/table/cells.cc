// Cells given as public cell records: a put's cell, an append's value and an increment's counter.
// The record's row plays no part; the cell goes to the mutation's own row.
#include <cerrno>

#include "api/table/entry.h"
#include "api/table/request_args.h"
#include "api/table/runtime/mutation_handle.h"
#include "table/request/increment.h"
#include "table/request/put.h"
#include "table/result/cell.h"
#include "vekt/table.h"

using namespace vekt::db;  // NOLINT(google-build-using-namespace)

namespace {

// The handle, the record and its time stamp; then pointers that a length would have read.
int32_t CheckCell(void* handle, const VektDBMutationHandle* live, const char* handleMessage,
                  const hb_cell_t* cell) {
  if (const int32_t err = FirstRefusal({{handle == nullptr, handleMessage},
                                        {live == nullptr, "mutation handle is invalid"},
                                        {cell == nullptr, "cell handle is NULL"}})) {
    return err;
  }
  return FirstRefusal(
      {{cell->ts < 0, "cell timestamp cannot be negative"},
       {cell->family == nullptr && cell->family_len != 0, "cell family is NULL"},
       {HoldsNul(cell->family, cell->family_len), "cell family holds a NUL byte"},
       {cell->qualifier == nullptr && cell->qualifier_len != 0, "cell qualifier is NULL"},
       {cell->value == nullptr && cell->value_len != 0, "cell value is NULL"}});
}

// The mutation behind a live handle, else null.
VektDBMutationHandle* MutationOf(const void* mutation) {
  return Live<VektDBMutationHandle>(mutation, CKind::kMutation);
}

int32_t AddPutCell(void* mutation, const char* handleMessage, const hb_cell_t* cell) {
  return kTableApi.Run([&]() -> int32_t {
    VektDBMutationHandle* const live = MutationOf(mutation);
    if (const int32_t err = CheckCell(mutation, live, handleMessage, cell)) return err;
    auto* put = live->vektMut->asPut();
    if (put == nullptr) return VDB_REFUSE("increment handle cannot take put columns");
    put->addCell(vekt::fs::VektCCell(*cell));
    return 0;
  });
}

}  // namespace

int32_t vdb_put_add_cell(vdb_put_t put, const hb_cell_t* cell) {
  return AddPutCell(put, "put handle is NULL", cell);
}

int32_t vdb_append_add_column(vdb_append_t append, const hb_cell_t* cell) {
  return AddPutCell(append, "append handle is NULL", cell);
}

int32_t vdb_increment_add_column(vdb_increment_t inc, const hb_cell_t* cell, int64_t amt) {
  return kTableApi.Run([&]() -> int32_t {
    VektDBMutationHandle* const live = MutationOf(inc);
    if (const int32_t err = CheckCell(inc, live, "increment handle is NULL", cell)) return err;
    auto* increment = dynamic_cast<vekt::fs::VektCIncrement*>(live->vektMut.get());
    if (increment == nullptr) return VDB_REFUSE("mutation handle is not an increment");
    increment->addCell(vekt::fs::VektCCell(*cell), amt);
    return 0;
  });
}
