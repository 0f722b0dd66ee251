// Document check-and-put and check-and-delete: each record encoded, its condition serialised, and
// its row sent alone as one conditional update, record after record on the caller's thread.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "base/string_ref.h"
#include "format/document/json_record.h"
#include "format/in_arena.h"
#include "proto/dbfilters.pb.h"
#include "proto/dbserver.pb.h"
#include "table/document/document_ops.h"
#include "table/document/json_codec.h"
#include "table/ops/op_table.h"
#include "table/ops/row_ops.h"
#include "table/request/update_and_get.h"

namespace vekt::fs {
namespace {

int jsonCheckAndHelper(OpTable& table, Arena* arena, FilterMsg** conds, JsonRecord** records,
                       uint32_t count, int** retErrors, bool** opExecuted, bool isDelete,
                       bool isChangelog) {
  std::span<int> errors = NewArrayInArena<int>(arena, count);
  std::span<bool> executed = NewArrayInArena<bool>(arena, count);
  int err = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const int position = static_cast<int>(i);
    // Set before any step can fail, since each early continue below relies on executed already
    // being false.
    errors[i] = 0;
    executed[i] = false;
    PerCFRowCol** pieces = nullptr;
    int numPieces = 0;
    err = JsonCoDec::encode(arena, table.state, records[i], &pieces, &numPieces);
    if (err != 0 || pieces == nullptr) {
      printf("ERROR %d during encoding @ %d. Ret col = %p\n", err, position,
             static_cast<void*>(pieces));
      // Encoding that returns 0 but yields no pieces must not pass as success: with error 0 and
      // executed false, the record would look like one whose condition did not hold.
      if (pieces == nullptr) err = EINVAL;
      errors[i] = err;
      continue;
    }

    StringRef condition;
    const FilterMsg* wanted = conds != nullptr ? conds[i] : nullptr;
    // A null array, a null entry and a filter that serialises to zero bytes all leave condition
    // empty.
    if (wanted != nullptr && wanted->ByteSizeLong() != 0) {
      const size_t size = wanted->ByteSizeLong();
      // In the arena, because condition only refers to these bytes and the request reads them
      // after this block ends.
      char* bytes = arena->Allocate(size);
      if (!wanted->SerializeToArray(bytes, static_cast<int>(size))) {
        errors[i] = EINVAL;
        printf("ERROR during serialization of filter @ %d.\n", position);
        continue;
      }
      condition = StringRef(bytes, size);
    }

    std::vector<int> famIds;
    std::vector<StringRef> recRefs;
    RowConstraint readBack;
    for (int j = 0; j < numPieces; ++j) {
      // Families and pieces go to the request as parallel arrays, so an empty piece is left out of
      // both, and of readBack: pieces for families 1, 2 and 3 with the second empty give famIds
      // {1, 3} and two recRefs.
      if (pieces[j]->cfRowCol.empty()) continue;
      famIds.push_back(pieces[j]->cfid);
      recRefs.push_back(pieces[j]->cfRowCol);
      readBack.add_qualifiers()->set_family(pieces[j]->cfid);
    }
    auto* uag = NewInArena<VektCUpdateAndGet>(arena, 1);
    // A named string, since the request gets a bare pointer into it and it has to outlive the
    // call.
    const std::string constraint = readBack.SerializeAsString();
    const StringRef key = records[i]->rowKey();
    err = apiCommonUpdateAndGetRPC(
        uag, table, true, &key, recRefs.data(), famIds.data(), static_cast<int>(famIds.size()),
        reinterpret_cast<const uint8_t*>(constraint.data()), static_cast<int>(constraint.size()),
        condition, isDelete, false, isChangelog);
    // A failed request costs only its own record: the error goes into its slot, executed stays
    // false and the loop moves on.
    if (err != 0) {
      errors[i] = err;
      continue;
    }
    errors[i] = uag->getUpdateStatus();
    executed[i] = uag->getConditionStatus() == 0;
  }
  *retErrors = errors.data();
  *opExecuted = executed.data();
  return err;
}

}  // namespace

int jsonCheckAndPut(OpTable& table, Arena* arena, FilterMsg** conds, JsonRecord** records,
                    uint32_t count, int** retErrors, bool** opExecuted, bool isChangelog) {
  return jsonCheckAndHelper(table, arena, conds, records, count, retErrors, opExecuted, false,
                            isChangelog);
}

// A delete encodes its record too, so one that does not encode gets its error and no request is
// sent.
int jsonCheckAndDelete(OpTable& table, Arena* arena, FilterMsg** conds, JsonRecord** records,
                       uint32_t count, int** retErrors, bool** opExecuted, bool isChangelog) {
  return jsonCheckAndHelper(table, arena, conds, records, count, retErrors, opExecuted, true,
                            isChangelog);
}

}  // namespace vekt::fs
