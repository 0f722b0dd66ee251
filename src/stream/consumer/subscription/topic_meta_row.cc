/*
 * Turns one scanned table row into a topic metadata entry: the value bytes are cut into per-family
 * pieces, the pieces are decoded into a JSON record, and the record is converted into the entry.
 */
#include "stream/consumer/subscription/topic_meta_row.h"

#include <cerrno>
#include <string_view>

#include "base/arena.h"
#include "client/vek_client.h"
#include "file/inode/inode.h"
#include "format/document/json_record.h"
#include "format/in_arena.h"
#include "stream/client/runnel_client.h"
#include "stream/client/stream_info.h"
#include "stream/topics/topic_rows.h"
#include "table/document/json_codec.h"
#include "table/document/row_pieces.h"
#include "table/scan/scan_batch.h"

namespace vekt::fs {

int DecodeScannedTopicMeta(RunnelClient& client, RunnelStreamInfo* sinfo, const ScannedRow& row,
                           Arena* arena, RunnelTopicMetaEntry* entry) {
  // The pieces are decoded before the scanner moves on, so they may point into its batch.
  PerCFRowCol** pieces = nullptr;
  // The value follows the key in `data`: with a 10-byte key it starts at data + 10.
  int err = CutRowPieces(arena, std::string_view(row.data + row.keyLength, row.rowLength),
                         row.families, row.fIds, row.fLengths, false, &pieces);
  auto* record = NewInArena<JsonRecord>(arena, row.data, row.keyLength, arena, false, false, false);
  if (err == 0) {
    VekClient& vek = *sinfo->vekClient();
    err = JsonCoDec::decode(arena, vek.TableStateOf(*sinfo->inode()), pieces, row.families, record);
  }
  // A failure to cut and a failure to decode both become EIO, which CollectRegexTopicPA passes on,
  // while it skips a row that gives EINVAL.
  if (err != 0) return EIO;
  return JsonRecToTopicMeta(client, sinfo, StringRef(), record, arena, entry, false) ? 0 : EINVAL;
}

}  // namespace vekt::fs
