// What the table soak does through the table client itself, which the C API does not offer: a
// check-and-put of one row, and a bulk load of rows into a table of their own. Both are blocking
// calls of the caller's thread; the client acts for the process's user.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/integration/tables/table_model.h"

namespace vekt::fs {
class MiniCluster;
class FidMsg;
}  // namespace vekt::fs

namespace vekt::soak {

// A put of columns of "f", or a delete of the row, that applies only if the newest version of
// `column` of "f" holds `expected`, or, without it, if the column has no version.
struct CheckAndPut {
  bool Holds(const TableRow& row) const;
  // The row after it, if it holds.
  TableRow After(const TableRow& before) const;
  std::string ToString() const;

  std::string key;
  std::string column;
  std::optional<std::string> expected;
  bool deleteRow = false;
  std::vector<std::tuple<std::string, int64_t, std::string>> puts;  // Column, time, value.
};

// One row of a bulk load: a single version of a column of "f".
struct LoadedRow {
  std::string key, column, value;
  int64_t time = 0;

  TableRow Row() const { return {.f = {{column, {{time, value}}}}}; }
};

// A client of the cluster with the soak's table and its bulk-load table open. Thread-safe.
class DirectTables {
 public:
  // Puts `bulkTable` in bulk-load mode. Throws when that or the client fails.
  DirectTables(fs::MiniCluster& cluster, const std::string& table, const std::string& bulkTable);
  ~DirectTables();
  DirectTables(const DirectTables&) = delete;
  DirectTables& operator=(const DirectTables&) = delete;

  // The call's error; `*executed` says whether the reply says it applied, also with an error.
  int Run(const CheckAndPut& check, bool* executed);
  // Loads `rows`, in strictly increasing key order: the load's error.
  int Load(const std::vector<LoadedRow>& rows);

 private:
  struct Open;
  std::unique_ptr<Open> open_;
};

}  // namespace vekt::soak
