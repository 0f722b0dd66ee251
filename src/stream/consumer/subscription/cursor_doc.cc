/*
 * Decodes a committed cursor from its document, taking the field names from the protobuf defaults
 * instance and reading offset and metadata independently of each other.
 */
#include "stream/consumer/subscription/cursor_doc.h"

#include <cerrno>

#include "format/document/json_record.h"
#include "proto/runnelserver.pb.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {

int DecodeCursor(StringRef key, bool found, const JsonValue* cursors, int64_t* offset,
                 std::string* metadata) {
  const RunnelInternalDefaults& names = RunnelInternalDefaults::default_instance();
  // An array is turned down along with null and scalars, since the look-ups below go by field
  // name.
  JsonRecordBase* map = cursors != nullptr && cursors->IsDocument() && !cursors->IsArray()
                            ? cursors->GetDocument()
                            : nullptr;
  if (map == nullptr) {
    VEKT_TRACE(StreamsListener, Debug, "GET cursor for key %s returned empty rec", Printable(key));
    return found ? EINVAL : ENOMSG;
  }
  int64_t committed = 0;
  const int err = map->getLong(StringRef(names.fcursor()), &committed) == 0 ? 0 : EINVAL;
  // Written only on success, so the caller's value survives a missing or unreadable offset.
  if (err == 0) *offset = committed;
  if (metadata != nullptr) {
    const StringValue* md = map->getString(StringRef(names.fmetadata()));
    if (md != nullptr && md->len > 0) {
      metadata->assign(reinterpret_cast<const char*>(md->data), md->len);
    }
  }
  return err;
}

}  // namespace vekt::fs
