// Document gets: a get request per key, asking for the families (and in them the qualifiers) of the
// projected fields, sent by the batched get; each row found is cut into its families' pieces and
// decoded with the table's path map.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/arena.h"
#include "base/string_ref.h"
#include "base/thread_kept.h"
#include "format/document/json_record.h"
#include "format/in_arena.h"
#include "table/document/document_ops.h"
#include "table/document/family_lookup.h"
#include "table/document/json_codec.h"
#include "table/document/row_pieces.h"
#include "table/ops/gets.h"
#include "table/ops/op_table.h"
#include "table/request/get.h"
#include "table/result/result.h"

namespace vekt::fs {
namespace {

struct PieceScratch {
  std::vector<int> ids;
  std::vector<int> lengths;
};

// The pieces of a JSON result row, which lie one after another from their offsets on.
int PiecesOf(Arena* arena, const VektCResult& result, PerCFRowCol*** out, int* count) {
  StringRef row;
  result.getRowBuffer(row);
  const int n = result.getNumFam();
  // Only until the pieces are cut: reused from row to row, for a get reads many.
  const ThreadKept<PieceScratch>::Use scratch;
  std::vector<int>& ids = scratch->ids;
  std::vector<int>& lengths = scratch->lengths;
  ids.resize(static_cast<size_t>(std::max(n, 0)));
  lengths.resize(ids.size());
  for (int j = 0; j < n; ++j) {
    const int start = result.getJsonCFOffset(j);
    const int end = j + 1 < n ? result.getJsonCFOffset(j + 1) : static_cast<int>(row.size());
    if (start < 0 || end < start) return EINVAL;
    ids[j] = result.getCfId(j);
    lengths[j] = end - start;
  }
  if (n > 0 && result.getJsonCFOffset(0) != 0) return EINVAL;
  *count = n;
  return CutRowPieces(arena, row.view(), n, ids.data(), lengths.data(), false, out);
}

// Links `chain` behind the last arena of the caller's chain.
void AppendArenas(Arena* arena, Arena* chain) {
  if (chain == nullptr) return;
  while (arena->getNext() != nullptr) arena = arena->getNext();
  arena->setNext(chain);
}

}  // namespace

int jsonGet(OpTable& table, Arena* arena, const StringRef* keys, uint32_t numKeys,
            const StringRef* fields, uint32_t numFields, int** errOut, JsonRecord** records,
            bool isChangelog) {
  if (keys == nullptr || errOut == nullptr) {
    printf("ERROR: Invalid arguments for get ids=%p errOut=%p\n", static_cast<const void*>(keys),
           static_cast<void*>(errOut));
    return EINVAL;
  }
  std::span<int> outcomes = NewArrayInArena<int>(arena, numKeys);
  for (uint32_t i = 0; i < numKeys; ++i) {
    if (records[i] != nullptr) {
      printf("ERROR: Record should be NULL for %d in list - it is %p\n", static_cast<int>(i),
             static_cast<void*>(records[i]));
      return EINVAL;
    }
  }
  // The get reads rows as documents only once the table is known to be a document table, which
  // its schema says: a first call on a table loads it.
  std::shared_ptr<const JsonFamilyMaps> maps;
  (void)TakeJsonFamilyMaps(table.state, &maps);
  std::vector<ColFam> colFamsForFields;
  if (const int err = ResolveFields(table, arena, fields, numFields, &colFamsForFields)) {
    for (int& outcome : outcomes) outcome = err;
    return err;
  }

  std::vector<VektCGet*> gets;
  std::vector<ApiCommonGet*> requests;
  const auto release = [&] {
    for (VektCGet* get : gets) {
      AppendArenas(arena, get->getAllocator());
      get->~VektCGet();
    }
  };
  for (uint32_t i = 0; i < numKeys; ++i) {
    VektCGet* get = NewInArena<VektCGet>(arena);
    get->setRow(reinterpret_cast<const uint8_t*>(keys[i].data()), keys[i].size());
    for (const ColFam& field : colFamsForFields) {
      get->rowConstraint().addColumn(
          field.famName, field.famNameSz, reinterpret_cast<const uint8_t*>(field.cfField),
          field.cfFieldSize, true, static_cast<int>(field.cfId), nullptr, 0);
    }
    gets.push_back(get);
    requests.push_back(get);
  }
  if (const int err = apiCommonGet(requests, false, table, arena, isChangelog, true)) {
    for (int& outcome : outcomes) outcome = err;
    release();
    return err;
  }

  int err = 0;
  for (uint32_t i = 0; i < numKeys; ++i) {
    outcomes[i] = 0;
    const VektCResult* result = gets[i]->getResult();
    StringRef row;
    if (result != nullptr) result->getRowBuffer(row);
    if (result == nullptr || row.empty()) continue;
    PerCFRowCol** pieces = nullptr;
    int count = 0;
    auto* record =
        NewInArena<JsonRecord>(arena, keys[i].data(), keys[i].size(), arena, false, false, false);
    err = PiecesOf(arena, *result, &pieces, &count);
    if (err == 0) err = JsonCoDec::decode(arena, table.state, pieces, count, record);
    if (err != 0) {
      printf("ERROR: %d during decoding @ %d.\n", err, static_cast<int>(i));
      outcomes[i] = err;
      continue;
    }
    records[i] = record;
  }
  *errOut = outcomes.data();
  release();
  return err;
}

int jsonGet(OpTable& table, Arena* arena, const StringRef* keys, uint32_t numKeys, int** errOut,
            JsonRecord** records) {
  return jsonGet(table, arena, keys, numKeys, nullptr, 0, errOut, records, false);
}

}  // namespace vekt::fs
