// A scanned topic-metadata row decoded whole into its entry, for the scans that read a stream's
// topic rows themselves: a pattern watch's and the topic listing.
#pragma once

namespace vekt::fs {

class Arena;
class RunnelClient;
class RunnelStreamInfo;
class RunnelTopicMetaEntry;
struct ScannedRow;

// Fills `entry` from `row`, a row of the stream's table, decoding in `arena`; the partitions'
// maxima are the stream's initial ones. EIO when the row's families do not decode (the table's
// family map missing included), EINVAL when they hold no topic record.
[[nodiscard]] int DecodeScannedTopicMeta(RunnelClient& client, RunnelStreamInfo* sinfo,
                                         const ScannedRow& row, Arena* arena,
                                         RunnelTopicMetaEntry* entry);

}  // namespace vekt::fs
