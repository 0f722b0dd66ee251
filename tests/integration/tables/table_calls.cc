/*
 * Turns mutations into library handles and library results into plain rows, and routes the
 * library's callbacks to one place. MakeHandle fills a Sent; the callback gets that Sent, or a
 * Flushed, Reading or MultiRead, back through its untyped pointer and hands what came to
 * Completion::Finish. Finish reads and destroys the results, stores the first callback's outcome
 * under the mutex and wakes Wait. Mutation::After works out separately the row that the servers
 * should then hold. The object behind the pointer must outlive its callback.
 */
#include "tests/integration/tables/table_calls.h"

#include <cstring>
#include <map>

#include "tests/integration/run.h"

namespace vekt::soak {
namespace {

// The length decides where the text ends, so zero bytes inside a value are kept.
std::string Text(const byte_t* bytes, size_t length) {
  return bytes == nullptr ? std::string()
                          : std::string(reinterpret_cast<const char*>(bytes), length);
}

}  // namespace

// If the cells do not read, the row comes back empty. `wrong` is written only when something is
// amiss, and a later problem replaces an earlier one.
TableRow RowOf(hb_result_t result, std::string* key, std::string* wrong) {
  TableRow row;
  const byte_t* bytes = nullptr;
  size_t length = 0;
  if (key != nullptr && vdb_result_get_key(result, &bytes, &length) == 0) {
    *key = Text(bytes, length);
  }
  const hb_cell_t** cells = nullptr;
  size_t count = 0;
  if (const int err = vdb_result_get_cells(result, &cells, &count); err != 0) {
    *wrong = "its cells do not read: " + ErrorName(err);
    return row;
  }
  // The time of the value that row.g holds now, for each column.
  std::map<std::string, int64_t> newest;
  for (size_t i = 0; i < count; ++i) {
    const hb_cell_t& cell = *cells[i];
    const std::string family = Text(cell.family, cell.family_len);
    const std::string column = Text(cell.qualifier, cell.qualifier_len);
    const std::string value = Text(cell.value, cell.value_len);
    if (family == "f") {
      // emplace does not overwrite, so the first value stays and the repeated time is reported.
      if (!row.f[column].emplace(cell.ts, value).second) {
        *wrong = "f:" + column + " has two versions at " + std::to_string(cell.ts);
      }
    } else if (family == "g") {
      // Cells may come in any order: times 5, 9, 7 leave the value at 9. Of two at the same time
      // the first stays.
      if (const auto found = newest.find(column);
          found == newest.end() || found->second < cell.ts) {
        newest[column] = cell.ts;
        row.g[column] = value;
      }
    } else {
      *wrong = "a cell of a family \"" + family + "\" that the table lacks";
    }
  }
  return row;
}

void Completion::Finish(std::atomic<uint64_t>& callbacks, int32_t err, hb_result_t* results,
                        size_t count) {
  std::vector<std::pair<std::string, TableRow>> read;
  std::string wrong;
  std::vector<bool> missing;
  for (size_t i = 0; i < count; ++i) {
    // Grows in step with `read`, so an index means the same result in both: {A, NULL, C} gives
    // three rows, the middle one blank, and nulls {false, true, false}.
    missing.push_back(results[i] == nullptr);
    if (results[i] == nullptr) {
      read.emplace_back();
      continue;
    }
    std::string key;
    TableRow row = RowOf(results[i], &key, &wrong);
    read.emplace_back(std::move(key), std::move(row));
    // The row holds copies of the bytes, so it outlives the result.
    if (const int e = vdb_result_destroy(results[i]); e != 0) wrong = "destroy " + ErrorName(e);
  }
  // Counted before the waiter can wake, so the total already includes a callback that Wait has
  // seen.
  ++callbacks;
  const std::lock_guard lock(mutex);
  // A repeated callback still has its results destroyed and is counted, but cannot change what the
  // first one stored.
  if (++calls == 1) {
    this->err = err;
    rows = std::move(read);
    nulls = std::move(missing);
    this->wrong = std::move(wrong);
  }
  // Notified with the mutex held, so that a waiter cannot return and discard this object, often a
  // local of its own, before the notify is through.
  done.notify_all();
}

void Completion::Wait() {
  std::unique_lock lock(mutex);
  // The predicate covers a callback that came before the wait as well as a spurious wakeup.
  done.wait(lock, [&] { return calls > 0; });
}

int Completion::Calls() {
  const std::lock_guard lock(mutex);
  return calls;
}

TableRow Mutation::After(const TableRow& before) const {
  TableRow after = before;
  switch (kind) {
    case kPut:
      // A put at a time that the column already has replaces that version.
      for (const auto& [column, time, value] : puts) after.f[column][time] = value;
      break;
    case kDeleteRow:
      after = {};
      break;
    case kDeleteFamily:
      // `time` plays no part here: the worker sets it to that of its latest put, which no version
      // in the row exceeds.
      after.f.clear();
      break;
    case kDeleteColumn:
      if (after.f.contains(column)) {
        // The bound is inclusive: of versions 3, 5 and 8, a time of 5 leaves only 8.
        std::erase_if(after.f[column], [&](const auto& version) { return version.first <= time; });
      }
      break;
    case kDeleteVersion:
      if (after.f.contains(column)) after.f[column].erase(time);
      break;
    case kIncrement:
      // A column not yet there counts as "", which CounterValue reads as 0, so the first increment
      // by 5 leaves 5.
      after.g[column] =
          Counter(CounterValue(after.g.contains(column) ? after.g[column] : "") + amount);
      break;
    case kAppend:
      after.g[column] += bytes;
      break;
  }
  // A column without versions must go, since Difference would report it as missing from a stored
  // row that has no such column.
  std::erase_if(after.f, [](const auto& column) { return column.second.empty(); });
  return after;
}

std::string Mutation::ToString() const {
  // Indexed by Kind, so the order must follow the enum.
  static const char* const kNames[] = {
      "put",       "delete of row", "delete of family", "delete of column", "delete of version",
      "increment", "append"};
  std::string text = std::string(kNames[kind]) + " " + key;
  if (kind == kPut) {
    for (const auto& [column, time, value] : puts) {
      text += " f:" + column + "@" + std::to_string(time);
    }
  } else if (kind != kDeleteRow) {
    // Relies on kIncrement and kAppend being the last kinds in the enum.
    text += " " + std::string(kind >= kIncrement ? "g:" : "f:") + column;
    if (kind == kDeleteColumn || kind == kDeleteVersion || kind == kDeleteFamily) {
      text += "@" + std::to_string(time);
    }
  }
  return text;
}

// The handle of a mutation, which borrows the bytes of `sent`.
int MakeHandle(Sent& sent, const char* table) {
  const Mutation& m = sent.mutation;
  int err = 0;
  // Keeps the first error, so that a later call's result cannot hide it.
  const auto check = [&err](int result) {
    if (err == 0) err = result;
  };
  switch (m.kind) {
    case Mutation::kPut:
      check(vdb_put_create(B(m.key), m.key.size(), &sent.handle));
      for (const auto& [column, time, value] : m.puts) {
        // The soak's own time goes with each value, which is how After can know the version.
        check(vdb_put_add_ts_column(sent.handle, B("f"), 1, B(column), column.size(), B(value),
                                    value.size(), time));
      }
      break;
    case Mutation::kIncrement:
    case Mutation::kAppend:
      if (m.kind == Mutation::kIncrement) {
        check(vdb_increment_create(B(m.key), m.key.size(), &sent.handle));
      } else {
        check(vdb_append_create(B(m.key), m.key.size(), &sent.handle));
      }
      // The cell is a member of `sent`, not a local, so it lasts beyond this call. For an
      // increment its value is empty and the amount goes separately.
      sent.cell.family = const_cast<byte_t*>(B("g"));
      sent.cell.family_len = 1;
      sent.cell.qualifier = const_cast<byte_t*>(B(m.column));
      sent.cell.qualifier_len = m.column.size();
      sent.cell.value = const_cast<byte_t*>(B(m.bytes));
      sent.cell.value_len = m.bytes.size();
      if (m.kind == Mutation::kIncrement) {
        check(vdb_increment_add_column(sent.handle, &sent.cell, m.amount));
      } else {
        check(vdb_append_add_column(sent.handle, &sent.cell));
      }
      break;
    default:
      // With no column added below, as for kDeleteRow, the delete takes the whole row; a family
      // with a null qualifier takes that family.
      check(vdb_delete_create(B(m.key), m.key.size(), &sent.handle));
      if (m.kind == Mutation::kDeleteFamily) {
        check(vdb_delete_add_column(sent.handle, B("f"), 1, nullptr, 0, m.time));
      } else if (m.kind == Mutation::kDeleteColumn) {
        check(vdb_delete_add_column(sent.handle, B("f"), 1, B(m.column), m.column.size(), m.time));
      } else if (m.kind == Mutation::kDeleteVersion) {
        // Takes the version at exactly this time, where the call for kDeleteColumn also takes the
        // older ones, as in After.
        check(vdb_delete_add_column_exact(sent.handle, B("f"), 1, B(m.column), m.column.size(),
                                          m.time));
      }
      break;
  }
  check(vdb_mutation_set_table(sent.handle, table, strlen(table)));
  return err;
}

void MutationDone(int32_t err, hb_client_t, hb_mutation_t, hb_result_t result, void* extra) {
  auto* sent = static_cast<Sent*>(extra);
  // Raised before Finish, so that whoever sees this completion also finds the mutation in the
  // count that a flush is judged by.
  ++*sent->completed;
  hb_result_t results[] = {result};
  // A null result is passed as none, so `rows` stays empty and Judge can tell that no value was
  // handed back.
  sent->completion.Finish(*sent->callbacks, err, results, result != nullptr ? 1 : 0);
}

void FlushDone(int32_t err, hb_client_t, void* extra) {
  auto* flushed = static_cast<Flushed*>(extra);
  {
    // Taken before Finish wakes the waiter that reads it. The block ends first because Finish
    // locks the same mutex, which is not recursive.
    const std::lock_guard lock(flushed->completion.mutex);
    flushed->completion.completedBefore = *flushed->completed;
  }
  flushed->completion.Finish(*flushed->callbacks, err, nullptr, 0);
}

void GetDone(int32_t err, hb_client_t, hb_get_t, hb_result_t result, void* extra) {
  auto* read = static_cast<Reading*>(extra);
  hb_result_t results[] = {result};
  read->completion.Finish(*read->callbacks, err, results, result != nullptr ? 1 : 0);
}

void MultiGetDone(int32_t err, hb_client_t, hb_multiget_t, hb_result_t* results, void* extra) {
  auto* read = static_cast<MultiRead*>(extra);
  // The callback brings no count, so `rows` must hold the number of keys asked for.
  read->completion.Finish(*read->callbacks, err, results, results != nullptr ? read->rows : 0);
}

void BatchDone(int32_t err, hb_scanner_t, hb_result_t* results, size_t count, void* extra) {
  auto* read = static_cast<Reading*>(extra);
  // A batch without results leaves `rows` empty, which Scan takes as the end of the range.
  read->completion.Finish(*read->callbacks, err, results, results != nullptr ? count : 0);
}

void ScannerGone(int32_t err, hb_scanner_t, void* extra) {
  auto* read = static_cast<Reading*>(extra);
  read->completion.Finish(*read->callbacks, err, nullptr, 0);
}

}  // namespace vekt::soak
