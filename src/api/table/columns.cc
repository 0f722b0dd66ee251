// The columns of puts and deletes: values at the latest or a given version, delete markers carried
// by a put, and the two kinds of delete a delete mutation may hold, never both.
#include <cerrno>
#include <cstdint>

#include "api/table/entry.h"
#include "api/table/request_args.h"
#include "api/table/runtime/mutation_handle.h"
#include "table/request/api_common.h"
#include "table/request/key_value.h"
#include "table/request/put.h"
#include "vekt/table.h"

using namespace vekt::db;  // NOLINT(google-build-using-namespace)
using vekt::fs::VektCPut;

namespace {

// The mutation behind a live handle, else null.
VektDBMutationHandle* MutationOf(const void* mutation) {
  return Live<VektDBMutationHandle>(mutation, CKind::kMutation);
}

// The put request of every kind but the increment, or null after the refusal.
VektCPut* PutOf(VektDBMutationHandle& mutation) {
  auto* put = mutation.vektMut->asPut();
  if (put == nullptr) VEKT_TRACE(LibHdfsApi, Err, "increment handle cannot take put columns");
  return put;
}

const char* Family(const byte_t* family) { return reinterpret_cast<const char*>(family); }

// A delete holds deletes up to a time or of exact versions. `type` is what this call makes it;
// `other` the type it refuses, with `mixed`.
int32_t AddDelete(VektDBMutationHandle& handle, const byte_t* family, size_t familyLen,
                  const byte_t* qualifier, size_t qualLen, int64_t timestamp, char type, char other,
                  const char* mixed) {
  // Another kind's cells would be written as deletes of the columns they mean to put.
  if (handle.mutType != DELETEX && handle.mutType != ZSI_DELETEX) {
    return VDB_REFUSE("mutation handle is not a delete");
  }
  auto& put = static_cast<VektCPut&>(*handle.vektMut);
  if (put.getType() == other) {
    VEKT_TRACE(LibHdfsApi, Err, "%s", mixed);
    return EINVAL;
  }
  put.addCell(Family(family), familyLen, qualifier, qualLen, nullptr, 0, timestamp, true);
  put.setType(type);
  return 0;
}

// The handle (`live` the mutation behind it) and the family, which every column call checks
// first, in this order.
int32_t CheckFamily(const void* handle, const VektDBMutationHandle* live, const char* handleMessage,
                    const void* family, size_t familyLen) {
  return FirstRefusal({{handle == nullptr, handleMessage},
                       {live == nullptr, "mutation handle is invalid"},
                       {family == nullptr, "family name is NULL"},
                       {familyLen == 0, "family name len is 0"},
                       {HoldsNul(family, familyLen), "family name holds a NUL byte"}});
}

// A value's column at `timestamp`; the latest version's is kLatestTimeStamp, which the check of a
// negative time stamp passes.
int32_t AddValue(vdb_put_t put, const char* family, size_t familyLen, const byte_t* qualifier,
                 size_t qualLen, const byte_t* value, size_t valLen, int64_t timestamp) {
  return kTableApi.Run([&]() -> int32_t {
    VektDBMutationHandle* const live = MutationOf(put);
    if (const int32_t err = CheckFamily(put, live, "put handle is NULL", family, familyLen)) {
      return err;
    }
    if (const int32_t err = FirstRefusal({{qualifier == nullptr, "qualifier name is NULL"},
                                          {qualLen == 0, "qualifier name len is 0"},
                                          {value == nullptr, "value is NULL"},
                                          {valLen == 0, "value len is 0"},
                                          {timestamp < 0, "timestamp cannot be negative"}})) {
      return err;
    }
    VektCPut* request = PutOf(*live);
    if (request == nullptr) return EINVAL;
    request->addCell(family, familyLen, qualifier, qualLen, value, valLen, timestamp, false);
    return 0;
  });
}

// The arguments of a column's deletes up to a time, in a put or a delete. A NULL qualifier names
// the empty column only with length 0: a length would be read.
int32_t CheckDeleteColumn(const void* handle, const VektDBMutationHandle* live,
                          const char* handleMessage, const byte_t* family, size_t familyLen,
                          const byte_t* qualifier, size_t qualLen, int64_t timestamp) {
  if (const int32_t err = CheckFamily(handle, live, handleMessage, family, familyLen)) return err;
  return FirstRefusal({{timestamp < 0, "timestamp cannot be negative"},
                       {qualifier == nullptr && qualLen != 0, "qualifier name is NULL"}});
}

}  // namespace

int32_t vdb_put_add_column(vdb_put_t put, const char* family, size_t familyLen,
                           const byte_t* qualifier, size_t qualLen, const byte_t* value,
                           size_t valLen) {
  return AddValue(put, family, familyLen, qualifier, qualLen, value, valLen,
                  vekt::fs::kLatestTimeStamp);
}

int32_t vdb_put_add_ts_column(vdb_put_t put, const byte_t* family, size_t familyLen,
                              const byte_t* qualifier, size_t qualLen, const byte_t* value,
                              size_t valLen, int64_t timestamp) {
  return AddValue(put, Family(family), familyLen, qualifier, qualLen, value, valLen, timestamp);
}

int32_t vdb_put_add_delete_column(vdb_put_t put, const byte_t* family, size_t familyLen,
                                  const byte_t* qualifier, size_t qualLen, int64_t timestamp) {
  return kTableApi.Run([&]() -> int32_t {
    VektDBMutationHandle* const live = MutationOf(put);
    if (const int32_t err = CheckDeleteColumn(put, live, "put handle is NULL", family, familyLen,
                                              qualifier, qualLen, timestamp)) {
      return err;
    }
    VektCPut* request = PutOf(*live);
    if (request == nullptr) return EINVAL;
    request->addCell(Family(family), familyLen, qualifier, qualLen, nullptr, 0, timestamp, true);
    return 0;
  });
}

int32_t vdb_delete_add_column(vdb_delete_t del, const byte_t* family, size_t familyLen,
                              const byte_t* qualifier, size_t qualLen, int64_t timestamp) {
  return kTableApi.Run([&]() -> int32_t {
    VektDBMutationHandle* const live = MutationOf(del);
    if (const int32_t err = CheckDeleteColumn(del, live, "delete handle is NULL", family, familyLen,
                                              qualifier, qualLen, timestamp)) {
      return err;
    }
    return AddDelete(*live, family, familyLen, qualifier, qualLen, timestamp,
                     static_cast<char>(vekt::fs::TYPE_DELETE_COLUMN_ASYNC),
                     static_cast<char>(vekt::fs::TYPE_DELETE_COLUMN_EXACT_ASYNC),
                     "delete handle has cells with specific timestamp marked for deletion");
  });
}

int32_t vdb_delete_add_column_exact(vdb_delete_t del, const byte_t* family, size_t familyLen,
                                    const byte_t* qualifier, size_t qualLen, int64_t timestamp) {
  return kTableApi.Run([&]() -> int32_t {
    VektDBMutationHandle* const live = MutationOf(del);
    if (const int32_t err = CheckFamily(del, live, "delete handle is NULL", family, familyLen)) {
      return err;
    }
    if (const int32_t err = FirstRefusal({{qualifier == nullptr, "qualifier name is NULL"},
                                          {qualLen == 0, "qualifier name len is 0"}})) {
      return err;
    }
    return AddDelete(*live, family, familyLen, qualifier, qualLen, timestamp,
                     static_cast<char>(vekt::fs::TYPE_DELETE_COLUMN_EXACT_ASYNC),
                     static_cast<char>(vekt::fs::TYPE_DELETE_COLUMN_ASYNC),
                     "delete handle has cells <= specific timestamp marked for deletion");
  });
}
