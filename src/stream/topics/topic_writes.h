// Writes of topic rows. No lock guards a row: every write is a conditional put on the stream's
// table, applied only if no row has the key yet (a new topic) or if the stored update sequence is
// still the one read (any other change). A writer whose put was not applied has lost a race to
// another writer, in this process or another; it reads the row again and decides afresh, without
// limit or pause.
//
// Topics are created, re-created over a deleted row or taken over by a changelog whose source
// table matches; a changelog topic's source families are merged with those its table has now.
// Reentrant; blocking.
#pragma once

#include <functional>
#include <span>

#include "base/string_ref.h"
#include "vekt/export.h"

namespace vekt::fs {

enum RunnelTimestampType : int;
class CDCInfo;
class ColumnFamily;
class FidMsg;
class RunnelClient;
class RunnelStreamInfo;
class RunnelTopicMetaEntry;
class TableUpstreamDesc;
class VekClient;

// Most partitions of a topic: its message keys hold three hex digits of the partition id.
inline constexpr int kMaxFeedsPerTopic = 4095;

// Writes `newEntry` under `topicKey` if the row is absent (no `oldEntry`) or its stored update
// sequence is still `oldEntry`'s. 0 with `*putExecutedp` telling whether it was written (false: a
// lost race), or the put's error. `newEntry` stays unchanged until this returns.
[[nodiscard]] int CheckAndPutTopicEntry(RunnelClient& client, RunnelStreamInfo* sinfo,
                                        StringRef topicKey, int topicMetaFamilyId,
                                        const RunnelTopicMetaEntry* oldEntry,
                                        const RunnelTopicMetaEntry& newEntry, bool* putExecutedp);

// What an editor of a topic row makes of the row it read (`readStatus` 0 or the lookup's error):
// finish with `result`, or write the row it built into `next`, as a new row when `asNew`.
struct RowDecision {
  bool write = false;
  int result = 0;
  bool asNew = false;
};
using DecideRow = std::function<RowDecision(int readStatus, const RunnelTopicMetaEntry& read,
                                            RunnelTopicMetaEntry* next)>;

// How an edit ended.
enum class EditEnd { kDecided, kWritten, kPutFailed };

// The one loop of every topic-row edit: read (as the client's user with `setUser`), decide, write
// under the condition of what was read, and on a lost race read again and decide afresh. The
// decision's result, the put's error, or 0 once written, the row in `*written`.
[[nodiscard]] int EditTopicRow(RunnelClient& client, RunnelStreamInfo* sinfo, StringRef topicKey,
                               int topicMetaFamilyId, const DecideRow& decide,
                               RunnelTopicMetaEntry* written, EditEnd* end, bool setUser = true);

// A changelog topic's settings, when it is one.
struct TopicSource {
  std::span<const ColumnFamily> families;           // its source table's families
  const TableUpstreamDesc* upstreamDesc = nullptr;  // its source table
  bool useExistingTopic = false;                    // take over a topic with no source table
  const CDCInfo* cdcInfo = nullptr;                 // what its records carry
};

// Creates topic `topicName` in `streamName` with `numFeeds` partitions (0: the stream's default)
// and `ttype` (NoTimestampType: the stream's default). A deleted topic is created afresh with the
// next instance id. An existing topic is taken over by a changelog of the same source table, its
// families merged, or of none with `useExistingTopic`; else EEXIST. ENOENT for a missing topic with
// `useExistingTopic`; EPERM for an implicit creation (`isAutoCreate`) that the stream does not
// allow; EINVAL for a bad name, a bad timestamp type, a count above 4095, a row to be written
// afresh with no partitions or a family id given twice. `entryp`, if given, receives the row
// written or found (cleared on the other errors).
[[nodiscard]] int MatchOrCreateTopicInternal(RunnelClient& client, StringRef streamName,
                                             StringRef topicName, int numFeeds,
                                             RunnelTimestampType ttype, bool isAutoCreate,
                                             const TopicSource& source,
                                             RunnelTopicMetaEntry* entryp);
// A plain topic.
[[nodiscard]] int CreateTopicInternal(RunnelClient& client, StringRef streamName,
                                      StringRef topicName, int numFeeds,
                                      const RunnelTimestampType& ttype, bool isAutoCreate,
                                      RunnelTopicMetaEntry* entryp);

// For other components: the first row of a new topic in the stream table `streamFid`, opened
// through `vekClient`, with the count and type as given; 0 also when the row exists already (then
// nothing is written). EINVAL for a bad name, a count above 4095 or a bad timestamp type.
[[nodiscard]] VEKT_EXPORT int CreateNewTopicWithStreamFid(const FidMsg& streamFid,
                                                          StringRef topicName, int numFeeds,
                                                          RunnelTimestampType ttype,
                                                          VekClient* vekClient);

// Whether two capture settings describe the same records: the data types (absent counting as
// none) and the included fields in order, not the version.
VEKT_EXPORT bool CDCInfoEquals(const CDCInfo& cdcInfo1, const CDCInfo& cdcInfo2);

// Brings the source families of the topic `topicFullName` ("stream:topic") up to date with
// `srcCfList`. 0 also when nothing needs writing; EINVAL for an empty list, a bad name or a family
// id given twice; ENOENT for a missing or deleted topic.
[[nodiscard]] VEKT_EXPORT int MergeTopicEntryColumnFamily(RunnelClient& client,
                                                          StringRef topicFullName,
                                                          const ColumnFamily* srcCfList,
                                                          int srcCfListSize);

}  // namespace vekt::fs
