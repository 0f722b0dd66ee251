// Connections, admins, table clients, column descriptors and table administration of the flat
// table interface, and what its entry points share.
#include <cerrno>
#include <climits>
#include <cstddef>

#include "api/embed/table_flat.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// One-way for the whole process: the only store is the true in VdbZsiSetProcAsCorra, so a thread
// that has read true never reads false again.
std::atomic<bool> g_unbufferedMutations{false};

}  // namespace

int32_t RefuseLongBytes(const char* entry, std::initializer_list<iovec> strings) {
  for (const iovec& bytes : strings) {
    // Only the length is looked at, so a null pointer passes here. The limit is inclusive:
    // 2147483647 bytes pass, 2147483648 are refused.
    if (bytes.iov_len > static_cast<size_t>(INT32_MAX)) {
      VEKT_TRACE(LibHdfsApi, Err, "%s: a byte string of %zu bytes is longer than %d", entry,
                 bytes.iov_len, INT32_MAX);
      return EINVAL;
    }
  }
  return 0;
}

// Only a check: it never calls the callback, so after EINVAL the caller has just the return value
// to go by.
int32_t RefuseSend(const char* entry, DizVdbCallbackFunc& field, const void* record) {
  if (CallbackOf(field) == nullptr) {
    VEKT_TRACE(LibHdfsApi, Err, "%s: the server's completion callback is not set", entry);
    return EINVAL;
  }
  if (record == nullptr) {
    VEKT_TRACE(LibHdfsApi, Err, "%s: results record is NULL", entry);
    return EINVAL;
  }
  return 0;
}

// Pairs with the release store in VdbZsiSetProcAsCorra: a thread that reads true also sees what
// the setting thread wrote before it.
bool UnbufferedMutations() { return g_unbufferedMutations.load(std::memory_order_acquire); }

}  // namespace vekt::fs

using vekt::fs::HandleOf;
using vekt::fs::RefuseLongBytes;
using vekt::fs::TextOf;
using vekt::fs::ValueOf;

void VdbZsiSetProcAsCorra() {
  vekt::fs::g_unbufferedMutations.store(true, std::memory_order_release);
}

int32_t VdbConnectionCreate(void* zkQuorum, void* zkRoot, uint64_t* conn, uint64_t* client) {
  if (conn == nullptr || client == nullptr) {
    VEKT_TRACE(LibHdfsApi, Err, "VdbConnectionCreate: output pointer is NULL");
    return EINVAL;
  }
  vdb_connection_t made = nullptr;
  // The handle goes to *conn whatever err says, so a failure that leaves it untouched gives 0. The
  // client is asked for on success only; otherwise *client becomes 0.
  const int32_t err = vdb_connection_create(static_cast<const char*>(zkQuorum),
                                            static_cast<const char*>(zkRoot), &made, nullptr);
  *conn = ValueOf(made);
  *client = err == 0 ? vdb_connection_get_client(made) : 0;
  return err;
}

int32_t VdbAdminCreate(uint64_t conn, uint64_t* admin) {
  vdb_admin_t made = nullptr;
  // A null admin goes on as a null output, so vdb_admin_create can tell that the handle has
  // nowhere to go; given &made it could not.
  const int32_t err = vdb_admin_create(HandleOf(conn), admin == nullptr ? nullptr : &made);
  if (admin != nullptr) *admin = ValueOf(made);
  return err;
}

int32_t VdbClientCreate(uint64_t conn, uint64_t* client) {
  vdb_client_t made = nullptr;
  const int32_t err = vdb_client_create(HandleOf(conn), client == nullptr ? nullptr : &made);
  if (client != nullptr) *client = ValueOf(made);
  return err;
}

int32_t VdbColdescCreate(struct iovec family, uint64_t* coldesc) {
  if (const int32_t err = RefuseLongBytes("VdbColdescCreate", {family})) return err;
  vdb_columndesc made = nullptr;
  const int32_t err = vdb_coldesc_create(vekt::fs::BytesOf(family), family.iov_len,
                                         coldesc == nullptr ? nullptr : &made);
  // Stored on success only: after a failure *coldesc keeps the caller's value, where
  // VdbAdminCreate and VdbClientCreate overwrite theirs.
  if (err == 0) *coldesc = ValueOf(made);
  return err;
}

int32_t VdbTableCreate(uint64_t admin, struct iovec nameSpace, struct iovec tableName,
                       uint64_t* coldescs, int32_t numColdesc) {
  // Caught before the cast to size_t below, which would turn -1 into 18446744073709551615
  // descriptors. Zero passes on to the table API.
  if (numColdesc < 0) {
    VEKT_TRACE(LibHdfsApi, Err, "VdbTableCreate: %d column descriptors", numColdesc);
    return EINVAL;
  }
  // The caller's array is read in place as an array of handles, so an element must have exactly a
  // handle's size, or those after the first would be read from wrong offsets.
  static_assert(sizeof(uint64_t) == sizeof(vdb_columndesc));
  return vdb_admin_table_create(HandleOf(admin), TextOf(nameSpace), TextOf(tableName),
                                reinterpret_cast<const vdb_columndesc*>(coldescs),
                                static_cast<size_t>(numColdesc));
}

// Checks nothing itself, like the table calls after it: the table API judges the handle and names,
// and its return value comes back unchanged.
int32_t VdbTableExists(uint64_t admin, struct iovec nameSpace, struct iovec tableName) {
  return vdb_admin_table_exists(HandleOf(admin), TextOf(nameSpace), TextOf(tableName));
}

int32_t VdbTableDelete(uint64_t admin, struct iovec nameSpace, struct iovec tableName) {
  return vdb_admin_table_delete(HandleOf(admin), TextOf(nameSpace), TextOf(tableName));
}

int32_t VdbTableExpire(uint64_t admin, struct iovec nameSpace, struct iovec tableName) {
  return vdb_admin_table_expire(HandleOf(admin), TextOf(nameSpace), TextOf(tableName));
}

int32_t VdbTableIsOLT(uint64_t admin, struct iovec nameSpace, struct iovec tableName) {
  return vdb_admin_table_isolt(HandleOf(admin), TextOf(nameSpace), TextOf(tableName));
}

int32_t VdbTableAddColumnFamily(uint64_t admin, struct iovec nameSpace, struct iovec tableName,
                                uint64_t coldesc) {
  return vdb_admin_table_add_column_family(HandleOf(admin), TextOf(nameSpace), TextOf(tableName),
                                           HandleOf(coldesc));
}

int32_t VdbTableModifyColumnFamily(uint64_t admin, struct iovec nameSpace, struct iovec tableName,
                                   uint64_t coldesc) {
  return vdb_admin_table_modify_column_family(HandleOf(admin), TextOf(nameSpace), TextOf(tableName),
                                              HandleOf(coldesc));
}
