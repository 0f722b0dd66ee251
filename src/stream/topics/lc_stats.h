// Compaction statistics of a topic's partitions, as the file servers that compact it record them
// in the topic's compaction row, in the partition-assignment family:
//
//   {"partitionAssigns": {"lcStats": {"lcNumFeeds": long,
//                                     "\x03p<id, 3 or more hex digits>": {"lcFeedId": long,
//                                         "lastLcTime": long, "lastLcCompactTime": long,
//                                         "lcStatus": byte}, ...}}}
//
// The client only reads them. Reentrant.
#pragma once

#include "base/string_ref.h"

namespace vekt::fs {

class Arena;
class JsonRecord;
class LogCompactionProgress;
class RunnelTopicMetaEntry;

// The progress of `te` before its row is read: one status per partition of the topic, carrying
// only the partition id.
void PrepareLcProgress(RunnelTopicMetaEntry* te);

// Fills the prepared statuses from the record of the compaction row. True when the record was
// decoded or carries no statistics yet; false when it cannot be read, the statuses filled before
// the fault kept. Statistics for more partitions than were prepared are read only for those; a
// status outside the known ones is left unset.
[[nodiscard]] bool JsonRecToLcStats(StringRef topicName, JsonRecord* rec, Arena* arena,
                                    LogCompactionProgress* progress);

}  // namespace vekt::fs
