// A topic's metadata row and its entry in memory. The row holds one document in the "topicMeta"
// family: the instance id, the update sequence that conditional writes compare, the deleted flag,
// the timestamp type, the partition ids and, for a topic fed by a table's change log, its tag.
//
//   {"topicMeta": {"topicUniq": long, "updateSeq": long, "isDeleted": bool, "ttype": long,
//                  "feedIds": [long], "tag": {...}}}
//
// The tag's layout is the one its reader in cdc/topic_tag.h reads. The per-partition maxima and
// the compaction progress are not stored here; the upstream table's fid never is.
//
// Records are built in the caller's arena and refer to the caller's key and entry, which must stay
// unchanged until the record has been used. Reentrant.
#pragma once

#include <cstdint>
#include <vector>

#include "base/string_ref.h"

namespace vekt::fs {

class Arena;
class JsonRecord;
class RunnelClient;
class RunnelStreamInfo;
class RunnelTopicMetaEntry;

// The row record of `te` under `topicKey`, ready for a put. Unset scalars are written with their
// defaults; a family without a JSON path gets "" in the paths when another family has one.
JsonRecord* TopicMetaEntryToJsonRec(StringRef topicKey, const RunnelTopicMetaEntry& te,
                                    Arena* arena);

// Fills `te` from a row read back, every partition's maximum `maxSeqInit`; false, leaving `te` as
// it was, for a record without a topic document or with a partition id that is no integer. Reads
// nothing but the record.
[[nodiscard]] bool DecodeTopicMetaRecord(JsonRecord* jrec, Arena* arena, int64_t maxSeqInit,
                                         RunnelTopicMetaEntry* te);

// Fills `te` from a row read back; false, leaving `te` as it was, for a record without a topic
// document or with a partition id that is no integer. With `populateMaxSeqNum` each partition's
// highest sequence is asked of the tablets (under the client's user); a partition whose walk fails
// gets the stream's initial maximum, -1 or 0, and its position is listed in `unsettled` if given.
// Otherwise every maximum is that initial value.
[[nodiscard]] bool JsonRecToTopicMeta(RunnelClient& client, RunnelStreamInfo* sinfo,
                                      StringRef topicName, JsonRecord* jrec, Arena* arena,
                                      RunnelTopicMetaEntry* te, bool populateMaxSeqNum,
                                      std::vector<int>* unsettled = nullptr);

}  // namespace vekt::fs
