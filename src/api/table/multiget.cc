// Gets of several rows of one table: per-row settings by index, the settings of every row, the
// destruction and the send, which reads all rows with one request.
#include <cerrno>
#include <vector>

#include "api/table/entry.h"
#include "api/table/request_args.h"
#include "api/table/runtime/get_handle.h"
#include "table/request/get.h"
#include "vekt/table.h"

using namespace vekt::db;  // NOLINT(google-build-using-namespace)
using vekt::fs::VektCGet;

namespace {

VektDBGetHandle& HandleOf(vdb_multiget_t get) { return *static_cast<VektDBGetHandle*>(get); }

// Runs `body` on row `index` once the checks before the index have passed.
template <typename Body>
int32_t OnRow(vdb_multiget_t get, uint32_t index, std::initializer_list<ArgCheck> checks,
              Body body) {
  return kTableApi.Run([&]() -> int32_t {
    if (get == nullptr) return VDB_REFUSE("get handle is NULL");
    if (const int32_t err = FirstRefusal(checks)) return err;
    std::vector<VektCGet*>& rows = HandleOf(get).vektMultiGets;
    if (index >= rows.size()) return VDB_REFUSE("index out of bounds");
    return body(*rows[index]);
  });
}

}  // namespace

int32_t vdb_multiget_create(const byte_t** rks, const size_t* rk_lens, uint32_t batch_size,
                            vdb_multiget_t* get_ptr) {
  return kTableApi.Run([&]() -> int32_t {
    if (const int32_t err = FirstRefusal({{get_ptr == nullptr, "get pointer is NULL"},
                                          {rks == nullptr, "rks pointer is NULL"},
                                          {rk_lens == nullptr, "rk_lens pointer is NULL"}})) {
      return err;
    }
    for (size_t i = 0; i < batch_size; ++i) {
      if (rks[i] == nullptr) return VDB_REFUSE("row key at idx %zu is NULL", i);
      if (rk_lens[i] == 0) return VDB_REFUSE("row key len at idx %zu is 0", i);
    }
    *get_ptr = new VektDBGetHandle(rks, rk_lens, batch_size);
    return 0;
  });
}

int32_t vdb_multiget_get_batch_size(vdb_multiget_t get) {
  return get != nullptr ? static_cast<int32_t>(HandleOf(get).vektMultiGets.size()) : 0;
}

int32_t vdb_multiget_set_table(vdb_multiget_t get, const char* tableName, size_t tableLen) {
  return kTableApi.Run([&]() -> int32_t {
    if (const int32_t err = FirstRefusal({{get == nullptr, "multiget handle is NULL"},
                                          {tableName == nullptr, "table name is NULL"},
                                          {tableLen == 0, "table name len is 0"}})) {
      return err;
    }
    for (VektCGet* row : HandleOf(get).vektMultiGets) row->setTable(tableName, tableLen);
    return 0;
  });
}

int32_t vdb_multiget_set_namespace(vdb_multiget_t get, const char* nameSpace, size_t nameSpaceLen) {
  return kTableApi.Run([&]() -> int32_t {
    if (const int32_t err = FirstRefusal({{get == nullptr, "get handle is NULL"},
                                          {nameSpace == nullptr, "namespace is NULL"},
                                          {nameSpaceLen == 0, "namespace len is 0"}})) {
      return err;
    }
    for (VektCGet* row : HandleOf(get).vektMultiGets) row->setNameSpace(nameSpace, nameSpaceLen);
    return 0;
  });
}

int32_t vdb_multiget_set_row(vdb_multiget_t get, uint32_t index, const uint8_t* rowKey,
                             size_t rowKeyLen) {
  return OnRow(get, index,
               {{rowKey == nullptr, "row key is NULL"}, {rowKeyLen == 0, "row key len is 0"}},
               [&](VektCGet& row) {
                 row.setRow(rowKey, rowKeyLen);
                 return 0;
               });
}

int32_t vdb_multiget_set_num_versions(vdb_multiget_t get, uint32_t index, int32_t numVersions) {
  return OnRow(get, index, {}, [&](VektCGet& row) {
    row.rowConstraint().setNumVersions(numVersions);
    return 0;
  });
}

int32_t vdb_multiget_set_timestamp(vdb_multiget_t get, uint32_t index, int64_t ts) {
  return OnRow(get, index, {{ts < 0, "timestamp cannot be negative"}}, [&](VektCGet& row) {
    row.rowConstraint().setTimeStamp(ts);
    return 0;
  });
}

int32_t vdb_multiget_set_timerange(vdb_multiget_t get, uint32_t index, int64_t min_ts,
                                   int64_t max_ts) {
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
                 row.rowConstraint().addColumn(family, familyLen, qualifier, qualLen, false, 0,
                                               nullptr, 0);
                 return 0;
               });
}

int32_t vdb_multiget_set_filter(vdb_multiget_t get, uint32_t index, const byte_t* filter,
                                int32_t filterLen) {
  return OnRow(get, index, {}, [&](VektCGet& row) { return SetGetFilter(row, filter, filterLen); });
}

int32_t vdb_multiget_destroy(vdb_multiget_t get) {
  return kTableApi.Run([&]() -> int32_t {
    if (get == nullptr) return VDB_REFUSE("get handle is NULL");
    delete &HandleOf(get);
    return 0;
  });
}

int32_t vdb_multiget_send(vdb_client_t client, vdb_multiget_t get, hb_multiget_cb cb,
                          void* userContext) {
  return kTableApi.Run([&]() -> int32_t {
    if (const auto refused = RefusedSend(cb, client, get, "get handle is NULL", userContext)) {
      return *refused;
    }
    // Refuses a send still in flight, and one of no rows, before it changes anything.
    HandleOf(get).send(static_cast<VektDBClientHandle*>(client), cb, userContext);
    return 0;
  });
}
