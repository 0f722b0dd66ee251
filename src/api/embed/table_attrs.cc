// The object-store attributes of a table through the flat interface: the server's serialized
// messages parsed and handed on, and the attributes handed back serialized, for the length of the
// callback.
#include <cerrno>
#include <climits>
#include <memory>

#include "api/embed/entries.h"
#include "api/embed/table_flat.h"
#include "api/table/objectstore_attrs.h"
#include "proto/common.pb.h"
#include "proto/zsicommon.pb.h"
#include "trace/trace.h"

using vekt::fs::HandleOf;

namespace {

// False for bytes that are no such message; a null pointer is only the empty message.
template <typename Message>
bool Parse(const void* bytes, int32_t size, Message* message) {
  // Decided before the pointer is looked at, and the message stays as constructed. So null with
  // size 0 is true, while null with size 5, or size -1 with any pointer, is false.
  if (size == 0) return true;
  return bytes != nullptr && size > 0 && message->ParseFromArray(bytes, size);
}

// 0 and the fid as the table calls take it, or EINVAL for none.
int32_t FidMsgOf(const DizFid* fid, const char* entry, vekt::fs::FidMsg* msg) {
  // On EINVAL msg is left untouched, so callers return before using it.
  if (fid == nullptr) {
    VEKT_TRACE(LibHdfsApi, Err, "%s: fid is NULL", entry);
    return EINVAL;
  }
  vekt::fs::ConvertToFidMsg(*msg, *vekt::fs::AsFid(fid));
  return 0;
}

}  // namespace

int32_t VdbUpdateObjStoreAttrs(uint64_t client, DizFid* fid, void* attrBytes,
                               int32_t attrByteSize) {
  vekt::fs::ObjectStoreTableAttrs attrs;
  // The bytes are judged before the fid: bad bytes together with a null fid give EBADE, not
  // EINVAL.
  if (!Parse(attrBytes, attrByteSize, &attrs)) return EBADE;
  vekt::fs::FidMsg table;
  if (const int32_t err = FidMsgOf(fid, "VdbUpdateObjStoreAttrs", &table)) return err;
  return vdb_client_update_objectstore_attrs(HandleOf(client), &table, &attrs);
}

int32_t VdbUpdateBucketVn(uint64_t client, DizFid* fid, void* vnInfoBytes, int32_t vnInfoBytesLen,
                          void* verifyVnInfoBytes, int32_t verifyVnInfoBytesLen) {
  vekt::fs::S3BucketVnInfo versions;
  vekt::fs::S3BucketVnInfo verify;
  // Either message may be empty on its own, by a size of 0, but one that does not parse refuses
  // the whole call before the table API is reached.
  if (!Parse(vnInfoBytes, vnInfoBytesLen, &versions) ||
      !Parse(verifyVnInfoBytes, verifyVnInfoBytesLen, &verify)) {
    return EBADE;
  }
  vekt::fs::FidMsg table;
  if (const int32_t err = FidMsgOf(fid, "VdbUpdateBucketVn", &table)) return err;
  return vdb_client_update_s3bucket_vn(HandleOf(client), &table, &versions, &verify);
}

int32_t VdbGetObjStoreAttrs(uint64_t client, DizFid* fid, void* cbarg, DizAttrsWA* wa,
                            int forceRefresh) {
  // Loaded once and kept, so every outcome below goes to the same function even if the server
  // changes the field meanwhile. From here on each path calls it exactly once, with the value that
  // is then returned.
  const DizVdbCallbackFunc callback = vekt::fs::CallbackOf(dizVdbCalls.cgoCallback);
  if (callback == nullptr) {
    VEKT_TRACE(LibHdfsApi, Err, "VdbGetObjStoreAttrs: the server's completion callback is not set");
    return EINVAL;
  }
  if (wa == nullptr) {
    VEKT_TRACE(LibHdfsApi, Err, "VdbGetObjStoreAttrs: results record is NULL");
    callback(cbarg, EINVAL);
    return EINVAL;
  }
  // Cleared before anything else can fail, so a record used earlier does not show its old pointer
  // beside a new error.
  wa->data = {nullptr, 0};
  vekt::fs::FidMsg table;
  int32_t err = FidMsgOf(fid, "VdbGetObjStoreAttrs", &table);
  if (err != 0) {
    callback(cbarg, err);
    return err;
  }
  VEKT_TRACE(LibHdfsApi, Info, "VdbGetObjStoreAttrs Start fid %u.%u.%u forceRefresh %d",
             table.cid(), table.cinum(), table.uniq(), forceRefresh);
  vekt::fs::ObjectStoreTableAttrs attrs;
  err = vdb_client_get_objectstore_attrs(HandleOf(client), &table, &attrs, forceRefresh != 0);
  if (err != 0) {
    callback(cbarg, err);
  } else {
    const size_t size = attrs.ByteSizeLong();
    // An empty message still gets a buffer of one byte, so its record holds a non-null pointer
    // with length 0, unlike the null one left by a failure.
    auto bytes = std::make_unique<uint8_t[]>(size == 0 ? 1 : size);
    if (!attrs.SerializeToArray(bytes.get(), static_cast<int>(size))) {
      err = EIO;
      callback(cbarg, err);
    } else {
      // The record only borrows the buffer, which is freed at the end of this block. The callback
      // must copy what it wants to keep, and wa->data must not be read once the call has returned.
      wa->data = {bytes.get(), size};
      VEKT_TRACE(LibHdfsApi, Info, "Serialize ObjStoreAttrs err %d %lu fid %u.%u.%u\n", 0,
                 static_cast<unsigned long>(size), table.cid(), table.cinum(), table.uniq());
      callback(cbarg, 0);
    }
  }
  VEKT_TRACE(LibHdfsApi, Info, "VdbGetObjStoreAttrs Done %d, fid %u.%u.%u", err, table.cid(),
             table.cinum(), table.uniq());
  return err;
}

int32_t VdbZsiTableSetAsOLT(uint64_t admin, struct iovec nameSpace, struct iovec tableName) {
  return vdb_admin_table_set_as_olt(HandleOf(admin), vekt::fs::TextOf(nameSpace),
                                    vekt::fs::TextOf(tableName));
}
