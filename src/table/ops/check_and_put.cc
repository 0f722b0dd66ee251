#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/string_ref.h"
#include "format/rowcol/encoder.h"
#include "proto/dbserver.pb.h"
#include "table/data/row_updates.h"
#include "table/ops/follow_tablet.h"
#include "table/ops/row_ops.h"
#include "table/putbuf/buffered_put.h"
#include "table/request/api_common.h"
#include "table/request/put_row.h"
#include "trace/error_text.h"
#include "trace/trace.h"
#include "trace/xor_crc32.h"

namespace vekt::fs {
namespace {

// The encoder's sink: a write that does not fit is refused whole and marks the buffer.
void CopyTempBytes(void* arg, const char* bytes, size_t len) {
  auto* buf = static_cast<TempBuf*>(arg);
  if (buf->off + len > buf->len || buf->off + len < buf->off) {
    VEKT_TRACE(ApiCommon, Err,
               "CopyTempBytes buffer overflow off = %lld, len = %lld, totalLength = %lld", buf->off,
               len, buf->len);
    buf->overflow = true;
    return;
  }
  memcpy(buf->buffer + buf->off, bytes, len);
  buf->off += len;
}

struct CheckAndPutNotes {
  const std::string& table;
  const CheckAndPutResponse* reply;
  void Range() const {
    VEKT_TRACE(ApiCommon, Debug,
               "Table %s, ERANGE in checkAndPutOrDelete operation. Retrying with new tablet.",
               table);
  }
  void Moved() const {
    VEKT_TRACE(ApiCommon, Debug,
               "Table %s, ESTALE in checkAndPutOrDelete operation. Retrying with new tablet.",
               table);
  }
  void Unmoved() const {
    VEKT_TRACE(ApiCommon, Err,
               "Error in checkAndPutOrDelete operation for table %s, error %s(%lld)", table,
               "Stale File handle", ESTALE);
  }
  void Failed(int err) const {
    if (err == EOPNOTSUPP) {
      VEKT_TRACE(ApiCommon, Err,
                 "Cannot perform checkAndPutOrDelete since the bulkload attributeis set on the "
                 "table");
    }
    VEKT_TRACE(
        ApiCommon, Err,
        "Error in checkAndPutOrDelete operation for table %s, error %s %lld putExecuted=%lld",
        table, STRERROR(err), err, reply->executedput() ? 1 : 0);
  }
};

// The mutation's cells into `putdata`, with the checksum of key and cells. -EINVAL for a row that
// does not encode or does not fit the room its own counts promise.
int EncodeMutation(ApiCommonPut* put, std::string_view key, bool isJson, const std::string& name,
                   CheckAndPutRequest& request) {
  const int64_t numFamilies = put->getNumFamilies();
  const int64_t payloadLength = PutSizeEstimate(*put);
  const int64_t room = payloadLength - static_cast<int64_t>(key.size()) + 32;
  TempBuf buf;
  buf.len = room > 32 ? static_cast<size_t>(room) : 32;
  const std::unique_ptr<char[]> bytes(new char[buf.len]);
  buf.buffer = bytes.get();
  RowColEncoder encoder;
  encoder.Init(CopyTempBytes, &buf, 0, false, false, false, nullptr);
  VEKT_TRACE(ApiCommon, Debug,
             "CheckAndPutOrDeleteRPC: table %s, numFamilies: %lld, payLoadLength = %llu, "
             "tempbuf.off = %llu, tempbuf.length = %llu",
             name, numFamilies, payloadLength, buf.off, buf.len);
  if (put->encodeRow(&encoder, &buf, &request, isJson) != 0 || buf.overflow) {
    VEKT_TRACE(ApiCommon, Err, "Invalid CheckAndPutOrDelete request for table %s", name);
    return -EINVAL;
  }
  request.set_putcrc(XorCrc32::Of(key.data(), key.size()) ^
                     XorCrc32::Of(buf.buffer, buf.off, key.size()));
  request.set_putdata(buf.buffer, buf.off);
  request.set_putisdelete(false);
  return 0;
}

}  // namespace

int apiCommonCheckAndPutOrDeleteRPC(ApiCommonPut* put, OpTable& table, bool shouldFlush,
                                    const StringRef* key, int familyId, const StringRef* column,
                                    const StringRef* value, bool useCf) {
  const std::string name = table.name();
  const Fid fid = table.inode().primaryFid();
  VEKT_TRACE(ApiCommon, Debug,
             "-- Enter API CheckAndPutOrDeleteRPC -- table %s, fid = %llu.%llu.%llu", name,
             VEKT_FID(fid));
  const std::string_view row = key->view();
  CheckAndPutRequest request;
  request.set_key(row.data(), row.size());
  if (useCf) request.set_family(familyId);
  if (column != nullptr) request.set_qualifier(column->data(), column->size());
  if (value != nullptr) request.set_value(value->data(), value->size());
  const uint8_t type = put->getType();
  if (isBufferedType(type)) {
    VEKT_TRACE(ApiCommon, Err,
               "CheckAndPutOrDelete does not support buffered put, the put type is %c",
               static_cast<char>(type));
    return -EINVAL;
  }
  if (isRowDeleteType(type)) {
    request.set_putcrc(XorCrc32::Of(row.data(), row.size()));
    request.set_putisdelete(true);
  } else if (const int err = EncodeMutation(put, row, table.isJson(), name, request)) {
    return err;
  }

  // Unlike the other single-row operations, a check-and-put goes on after a failed flush.
  if (shouldFlush) (void)FlushRowRange(table, row, name);
  bool updateSchema = false;
  CheckAndPutResponse reply;
  TabletEntry tablet;
  int err = table.state.GetTabletEntry(row, &tablet);
  if (err == 0) {
    err = FollowTablet(
        table, row, tablet,
        [&](const TabletEntry& to) {
          request.set_schemaversion(table.schemaVersion());
          reply.Clear();
          const int sent = DBCheckAndPutRPC(table.core, table.ref(), to.fid(), &request, &reply);
          if (reply.schemaversionold()) updateSchema = true;
          return sent;
        },
        CheckAndPutNotes{name, &reply});
  }
  if (updateSchema) RefreshSchema(table);
  // A reply may report the mutation made along with an error; the mutation counts as made.
  if (reply.has_executedput() && reply.executedput()) put->setStatus(1);
  VEKT_TRACE(ApiCommon, Debug,
             "-- Exit API CheckAndPutOrDeleteRPC table %s, fid = %llu.%llu.%llu err=%lld", name,
             VEKT_FID(fid), err);
  return err;
}

}  // namespace vekt::fs
