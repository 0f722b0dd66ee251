// Every filter that the table API offers, run by the table servers through a get of each row and
// a scan of the table, against a model of the rows.
#include <gmock/gmock.h>
#include <vekt/table.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tests/api/table/request_rig.h"

namespace vekt::fs {
namespace {

// One row as the model and the table's answers both hold it. The defaulted equality compares key,
// cell order, values and time stamps alike, so a result that lists the right cells in the wrong
// order does not match.
struct ModelRow {
  std::string key;
  std::vector<CellTuple> cells;  // As a result lists them: by family, column, newest first.
  bool operator==(const ModelRow&) const = default;
};
using Rows = std::vector<ModelRow>;

// Lets gmock print a row when a match fails, in the form "ab1: cf:a@1=a1 cf:c@2=c2 cf2:y@1=y1".
std::ostream& operator<<(std::ostream& out, const ModelRow& row) {
  out << row.key << ":";
  for (const auto& [family, column, value, ts] : row.cells) {
    out << " " << family << ":" << column << "@" << ts << "=" << value;
  }
  return out;
}

const std::string& Family(const CellTuple& cell) { return std::get<0>(cell); }
const std::string& Column(const CellTuple& cell) { return std::get<1>(cell); }
const std::string& Value(const CellTuple& cell) { return std::get<2>(cell); }
int64_t Time(const CellTuple& cell) { return std::get<3>(cell); }

// What a filter keeps of the rows, given in key order; rows left without cells are left out.
using Keeps = std::function<Rows(const Rows&)>;

// Lifts a rule about the cells of one row to a rule about a list of rows. A row whose rule gives
// no cells is dropped here, so the per-row helpers below signal "not this row" by returning an
// empty vector. The closure holds its own copy of `keep`, as it is called after this function has
// returned.
Keeps EachRow(std::function<std::vector<CellTuple>(const ModelRow&)> keep) {
  return [keep](const Rows& rows) {
    Rows kept;
    for (const ModelRow& row : rows) {
      ModelRow out{row.key, keep(row)};
      if (!out.cells.empty()) kept.push_back(std::move(out));
    }
    return kept;
  };
}
// Tests each cell on its own and keeps the survivors in the row's order, which the comparison with
// the results relies on.
Keeps CellsWhere(std::function<bool(const CellTuple&)> wanted) {
  return EachRow([wanted](const ModelRow& row) {
    std::vector<CellTuple> cells;
    std::ranges::copy_if(row.cells, std::back_inserter(cells), wanted);
    return cells;
  });
}
// All or nothing: a row that passes keeps every cell, and one that fails gives an empty vector,
// which EachRow drops.
Keeps RowsWhere(std::function<bool(const ModelRow&)> wanted) {
  return EachRow(
      [wanted](const ModelRow& row) { return wanted(row) ? row.cells : std::vector<CellTuple>{}; });
}
// The newest version of each of a row's columns from its `first`, `count` of them at most.
Keeps ColumnWindow(size_t first, size_t count) {
  return EachRow([=](const ModelRow& row) {
    std::vector<CellTuple> cells;
    size_t column = 0;
    for (size_t i = 0; i < row.cells.size(); ++i) {
      // The cells are sorted by family, column and newest first, so the first cell of a run with
      // the same family and column is that column's newest version. The family must be compared
      // too, since equal column names in two families are two columns.
      const bool newest = i == 0 || Family(row.cells[i]) != Family(row.cells[i - 1]) ||
                          Column(row.cells[i]) != Column(row.cells[i - 1]);
      if (!newest) continue;
      // `column` also counts the columns before the window. With first 1 and count 2, row "aa1"
      // has the columns cf:a, cf:b, cf:c, cf2:x and cf2:y at 0 to 4, and keeps cf:b@2 and cf:c@1.
      if (column >= first && column < first + count) cells.push_back(row.cells[i]);
      ++column;
    }
    return cells;
  });
}
// The cells stamped as a version of cf:a whose value `passes`, with or without cf:a itself.
Keeps StampedLikeA(std::function<bool(const std::string&)> passes, bool dropA) {
  return EachRow([=](const ModelRow& row) {
    // The stamps of the whole row are gathered before any cell is chosen. In "aa1", cf:a has the
    // stamps 1 and 2, so all but cf2:y@3 stays; if only the value "a2" passes, the set is {2} and
    // cf:a@2, cf:b@2 and cf2:x@2 stay. A row without cf:a has an empty set and keeps nothing.
    std::set<int64_t> stamps;
    for (const CellTuple& cell : row.cells) {
      if (Family(cell) == "cf" && Column(cell) == "a" && passes(Value(cell))) {
        stamps.insert(Time(cell));
      }
    }
    std::vector<CellTuple> cells;
    for (const CellTuple& cell : row.cells) {
      const bool isA = Family(cell) == "cf" && Column(cell) == "a";
      if (stamps.contains(Time(cell)) && !(dropA && isA) && (!isA || passes(Value(cell)))) {
        cells.push_back(cell);
      }
    }
    return cells;
  });
}
// Rows whose newest cf:b is "yes", with or without their cf:b.
Keeps NewestBIsYes(bool dropB) {
  return EachRow([=](const ModelRow& row) {
    // The first cf:b found is the newest, as versions are sorted newest first. Row "ba1" has
    // "yes"@3 before "no"@1 and so passes on "yes" alone.
    const auto b = std::ranges::find_if(row.cells, [](const CellTuple& cell) {
      return Family(cell) == "cf" && Column(cell) == "b";
    });
    // A row without cf:b is left out just like one whose newest value differs. Only "aa1" and
    // "ba1" pass.
    if (b == row.cells.end() || Value(*b) != "yes") return std::vector<CellTuple>{};
    std::vector<CellTuple> cells;
    // With `dropB` every version of cf:b goes, not just the one tested: "ba1" is left with cf:d
    // and cf2:x.
    std::ranges::copy_if(row.cells, std::back_inserter(cells), [&](const CellTuple& cell) {
      return !dropB || Family(cell) != "cf" || Column(cell) != "b";
    });
    return cells;
  });
}

// Rows "aa1" and "aa2" lie in two tablets, so that what a filter carries from one row to the next
// must travel from one tablet's server to the next.
class Filters : public Requests {
 protected:
  // Set in the constructor so that the split key is in place before Requests::SetUp runs.
  Filters() { splitKeys = {"aa2"}; }

  // Writes the rows and builds the model from the same list, so the two cannot drift apart. A row
  // added here must keep the list in key order, because the model's rows are used in that order as
  // what a scan should return.
  void SetUp() override {
    Requests::SetUp();
    const struct {
      const char* key;
      std::vector<CellTuple> cells;
    } kRows[] = {
        {"aa1",
         {{"cf", "a", "a1", 1},
          {"cf", "a", "a2", 2},
          {"cf", "b", "yes", 2},
          {"cf", "c", "c1", 1},
          {"cf2", "x", "x2", 2},
          {"cf2", "y", "y3", 3}}},
        {"aa2",
         {{"cf", "a", "a2", 2}, {"cf", "b", "no", 1}, {"cf", "c", "c3", 3}, {"cf2", "x", "x1", 1}}},
        {"ab1", {{"cf", "a", "a1", 1}, {"cf", "c", "c2", 2}, {"cf2", "y", "y1", 1}}},
        {"ba1",
         {{"cf", "b", "no", 1},
          {"cf", "b", "yes", 3},
          {"cf", "d", "d1", 1},
          {"cf2", "x", "x3", 3}}},
        {"bb2",
         {{"cf", "a", "a3", 3},
          {"cf", "b", "no", 2},
          {"cf2", "x", "x2", 2},
          {"cf2", "y", "y2", 2}}},
        {"bb3", {{"cf", "c", "c1", 1}, {"cf", "d", "d2", 2}}},
    };
    for (const auto& [key, cells] : kRows) {
      vdb_put_t put = Put(key);
      for (const auto& [family, column, value, ts] : cells) {
        // The put holds pointers into these strings until it is applied. A deque leaves its
        // elements where they are when it grows at the end; a vector would move them and leave the
        // earlier pointers dangling.
        const std::string& f = kept_.emplace_back(family);
        const std::string& c = kept_.emplace_back(column);
        const std::string& v = kept_.emplace_back(value);
        ASSERT_EQ(vdb_put_add_ts_column(put, B(f), f.size(), B(c), c.size(), B(v), v.size(), ts),
                  0);
      }
      ASSERT_EQ(Apply(put).err, 0);
      ModelRow& row = model_.emplace_back(ModelRow{key, cells});
      // The time stamps of `a` and `b` are swapped between the two sides, which sorts them in
      // descending order: cf:a of "aa1" is listed above as 1, 2 and ends as 2, 1. std::get stands
      // in for Time() because std::tie binds only to lvalues and Time() returns a copy.
      std::ranges::sort(row.cells, [](const CellTuple& a, const CellTuple& b) {
        return std::tie(Family(a), Column(a), std::get<3>(b)) <
               std::tie(Family(b), Column(b), std::get<3>(a));
      });
    }
    Flush();
  }

  // The row read by a get with the filter, as a one-row list; empty if nothing is kept.
  Rows Get(const std::string& key, const std::string& filter) {
    vdb_get_t get = nullptr;
    // EXPECT rather than ASSERT here and in Scan, since a failing ASSERT returns without a value
    // and so does not compile in a function that returns Rows.
    EXPECT_EQ(vdb_get_create(B(key), key.size(), &get), 0);
    EXPECT_EQ(vdb_get_set_table(get, kTable, 2), 0);
    // More than the two versions that any column here has, so that older versions reach the
    // filter's result and can be compared with the model.
    EXPECT_EQ(vdb_get_set_num_versions(get, 10), 0);
    EXPECT_EQ(vdb_get_set_filter(get, B(filter), static_cast<int32_t>(filter.size())), 0);
    const Outcome o = Send(get);
    EXPECT_EQ(o.err, 0);
    EXPECT_EQ(vdb_get_destroy(get), 0);
    // Both a result without rows and a row without cells count as nothing kept, which matches the
    // model, where such a row is left out.
    if (o.rows.empty() || o.rows.front().empty()) return {};
    return {{key, o.rows.front()}};
  }

  // Every row that a scan of the table with the filter returns, in batches of two rows.
  Rows Scan(const std::string& filter) {
    vdb_scanner_t scanner = nullptr;
    EXPECT_EQ(vdb_scanner_create(client, &scanner), 0);
    EXPECT_EQ(vdb_scanner_set_table(scanner, kTable, 2), 0);
    EXPECT_EQ(vdb_scanner_set_num_versions(scanner, 10), 0);
    // Smaller than the table, so a filter that keeps all six rows needs at least three batches,
    // and one that counts or remembers rows must do so across batches.
    EXPECT_EQ(vdb_scanner_set_num_max_rows(scanner, 2), 0);
    EXPECT_EQ(vdb_scanner_set_filter(scanner, B(filter), static_cast<int32_t>(filter.size())), 0);
    Rows rows;
    for (;;) {
      Awaited awaited;
      EXPECT_EQ(vdb_scanner_next(scanner, Awaited::Batch, &awaited), 0);
      const Outcome o = awaited.Wait();
      EXPECT_EQ(o.err, 0);
      // An empty batch marks the end of the scan. An error must end the loop as well, because a
      // failed EXPECT does not.
      if (o.err != 0 || o.rows.empty()) break;
      for (size_t i = 0; i < o.rows.size(); ++i) rows.push_back({o.keys[i], o.rows[i]});
    }
    Awaited gone;
    // The destroy reports through a callback that writes to `gone`, a local, so it has to be
    // awaited before this function returns.
    EXPECT_EQ(vdb_scanner_destroy(scanner, Awaited::Gone, &gone), 0);
    EXPECT_EQ(gone.Wait().err, 0);
    return rows;
  }

  Rows model_;
  std::deque<std::string> kept_;  // The bytes that the puts borrow.
};

// Each filter is checked twice against the same model function: a get sees a list of one row, a
// scan the whole list. The two differ for filters that look across rows: with PageFilter(3) every
// get keeps its row, while the scan keeps only "aa1", "aa2" and "ab1".
TEST_F(Filters, EachKeepsWhatTheModelKeepsInAGetAndAScan) {
  const auto keyAtLeast = [](const char* key) {
    return [key](const ModelRow& row) { return row.key >= key; };
  };
  const struct {
    const char* filter;
    Keeps keeps;
  } kCases[] = {
      {"RowFilter(>=, 'binary:ab1')", RowsWhere(keyAtLeast("ab1"))},
      {"FamilyFilter(=, 'binary:cf2')", CellsWhere([](auto& c) { return Family(c) == "cf2"; })},
      {"FamilyFilter(<, 'binary:cf2')", CellsWhere([](auto& c) { return Family(c) == "cf"; })},
      {"QualifierFilter(<, 'binary:c')", CellsWhere([](auto& c) { return Column(c) < "c"; })},
      {"ValueFilter(=, 'substring:2')",
       CellsWhere([](auto& c) { return Value(c).find('2') != std::string::npos; })},
      {"SingleColumnValueFilter('cf', 'b', =, 'binary:yes', true, true)", NewestBIsYes(false)},
      {"SingleColumnValueExcludeFilter('cf', 'b', =, 'binary:yes', true, true)",
       NewestBIsYes(true)},
      {"DependentColumnFilter('cf', 'a')", StampedLikeA([](auto&) { return true; }, false)},
      {"DependentColumnFilter('cf', 'a', true)", StampedLikeA([](auto&) { return true; }, true)},
      {"DependentColumnFilter('cf', 'a', false, =, 'binary:a2')",
       StampedLikeA([](auto& value) { return value == "a2"; }, false)},
      {"DependentColumnFilter('cf', 'none')", CellsWhere([](auto&) { return false; })},
      {"PrefixFilter('b')", RowsWhere([](auto& row) { return row.key.starts_with("b"); })},
      {"InclusiveStopFilter('ab1')", RowsWhere([](auto& row) { return row.key <= "ab1"; })},
      {"FuzzyRowFilter('xa', '10')", RowsWhere([](auto& row) { return row.key[1] == 'a'; })},
      {"FuzzyRowFilter('xxx2', '1110', 'b?3', '010')",
       RowsWhere([](auto& row) { return row.key == "bb3"; })},
      {"ColumnPrefixFilter('c')", CellsWhere([](auto& c) { return Column(c).starts_with("c"); })},
      {"MultipleColumnPrefixFilter('y', 'd', 'a')", CellsWhere([](auto& c) {
         // Equality does for a prefix match here because every column name in the rows is a single
         // letter.
         return Column(c) == "a" || Column(c) == "d" || Column(c) == "y";
       })},
      {"ColumnRangeFilter('b', true, 'd', false)",
       CellsWhere([](auto& c) { return Column(c) >= "b" && Column(c) < "d"; })},
      {"ColumnRangeFilter('b', false, 'x', true)",
       CellsWhere([](auto& c) { return Column(c) > "b" && Column(c) <= "x"; })},
      {"ColumnRangeFilter('', false, 'b', true)",
       CellsWhere([](auto& c) { return Column(c) <= "b"; })},
      {"ColumnCountGetFilter(2)", ColumnWindow(0, 2)},
      {"ColumnPaginationFilter(2, 1)", ColumnWindow(1, 2)},
      {"ColumnPaginationFilter(3, 0)", ColumnWindow(0, 3)},
      {"PageFilter(3)",
       [](const Rows& rows) {
         // The bound matters for gets, whose list has one row: without it the end iterator would
         // lie past the list.
         return Rows(rows.begin(), rows.begin() + std::min<size_t>(3, rows.size()));
       }},
      {"FirstKeyOnlyFilter()", EachRow([](auto& row) { return std::vector{row.cells.front()}; })},
      {"KeyOnlyFilter()", EachRow([](const ModelRow& row) {
         std::vector<CellTuple> cells = row.cells;
         // Only the value is emptied; family, column and time stamp stay, and so does the number
         // of cells.
         for (CellTuple& cell : cells) std::get<2>(cell).clear();
         return cells;
       })},
      {"FirstKeyValueMatchingQualifiersFilter('c', 'x')", EachRow([](const ModelRow& row) {
         std::vector<CellTuple> cells;
         for (const CellTuple& cell : row.cells) {
           // The cell is added before the test, so the first match is kept and ends the row. "aa1"
           // keeps both versions of cf:a, then cf:b and cf:c; "bb3" keeps cf:c alone.
           cells.push_back(cell);
           if (Column(cell) == "c" || Column(cell) == "x") break;
         }
         return cells;
       })},
      {"TimestampsFilter(1, 3)", CellsWhere([](auto& c) { return Time(c) == 1 || Time(c) == 3; })},
      {"RandomRowFilter(1.0)", RowsWhere([](auto&) { return true; })},
      {"RandomRowFilter(0.0)", RowsWhere([](auto&) { return false; })},
      {"UniquePrefixLenFilter(2)",
       [](const Rows& rows) {
         Rows kept;
         for (const ModelRow& row : rows) {
           // Comparing with the last kept row is enough because keys come in order, which puts
           // equal prefixes side by side. The scan keeps "aa1", "ab1", "ba1" and "bb2"; dropping
           // "aa2" takes knowledge of "aa1", which lies in the other tablet.
           if (kept.empty() || kept.back().key.substr(0, 2) != row.key.substr(0, 2)) {
             kept.push_back(row);
           }
         }
         return kept;
       }},
  };
  for (const auto& [filter, keeps] : kCases) {
    SCOPED_TRACE(filter);
    for (const ModelRow& row : model_) {
      // The model function gets this row alone, so nothing carries over from one get to the next.
      EXPECT_THAT(Get(row.key, filter), testing::ElementsAreArray(keeps({row}))) << row.key;
    }
    EXPECT_THAT(Scan(filter), testing::ElementsAreArray(keeps(model_)));
  }
}

}  // namespace
}  // namespace vekt::fs
