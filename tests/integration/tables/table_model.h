// What the rows of one worker's part of the table soak's table must hold, and what a read of them
// returns under the columns and filter that it asks for.
#pragma once

#include <cstdint>
#include <map>
#include <string>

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

using TableRows = std::map<std::string, TableRow>;  // By key.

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

// The row as a read of it returns it; empty if the read returns no cells.
TableRow Read(const std::string& key, const TableRow& row, const TableRead& read);

// A counter as the table service keeps it: eight bytes, little-endian.
std::string Counter(int64_t value);
int64_t CounterValue(const std::string& bytes);

// A short description of the first difference, for messages; empty for none.
std::string Difference(const TableRow& expected, const TableRow& actual);

}  // namespace vekt::soak
