/*
 * Turns a topic's entry into the document stored in its row, and back. The writing side builds
 * nested records from the inside out in the caller's arena and hangs them on a root record that
 * carries the row key. The reading side fills a local entry and moves it to the caller at the end,
 * so a refused row changes nothing there. JsonRecToTopicMeta then adds what the row does not hold,
 * asking the servers for each partition's highest sequence. Both directions take their field names
 * from the defaults of one protobuf message, so the spelling cannot differ between them.
 */
#include "stream/topics/topic_rows.h"

#include <cerrno>
#include <optional>
#include <string>

#include "base/arena.h"
#include "client/vek_client.h"
#include "format/document/doc_value.h"
#include "format/document/document.h"
#include "format/document/json_record.h"
#include "format/in_arena.h"
#include "format/stream/keys.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelserver.pb.h"
#include "stream/cdc/topic_tag.h"
#include "stream/client/runnel_client.h"
#include "stream/client/stream_info.h"
#include "stream/service/stream_service.h"
#include "table/admin/table_admin.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// One below the largest int64_t. It is the sequence in the start key when a partition's statistics
// are asked for.
constexpr int64_t kLastRealSeq = 9223372036854775806;

const RunnelInternalDefaults& RowNames() { return RunnelInternalDefaults::default_instance(); }

// The arena is passed twice: it is where the record is placed and what the record itself is given
// to work with. Nothing here deletes a record, so it must not be used after its arena is gone.
JsonRecord* NewRecord(Arena* arena, StringRef key = {}, bool isRoot = false) {
  return NewInArena<JsonRecord>(arena, key.data(), key.size(), arena, isRoot, false, true);
}

JsonValue* Long(Arena* arena, int64_t number) {
  JsonValue* value = JsonValueAlloc(arena);
  value->SetInt64(number);
  return value;
}

JsonValue* Text(Arena* arena, const std::string& text) {
  JsonValue* value = JsonValueAlloc(arena);
  value->SetUtf8(arena, StringRef(text));
  return value;
}

JsonValue* Map(Arena* arena, JsonRecord* record) {
  JsonValue* value = JsonValueAlloc(arena);
  value->SetDocument(record->getDocument());
  return value;
}

// A count of 0 still allocates one slot, so an entry without partitions hands setArray a real
// pointer and a size of 0. The callers fill each of the `count` slots before passing the array on.
JsonValue** Values(Arena* arena, int count) {
  return reinterpret_cast<JsonValue**>(
      arena->AllocateAligned(sizeof(JsonValue*) * static_cast<size_t>(std::max(count, 1))));
}

// Stores the family map as parallel arrays in which position i describes one family. Families 1
// "a" without a path and 2 "b" with path "x" give ids [1, 2], names ["a", "b"] and paths ["",
// "x"]. If no family has a path, the paths array is left out.
void WriteFamilies(const RunnelTopicMetaEntryTag& tag, Arena* arena, JsonRecord* tagrec) {
  const int n = tag.srccolumnfamilymap_size();
  if (n == 0) return;
  const RunnelInternalDefaults& v = RowNames();
  JsonValue** ids = Values(arena, n);
  JsonValue** names = Values(arena, n);
  JsonValue** paths = Values(arena, n);
  bool hasjson = false;
  // Static, and an lvalue like the protobuf string it stands in for, so the conditional below
  // yields a reference and makes no temporary. The record may refer to these bytes after this
  // function has returned.
  static const std::string kNoPath;
  for (int i = 0; i < n; ++i) {
    const ColumnFamily& family = tag.srccolumnfamilymap(i);
    ids[i] = Long(arena, family.id());
    names[i] = Text(arena, family.name());
    // A family without a path holds its place with "", which the reader takes as a string.
    paths[i] = Text(arena, family.has_jsonpath() ? family.jsonpath() : kNoPath);
    hasjson = hasjson || family.has_jsonpath();
    VEKT_TRACE(StreamsClient, Debug, "scfm->jrec: id(%d) name(%s) path(%s)", family.id(),
               Printable(family.name()),
               Printable(family.has_jsonpath() ? family.jsonpath() : std::string("NULL")));
  }
  tagrec->setArray(v.ftopictagcolumnfamilyids(), ids, n);
  tagrec->setArray(v.ftopictagcolumnfamilynames(), names, n);
  if (hasjson) tagrec->setArray(v.ftopictagcolumnfamilyjsonpaths(), paths, n);
  VEKT_TRACE(StreamsClient, Debug, "jrec has scfm size (%d) hasjson(%d)", n, hasjson);
}

// Copies just the fields that are set, so one that was never set stays absent from the row instead
// of turning into a default. The document is attached even when none was set, which keeps the
// presence of an empty description in the row.
void WriteUpstream(const TableUpstreamDesc& desc, Arena* arena, JsonRecord* tagrec) {
  const RunnelInternalDefaults& v = RowNames();
  JsonRecord* upsrec = NewRecord(arena);
  if (desc.has_clustername()) upsrec->set(v.ftopictagupstreamdescclustername(), desc.clustername());
  if (desc.has_tablepath()) upsrec->set(v.ftopictagupstreamdesctablepath(), desc.tablepath());
  if (desc.has_tableuuid()) upsrec->set(v.ftopictagupstreamdesctableuuid(), desc.tableuuid());
  if (desc.has_ispaused()) upsrec->set(v.ftopictagupstreamdescispaused(), desc.ispaused());
  if (desc.has_idx()) upsrec->set(v.ftopictagupstreamdescidx(), int64_t{desc.idx()});
  if (desc.has_replicaidxinupstream()) {
    upsrec->set(v.ftopictagupstreamdescreplicaidxinupstream(),
                int64_t{desc.replicaidxinupstream()});
  }
  if (desc.has_multiversion()) {
    upsrec->set(v.ftopictagupstreamdescmultiversion(), desc.multiversion());
  }
  tagrec->set(v.ftopictagupstreamdesc(), upsrec);
}

// Writes the capture settings as one document whose included fields are an array of documents, one
// for each family. Family 2 with qualifiers "a" and "b" and family 3 with none give two elements,
// the second holding a family id and no qualifier array.
void WriteCdcInfo(const CDCInfo& info, Arena* arena, JsonRecord* tagrec) {
  const RunnelInternalDefaults& v = RowNames();
  JsonRecord* cdcinforec = NewRecord(arena);
  if (info.has_version()) {
    cdcinforec->set(v.ftopictagcdcinfoversion(), int64_t{info.version()});
    VEKT_TRACE(StreamsClient, Debug, "cdcinfo->jrec: version(%d)", info.version());
  }
  if (info.has_prevdatatype()) {
    cdcinforec->set(v.ftopictagcdcinfoprevdatatype(), int64_t{info.prevdatatype()});
    VEKT_TRACE(StreamsClient, Debug, "cdcinfo->jrec: prevDataType(%d)", info.prevdatatype());
  }
  if (info.has_newdatatype()) {
    cdcinforec->set(v.ftopictagcdcinfonewdatatype(), int64_t{info.newdatatype()});
    VEKT_TRACE(StreamsClient, Debug, "cdcinfo->jrec: newDataType(%d)", info.newdatatype());
  }
  const int m = info.includefields_size();
  if (m > 0) {
    JsonValue** fields = Values(arena, m);
    for (int i = 0; i < m; ++i) {
      const Qualifier& include = info.includefields(i);
      JsonRecord* includefamrec = NewRecord(arena);
      includefamrec->set(v.ftopictagcdcinfoincludefieldsfamily(), int64_t{include.family()});
      const int k = include.qualifiers_size();
      VEKT_TRACE(StreamsClient, Debug, "cdcinfo->jrec: includeFamId(%d) includeQaulNum(%d)",
                 include.family(), k);
      if (k > 0) {
        JsonValue** qualifiers = Values(arena, k);
        for (int j = 0; j < k; ++j) {
          qualifiers[j] = Text(arena, include.qualifiers(j));
          VEKT_TRACE(StreamsClient, Debug, "cdcinfo->jrec: includeFamId(%d) includeQaul(%d:%s)",
                     include.family(), j, Printable(include.qualifiers(j)));
        }
        includefamrec->setArray(v.ftopictagcdcinfoincludefieldsqualifers(), qualifiers, k);
      }
      // The document is taken after the family and its qualifiers have been set, so it is complete
      // by the time it goes into the array.
      fields[i] = Map(arena, includefamrec);
    }
    cdcinforec->setArray(v.ftopictagcdcinfoincludefields(), fields, m);
  }
  tagrec->set(v.ftopictagcdcinfo(), cdcinforec);
}

// A range test that relies on the integer types lying next to each other in the enum, from INT8 to
// INT64. A null pointer is given the EOD type so that GetType is not called through it.
bool IsInteger(const JsonValue* value) {
  const FIELDTYPE type = value != nullptr ? value->GetType() : FIELD_TYPE_EOD;
  return type >= FIELD_TYPE_INT8 && type <= FIELD_TYPE_INT64;
}

}  // namespace

JsonRecord* TopicMetaEntryToJsonRec(StringRef topicKey, const RunnelTopicMetaEntry& te,
                                    Arena* arena) {
  const RunnelInternalDefaults& v = RowNames();
  JsonRecord* srec = NewRecord(arena);
  srec->set(v.ftopicuniq(), int64_t{te.topicuniq()});
  srec->set(v.ftopicupdateseq(), int64_t{te.updateseq()});
  srec->set(v.ftopicisdeleted(), te.isdeleted());
  srec->set(v.ftopictimestamptype(), int64_t{te.timestamptype()});
  const int n = te.feedids_size();
  // Unlike the optional parts of the tag, this array is written even when it is empty.
  JsonValue** feeds = Values(arena, n);
  for (int i = 0; i < n; ++i) feeds[i] = Long(arena, te.feedids(i));
  srec->setArray(v.ftopicfeedids(), feeds, n);
  VEKT_TRACE(StreamsClient, Debug, "Set meta feedlistsze %d", n);

  // An entry without a tag gets no tag field, and inside a tag each part is written just when it
  // is present, so the reader can tell absent from empty.
  if (te.has_tag()) {
    const RunnelTopicMetaEntryTag& tag = te.tag();
    JsonRecord* tagrec = NewRecord(arena);
    WriteFamilies(tag, arena, tagrec);
    if (tag.has_upstreamdesc()) WriteUpstream(tag.upstreamdesc(), arena, tagrec);
    if (tag.has_cdcinfo()) WriteCdcInfo(tag.cdcinfo(), arena, tagrec);
    srec->set(v.ftopictag(), tagrec);
  }

  // This is the one record with a key and the root flag; the records below it are plain nested
  // documents.
  JsonRecord* jrec = NewRecord(arena, topicKey, /*isRoot=*/true);
  jrec->set(v.cftopicmeta(), srec);
  return jrec;
}

// Missing scalars are not errors: a getter that returns nonzero leaves the field unset, and it
// reads as its protobuf default. What makes the row fail is a missing topic document or a
// partition id of the wrong type.
bool DecodeTopicMetaRecord(JsonRecord* jrec, Arena* arena, int64_t maxSeqInit,
                           RunnelTopicMetaEntry* te) {
  const RunnelInternalDefaults& v = RowNames();
  JsonRecord* srec = JsonRecord::GetJsonRecordfromValue(jrec->getValue(v.cftopicmeta()), arena);
  if (srec == nullptr) return false;

  RunnelTopicMetaEntry entry;
  // Shared by the getters below. The value counts only after a call that returned 0, since
  // otherwise it may be left from an earlier field.
  int64_t number = 0;
  bool flag = false;
  if (srec->getLong(v.ftopicuniq(), &number) == 0)
    entry.set_topicuniq(static_cast<int32_t>(number));
  if (srec->getLong(v.ftopicupdateseq(), &number) == 0) entry.set_updateseq(number);
  if (srec->getBoolean(v.ftopicisdeleted(), &flag) == 0) entry.set_isdeleted(flag);
  // A number outside the enum's range is passed over and the type stays unset, so the cast below
  // never makes a value that the enum does not name.
  if (srec->getLong(v.ftopictimestamptype(), &number) == 0 && number >= NoTimestampType &&
      number <= LogAppendTime) {
    entry.set_timestamptype(static_cast<RunnelTimestampType>(number));
  }

  int n = 0;
  if (JsonValue** feeds = srec->getArrayAndSize(v.ftopicfeedids(), &n); feeds != nullptr) {
    VEKT_TRACE(StreamsClient, Debug, "Get meta feedlistsze %d", n);
    for (int i = 0; i < n; ++i) {
      // The writer stores only integers; anything else is a row that cannot be trusted.
      if (!IsInteger(feeds[i])) return false;
      // An id and its maximum are added in pairs, so position i means the same partition in both
      // lists. JsonRecToTopicMeta depends on this when it sets a maximum by position.
      entry.add_feedids(static_cast<int32_t>(feeds[i]->INT64Value()));
      entry.add_perfeedmaxseqnum(maxSeqInit);
    }
  }

  const RunnelMetaDecoder decoder(&v);
  RunnelTopicMetaEntryTag tag;
  const auto* tagValue = static_cast<const DocValue*>(srec->getValue(v.ftopictag()));
  // A tag that is absent, or that the decoder turns down, leaves the entry without one, and the
  // row is still accepted.
  if (tagValue != nullptr && decoder.ExtractRunnelTopicMetaEntryTag(tagValue, &tag)) {
    *entry.mutable_tag() = std::move(tag);
  }
  *te = std::move(entry);
  return true;
}

bool JsonRecToTopicMeta(RunnelClient& client, RunnelStreamInfo* sinfo, StringRef topicName,
                        JsonRecord* jrec, Arena* arena, RunnelTopicMetaEntry* te,
                        bool populateMaxSeqNum, std::vector<int>* unsettled) {
  VekClient& vek = *sinfo->vekClient();
  // The initial maximum follows the numbering the servers use: -1 with V6 streams support,
  // otherwise 0. It stays in place for each partition that is not settled below.
  const int64_t maxSeqInit = vek.tableAdmin().dbStreamsV6SupportEnabled() ? -1 : 0;
  RunnelTopicMetaEntry entry;
  if (!DecodeTopicMetaRecord(jrec, arena, maxSeqInit, &entry)) return false;
  if (populateMaxSeqNum) {
    RunnelKeyFormat& keys = client.keyFormat();
    // Each partition is asked separately, so a failure on one does not stop the others, and the
    // function still returns true.
    for (int i = 0; i < entry.feedids_size(); ++i) {
      StringRef startKey =
          keys.EncodeMsgKey(topicName, entry.feedids(i), entry.topicuniq(), kLastRealSeq, false);
      StringRef endKey = keys.EncodeMsgKey(topicName, entry.feedids(i), entry.topicuniq());
      TopicFeedStatInfo fstat;
      int err = EINVAL;  // a partition id that no key can hold
      if (!startKey.empty() && !endKey.empty()) {
        // The client's user when it has one; otherwise the thread's own.
        const ClientUserScope user(client);
        err = StreamService(vek).RunnelTopicFeedStat(*sinfo->inode(), startKey, endKey, &fstat,
                                                     false);
      }
      // Both keys are released on each round, whether or not the call was made, and not before it,
      // since it reads them.
      startKey.ReleaseMem();
      endKey.ReleaseMem();
      if (err == 0) {
        // A partition without messages has no maximum of its own: -1, the offset before the
        // first, whichever numbering the servers use, so that its first message is not skipped.
        entry.set_perfeedmaxseqnum(i, fstat.has_maxseq() ? fstat.maxseq() : -1);
      } else if (unsettled != nullptr) {
        // This is the position in the list, not the partition id: with ids [0, 1, 4] and a failure
        // on the last, 2 is added.
        unsettled->push_back(i);
      }
    }
  }
  *te = std::move(entry);
  return true;
}

}  // namespace vekt::fs
