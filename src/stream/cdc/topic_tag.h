// The tag of a topic's metadata row: where the topic's messages come from when it carries the
// changes of a table. It names the upstream table, lists the table's column families as parallel
// arrays of ids, names and JSON paths, and holds the change-data settings:
//
//   {"upstreamDesc": {"clusterName", "tablePath", "tableUuid", "isPaused", "idx",
//                     "replicaIdxInUpstream", "multiversion"},
//    "columnFamilyIds": [long], "columnFamilyNames": [string], "columnFamilyJsonPaths": [string],
//    "cdcInfo": {"version", "prevDataType", "newDataType",
//                "includeFields": [{"family": long, "qualifiers": [string]}]}}
//
// A decoder is made per row by the reader of topic rows; it keeps no state and borrows the
// vocabulary, which supplies every field name. One thread at a time.
#pragma once

namespace vekt::fs {

class DocValue;
class Document;
class RunnelInternalDefaults;
class RunnelTopicMetaEntryTag;

class RunnelMetaDecoder {
 public:
  explicit RunnelMetaDecoder(const RunnelInternalDefaults* mDef) : mDef_(mDef) {}

  // True when the tag is usable. False when it is missing or malformed; `out` then holds what was
  // filled in before, which the caller discards. A null or non-map tag leaves `out` untouched.
  [[nodiscard]] bool ExtractRunnelTopicMetaEntryTag(const DocValue* tag,
                                                    RunnelTopicMetaEntryTag* out) const;
  // The same for the "tag" of a topic's document; false without one.
  [[nodiscard]] bool ExtractRunnelTopicMetaEntryTag(const Document* topic,
                                                    RunnelTopicMetaEntryTag* out) const;

 private:
  const RunnelInternalDefaults* mDef_;
};

}  // namespace vekt::fs
