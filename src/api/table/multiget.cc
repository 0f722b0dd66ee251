// Gets of several rows of one table: per-row settings by index, the settings of every row, the
// destruction and the send, which reads all rows with one request.
#include <cerrno>
#include <memory>
#include <vector>

#include "api/table/entry.h"
#include "api/table/request_args.h"
#include "api/table/runtime/client.h"
#include "api/table/runtime/get_handle.h"
#include "table/request/get.h"
#include "vekt/table.h"

using namespace vekt::db;  // NOLINT(google-build-using-namespace)
using vekt::fs::VektCGet;

namespace {

// The multi-row get behind a live handle, else null.
VektDBGetHandle* MultiGetOf(vdb_multiget_t get) {
  return Live<VektDBGetHandle>(get, CKind::kMultiGet);
}

// Runs `body` on row `index` once the checks before the index have passed.
template <typename Body>
int32_t OnRow(vdb_multiget_t get, uint32_t index, std::initializer_list<ArgCheck> checks,
              Body body) {
  return kTableApi.Run([&]() -> int32_t {
    // Null is told apart from a dead handle here because MultiGetOf answers null for both, and the
    // two have different messages.
    if (get == nullptr) return VDB_REFUSE("get handle is NULL");
    VektDBGetHandle* const handle = MultiGetOf(get);
    if (handle == nullptr) return VDB_REFUSE("get handle is invalid");
    // The caller works out the conditions in `checks` while building the list, before this
    // function looks at the handle. Only their reporting waits until now, so a bad handle is named
    // before a bad argument.
    if (const int32_t err = FirstRefusal(checks)) return err;
    std::vector<VektCGet*>& rows = handle->vektMultiGets;
    // Keeps rows[index] inside the vector: with 3 rows, index 2 is the last one accepted and 3 is
    // refused. A get without rows refuses every index.
    if (index >= rows.size()) return VDB_REFUSE("index out of bounds");
    // The body is given the stored row itself, not a copy, so what it sets stays for the send. Its
    // return value becomes the result of the whole call.
    return body(*rows[index]);
  });
}

}  // namespace

// `rks` and `rk_lens` are parallel arrays that must each hold `batch_size` entries. A batch size
// of 0 passes the checks, since the loop has nothing to look at; it is the send that refuses a get
// of no rows.
int32_t vdb_multiget_create(const byte_t** rks, const size_t* rk_lens, uint32_t batch_size,
                            vdb_multiget_t* get_ptr) {
  return kTableApi.Run([&]() -> int32_t {
    if (const int32_t err = FirstRefusal({{get_ptr == nullptr, "get pointer is NULL"},
                                          {rks == nullptr, "rks pointer is NULL"},
                                          {rk_lens == nullptr, "rk_lens pointer is NULL"}})) {
      return err;
    }
    // Every key is checked before the handle is built, so a bad one at index 2 of 5 leaves nothing
    // to undo and `*get_ptr` unwritten.
    for (size_t i = 0; i < batch_size; ++i) {
      if (rks[i] == nullptr) return VDB_REFUSE("row key at idx %zu is NULL", i);
      if (rk_lens[i] == 0) return VDB_REFUSE("row key len at idx %zu is 0", i);
    }
    auto made = std::make_unique<VektDBGetHandle>(rks, rk_lens, batch_size);
    // Until release() the unique_ptr owns the handle, so a failed Publish frees it on return.
    // Afterwards the caller owns it and ends it with vdb_multiget_destroy.
    if (!made->Publish(CKind::kMultiGet)) return ENOMEM;
    *get_ptr = made.release()->cHandle();
    return 0;
  });
}

// A count, not an error number: a handle that is not live has none, and only a stale one is
// logged, as every other call logs it.
int32_t vdb_multiget_get_batch_size(vdb_multiget_t get) {
  // A null handle gives 0 silently, so a caller can't tell null, stale and empty gets apart by the
  // number alone.
  if (get == nullptr) return 0;
  const VektDBGetHandle* const handle = MultiGetOf(get);
  if (handle == nullptr) {
    VEKT_TRACE(LibHdfsApi, Err, "get handle is invalid");
    return 0;
  }
  return static_cast<int32_t>(handle->vektMultiGets.size());
}

int32_t vdb_multiget_set_table(vdb_multiget_t get, const char* tableName, size_t tableLen) {
  return kTableApi.Run([&]() -> int32_t {
    // The lookup runs before the null test because its result feeds the second check. A null `get`
    // is still reported as NULL, as that check is listed first.
    VektDBGetHandle* const handle = MultiGetOf(get);
    if (const int32_t err = FirstRefusal({{get == nullptr, "multiget handle is NULL"},
                                          {handle == nullptr, "multiget handle is invalid"},
                                          {tableName == nullptr, "table name is NULL"},
                                          {tableLen == 0, "table name len is 0"}})) {
      return err;
    }
    // The table is kept per row, so the one name is written to each of them. There is no index to
    // choose a row, and a get without rows returns 0 with nothing set.
    for (VektCGet* row : handle->vektMultiGets) row->setTable(tableName, tableLen);
    return 0;
  });
}

int32_t vdb_multiget_set_namespace(vdb_multiget_t get, const char* nameSpace, size_t nameSpaceLen) {
  return kTableApi.Run([&]() -> int32_t {
    VektDBGetHandle* const handle = MultiGetOf(get);
    if (const int32_t err = FirstRefusal({{get == nullptr, "get handle is NULL"},
                                          {handle == nullptr, "get handle is invalid"},
                                          {nameSpace == nullptr, "namespace is NULL"},
                                          {nameSpaceLen == 0, "namespace len is 0"}})) {
      return err;
    }
    // As with the table, the namespace is a setting of each row, and this call gives all of them
    // the same one.
    for (VektCGet* row : handle->vektMultiGets) row->setNameSpace(nameSpace, nameSpaceLen);
    return 0;
  });
}

int32_t vdb_multiget_set_row(vdb_multiget_t get, uint32_t index, const uint8_t* rowKey,
                             size_t rowKeyLen) {
  // Holds a replacement key to the same two rules as vdb_multiget_create, not null and not empty,
  // so that a row can't lose its key after creation.
  return OnRow(get, index,
               {{rowKey == nullptr, "row key is NULL"}, {rowKeyLen == 0, "row key len is 0"}},
               [&](VektCGet& row) {
                 row.setRow(rowKey, rowKeyLen);
                 return 0;
               });
}

int32_t vdb_multiget_set_num_versions(vdb_multiget_t get, uint32_t index, int32_t numVersions) {
  // With no argument checks in the list, only the handle and the index are tested; `numVersions`
  // reaches the row's constraint as given.
  return OnRow(get, index, {}, [&](VektCGet& row) {
    row.rowConstraint().setNumVersions(numVersions);
    return 0;
  });
}

int32_t vdb_multiget_set_timestamp(vdb_multiget_t get, uint32_t index, int64_t ts) {
  // Zero is an accepted time; -1 is refused before the row is touched.
  return OnRow(get, index, {{ts < 0, "timestamp cannot be negative"}}, [&](VektCGet& row) {
    row.rowConstraint().setTimeStamp(ts);
    return 0;
  });
}

int32_t vdb_multiget_set_timerange(vdb_multiget_t get, uint32_t index, int64_t min_ts,
                                   int64_t max_ts) {
  // Each bound is tested for its sign alone, so either may be 0. The pair goes on to the row's
  // constraint together.
  return OnRow(
      get, index,
      {{min_ts < 0, "timestamp cannot be negative"}, {max_ts < 0, "timestamp cannot be negative"}},
      [&](VektCGet& row) {
        row.rowConstraint().setTimeRange(min_ts, max_ts);
        return 0;
      });
}

int32_t vdb_multiget_add_column(vdb_multiget_t get, uint32_t index, const char* family,
                                size_t familyLen, const uint8_t* qualifier, size_t qualLen) {
  return OnRow(get, index,
               {{family == nullptr, "family is NULL"},
                {familyLen == 0, "family len is 0"},
                {HoldsNul(family, familyLen), "family holds a NUL byte"}},
               [&](VektCGet& row) {
                 // The qualifier and its length are passed on unchecked, unlike the family, so a
                 // null qualifier gets as far as addColumn.
                 row.rowConstraint().addColumn(family, familyLen, qualifier, qualLen, false, 0,
                                               nullptr, 0);
                 return 0;
               });
}

int32_t vdb_multiget_set_filter(vdb_multiget_t get, uint32_t index, const byte_t* filter,
                                int32_t filterLen) {
  // The filter and its length are left to SetGetFilter to judge, and its result is what the caller
  // gets.
  return OnRow(get, index, {}, [&](VektCGet& row) { return SetGetFilter(row, filter, filterLen); });
}

int32_t vdb_multiget_destroy(vdb_multiget_t get) {
  return kTableApi.Run([&]() -> int32_t {
    if (get == nullptr) return VDB_REFUSE("get handle is NULL");
    // Ends the handle first: of destroys that race, one is given the get.
    VektDBGetHandle* const handle = TakeLive<VektDBGetHandle>(get, CKind::kMultiGet);
    // Reached by a handle that was already destroyed as well as by one of another kind, so a
    // repeated destroy is refused instead of deleting twice.
    if (handle == nullptr) return VDB_REFUSE("get handle is invalid");
    delete handle;
    return 0;
  });
}

int32_t vdb_multiget_send(vdb_client_t client, vdb_multiget_t get, hb_multiget_cb cb,
                          void* userContext) {
  return kTableApi.Run([&]() -> int32_t {
    VektDBClientHandle* const sender = LiveClient(client);
    VektDBGetHandle* const handle = MultiGetOf(get);
    // What counts is whether the optional is set, not the number in it: a refusal that carries 0
    // still stops the send here.
    if (const auto refused = RefusedSend(cb, client, sender, get, handle, "get", userContext)) {
      return *refused;
    }
    // Refuses a send still in flight, and one of no rows, before it changes anything.
    handle->send(sender, cb, userContext);
    // Says only that the get was handed to the handle's send. The outcome reaches the caller
    // through `cb`, so 0 is no sign that rows were read.
    return 0;
  });
}
