// The row codec of document tables. A row keeps one serialised document per column family: the
// default family (empty path) holds every field that no other family claims; any other family's
// document is a root whose one member "v" holds the value at the family's path, its times those
// of that value. A family document without "v" says that the family's subtree was deleted. The
// time {1, 0} in a stored document stands for the row's time.
//
// Everything the codec makes lives in the caller's arena and is never freed piece by piece. It
// keeps no state; a document being encoded or decoded belongs to the calling thread. Problems are
// reported as plain lines on standard output.
#pragma once

#include <cstdint>
#include <memory>

#include "base/string_ref.h"
#include "format/document/time_and_uniq.h"

namespace vekt::fs {

class Arena;
class CfIdPathMap;
class DocKeyValue;
class Document;
class JsonFieldNameParser;
class JsonRecord;
class TableState;
struct JsonFamilyMaps;

// One family's serialised piece of a document row.
struct PerCFRowCol {
  int32_t cfid = 0;
  StringRef cfRowCol;
};

// The table's family maps as its schema cache holds them now, loading the schema if it never was:
// 0, or ENOENT for a table without them (not a document table, or no families). Holding the
// pointer keeps them, whatever a refresh does meanwhile.
[[nodiscard]] int TakeJsonFamilyMaps(TableState& table, std::shared_ptr<const JsonFamilyMaps>* out);

class JsonCoDec {
 public:
  // Splits the record's document into one piece per family that has something to store, in
  // ascending family id, compressed as each family asks. `*retCFRowCols` must be null; it receives
  // an arena array whose first `*retNumRowCol` entries are filled. The record's document is
  // consumed: the families' subtrees are detached from it.
  [[nodiscard]] static int encode(Arena* arena, TableState& table, JsonRecord* rec,
                                  PerCFRowCol*** retCFRowCols, int* retNumRowCol);

  // Rebuilds a document from a row's pieces into `retJsonRec`, which must have none: the default
  // family's document is the base, whatever its place among the pieces, and every other family's
  // value is grafted at its path. `rowTs` (0: none) replaces the reference times. Names of nodes
  // made for a family path are copied into the arena, so the map may go once this returns; the
  // document may point into the pieces, which must outlive it. A shared map's texts are copied
  // as they are looked up, so a refresh may change the map meanwhile. ENOENT for a family without a
  // path in `cfIdMap` (a newer schema), EINVAL for pieces that are null or empty, or the parser's
  // code; the record then has no document.
  [[nodiscard]] static int decode(Arena* arena, const CfIdPathMap& cfIdMap, PerCFRowCol** pRowCol,
                                  int numRowCols, JsonRecord* retJsonRec, uint64_t rowTs);
  // The same over the table's own path map, with no row time: the form of gets and scans.
  [[nodiscard]] static int decode(Arena* arena, TableState& table, PerCFRowCol** pRowCol,
                                  int numRowCols, JsonRecord* retJsonRec);

  // Grafts `docKV` at the path that `parser` walks, starting at `doc`. With `isDelete` it stands
  // for a deleted subtree, and containers made on the way take the parent's update and delete times
  // (else its create and update times). A path through a deleted node grafts nothing.
  [[nodiscard]] static int appendCFKV(Arena* arena, bool isDelete, Document* doc,
                                      JsonFieldNameParser* parser, DocKeyValue* docKV);

  // Replaces the reference time by `rowTs` throughout the tree; nothing when `rowTs` is at most 1.
  static void fixReferenceTime(Document* doc, const TimeAndUniq& rowTs);

  // Raises the update times along the path so that none is below a descendant's on it; returns
  // the root's.
  static TimeAndUniq fixUpdateTime(Document* doc, const char* path, uint32_t pathLen);
  static TimeAndUniq fixUpdateTime(DocKeyValue* node, JsonFieldNameParser* parser);
};

}  // namespace vekt::fs
