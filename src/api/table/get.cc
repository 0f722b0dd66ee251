// Gets of one row: the request's settings, its destruction and its send.
#include "table/request/get.h"

#include <cerrno>
#include <memory>

#include "api/table/entry.h"
#include "api/table/request_args.h"
#include "api/table/runtime/client.h"
#include "api/table/runtime/get_handle.h"
#include "table/filter/filter_serializer.h"
#include "vekt/table.h"

using namespace vekt::db;  // NOLINT(google-build-using-namespace)
using vekt::fs::VektCGet;

namespace {

// The get behind a live handle, else null.
VektDBGetHandle* GetOf(vdb_get_t get) { return Live<VektDBGetHandle>(get, CKind::kGet); }

}  // namespace

namespace vekt::db {

// Replaces the get's filter with one compiled from the bytes given. The old filter goes before the
// new bytes are looked at, so a call that fails with EINVAL leaves the get with no filter at all,
// not with its former one. A caller that must keep a working filter has to set it again after a
// failure.
int32_t SetGetFilter(VektCGet& get, const byte_t* filter, int32_t filterLen) {
  get.setFilter(nullptr);
  // A negative length is turned away before CompileFilter or Named can be handed it. The trace
  // prints a fixed "(nil)" for that reason, even when `filter` itself is not null. A length of 0
  // passes this test and is left to CompileFilter to judge.
  if (filterLen < 0) {
    VEKT_TRACE(JniCommon, Err, "Could not serialize filter string: %s", "(nil)");
    return EINVAL;
  }
  // A null result means the bytes gave no filter. Until the move below, the compiled filter
  // belongs to this function, and it passes to the get only on success.
  std::unique_ptr<fs::FilterSerializer> compiled = CompileFilter(filter, filterLen);
  if (!compiled) {
    VEKT_TRACE(JniCommon, Err, "Could not serialize filter string: %s", Named(filter, filterLen));
    return EINVAL;
  }
  get.setFilter(std::move(compiled));
  return 0;
}

}  // namespace vekt::db

// Makes a get for one row and hands its handle out through `get_ptr`, which is written only on
// success: after a refusal or ENOMEM it still holds what the caller had there. The caller owes
// each handle it receives one vdb_get_destroy, which is what deletes the object.
int32_t vdb_get_create(const byte_t* rk, size_t rk_len, vdb_get_t* get_ptr) {
  return kTableApi.Run([&]() -> int32_t {
    // The conditions stand in the order in which they should be reported. A zero result means that
    // none held and the body may go on, while any other value is returned to the caller as it is.
    if (const int32_t err = FirstRefusal({{get_ptr == nullptr, "get pointer is NULL"},
                                          {rk == nullptr, "row key is NULL"},
                                          {rk_len == 0, "row key len is 0"}})) {
      return err;
    }
    // The unique_ptr owns the object until it is published, so a failed Publish frees it on the
    // way out. It is released only after that, once no step that can return an error remains.
    auto made = std::make_unique<VektDBGetHandle>(rk, rk_len);
    if (!made->Publish(CKind::kGet)) return ENOMEM;
    *get_ptr = made.release()->cHandle();
    return 0;
  });
}

// Changes the row of a get that already exists, under the same rule as vdb_get_create: a null or
// empty key is refused, so neither way in passes one on.
int32_t vdb_get_set_row(vdb_get_t get, const uint8_t* rowKey, size_t rowKeyLen) {
  return kTableApi.Run([&]() -> int32_t {
    // The lookup comes before the tests, so a null `get` goes through it too. The tests below then
    // tell a null handle from one that is not a live get, and past them `handle` can be used
    // without another check.
    VektDBGetHandle* const handle = GetOf(get);
    if (const int32_t err = FirstRefusal({{get == nullptr, "get handle is NULL"},
                                          {handle == nullptr, "get handle is invalid"},
                                          {rowKey == nullptr, "row key is NULL"},
                                          {rowKeyLen == 0, "row key len is 0"}})) {
      return err;
    }
    handle->request().setRow(rowKey, rowKeyLen);
    return 0;
  });
}

// The name is taken by pointer and length, and only null and a length of 0 are refused here.
// Unlike the family in vdb_get_add_column, it isn't searched for NUL bytes.
int32_t vdb_get_set_table(vdb_get_t get, const char* tableName, size_t tableLen) {
  return kTableApi.Run([&]() -> int32_t {
    VektDBGetHandle* const handle = GetOf(get);
    if (const int32_t err = FirstRefusal({{get == nullptr, "get handle is NULL"},
                                          {handle == nullptr, "get handle is invalid"},
                                          {tableName == nullptr, "table name is NULL"},
                                          {tableLen == 0, "table name len is 0"}})) {
      return err;
    }
    handle->request().setTable(tableName, tableLen);
    return 0;
  });
}

int32_t vdb_get_set_namespace(vdb_get_t get, const char* nameSpace, size_t nameSpaceLen) {
  return kTableApi.Run([&]() -> int32_t {
    VektDBGetHandle* const handle = GetOf(get);
    if (const int32_t err = FirstRefusal({{get == nullptr, "get handle is NULL"},
                                          {handle == nullptr, "get handle is invalid"},
                                          {nameSpace == nullptr, "namespace is NULL"},
                                          {nameSpaceLen == 0, "namespace len is 0"}})) {
      return err;
    }
    handle->request().setNameSpace(nameSpace, nameSpaceLen);
    return 0;
  });
}

// Only the handle is tested. The count goes on as given, zero and negative values included, so any
// limit on it is for setNumVersions to apply.
int32_t vdb_get_set_num_versions(vdb_get_t get, int32_t numVersions) {
  return kTableApi.Run([&]() -> int32_t {
    VektDBGetHandle* const handle = GetOf(get);
    if (const int32_t err = FirstRefusal({{get == nullptr, "get handle is NULL"},
                                          {handle == nullptr, "get handle is invalid"}})) {
      return err;
    }
    handle->request().rowConstraint().setNumVersions(numVersions);
    return 0;
  });
}

// Zero is an accepted timestamp and -1 is refused, before the row constraint is touched.
int32_t vdb_get_set_timestamp(vdb_get_t get, int64_t ts) {
  return kTableApi.Run([&]() -> int32_t {
    VektDBGetHandle* const handle = GetOf(get);
    if (const int32_t err = FirstRefusal({{get == nullptr, "get handle is NULL"},
                                          {handle == nullptr, "get handle is invalid"},
                                          {ts < 0, "timestamp cannot be negative"}})) {
      return err;
    }
    handle->request().rowConstraint().setTimeStamp(ts);
    return 0;
  });
}

// Each bound is tested for its sign alone: 0 and 0 pass, while 0 and -1 are refused by the last
// test. How the two compare with each other isn't looked at here but left to setTimeRange.
int32_t vdb_get_set_timerange(vdb_get_t get, int64_t min_ts, int64_t max_ts) {
  return kTableApi.Run([&]() -> int32_t {
    VektDBGetHandle* const handle = GetOf(get);
    if (const int32_t err = FirstRefusal({{get == nullptr, "get handle is NULL"},
                                          {handle == nullptr, "get handle is invalid"},
                                          {min_ts < 0, "timestamp cannot be negative"},
                                          {max_ts < 0, "timestamp cannot be negative"}})) {
      return err;
    }
    handle->request().rowConstraint().setTimeRange(min_ts, max_ts);
    return 0;
  });
}

// The family must be present, non-empty and free of NUL bytes: the three bytes 'c', 'f', NUL with
// a length of 3 are refused. The qualifier isn't tested, so a null or empty one goes on to
// addColumn with its length.
int32_t vdb_get_add_column(vdb_get_t get, const char* family, size_t familyLen,
                           const uint8_t* qualifier, size_t qualLen) {
  return kTableApi.Run([&]() -> int32_t {
    VektDBGetHandle* const handle = GetOf(get);
    if (const int32_t err =
            FirstRefusal({{get == nullptr, "get handle is NULL"},
                          {handle == nullptr, "get handle is invalid"},
                          {family == nullptr, "family is NULL"},
                          {familyLen == 0, "family len is 0"},
                          {HoldsNul(family, familyLen), "family holds a NUL byte"}})) {
      return err;
    }
    handle->request().rowConstraint().addColumn(family, familyLen, qualifier, qualLen, false, 0,
                                                nullptr, 0);
    return 0;
  });
}

// Tests only the handle and leaves the filter's bytes and length to SetGetFilter. The two kinds of
// failure differ in effect: a refused handle changes nothing, while refused filter bytes have
// already cleared the get's earlier filter.
int32_t vdb_get_set_filter(vdb_get_t get, const byte_t* filter, int32_t filterLen) {
  return kTableApi.Run([&]() -> int32_t {
    VektDBGetHandle* const handle = GetOf(get);
    if (const int32_t err = FirstRefusal({{get == nullptr, "get handle is NULL"},
                                          {handle == nullptr, "get handle is invalid"}})) {
      return err;
    }
    return SetGetFilter(handle->request(), filter, filterLen);
  });
}

// Ends the get and frees it. The handle is taken out of the live ones, not merely looked up as the
// setters do, so a second destroy of the same handle finds nothing and is refused instead of
// deleting twice.
int32_t vdb_get_destroy(vdb_get_t get) {
  return kTableApi.Run([&]() -> int32_t {
    if (get == nullptr) return Refuse("get handle is NULL");
    // Ends the handle first: of destroys that race, one is given the get.
    VektDBGetHandle* const handle = TakeLive<VektDBGetHandle>(get, CKind::kGet);
    if (handle == nullptr) return Refuse("get handle is invalid");
    // Reached only by the call that was given the object, which makes it the sole owner here.
    delete handle;
    return 0;
  });
}

// Sends the get through the client, after both handles have been looked up. The get stays live
// afterwards: nothing here destroys it, so the caller still has to call vdb_get_destroy.
int32_t vdb_get_send(vdb_client_t client, vdb_get_t get, hb_get_cb cb, void* userContext) {
  return kTableApi.Run([&]() -> int32_t {
    VektDBClientHandle* const sender = LiveClient(client);
    VektDBGetHandle* const handle = GetOf(get);
    // Takes the raw handles along with what they resolved to, so a null handle can be told from
    // one that isn't live. The result is tested for being there, not for being non-zero as
    // FirstRefusal's is, and whatever value it holds ends the call.
    if (const auto refused = RefusedSend(cb, client, sender, get, handle, "get", userContext)) {
      return *refused;
    }
    // Refuses a send still in flight before it changes anything of the handle.
    handle->send(sender, cb, userContext);
    // Zero says only that send came back normally. Nothing that send may return is read here.
    return 0;
  });
}
