/*
 * Creates topics and merges column families into existing ones by conditional puts on the topic's
 * metadata row. A put carries a condition, either that no row exists or that the update sequence
 * is still the one that was read, so two writers cannot silently overwrite each other.
 * EditTopicRow runs the cycle of lookup, decision and put, and starts again when the condition no
 * longer holds; the public operations supply the decision as a callback.
 * CreateNewTopicWithStreamFid works without a client and makes a single put instead. A stream
 * taken from the client is given back through CloseStream together with the result, on success and
 * on failure.
 */
#include "stream/topics/topic_writes.h"

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "base/arena.h"
#include "client/vek_client.h"
#include "file/inode/inode.h"
#include "format/stream/keys.h"
#include "proto/dbfilters.pb.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelcommon.pb.h"
#include "proto/runnelserver.pb.h"
#include "stream/client/runnel_client.h"
#include "stream/client/stream_info.h"
#include "stream/topics/family_merge.h"
#include "stream/topics/topic_filters.h"
#include "stream/topics/topic_lookup.h"
#include "stream/topics/topic_names.h"
#include "stream/topics/topic_rows.h"
#include "table/admin/table_admin.h"
#include "table/admin/table_open.h"
#include "table/admin/table_schema.h"
#include "table/document/document_ops.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

const RunnelInternalDefaults& Names() { return RunnelInternalDefaults::default_instance(); }

// Both ends are included, so NoTimestampType itself passes: a stream without a default type can
// still get topics.
bool IsTimestampType(int ttype) { return ttype >= NoTimestampType && ttype <= LogAppendTime; }

// A row key that goes with its scope.
class OwnedKey {
 public:
  // Takes over the encoded key's memory, which must not be released elsewhere.
  explicit OwnedKey(StringRef key) : key_(key) {}
  // Not copyable, because two owners would release the same memory twice.
  OwnedKey(const OwnedKey&) = delete;
  OwnedKey& operator=(const OwnedKey&) = delete;
  ~OwnedKey() { key_.ReleaseMem(); }
  // The view is good only as long as this object lives, so the owner has to outlast the edit or
  // put that uses the key.
  StringRef get() const { return key_; }

 private:
  StringRef key_;
};

// One conditional put of a topic row on `table`.
int PutTopicRow(VekClient& vek, Inode& table, bool isChangelog, StringRef topicKey,
                const FilterMsg& condition, const RunnelTopicMetaEntry& entry, bool* putExecutedp) {
  // Holds the record until the put has returned. The record also refers to the key and the entry,
  // so both must stay unchanged for the whole call.
  Arena arena;
  // The put takes its filter through a pointer to non-const, so it gets a copy and the caller's
  // condition stays as it was.
  FilterMsg filter = condition;
  FilterMsg* filterp = &filter;
  JsonRecord* putRec = TopicMetaEntryToJsonRec(topicKey, entry, &arena);
  int* putErrs = nullptr;
  bool* putExecStatus = nullptr;
  OpTable op = vek.OpTableOf(table);
  int err =
      jsonCheckAndPut(op, &arena, &filterp, &putRec, 1, &putErrs, &putExecStatus, isChangelog);
  // Failure can show in two places: the result of the call as a whole and the error of the single
  // row in it. The row's error is looked at once the call itself has succeeded.
  if (err == 0 && putErrs != nullptr) err = putErrs[0];
  // A condition that did not hold is no error: the result is 0 and the flag is false, which is how
  // a caller tells a lost race from a failed put. On an error the flag is not touched, so callers
  // set it to false beforehand.
  if (err == 0) {
    *putExecutedp = putExecStatus != nullptr && putExecStatus[0];
    return 0;
  }
  VEKT_TRACE(StreamsClient, Err, "jsonCheckAndPut for stream %s failed with err %s (%lld)",
             table.name().c_str(), STRERROR(err), static_cast<long long>(err));
  return err;
}

// Ends an edit without a put; the result given here is what EditTopicRow returns.
RowDecision Finish(int result) { return {.result = result}; }

const char* YesNo(bool flag) { return flag ? "true" : "false"; }

void AddFamilies(std::span<const ColumnFamily> families, RunnelTopicMetaEntryTag* tag) {
  for (const ColumnFamily& family : families) {
    *tag->add_srccolumnfamilymap() = family;
    VEKT_TRACE(StreamsClient, Debug, "%s",
               ("create id(" + std::to_string(family.id()) + ") name (" + family.name() +
                ") jpath (" + family.jsonpath() + ")")
                   .c_str());
  }
}

}  // namespace

// An optimistic edit. Say the row's update sequence is 7 and two editors both read it and prepare
// 8. The first put succeeds; the second finds 8 where it expects 7, is not executed, and its
// editor reads again and prepares 9. The callback may therefore run several times and must base
// each decision on the row it is given, not on an earlier round.
int EditTopicRow(RunnelClient& client, RunnelStreamInfo* sinfo, StringRef topicKey,
                 int topicMetaFamilyId, const DecideRow& decide, RunnelTopicMetaEntry* written,
                 EditEnd* end, bool setUser) {
  *end = EditEnd::kDecided;
  for (;;) {
    // Both entries are declared inside the loop, so nothing from a lost round gets into the next
    // one.
    RunnelTopicMetaEntry read;
    const int status = LookupTopicMetaEntry(client, sinfo, setUser, topicKey, {}, false, &read);
    RunnelTopicMetaEntry next;
    // The callback sees the lookup's status as well, errors included. That lets a creator treat
    // ENOENT as a reason to write, while a merge treats it as a failure.
    const RowDecision decision = decide(status, read, &next);
    if (!decision.write) return decision.result;
    bool putExecuted = false;
    // With `asNew` the put requires that no row exists; otherwise it compares the update sequence
    // just read. The callback must store a different sequence in `next`, or other editors would
    // not notice this write.
    const int err = CheckAndPutTopicEntry(client, sinfo, topicKey, topicMetaFamilyId,
                                          decision.asNew ? nullptr : &read, next, &putExecuted);
    if (err != 0) {
      *end = EditEnd::kPutFailed;
      return err;
    }
    // `written` is filled here and nowhere else, so a caller may use it only when `end` is
    // kWritten.
    if (putExecuted) {
      *end = EditEnd::kWritten;
      *written = std::move(next);
      return 0;
    }
    VEKT_TRACE(StreamsClient, Info, "checkAndPut hit a race, retrying op");
  }
}

// A null `oldEntry` stands for a topic that has no row yet. A deleted topic still has its row, so
// bringing it back needs the entry that was read, not null.
int CheckAndPutTopicEntry(RunnelClient& client, RunnelStreamInfo* sinfo, StringRef topicKey,
                          int topicMetaFamilyId, const RunnelTopicMetaEntry* oldEntry,
                          const RunnelTopicMetaEntry& newEntry, bool* putExecutedp) {
  *putExecutedp = false;
  // Given to the filter builder below, so it has to live until the put has used the condition.
  Arena arena;
  FilterMsg filter;
  if (oldEntry == nullptr) {
    BuildFilterForDocExistence(&filter, false, topicMetaFamilyId);
  } else {
    // Comparing the update sequence alone is enough to cover the whole entry, since the edits in
    // this file raise it by one with each change.
    BuildFilterForLongValueMatch(&filter, EQUAL, topicMetaFamilyId,
                                 StringRef(Names().ftopicupdateseqwithv()), oldEntry->updateseq(),
                                 &arena);
  }
  return PutTopicRow(*sinfo->vekClient(), *sinfo->inode(), client.isChangelog(), topicKey, filter,
                     newEntry, putExecutedp);
}

// Creates the topic, brings back a deleted one, or takes over an existing one for the caller's
// source table. An existing topic that may not be taken over gives EEXIST together with its stored
// entry, so the caller can look at what is there. If `entryp` is given, it is cleared first and
// stays empty after failures that come before the row is read.
int MatchOrCreateTopicInternal(RunnelClient& client, StringRef streamName, StringRef topicName,
                               int numFeeds, RunnelTimestampType ttype, bool isAutoCreate,
                               const TopicSource& source, RunnelTopicMetaEntry* entryp) {
  if (entryp != nullptr) entryp->Clear();
  RunnelStreamInfo* sinfo = nullptr;
  int topicMetaFamilyId = 0;
  bool autoCreateAllowed = false;
  int defaultFeeds = 0;
  RunnelTimestampType defaultType = NoTimestampType;
  if (int err = client.GetStreamInodeAndDefaults(streamName, false, &sinfo, &topicMetaFamilyId,
                                                 &autoCreateAllowed, &defaultFeeds, &defaultType);
      err != 0) {
    VEKT_TRACE(StreamsClient, Err, "GetStreamInode for stream %s failed with err %d",
               Printable(streamName), err);
    client.CloseStream(sinfo, err);
    return err;
  }
  const std::string table = sinfo->inode()->name();
  // Zero partitions and NoTimestampType ask for the stream's defaults: 0 with a default of 3
  // becomes 3, while an explicit 1 stays 1. A negative count is kept as it is and turned down
  // later if the topic has to be made.
  const int count = numFeeds == 0 ? defaultFeeds : numFeeds;
  const RunnelTimestampType type = ttype == NoTimestampType ? defaultType : ttype;

  // The work sits in a lambda so that its many returns all lead to the single CloseStream below,
  // after the key and the other locals have been released.
  const auto create = [&]() -> int {
    // The upper limit and the type are checked before the row is read, so they also apply when the
    // topic exists. The lower limit has to wait until it is known whether partitions will be made.
    if (count > kMaxFeedsPerTopic) {
      VEKT_TRACE(StreamsClient, Err, "Topic %s cannot have more than %d partitions",
                 Printable(topicName), kMaxFeedsPerTopic);
      return EINVAL;
    }
    if (!IsTimestampType(type)) {
      VEKT_TRACE(StreamsClient, Err, "Topic %s cannot have timestamp type %d", Printable(topicName),
                 static_cast<int>(type));
      return EINVAL;
    }
    if (CheckTopicNameIsValid(topicName) != 0) {
      VEKT_TRACE(StreamsClient, Err, "Invalid topicName %s", Printable(topicName));
      return EINVAL;
    }
    std::vector<ColumnFamily> families;
    // The merge works on this sorted copy, and a list that cannot be sorted ends the call before
    // any lookup.
    if (int err = SortFamilyList(source.families, &families); err != 0) return err;
    const TableUpstreamDesc* upstream = source.upstreamDesc;
    const std::string callerUuid = upstream != nullptr ? upstream->tableuuid() : "";
    const bool canoverwrite = source.useExistingTopic;
    OwnedKey topicKey(client.keyFormat().EncodeTopicMetaKey(topicName, false));

    // A row made from nothing, as a new topic's first or over a deleted one.
    const auto fresh = [&](RunnelTopicMetaEntry* next) {
      if (upstream != nullptr) *next->mutable_tag()->mutable_upstreamdesc() = *upstream;
      if (!families.empty()) AddFamilies(families, next->mutable_tag());
      for (int i = 0; i < count; ++i) next->add_feedids(i);
      next->set_timestamptype(type);
    };
    // Hands out the stored entry and refuses with EEXIST; nothing is written.
    const auto notReused = [&](const RunnelTopicMetaEntry& read) {
      const bool stored = read.has_tag() && read.tag().has_upstreamdesc();
      VEKT_TRACE(StreamsClient, Info, "topic %s already exists in stream %s with tableuuid %s",
                 Printable(topicName), table.c_str(),
                 Printable(stored ? read.tag().upstreamdesc().tableuuid() : std::string()));
      if (entryp != nullptr) *entryp = read;
      return Finish(EEXIST);
    };

    // Sorts the row into three cases: no row, a deleted topic, and a live one that may be reused.
    // Each fills `next`, and the checks after them apply to whatever is about to be written. The
    // captured values are the caller's input and do not change between rounds, so running it again
    // after a lost race is harmless.
    const DecideRow decide = [&](int status, const RunnelTopicMetaEntry& read,
                                 RunnelTopicMetaEntry* next) -> RowDecision {
      RowDecision decision{.write = true};
      if (status != 0 && status != ENOENT) return Finish(status);
      const bool madeAfresh = status == ENOENT || read.isdeleted();
      if (status == ENOENT) {
        // A caller that insists on an existing topic gets ENOENT instead of a new one.
        if (canoverwrite) {
          VEKT_TRACE(StreamsClient, Err,
                     "topic %s not found in %s with tableuuid %s, but useExistingTopic is true",
                     Printable(topicName), table.c_str(), "");
          if (entryp != nullptr) *entryp = read;
          return Finish(ENOENT);
        }
        fresh(next);
        next->set_topicuniq(1);
        next->set_updateseq(1);
        // Selects the condition that no row exists. If another writer creates the topic first, the
        // put is not executed and the next round sees that topic as an existing one.
        decision.asNew = true;
      } else if (read.isdeleted()) {
        fresh(next);
        // A new instance id separates the new topic from the deleted one, because message keys are
        // encoded with it. A deleted row with id 2 and sequence 9 is replaced by id 3 and sequence
        // 10, on condition that the stored sequence is still 9. Nothing else is carried over.
        next->set_topicuniq(read.topicuniq() + 1);
        next->set_updateseq(read.updateseq() + 1);
      } else {
        // Without a source table there is nothing to match, so a plain creation ends in EEXIST for
        // any live topic.
        if (upstream == nullptr) return notReused(read);
        const RunnelTopicMetaEntryTag& storedTag =
            read.has_tag() ? read.tag() : RunnelTopicMetaEntryTag::default_instance();
        // Tells a uuid that is stored but empty from one that was never stored; the message fields
        // alone would read the same.
        const bool hasUuid =
            storedTag.has_upstreamdesc() && storedTag.upstreamdesc().has_tableuuid();
        const std::string& storedUuid = storedTag.upstreamdesc().tableuuid();
        RunnelTopicMetaEntryTag newTag;
        // The empty uuid is tested before equality. In the other order a caller with an empty uuid
        // would count as the same table and skip the useExistingTopic check.
        if (hasUuid && storedUuid.empty()) {
          VEKT_TRACE(StreamsClient, Info,
                     "Existing topic has an empty tableuuid, useExistingTopic flag is %s: reuse "
                     "topic %s, stream %s, tableuuid %s",
                     YesNo(canoverwrite), Printable(topicName), Printable(streamName),
                     Printable(callerUuid));
          if (!canoverwrite) return notReused(read);
        } else if (hasUuid && storedUuid == callerUuid) {
          // The same source table may reuse its topic whatever the flag says, which makes
          // repeating a creation harmless.
          VEKT_TRACE(StreamsClient, Info,
                     "Existing topic has the same tableuuid, reuse: Create topic %s, stream %s, "
                     "tableuuid %s",
                     Printable(topicName), Printable(streamName), Printable(callerUuid));
          // The merge reports that there is nothing to change, so the call succeeds with the
          // stored entry and without a put, and the update sequence stays as it is.
          if (!MergeColumnFamily(families, storedTag, &newTag)) {
            if (entryp != nullptr) *entryp = read;
            return Finish(0);
          }
        } else if (hasUuid) {
          VEKT_TRACE(StreamsClient, Info,
                     "Cannot reuse topic %s in stream %s, existing tableuuid is different from %s",
                     Printable(topicName), Printable(streamName), Printable(callerUuid));
          // A topic fed by another table is refused even with useExistingTopic.
          return notReused(read);
        } else {
          VEKT_TRACE(StreamsClient, Info,
                     "no tableuuid found, reuse flag %s topic %s, stream %s, tableuuid %s",
                     YesNo(canoverwrite), Printable(topicName), Printable(streamName),
                     Printable(callerUuid));
          if (!canoverwrite) return notReused(read);
        }
        // Reused: the stored row with the caller's source table and the families merged, so that
        // a family the topic holds already is not held twice.
        if (newTag.srccolumnfamilymap_size() == 0)
          (void)MergeColumnFamily(families, storedTag, &newTag);
        *next = read;
        // Starting from the stored row keeps its partitions, instance id and timestamp type; the
        // count and type the caller asked for have no effect on a reused topic.
        RunnelTopicMetaEntryTag& tag = *next->mutable_tag();
        *tag.mutable_upstreamdesc() = *upstream;
        // Swapping in the merged list replaces the stored families without copying them; `newTag`
        // is not used afterwards.
        tag.mutable_srccolumnfamilymap()->Swap(newTag.mutable_srccolumnfamilymap());
        next->set_updateseq(read.updateseq() + 1);
      }
      // Checked after the cases above, so an automatic creation that meets a topic it may not
      // reuse reports EEXIST, not EPERM.
      if (isAutoCreate && !autoCreateAllowed) {
        VEKT_TRACE(StreamsClient, Info,
                   "Cannot create topic %s, Stream %s not configured for autoCreate",
                   Printable(topicName), table.c_str());
        return Finish(EPERM);
      }
      // No producer could use a topic made without partitions (a stream without a default
      // count, asked for the default); a topic that exists is taken as it stands.
      if (madeAfresh && count < 1) {
        VEKT_TRACE(StreamsClient, Err, "Topic %s cannot have %d partitions", Printable(topicName),
                   count);
        return Finish(EINVAL);
      }
      next->set_isdeleted(false);
      // On a reused topic this replaces the stored capture settings as a whole. With a null
      // pointer the stored ones stay, having come along with the copied row.
      if (source.cdcInfo != nullptr) *next->mutable_tag()->mutable_cdcinfo() = *source.cdcInfo;
      return decision;
    };

    RunnelTopicMetaEntry written;
    EditEnd end = EditEnd::kDecided;
    const int err =
        EditTopicRow(client, sinfo, topicKey.get(), topicMetaFamilyId, decide, &written, &end);
    // When the callback itself ended the edit there is nothing to add here: it has already set the
    // result and, where one is handed out, the entry.
    if (end == EditEnd::kPutFailed) {
      VEKT_TRACE(StreamsClient, Err,
                 "Create topic %s, stream %s, partition %d failed with error %d",
                 Printable(topicName), table.c_str(), count, err);
    } else if (end == EditEnd::kWritten) {
      VEKT_TRACE(StreamsClient, Info, "Created topic %s, stream %s, partition %d",
                 Printable(topicName), table.c_str(), count);
      if (entryp != nullptr) *entryp = std::move(written);
    }
    return err;
  };
  const int result = create();
  client.CloseStream(sinfo, result);
  return result;
}

int CreateTopicInternal(RunnelClient& client, StringRef streamName, StringRef topicName,
                        int numFeeds, const RunnelTimestampType& ttype, bool isAutoCreate,
                        RunnelTopicMetaEntry* entryp) {
  // An empty source means no upstream table, so this can create a topic or bring back a deleted
  // one but never reuses a live one.
  return MatchOrCreateTopicInternal(client, streamName, topicName, numFeeds, ttype, isAutoCreate,
                                    TopicSource{}, entryp);
}

// Makes a topic straight on the stream's table, found by its fid. It does not go through
// EditTopicRow: there is one put, conditional on the row being absent, and no second round. A
// count of 0 is not replaced by the stream's default here.
int CreateNewTopicWithStreamFid(const FidMsg& streamFid, StringRef topicName, int numFeeds,
                                RunnelTimestampType ttype, VekClient* vekClient) {
  const Fid fid(streamFid);
  int openErr = 0;
  InodeRef table = vekClient->tableOpener().OpenTableWithFid(fid, nullptr, &openErr, false);
  // Each return after the open goes through this, so a table that was opened is closed exactly
  // once. It moves the reference out, so the table must not be used after it has run.
  const auto finish = [&](int result) {
    if (table) RunnelStreamInfo::CloseTable(vekClient, std::move(table));
    return result;
  };
  GetTableSchemaResponse schema;
  // Asked before the table reference is looked at, so if both steps fail the caller gets this
  // error and not the one from opening.
  if (int err = vekClient->tableAdmin().GetTableAttr(fid, false, false, &schema); err != 0) {
    VEKT_TRACE(StreamsClient, Err, "GetTableAttr() failed %d", err);
    return finish(err);
  }
  // A missing table is never reported as success: if the open left no error code, EINVAL is
  // returned.
  if (!table) return finish(openErr != 0 ? openErr : EINVAL);
  int32_t topicMetaFamilyId = 0;
  // Only the absence condition takes the id, and it does not use it.
  (void)vekClient->SchemaOf(*table).GetFamilyId(Names().cftopicmeta().c_str(), &topicMetaFamilyId);
  if (CheckTopicNameIsValid(topicName) != 0) {
    VEKT_TRACE(StreamsClient, Err, "Invalid topicName %s", Printable(topicName));
    return finish(EINVAL);
  }
  if (numFeeds > kMaxFeedsPerTopic || !IsTimestampType(ttype)) return finish(EINVAL);
  // There is no client to borrow a key format from, so a local one encodes the key.
  RunnelKeyFormat keys;
  OwnedKey topicKey(keys.EncodeTopicMetaKey(topicName, false));
  RunnelTopicMetaEntry entry;
  entry.set_topicuniq(1);
  entry.set_updateseq(1);
  for (int i = 0; i < numFeeds; ++i) entry.add_feedids(i);
  entry.set_timestamptype(ttype);
  FilterMsg absent;
  BuildFilterForDocExistence(&absent, false, topicMetaFamilyId);
  bool written = false;
  // A row that is already there fails the condition and stays untouched; `written` decides nothing
  // but the trace message.
  const int err = PutTopicRow(*vekClient, *table, false, topicKey.get(), absent, entry, &written);
  if (err == 0 && written) VEKT_TRACE(StreamsClient, Info, "checkAndPut executed successfully");
  return finish(err);
}

// Compares data types and included fields; the version takes no part. An unset type equals an
// explicit CDT_NONE. Order matters: family 2 with "a", "b" differs from family 2 with "b", "a".
bool CDCInfoEquals(const CDCInfo& cdcInfo1, const CDCInfo& cdcInfo2) {
  const auto prev = [](const CDCInfo& info) {
    return info.has_prevdatatype() ? info.prevdatatype() : CDT_NONE;
  };
  const auto next = [](const CDCInfo& info) {
    return info.has_newdatatype() ? info.newdatatype() : CDT_NONE;
  };
  // The sizes are compared first, so the loops below can use one index for both sides.
  if (prev(cdcInfo1) != prev(cdcInfo2) || next(cdcInfo1) != next(cdcInfo2) ||
      cdcInfo1.includefields_size() != cdcInfo2.includefields_size()) {
    return false;
  }
  for (int i = 0; i < cdcInfo1.includefields_size(); ++i) {
    const Qualifier& a = cdcInfo1.includefields(i);
    const Qualifier& b = cdcInfo2.includefields(i);
    if (a.family() != b.family() || a.qualifiers_size() != b.qualifiers_size()) return false;
    for (int j = 0; j < a.qualifiers_size(); ++j) {
      if (a.qualifiers(j) != b.qualifiers(j)) return false;
    }
  }
  return true;
}

// Adds families to a live topic and leaves the rest of its row alone apart from the update
// sequence. The arguments are checked before the stream is opened, so those early returns have
// nothing to close.
int MergeTopicEntryColumnFamily(RunnelClient& client, StringRef topicFullName,
                                const ColumnFamily* srcCfList, int srcCfListSize) {
  if (srcCfList == nullptr || srcCfListSize <= 0) {
    VEKT_TRACE(StreamsClient, Err, "input column family list is empty");
    return EINVAL;
  }
  uint32_t streamSize = 0;
  uint32_t topicSize = 0;
  if (CheckFullPathIsValid(topicFullName, &streamSize, &topicSize) != 0) {
    VEKT_TRACE(StreamsClient, Err, "Invalid topicFullName %s", Printable(topicFullName));
    return EINVAL;
  }
  std::vector<ColumnFamily> families;
  if (int err = SortFamilyList(std::span(srcCfList, static_cast<size_t>(srcCfListSize)), &families);
      err != 0) {
    return err;
  }
  StringRef streamPath;
  StringRef topicName;
  // Both names are views into the caller's string: "/s1:t1" has sizes 3 and 2 and gives "/s1" and
  // "t1". The caller's bytes must therefore stay in place until this function returns.
  GetTopicAndStreamNameFromFullPath(topicFullName, streamSize, topicSize, &streamPath, &topicName);
  RunnelStreamInfo* sinfo = nullptr;
  int topicMetaFamilyId = 0;
  if (int err = client.GetStreamInodeAndDefaults(streamPath, true, &sinfo, &topicMetaFamilyId);
      err != 0) {
    VEKT_TRACE(StreamsClient, Err, "GetStreamInode for stream %s failed with err %s (%lld)",
               Printable(streamPath), STRERROR(err), static_cast<long long>(err));
    client.CloseStream(sinfo, err);
    return err;
  }
  int result = 0;
  {
    // The inner block ends this key's life before the stream is closed.
    OwnedKey topicKey(client.keyFormat().EncodeTopicMetaKey(topicName, false));
    const DecideRow decide = [&](int status, const RunnelTopicMetaEntry& read,
                                 RunnelTopicMetaEntry* next) -> RowDecision {
      // Unlike in creation, ENOENT ends the edit here, since there is no topic to merge into.
      if (status != 0) {
        VEKT_TRACE(StreamsClient, Err,
                   "Lookup TopicMetaEntry for topic %s failed with err %s (%lld)",
                   Printable(topicName), STRERROR(status), static_cast<long long>(status));
        return Finish(status);
      }
      // A deleted topic still has a row, so the lookup succeeds and the flag has to be checked
      // separately. The caller sees the same ENOENT as for a topic that never existed.
      if (read.isdeleted()) {
        VEKT_TRACE(StreamsClient, Err, "Cannot edit topic %s since it is deleted",
                   Printable(topicName));
        return Finish(ENOENT);
      }
      const RunnelTopicMetaEntryTag& stored =
          read.has_tag() ? read.tag() : RunnelTopicMetaEntryTag::default_instance();
      RunnelTopicMetaEntryTag newTag;
      // Nothing to change counts as success and leaves the row and its update sequence untouched.
      if (!MergeColumnFamily(families, stored, &newTag)) return Finish(0);
      *next = read;
      next->set_updateseq(read.updateseq() + 1);
      // The source table is always written, empty if need be: without it no reader would look
      // for the families. The capture settings only when there are some, since an empty set
      // would not read back.
      *newTag.mutable_upstreamdesc() = stored.upstreamdesc();
      // The new tag replaces the stored one whole, so whatever is not carried over from `stored`
      // is lost. A part added to the tag later has to be copied here too.
      if (stored.has_cdcinfo()) *newTag.mutable_cdcinfo() = stored.cdcinfo();
      *next->mutable_tag() = std::move(newTag);
      return {.write = true};
    };
    RunnelTopicMetaEntry written;
    EditEnd end = EditEnd::kDecided;
    result = EditTopicRow(client, sinfo, topicKey.get(), topicMetaFamilyId, decide, &written, &end);
  }
  client.CloseStream(sinfo, result);
  return result;
}

}  // namespace vekt::fs
