// What the rows of one worker's part of the table soak's table must hold, and what a read of them
// returns under the columns and filter that it asks for, which SQLite works out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;

namespace vekt::soak {

// A row of the two families that the soak's table has. "f" takes puts with the soak's own times,
// and deletes of the row, the family, columns and versions, so each of its versions is known.
// "g" takes increments and appends, which the servers stamp, so only each column's newest value
// is known.
struct TableRow {
  std::map<std::string, std::map<int64_t, std::string>> f;  // Column, time, value.
  std::map<std::string, std::string> g;                     // Column, newest value.

  bool empty() const { return f.empty() && g.empty(); }
  bool operator==(const TableRow&) const = default;
};

enum class TableFilter { kNone, kPrefix, kColumnPrefix, kQualifier, kCount };

// What a get, multi-row get or scan asks for.
struct TableRead {
  std::string family;  // "f" or "g"; empty for both.
  TableFilter filter = TableFilter::kNone;
  std::string argument;  // The filter's: a key prefix, a column prefix or a column.

  // The filter in the filter language; empty for none.
  std::string FilterText() const;
  std::string ToString() const;
};

// The rows of one worker's part, kept in an SQLite database in memory, which also answers what a
// read of a row returns. Not thread-safe; throws when SQLite fails.
class TableModel {
 public:
  TableModel();
  ~TableModel();
  TableModel(const TableModel&) = delete;
  TableModel& operator=(const TableModel&) = delete;

  // The row as the model holds it; empty for none.
  TableRow Row(const std::string& key);
  void Set(const std::string& key, const TableRow& row);
  // The row as a read of it returns it; empty if the read returns no cells.
  TableRow Read(const std::string& key, const TableRead& read);
  // The keys of the rows that hold cells, in order.
  std::vector<std::string> Keys();

 private:
  struct Statements;
  sqlite3* db_ = nullptr;
  std::unique_ptr<Statements> statements_;
};

// A counter as the table service keeps it: eight bytes, little-endian.
std::string Counter(int64_t value);
int64_t CounterValue(const std::string& bytes);

// A short description of the first difference, for messages; empty for none.
std::string Difference(const TableRow& expected, const TableRow& actual);

}  // namespace vekt::soak
