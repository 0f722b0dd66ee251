/*
 * Carries compaction statistics from a decoded JSON record into a topic entry's progress.
 * PrepareLcProgress has to run first: JsonRecToLcStats adds no statuses of its own, but takes the
 * partition id from each prepared one, builds a field name from it and looks that field up. A
 * partition without a field is normal, while a field of the wrong type ends the reading.
 */
#include "stream/topics/lc_stats.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "format/document/field_type.h"
#include "format/document/json_record.h"
#include "proto/runnelserver.pb.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// The default values of this message's fields serve as the JSON field names.
const RunnelInternalDefaults& Names() { return RunnelInternalDefaults::default_instance(); }

// A field that must hold exactly this type of integer; EINVAL for anything else, absent included.
int ReadInteger(JsonRecord& rec, const std::string& name, FIELDTYPE type, int64_t* number) {
  JsonValue* value = rec.getValue(name);
  // The number is written only past this test, so a failed read leaves it alone. The type must
  // match exactly: a byte where a long is asked for is refused.
  if (value == nullptr || value->GetType() != type) return EINVAL;
  *number = value->INT64Value();
  return 0;
}

}  // namespace

void PrepareLcProgress(RunnelTopicMetaEntry* te) {
  LogCompactionProgress& progress = *te->mutable_lcprogress();
  progress.set_numfeeds(te->feedids_size());
  // Appends, so a second call on the same entry would double the statuses.
  for (int32_t feed : te->feedids()) progress.add_topicfeedlcstatus()->set_feedid(feed);
}

bool JsonRecToLcStats(StringRef /*topicName*/, JsonRecord* rec, Arena* arena,
                      LogCompactionProgress* progress) {
  const RunnelInternalDefaults& v = Names();
  JsonValue* assignsValue = rec->getValue(v.cffeedassigns());
  // A record without the family counts as unreadable, unlike a family that merely lacks the
  // statistics.
  if (assignsValue == nullptr) return false;
  JsonRecord* assigns = JsonRecord::GetJsonRecordfromValue(assignsValue, arena);
  if (assigns == nullptr) return false;
  JsonValue* statsValue = assigns->getValue(v.fassignlcstats());
  if (statsValue == nullptr) return true;  // nothing compacted yet
  if (statsValue->GetType() != FIELD_TYPE_DOCUMENT) return false;
  JsonRecord* stats = JsonRecord::GetJsonRecordfromValue(statsValue, arena);
  if (stats == nullptr) return false;

  int64_t number = 0;
  if (int err = ReadInteger(*stats, v.fassignlcnumfeeds(), FIELD_TYPE_INT64, &number); err != 0) {
    VEKT_TRACE(StreamsClient, Err, "json record->src get numfeeds falied, err(%d)", err);
    return false;
  }
  const auto count = static_cast<int32_t>(number);
  progress->set_numfeeds(count);
  // The smaller count rules: 6 recorded and 4 prepared reads 4, while numfeeds stays 6; 2 recorded
  // leaves the last two prepared statuses as they were.
  for (int i = 0; i < count && i < progress->topicfeedlcstatus_size(); ++i) {
    LcPartitionStatus& status = *progress->mutable_topicfeedlcstatus(i);
    char name[32];
    // The id is padded to three hex digits and takes more when it needs them: 10 ends the name in
    // 00a, 4096 in 1000.
    std::snprintf(name, sizeof(name), "%c%s%03x", static_cast<char>(v.rowkeytypestring()),
                  v.keyprefixfeedid().c_str(), static_cast<unsigned>(status.feedid()));
    JsonValue* feedValue = stats->getValue(name);
    // A partition without a field keeps its prepared status, which holds the id alone.
    if (feedValue == nullptr) continue;
    if (feedValue->GetType() != FIELD_TYPE_DOCUMENT) return false;
    JsonRecord* feed = JsonRecord::GetJsonRecordfromValue(feedValue, arena);
    if (feed == nullptr) return false;

    // All four numbers are read before the first is stored, so a fault leaves this partition's
    // status as prepared, not half filled.
    int64_t feedId = 0, lastTime = 0, compactTime = 0, lcStatus = 0;
    if (int err = ReadInteger(*feed, v.fassignlcfeedid(), FIELD_TYPE_INT64, &feedId); err != 0) {
      VEKT_TRACE(StreamsClient, Err, "json record->src get lcfeedid falied, err(%d)", err);
      return false;
    }
    if (int err = ReadInteger(*feed, v.fassignlastlctime(), FIELD_TYPE_INT64, &lastTime);
        err != 0) {
      VEKT_TRACE(StreamsClient, Err, "json record->src get lastlctime falied, err(%d)", err);
      return false;
    }
    if (int err = ReadInteger(*feed, v.fassignlastlccompacttime(), FIELD_TYPE_INT64, &compactTime);
        err != 0) {
      VEKT_TRACE(StreamsClient, Err, "json record->src get lastlccompacttime falied, err(%d)", err);
      return false;
    }
    if (int err = ReadInteger(*feed, v.fassignlcstatus(), FIELD_TYPE_INT8, &lcStatus); err != 0) {
      VEKT_TRACE(StreamsClient, Err, "json record->src get lcstatus falied, err(%d)", err);
      return false;
    }
    status.set_feedid(static_cast<int32_t>(feedId));
    status.set_lastlctimems(static_cast<uint64_t>(lastTime));
    status.set_lastlccompactedtimems(static_cast<uint64_t>(compactTime));
    if (LogCompactionStatus_IsValid(static_cast<int>(lcStatus))) {
      status.set_lcstatus(static_cast<LogCompactionStatus>(lcStatus));
    }
  }
  return true;
}

}  // namespace vekt::fs
