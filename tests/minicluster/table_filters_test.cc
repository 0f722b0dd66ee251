// Filters of gets and scans: expressions compiled by the library's compiler, run by the table
// service, and checked against a model of what each filter keeps.
#include <gmock/gmock.h>

#include <functional>
#include <map>
#include <optional>
#include <random>

#include "minicluster/model/cells.h"
#include "proto/dbfilters.pb.h"
#include "table/filter/filter_serializer.h"
#include "tests/minicluster/table_client.h"
#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::fs {
namespace {

using minicluster::Cell;
using minicluster::Column;
using minicluster::FamilyCells;
using minicluster::TabletRecord;

// Versions newest first.
using Versions = std::vector<std::pair<int64_t, std::string>>;
using ModelFamilies = std::map<int32_t, std::map<std::string, Versions>>;

struct ModelRow {
  bool operator==(const ModelRow&) const = default;

  std::string key;
  ModelFamilies families;
};

// Gtest finds this by argument-dependent lookup, so it must stay in the namespace of ModelRow. A
// failed comparison then shows a row as, say, "ab { 1:a=x@3,xy@1, }".
void PrintTo(const ModelRow& row, std::ostream* out) {
  *out << row.key << " {";
  for (const auto& [family, columns] : row.families) {
    for (const auto& [column, versions] : columns) {
      *out << " " << family << ":" << column << "=";
      for (const auto& [time, value] : versions) *out << value << "@" << time << ",";
    }
  }
  *out << " }";
}

using Table = std::vector<ModelRow>;

// An expression that does not parse fails the test at once but yields an empty message, so the
// other cases still run. The message is returned by value, since the serializer ends with this
// call.
FilterMsg Compiled(std::string_view expression) {
  FilterSerializer serializer(expression.data(), static_cast<uint32_t>(expression.size()));
  const FilterMsg* message = serializer.parseFilter();
  EXPECT_NE(message, nullptr) << expression;
  return message ? *message : FilterMsg();
}

// Takes the id and the state as they are given and does not check that they belong together, so a
// test can pair an id with the state of another class.
FilterMsg Envelope(std::string_view id, const google::protobuf::MessageLite& state) {
  FilterMsg message;
  message.set_id(std::string(id));
  message.set_serializedstate(state.SerializeAsString());
  return message;
}

// What a filter keeps of a whole table, whose rows are in key order.
using Model = std::function<Table(const Table&)>;

// The newest `versions` of each column.
Table Latest(Table table, size_t versions) {
  // The table is a copy, so the caller's stays whole. Taking the smaller of the two sizes means
  // resize can only shorten a column; as versions run newest first, it is the oldest that go.
  for (ModelRow& row : table) {
    for (auto& [family, columns] : row.families) {
      for (auto& [column, cells] : columns) cells.resize(std::min(cells.size(), versions));
    }
  }
  return table;
}

// Of each column the newest `versions` that pass; rows left empty are dropped.
using CellTest =
    std::function<bool(const std::string& key, int32_t family, const std::string& column,
                       int64_t time, const std::string& value)>;
// Walks the table cell by cell and builds a new one. With two versions asked for and cells x@3,
// z@2, xy@1, a test for "x" in the value keeps x@3 and xy@1: the failing z@2 takes no place.
Table KeepCells(const Table& table, const CellTest& test, size_t versions) {
  Table kept;
  for (const ModelRow& row : table) {
    ModelRow out{row.key, {}};
    for (const auto& [family, columns] : row.families) {
      for (const auto& [column, cells] : columns) {
        Versions passing;
        for (const auto& [time, value] : cells) {
          if (passing.size() < versions && test(row.key, family, column, time, value)) {
            passing.emplace_back(time, value);
          }
        }
        // Indexing creates the family and the column, so it must wait until something has passed.
        // Otherwise empty families would stay in the row, and the check below would not see it as
        // empty.
        if (!passing.empty()) out.families[family][column] = passing;
      }
    }
    if (!out.families.empty()) kept.push_back(std::move(out));
  }
  return kept;
}

// The lambda captures copies of the test and the count, because the model is stored in a case
// table and runs long after this call has returned.
Model Cells(CellTest test, size_t versions = 1) {
  return [=](const Table& table) { return KeepCells(table, test, versions); };
}

// Trims to the newest versions first and then asks about the row as a whole, so the test sees no
// more than a read of that many versions would return. A row that passes keeps its columns and
// versions.
Model Rows(std::function<bool(const ModelRow&)> test, size_t versions = 1) {
  return [=](const Table& table) {
    Table kept;
    for (const ModelRow& row : Latest(table, versions)) {
      if (test(row)) kept.push_back(row);
    }
    return kept;
  };
}

// The rows before the first that fails.
Model Until(std::function<bool(const ModelRow&)> test) {
  // Stops at the first failure instead of skipping it: with keys a, b, bb, a and a limit of "bb"
  // on sorted rows, nothing from "bb" on is kept, even where a later row would pass.
  return [=](const Table& table) {
    Table kept;
    for (const ModelRow& row : Latest(table, 1)) {
      if (!test(row)) break;
      kept.push_back(row);
    }
    return kept;
  };
}

// Counts what the inner model lets through, not the rows of the table. The minimum matters when
// fewer rows are left than the page holds: a plain resize would add empty rows.
Model First(size_t count, Model model) {
  return [=](const Table& table) {
    Table kept = model(table);
    kept.resize(std::min(kept.size(), count));
    return kept;
  };
}

// Empties the values after the inner model has run, so a test on values in that model still sees
// them. Columns, versions and times stay.
Model WithoutValues(Model model) {
  return [=](const Table& table) {
    Table kept = model(table);
    for (ModelRow& row : kept) {
      for (auto& [family, columns] : row.families) {
        for (auto& [column, cells] : columns) {
          for (auto& cell : cells) cell.second.clear();
        }
      }
    }
    return kept;
  };
}

bool Has(const std::string& bytes, std::string_view part) {
  return bytes.find(part) != std::string::npos;
}

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, and char may be signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Whether a row's newest version of any column is `value`.
bool NewestIs(const ModelRow& row, const std::string& value) {
  for (const auto& [family, columns] : row.families) {
    for (const auto& [column, cells] : columns) {
      // Reading the front needs a column with at least one version. PutRandomRows makes no other
      // kind, and the models drop a column once it is empty.
      if (cells.front().second == value) return true;
    }
  }
  return false;
}

// Of family 1, column "a": the versions.
const Versions* ColumnA(const ModelRow& row) {
  // Returns null when the family or the column is absent, so callers test the pointer before they
  // look at a version. It points into the row passed in and must not outlive it.
  const auto family = row.families.find(1);
  if (family == row.families.end()) return nullptr;
  const auto column = family->second.find("a");
  return column == family->second.end() ? nullptr : &column->second;
}

class TableFilters : public testing::Test {
 protected:
  const TabletRecord& TabletOf(const std::string& key) const {
    // The split key belongs to the second tablet: "az" goes to the first, "b" itself to the
    // second. The empty key, with which a scan starts, sorts before everything and goes to the
    // first.
    return key < tablets[1].startkey() ? tablets[0] : tablets[1];
  }
  std::string NodeOf(const TabletRecord& tablet) { return cluster.MasterOf(tablet.fid().cid()); }

  // Random rows of keys and columns from few letters, so that filters find some of each.
  void PutRandomRows(uint64_t seed) {
    // The same seed gives the same rows again. The draws use the engine with a plain remainder
    // instead of the standard distributions, whose results may differ between libraries.
    std::mt19937_64 random(seed);
    const auto pick = [&](const std::vector<std::string>& from) {
      return from[random() % from.size()];
    };
    std::map<std::string, ModelFamilies> rows;
    for (int i = 0; i < 16; ++i) {
      std::string key;
      // One to three letters out of three give 39 possible keys, so sixteen draws may well repeat
      // one. The repeat then adds to the columns of the row already there.
      for (size_t n = 1 + random() % 3; n > 0; --n) key += pick({"a", "b", "c"});
      ModelFamilies& families = rows[key];
      for (int32_t family : {1, 2}) {
        if (random() % 4 == 0) continue;
        for (const std::string column : {"a", "ab", "b", "c"}) {
          if (random() % 2 == 0) continue;
          Versions& versions = families[family][column];
          // When a key comes up again, its column may hold versions from the first time. Appending
          // to them would give times such as 3, 1, 3, 2 and break the newest-first order.
          versions.clear();
          for (int64_t time = 3; time >= 1; --time) {
            // The empty check makes time 3 certain, so a chosen column has between one and three
            // versions and its front can be read without a test.
            if (versions.empty() || random() % 2 == 0) {
              versions.emplace_back(time, pick({"x", "xy", "Xz", "x", "xy", "", "z"}));
            }
          }
        }
      }
    }
    model.clear();
    std::map<const TabletRecord*, std::vector<TableClient::Row>> sent;
    for (auto& [key, families] : rows) {
      // Each family or column may have been passed over, which can leave a key with nothing to
      // store. It is left out of the model as well, so every model row has a first family and a
      // first column.
      if (families.empty()) continue;
      TableClient::Row row{key, {}};
      for (const auto& [family, columns] : families) {
        FamilyCells cells;
        for (const auto& [name, versions] : columns) {
          Column& column = cells.columns.emplace_back(Column{name, {}});
          for (const auto& [time, value] : versions) {
            column.cells.push_back(Cell{.time = time, .payload = value});
          }
        }
        row.families.emplace_back(family, minicluster::WriteCells(cells));
      }
      // Rows are grouped by the tablet that holds them, since a put goes to one tablet. The map is
      // walked in key order, so both the rows sent to a tablet and the model come out sorted.
      sent[&TabletOf(key)].push_back(std::move(row));
      model.push_back({key, families});
    }
    for (const auto& [tablet, rows] : sent) {
      PutResponse reply;
      ASSERT_EQ(client.Put(NodeOf(*tablet), tablet->fid(), rows, &reply), 0);
      // A put can succeed as a call and still refuse single rows, so the status of each row is
      // checked too. A row refused unseen would make the filters look wrong later.
      for (int status : reply.row_status()) ASSERT_EQ(status, 0);
    }
  }

  static std::optional<ModelRow> RowOf(const std::string& key,
                                       const TableClient::Families& families) {
    ModelRow row{key, {}};
    for (const auto& [family, bytes] : families) {
      // Cells that do not read give an empty optional. The callers take value() of it, which
      // throws, so damaged bytes end the test instead of passing as a missing column.
      const std::optional<FamilyCells> cells = minicluster::ReadCells(bytes, 0);
      if (!cells) return std::nullopt;
      for (const Column& column : cells->columns) {
        Versions& versions = row.families[family][column.name];
        for (const Cell& cell : column.cells) versions.emplace_back(cell.time, cell.payload);
      }
    }
    return row;
  }

  // The whole table, `maxRows` at a time, from tablet to tablet as the replies say; each request
  // carries the state that the last reply gave back.
  Table ScanAll(const FilterMsg& filter, int versions, int maxRows, int* requests = nullptr) {
    ScanRequest request;
    request.set_maxrows(maxRows);
    request.mutable_constraint()->set_maxversions(versions);
    *request.mutable_filter() = filter;
    Table rows;
    std::string start;
    // The loop ends when a reply names no next key. The bound of 100 requests keeps a scan that
    // never finishes from hanging the test; the rows so far then fail the comparison.
    for (int sent = 1;; ++sent) {
      // The start key alone picks the tablet: the empty key leads to the first, and a next key of
      // "b" or later moves the request on to the second.
      const TabletRecord& tablet = TabletOf(start);
      *request.mutable_tablet() = tablet.fid();
      request.set_startkey(start);
      ScanResponse reply;
      std::vector<std::pair<std::string, TableClient::Families>> scanned;
      EXPECT_EQ(client.Scan(NodeOf(tablet), request, reply, scanned), 0);
      EXPECT_TRUE(reply.has_filter());
      for (const auto& [key, families] : scanned) rows.push_back(RowOf(key, families).value());
      // Fields set in the reply overwrite those of the request and the rest stay. Without this
      // PageFilter(4) read one row at a time would begin its count anew with each request and
      // never end the scan.
      request.mutable_filter()->MergeFrom(reply.filter());
      if (reply.nextkey().empty() || sent == 100) {
        if (requests) *requests = sent;
        return rows;
      }
      start = reply.nextkey();
    }
  }

  // Each row of the model, and one that is not there, with a get of its own filter.
  Table GetEach(const FilterMsg& filter, int versions) {
    std::map<const TabletRecord*, std::vector<std::string>> keys;
    for (const ModelRow& row : model) keys[&TabletOf(row.key)].push_back(row.key);
    // Keys are made of a, b and c only, so "bz" can never be in the model. No row is expected for
    // it, whatever the filter.
    keys[&TabletOf("bz")].push_back("bz");
    Table rows;
    for (const auto& [tablet, wanted] : keys) {
      GetRequest request = TableClient::GetOf(tablet->fid(), wanted);
      for (GetRequest_Row& key : *request.mutable_keys()) {
        key.mutable_constraint()->set_maxversions(versions);
        *key.mutable_filter() = filter;
      }
      GetResponse reply;
      std::vector<TableClient::Families> got;
      EXPECT_EQ(client.Get(NodeOf(*tablet), request, reply, got), 0);
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(reply.rows(i).row_status(), 0);
        // Answers are matched to keys by position. An empty one means that the row is not there or
        // that the filter kept nothing of it; the models have no empty rows, so it is left out.
        if (!got[i].empty()) rows.push_back(RowOf(wanted[i], got[i]).value());
      }
    }
    // The map is ordered by the address of the tablet record and "bz" was added last, so the rows
    // may come out of key order, while the expected ones are in it.
    std::ranges::sort(rows, {}, &ModelRow::key);
    return rows;
  }

  // The client and the tablets are initialized from the cluster, and members are built in the
  // order of their declaration. The cluster must therefore stay first, which also makes it the
  // last to go.
  MiniCluster cluster;
  TableClient client{cluster};
  // [, b) [b, )
  std::vector<TabletRecord> tablets =
      cluster.CreateTable("/t", {.families = {{1, "f"}, {2, "g"}}, .splitKeys = {"b"}});
  Table model;  // In key order.
};

// The rows are random, so a case gives no fixed result but a function that works it out from the
// model. Each expression is checked twice, by a scan and by gets, because the two carry a filter's
// state differently.
TEST_F(TableFilters, ScansAndGetsKeepWhatAModelOfEachFilterKeeps) {
  // Takes arguments of any number and type, so it fits whichever test signature it is handed to.
  const auto any = [](auto&&...) { return true; };
  const struct {
    std::string expression;
    Model model;
    int versions = 1;
  } kCases[] = {
      {"PrefixFilter('a')", Rows([](const ModelRow& r) { return r.key.starts_with("a"); })},
      {"RowFilter(<, 'binary:b')", Rows([](const ModelRow& r) { return r.key < "b"; })},
      {"RowFilter(>=, 'binaryprefix:ab')",
       Rows([](const ModelRow& r) { return r.key.substr(0, 2) >= "ab"; })},
      {"RowFilter(=, 'substring:B')", Rows([](const ModelRow& r) { return Has(r.key, "b"); })},
      {"RowFilter(!=, 'binary:ab')", Rows([](const ModelRow& r) { return r.key != "ab"; })},
      {"QualifierFilter(=, 'binary:ab')",
       Cells([](auto&, int32_t, const std::string& c, auto...) { return c == "ab"; })},
      {"QualifierFilter(>, 'binaryprefix:a')",
       Cells([](auto&, int32_t, const std::string& c, auto...) { return c.substr(0, 1) > "a"; })},
      // Versions that fail do not count against the two asked for.
      {"ValueFilter(=, 'substring:X')",
       Cells(
           [](auto&, int32_t, auto&, int64_t, const std::string& v) { return Has(Lower(v), "x"); },
           2),
       2},
      {"ValueFilter(<=, 'binary:xy')",
       Cells([](auto&, int32_t, auto&, int64_t, const std::string& v) { return v <= "xy"; })},
      {"ColumnPrefixFilter('a')",
       Cells([](auto&, int32_t, const std::string& c, auto...) { return c.starts_with("a"); })},
      {"TimestampsFilter(3, 1)",
       Cells([](auto&, int32_t, auto&, int64_t t, auto&) { return t == 1 || t == 3; })},
      {"TimestampsFilter()", Cells([](auto...) { return false; })},
      {"KeyOnlyFilter()", WithoutValues(Rows(any, 2)), 2},
      {"KeyOnlyFilter(true)",
       [](const Table& table) {
         // The value gives way to its length in four bytes, the highest first: "xy" becomes 00 00
         // 00 02 and an empty value four zero bytes. Writing just the last byte is enough here, as
         // no value is longer than two.
         Table kept = Latest(table, 1);
         for (ModelRow& row : kept)
           for (auto& [f, columns] : row.families)
             for (auto& [c, cells] : columns)
               cells[0].second =
                   std::string("\0\0\0", 3) + static_cast<char>(cells[0].second.size());
         return kept;
       }},
      {"FirstKeyOnlyFilter()",
       [](const Table& table) {
         Table kept;
         for (const ModelRow& row : table) {
           // Maps are sorted, so the first entries are the lowest family id and, in it, the lowest
           // column name. A row without family 1 yields its first cell from family 2.
           const auto& [family, columns] = *row.families.begin();
           const auto& [column, cells] = *columns.begin();
           kept.push_back({row.key, {{family, {{column, {cells.front()}}}}}});
         }
         return kept;
       }},
      // Without its options a row without the column passes.
      {"SingleColumnValueFilter('f', 'a', =, 'binary:x')",
       Rows([](const ModelRow& r) { return !ColumnA(r) || ColumnA(r)->front().second == "x"; })},
      {"SingleColumnValueFilter('f', 'a', =, 'binary:x', true, TRUE)",
       Rows([](const ModelRow& r) { return ColumnA(r) && ColumnA(r)->front().second == "x"; })},
      {"SingleColumnValueFilter('nofamily', 'a', =, 'binary:x', true, true)",
       Cells([](auto...) { return false; })},
      {"PageFilter(3)", First(3, Rows(any))},
      {"PageFilter(0)", First(0, Rows(any))},
      {"PrefixFilter('b') AND ValueFilter(=, 'binary:x')",
       Cells([](const std::string& k, int32_t, auto&, int64_t, const std::string& v) {
         return k.starts_with("b") && v == "x";
       })},
      {"PrefixFilter('a') OR RowFilter(=, 'substring:c')",
       Rows([](const ModelRow& r) { return r.key.starts_with("a") || Has(r.key, "c"); })},
      {"(QualifierFilter(=, 'binary:a') OR QualifierFilter(=, 'binary:c')) AND KeyOnlyFilter()",
       WithoutValues(Cells(
           [](auto&, int32_t, const std::string& c, auto...) { return c == "a" || c == "c"; }))},
      // The page counts only the rows that the filter before it lets through.
      {"SingleColumnValueFilter('f', 'a', =, 'binary:x', true, true) AND PageFilter(2)",
       First(2, Rows([](const ModelRow& r) {
               return ColumnA(r) && ColumnA(r)->front().second == "x";
             }))},
      {"SKIP ValueFilter(!=, 'binary:z')",
       Rows([](const ModelRow& r) { return !NewestIs(r, "z"); })},
      {"SKIP RowFilter(<, 'binary:b')", Rows([](const ModelRow& r) { return r.key < "b"; })},
      {"WHILE RowFilter(<, 'binary:bb')", Until([](const ModelRow& r) { return r.key < "bb"; })},
      {"WHILE ValueFilter(!=, 'binary:z')",
       Until([](const ModelRow& r) { return !NewestIs(r, "z"); })},
  };
  // Every run tries other rows. The seed is put in the trace, so a failure can be repeated by
  // giving that number to PutRandomRows.
  const uint64_t seed = std::random_device()();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  PutRandomRows(seed);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expression);
    const FilterMsg filter = Compiled(c.expression);
    // Three rows a request makes most tables take several requests, so a filter's state has to
    // survive the way to the client and back for the result to match.
    EXPECT_THAT(ScanAll(filter, c.versions, 3), testing::ElementsAreArray(c.model(model)));
    // A get meets its filter afresh for each row.
    Table each;
    // The model is run on a table of one row at a time. PageFilter(3) therefore keeps every row
    // here, though it keeps three of a scan, and PageFilter(0) still keeps none.
    for (const ModelRow& row : model) {
      for (ModelRow& kept : c.model({row})) each.push_back(std::move(kept));
    }
    EXPECT_THAT(GetEach(filter, c.versions), testing::ElementsAreArray(each));
  }
}

TEST_F(TableFilters, AFilterThatIsDoneEndsTheScanAndThePageTravelsWithTheRequests) {
  // Three rows in the first tablet and two in the second, so that a scan's end can fall inside a
  // tablet, at its edge or beyond it.
  std::vector<TableClient::Row> first, second;
  for (const std::string key : {"a1", "a2", "a3"})
    first.push_back({key, {{1, TableClient::Cells("c", "v", 5)}}});
  for (const std::string key : {"b1", "b2"})
    second.push_back({key, {{1, TableClient::Cells("c", "v", 5)}}});
  ASSERT_EQ(client.Put(NodeOf(tablets[0]), tablets[0].fid(), first), 0);
  ASSERT_EQ(client.Put(NodeOf(tablets[1]), tablets[1].fid(), second), 0);
  const auto keys = [](const Table& rows) {
    std::vector<std::string> keys;
    for (const ModelRow& row : rows) keys.push_back(row.key);
    return keys;
  };

  // Unfiltered, the first tablet sends the scan on to the second.
  const struct {
    std::string expression;
    int maxRows;
    std::vector<std::string> keys;
    // How many requests a scan needs shows whether the service ended it early. PageFilter(4) by
    // one row takes four, the last of them in the second tablet; by ten rows it takes two; a page
    // of two filled by the first request needs no second.
    int requests;
  } kCases[] = {
      {"KeyOnlyFilter()", 10, {"a1", "a2", "a3", "b1", "b2"}, 2},
      {"PrefixFilter('a2')", 10, {"a2"}, 1},
      {"WHILE RowFilter(<, 'binary:a3')", 10, {"a1", "a2"}, 1},
      {"PageFilter(4)", 1, {"a1", "a2", "a3", "b1"}, 4},
      {"PageFilter(4)", 10, {"a1", "a2", "a3", "b1"}, 2},
      {"PageFilter(2)", 2, {"a1", "a2"}, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expression + " by " + std::to_string(c.maxRows));
    int requests = 0;
    EXPECT_EQ(keys(ScanAll(Compiled(c.expression), 1, c.maxRows, &requests)), c.keys);
    EXPECT_EQ(requests, c.requests);
  }

  // The page's count comes back with each reply.
  ScanRequest request;
  *request.mutable_tablet() = tablets[0].fid();
  // Two rows are fewer than both the page of ten and the three in the tablet, so the reply comes
  // in the middle of the page, with a count of two and a next key.
  request.set_maxrows(2);
  *request.mutable_filter() = Compiled("PageFilter(10)");
  ScanResponse reply;
  std::vector<std::pair<std::string, TableClient::Families>> rows;
  ASSERT_EQ(client.Scan(NodeOf(tablets[0]), request, reply, rows), 0);
  EXPECT_EQ(reply.filter().id(), "36affe15");
  PageFilterProto page;
  ASSERT_TRUE(page.ParseFromString(reply.filter().serializedstate()));
  EXPECT_EQ(page.pagesize(), 10);
  EXPECT_EQ(page.rowsaccepted(), 2);
  EXPECT_EQ(reply.nextkey(), "a3");
}

// Each filter is sent in three ways. A scan and a get fail as calls, while a get over several
// tablets succeeds as a call and gives the status in the answer of the tablet.
TEST_F(TableFilters, FiltersThatDoNotReadAreRefusedAndOnesNotRunAreNotSupported) {
  ASSERT_EQ(client.Put(NodeOf(tablets[0]), tablets[0].fid(),
                       {{"a", {{1, TableClient::Cells("c", "v", 5)}}}}),
            0);
  RowFilterProto unknownComparator;
  unknownComparator.mutable_filtercomparator()->mutable_comparator()->set_name("ffffffff");
  FilterListProto badChild;
  *badChild.add_filters() = Compiled("KeyOnlyFilter()");
  // The list holds one good filter and one with an unknown id. It must be refused as a whole, not
  // run with the child that reads.
  badChild.add_filters()->set_id("00000000");
  FilterMsg truncated = Compiled("PageFilter(10)");
  // A lone protobuf tag with no value after it, so the envelope reads but the state inside does
  // not.
  truncated.set_serializedstate("\x08");
  // The compiler builds no more than 100 levels; the service takes them and no more.
  std::string deep;
  // A hundred SKIPs around one KeyOnlyFilter count as 100 levels and are accepted. The message
  // built from it below adds one more wrapper by hand, which makes 101.
  for (int i = 0; i < 100; ++i) deep += "SKIP ";
  const FilterMsg hundred = Compiled(deep + "KeyOnlyFilter()");
  SkipFilterProto over;
  *over.mutable_filter() = hundred;

  FuzzyRowFilterProto fuzzy;
  BytesBytesPairProto& pattern = *fuzzy.add_fuzzykeysdata();
  pattern.set_first("ab");
  // The pattern has two bytes and its mask one. The count is given to the constructor because a
  // literal with a 00 byte would be read as an empty string.
  pattern.set_second(std::string(1, '\0'));
  const struct {
    std::string what;
    FilterMsg filter;
    int status;
  } kCases[] = {
      {"unknown class", Envelope("00000000", FirstKeyOnlyFilterProto()), EINVAL},
      {"upper-case id", Envelope("F1482E61", FirstKeyOnlyFilterProto()), EINVAL},
      {"a comparator as a filter", Envelope("05f39865", BinaryComparatorProto()), EINVAL},
      {"state that does not read", truncated, EINVAL},
      {"no comparator", Compiled("RowFilter(=, '')"), EINVAL},
      {"unknown comparator", Envelope("469dbd04", unknownComparator), EINVAL},
      {"unknown filter in a list", Envelope("a42ebf64", badChild), EINVAL},
      {"wrapper of nothing", Envelope("a96ebe5a", WhileMatchFilterProto()), EINVAL},
      {"100 levels", hundred, 0},
      {"101 levels", Envelope("f3df8d05", over), EINVAL},
      {"regular expression", Compiled("ValueFilter(=, 'regexstring:^v')"), 0},
      {"regular expression that does not compile", Compiled("ValueFilter(=, 'regexstring:(')"),
       EINVAL},
      {"index rows", Envelope("17544506", IndexRowKeyFilterProto()), EOPNOTSUPP},
      {"fuzzy mask of another length", Envelope("d5cd0f36", fuzzy), EINVAL},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ScanRequest scan;
    *scan.mutable_tablet() = tablets[0].fid();
    *scan.mutable_filter() = c.filter;
    ScanResponse scanned;
    std::vector<std::pair<std::string, TableClient::Families>> rows;
    EXPECT_EQ(client.Scan(NodeOf(tablets[0]), scan, scanned, rows), c.status);
    // The tablet holds the one row "a" with the value "v", and the accepted filters all let it
    // pass. A refused scan must bring no rows at all.
    EXPECT_EQ(rows.size(), c.status == 0 ? 1u : 0u);

    GetRequest get = TableClient::GetOf(tablets[0].fid(), {"a"});
    *get.mutable_keys(0)->mutable_filter() = c.filter;
    GetResponse got;
    std::vector<TableClient::Families> families;
    EXPECT_EQ(client.Get(NodeOf(tablets[0]), get, got, families), c.status);

    // Here the filter sits on the outer request and not on the keys, unlike in the get above.
    MultiTabletGetRequest multi;
    *multi.add_requests() = TableClient::GetOf(tablets[0].fid(), {"a"});
    *multi.mutable_filter() = c.filter;
    MultiTabletGetResponse answers;
    std::string data(1 << 16, '\0');
    iovec buffer = {data.data(), data.size()};
    // The call must succeed even for a filter that is refused, or there would be no answer to take
    // the status from.
    ASSERT_EQ(client.plain.Call(NodeOf(tablets[0]), MultiTabletGetProc, multi, answers,
                                {.replyData = {&buffer, 1}}),
              0);
    EXPECT_EQ(answers.responses(0).status(), c.status);
  }
}

TEST_F(TableFilters, TheFilterAsReceivedIsOnTheRecordForAnyReaderToDecode) {
  const std::string expression =
      "PrefixFilter('r') AND (QualifierFilter(=,'binary:q') OR PageFilter(10))";
  const FilterMsg filter = Compiled(expression);
  ScanRequest request;
  *request.mutable_tablet() = tablets[1].fid();
  request.set_startkey("b");
  *request.mutable_filter() = filter;
  ScanResponse reply;
  std::vector<std::pair<std::string, TableClient::Families>> rows;
  ASSERT_EQ(client.Scan(NodeOf(tablets[1]), request, reply, rows), 0);

  // The cluster's record of scans received is read afterwards; the last entry is the one sent
  // above.
  const std::vector<ScanRequest> received = cluster.Requests<ScanRequest>(ScanProc);
  ASSERT_FALSE(received.empty());
  // Compares the serialized bytes, so a filter that was parsed and written back in another form
  // would be noticed.
  EXPECT_EQ(received.back().filter().SerializeAsString(), filter.SerializeAsString());
  // Runs protoc, which must be installed, on the state alone and not on the envelope: the envelope
  // only names the class, and the state is the message that the schema describes.
  const test::ProgramResult decoded =
      test::RunProgram({"protoc", "-I", test::SourceDir() + "/proto",
                        "--decode=vekt.fs.FilterListProto", "dbfilters.proto"},
                       received.back().filter().serializedstate());
  ASSERT_EQ(decoded.status, 0) << decoded.output;
  EXPECT_THAT(decoded.output,
              testing::StartsWith("operator: MUST_PASS_ALL\nfilters {\n  id: \"e560ec58\"\n"));
}

}  // namespace
}  // namespace vekt::fs
