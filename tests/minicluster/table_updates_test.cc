// The table service's single-row updates, update-and-get and index puts, and what it answers
// about a tablet.
#include <gmock/gmock.h>

#include <map>
#include <optional>

#include "base/byte_order.h"
#include "minicluster/model/cells.h"
#include "proto/dbfilters.pb.h"
#include "proto/zsiserver.pb.h"
#include "table/filter/filter_serializer.h"
#include "tests/minicluster/table_client.h"

namespace vekt::fs {
namespace {

using minicluster::TabletRecord;
using testing::ElementsAre;

// Every test gets a cluster and a table of its own, with families 1 ("f") and 3 ("h") and two
// tablets split at "u". No family has a version limit until a test sets one.
class TableUpdates : public testing::Test {
 protected:
  std::string Master() { return cluster.MasterOf(tablet().fid().cid()); }
  const TabletRecord& tablet() { return tablets[0]; }  // Holds the keys below "u".

  // Works for request types that have a tablet and a key field. Columns and values are left for
  // the test to add.
  template <typename Request>
  Request For(const std::string& key) {
    Request request;
    *request.mutable_tablet() = tablet().fid();
    request.set_key(key);
    return request;
  }

  // A column joins the last entry if that has the same family, and otherwise opens a new one.
  // Adding 1:a, 1:b, 3:c gives two entries, the first with two columns. Amounts and values are
  // matched to columns by position, so the order of calls matters.
  static void AddColumn(RowConstraint& constraint, int32_t family, const std::string& column) {
    Qualifier* qualifier =
        constraint.qualifiers_size() > 0 &&
                constraint.qualifiers(constraint.qualifiers_size() - 1).family() == family
            ? constraint.mutable_qualifiers(constraint.qualifiers_size() - 1)
            : constraint.add_qualifiers();
    qualifier->set_family(family);
    qualifier->add_qualifiers(column);
  }

  // The newest value of a column, as stored.
  std::string Stored(const std::string& key, int32_t family, const std::string& column) {
    // Looks at the stored row directly and not through a get, so the result does not depend on the
    // read path. A missing row, family or column gives the same "(none)".
    const auto row = cluster.Row(tablet().table(), key);
    if (!row) return "(none)";
    for (const auto& stored : row->families()) {
      if (stored.id() != family) continue;
      for (const auto& each : stored.columns()) {
        // Versions are stored newest first, so the first cell is the current value.
        if (each.name() == column && !each.cells().empty()) return each.cells(0).payload();
      }
    }
    return "(none)";
  }

  // Sets how many versions a family keeps.
  void Limit(const std::string& family, int32_t most) {
    // The change goes to the node in charge of the table, which need not be the one that serves a
    // tablet. A limit of 0 stands for no limit, as the tests of changing limits use it.
    ColumnFamilyModifyRequest limit;
    *limit.mutable_table() = tablet().table();
    limit.set_cfname(family);
    limit.mutable_cfattr()->mutable_schfamily()->set_name(family);
    limit.mutable_cfattr()->mutable_schfamily()->set_maxversions(most);
    ColumnFamilyModifyResponse limited;
    ASSERT_EQ(client.plain.Call(cluster.MasterOf(tablet().table().cid()), ColumnFamilyModifyProc,
                                limit, limited),
              0);
  }

  // The versions that a row holds, as stored: "family:column" -> "value@time", newest first; a
  // file reference's value is "file:" and its 12 bytes.
  std::map<std::string, std::vector<std::string>> Kept(const std::string& key) {
    // A row that is not there gives an empty map, so a row whose last version was deleted can be
    // compared like the others. Columns enter the map with their first cell, so one without
    // versions does not show.
    std::map<std::string, std::vector<std::string>> kept;
    const auto row = cluster.Row(tablet().table(), key);
    if (!row) return kept;
    for (const auto& family : row->families()) {
      for (const auto& column : family.columns()) {
        for (const auto& cell : column.cells()) {
          const bool file = cell.type() == static_cast<int>(minicluster::CellType::kExternalFile);
          kept[std::to_string(family.id()) + ":" + column.name()].push_back(
              (file ? "file:" : "") + cell.payload() + "@" + std::to_string(cell.time()));
        }
      }
    }
    return kept;
  }

  // The client and the table are made from the cluster, so it has to be declared before them.
  MiniCluster cluster;
  TableClient client{cluster};
  std::vector<TabletRecord> tablets =
      cluster.CreateTable("/t", {.families = {{1, "f"}, {3, "h"}}, .splitKeys = {"u"}});
};

TEST_F(TableUpdates, IncrementsAddUpAndASendThatLostItsReplyCountsTwice) {
  IncrementRequest request = For<IncrementRequest>("row");
  AddColumn(*request.mutable_constraint(), 1, "a");
  AddColumn(*request.mutable_constraint(), 3, "b");
  // Amounts go with the columns in the order they were added: 1 to 1:a and -5 to 3:b. Neither
  // column exists yet, and both start from zero.
  request.add_amount(1);
  request.add_amount(-5);
  IncrementResponse reply;
  ASSERT_EQ(client.plain.Call(Master(), IncrementProc, request, reply), 0);
  // Only the first amount changes. After the second call 1:a holds 1 + 41 = 42 and 3:b holds -5 -
  // 5 = -10.
  request.set_amount(0, 41);
  ASSERT_EQ(client.plain.Call(Master(), IncrementProc, request, reply), 0);
  ASSERT_EQ(reply.cells_size(), 2);
  EXPECT_EQ(reply.cells(0).newvalue(), 42);
  EXPECT_EQ(reply.cells(1).newvalue(), -10);
  EXPECT_GT(reply.timestamp(), 0);
  // A counter is stored as eight bytes, the lowest first, which is also how a put has to write
  // one.
  EXPECT_EQ(LoadLittleEndian<int64_t>(Stored("row", 1, "a").data()), 42);

  // The wire has no request id: the server cannot tell a resend from a new increment.
  cluster.On(IncrementProc).Once().DropReply();
  // The lost reply belongs to an increment that was carried out, so 42 becomes 43 unseen and the
  // resend makes it 44.
  request.set_amount(0, 1);
  // A failure on the way shows as a negative result, unlike the positive error numbers with which
  // the server refuses a request.
  EXPECT_LT(client.plain.Call(Master(), IncrementProc, request, reply), 0);
  ASSERT_EQ(client.plain.Call(Master(), IncrementProc, request, reply), 0);
  EXPECT_EQ(reply.cells(0).newvalue(), 44);
  // Two plain calls, the one whose reply was dropped and its resend.
  EXPECT_EQ(cluster.Count(IncrementProc), 4u);

  const struct {
    // Each case spoils one thing in a copy of a request that would otherwise succeed, so the
    // status can come from nothing else.
    const char* name;
    void (*change)(IncrementRequest&);
    int status;
  } kRefused[] = {
      {"fewer amounts than columns", [](IncrementRequest& r) { r.mutable_amount()->RemoveLast(); },
       EINVAL},
      {"a family that the table lacks",
       [](IncrementRequest& r) { r.mutable_constraint()->mutable_qualifiers(0)->set_family(2); },
       EINVAL},
      {"a key beyond the tablet", [](IncrementRequest& r) { r.set_key("v"); }, ERANGE},
      {"no key", [](IncrementRequest& r) { r.clear_key(); }, EINVAL},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    IncrementRequest changed = request;
    c.change(changed);
    EXPECT_EQ(client.plain.Call(Master(), IncrementProc, changed, reply), c.status);
  }
  // Still 44: none of the refused requests may have added to the counter, not even the one in
  // which just the second amount was missing.
  EXPECT_EQ(LoadLittleEndian<int64_t>(Stored("row", 1, "a").data()), 44);

  // A cell that is no counter fails its own column only.
  ASSERT_EQ(
      client.Put(Master(), tablet().fid(), {{"text", {{1, TableClient::Cells("a", "x", 1)}}}}), 0);
  // The request still carries both columns. In this row 1:a holds the one byte "x", which cannot
  // be read as an eight-byte counter, while 3:b is absent and starts from zero.
  request.set_key("text");
  // The call as a whole succeeds; the failure stands in the status of the cell. A client that
  // looks at the call's result alone would miss it.
  ASSERT_EQ(client.plain.Call(Master(), IncrementProc, request, reply), 0);
  EXPECT_EQ(reply.cells(0).status(), EINVAL);
  EXPECT_EQ(reply.cells(1).status(), 0);
}

// A counter's row does not grow by a version per increment: a family keeps as many versions as
// its schema says, and one that says nothing keeps them all.
TEST_F(TableUpdates, AFamilyKeepsOnlyTheVersionsItsSchemaAllows) {
  // Limits family "f" to two versions and leaves "h" without a limit, so the same increments show
  // both behaviours side by side.
  ColumnFamilyModifyRequest limit;
  *limit.mutable_table() = tablet().table();
  limit.set_cfname("f");
  limit.mutable_cfattr()->mutable_schfamily()->set_name("f");
  limit.mutable_cfattr()->mutable_schfamily()->set_maxversions(2);
  ColumnFamilyModifyResponse limited;
  ASSERT_EQ(client.plain.Call(cluster.MasterOf(tablet().table().cid()), ColumnFamilyModifyProc,
                              limit, limited),
            0);
  IncrementRequest request = For<IncrementRequest>("row");
  AddColumn(*request.mutable_constraint(), 1, "a");
  AddColumn(*request.mutable_constraint(), 3, "b");
  request.add_amount(1);
  request.add_amount(1);
  IncrementResponse reply;
  // Four increments by one give the versions 1, 2, 3 and 4 in each column. Family 1 must end with
  // 4 and 3, family 3 with all four.
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(client.plain.Call(Master(), IncrementProc, request, reply), 0);
  // Puts are held to the same limit.
  ASSERT_EQ(client.Put(Master(), tablet().fid(), {{"row", {{1, TableClient::Cells("c", "x", 1)}}}}),
            0);
  ASSERT_EQ(client.Put(Master(), tablet().fid(), {{"row", {{1, TableClient::Cells("c", "y", 2)}}}}),
            0);
  ASSERT_EQ(client.Put(Master(), tablet().fid(), {{"row", {{1, TableClient::Cells("c", "z", 3)}}}}),
            0);

  const auto row = cluster.Row(tablet().table(), "row");
  ASSERT_TRUE(row.has_value());
  std::map<std::string, std::vector<std::string>> versions;
  for (const auto& family : row->families()) {
    for (const auto& column : family.columns()) {
      for (const auto& cell : column.cells()) {
        // Column "c" was put as text and is shown as it is; the others are counters and have to be
        // decoded from their eight bytes before they can be compared.
        versions[std::to_string(family.id()) + ":" + column.name()].push_back(
            column.name() == "c"
                ? cell.payload()
                : std::to_string(LoadLittleEndian<int64_t>(cell.payload().data())));
      }
    }
  }
  EXPECT_THAT(versions, ElementsAre(testing::Pair("1:a", ElementsAre("4", "3")),
                                    testing::Pair("1:c", ElementsAre("z", "y")),
                                    testing::Pair("3:b", ElementsAre("4", "3", "2", "1"))));
}

// What a row keeps of each column as puts come, with families that keep one version (1) and two
// (3): newer and older times, a time put twice, deletes between the puts, several columns and
// families in one put. A put that gives a column one version is stored on a way of its own; one
// with deletes goes the general way; both must leave the same versions.
TEST_F(TableUpdates, LimitedFamiliesKeepTheNewestVersionsWhateverOrderTheyCameIn) {
  // Family 1 keeps a single version and family 3 two, for the whole test. The cases choose the
  // behaviour by the family they write to.
  for (const auto& [family, most] : {std::pair{"f", 1}, std::pair{"h", 2}}) {
    ColumnFamilyModifyRequest limit;
    *limit.mutable_table() = tablet().table();
    limit.set_cfname(family);
    limit.mutable_cfattr()->mutable_schfamily()->set_name(family);
    limit.mutable_cfattr()->mutable_schfamily()->set_maxversions(most);
    ColumnFamilyModifyResponse limited;
    ASSERT_EQ(client.plain.Call(cluster.MasterOf(tablet().table().cid()), ColumnFamilyModifyProc,
                                limit, limited),
              0);
  }
  using minicluster::Cell;
  using minicluster::CellType;
  // Makes a plain value. The next two make deletes: one removes the version of exactly that time,
  // the other those up to and including it.
  const auto put = [](int64_t time, const std::string& value) {
    return Cell{.type = CellType::kBinary8, .time = time, .payload = value};
  };
  const auto exact = [](int64_t time) {
    return Cell{.type = CellType::kDeleteExact, .time = time};
  };
  const auto upTo = [](int64_t time) { return Cell{.type = CellType::kDeleteAll, .time = time}; };
  using Columns = std::vector<minicluster::Column>;
  // One put: the columns written to each family.
  using Put = std::vector<std::pair<int32_t, Columns>>;
  // A case is a series of puts and what must be left after the last. With two versions kept, times
  // 1, 3 and 2 leave c@3 and b@2: the late one pushes out the oldest though it is not the newest.
  // A delete up to 6 sent with a put at 3 removes the stored version at 5 but not the put beside
  // it.
  const struct {
    const char* name;
    std::vector<Put> puts;
    std::map<std::string, std::vector<std::string>> kept;  // "family:column" -> "value@time"
  } kCases[] = {
      {"newer each time",
       {{{1, {{"c", {put(5, "a")}}}}},
        {{1, {{"c", {put(7, "b")}}}}},
        {{1, {{"c", {put(9, "c")}}}}}},
       {{"1:c", {"c@9"}}}},
      {"an older time after a newer",
       {{{1, {{"c", {put(7, "b")}}}}}, {{1, {{"c", {put(5, "a")}}}}}},
       {{"1:c", {"b@7"}}}},
      {"the same time again",
       {{{1, {{"c", {put(5, "a")}}}}}, {{1, {{"c", {put(5, "b")}}}}}},
       {{"1:c", {"b@5"}}}},
      {"a delete of the version, then an older one",
       {{{1, {{"c", {put(5, "a")}}}}}, {{1, {{"c", {exact(5)}}}}}, {{1, {{"c", {put(4, "b")}}}}}},
       {{"1:c", {"b@4"}}}},
      {"a delete up to a time and a put in one column",
       {{{1, {{"c", {put(5, "a")}}}}}, {{1, {{"c", {upTo(6), put(3, "b")}}}}}},
       {{"1:c", {"b@3"}}}},
      {"two versions kept, the third drops the oldest",
       {{{3, {{"c", {put(1, "a")}}}}},
        {{3, {{"c", {put(3, "c")}}}}},
        {{3, {{"c", {put(2, "b")}}}}}},
       {{"3:c", {"c@3", "b@2"}}}},
      {"columns and families in one put",
       {{{1, {{"a", {put(5, "a5")}}, {"b", {put(5, "b5")}}}}, {3, {{"a", {put(5, "h5")}}}}},
        {{1, {{"a", {put(6, "a6")}}, {"b", {put(4, "b4")}}}}, {3, {{"a", {put(6, "h6")}}}}}},
       {{"1:a", {"a6@6"}}, {"1:b", {"b5@5"}}, {"3:a", {"h6@6", "h5@5"}}}},
  };
  int row = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A key of its own for each case, so that no versions are left over from the case before.
    const std::string key = "limited" + std::to_string(row++);
    for (const Put& each : c.puts) {
      TableClient::Row written{.key = key};
      for (const auto& [id, columns] : each) {
        written.families.emplace_back(id, minicluster::WriteCells({.columns = columns}));
      }
      // Each put is a call of its own. Sent together they would not show what a later put does to
      // versions already stored.
      ASSERT_EQ(client.Put(Master(), tablet().fid(), {written}), 0);
    }
    const auto stored = cluster.Row(tablet().table(), key);
    ASSERT_TRUE(stored.has_value());
    std::map<std::string, std::vector<std::string>> kept;
    for (const auto& family : stored->families()) {
      for (const auto& column : family.columns()) {
        for (const auto& cell : column.cells()) {
          kept[std::to_string(family.id()) + ":" + column.name()].push_back(
              cell.payload() + "@" + std::to_string(cell.time()));
        }
      }
    }
    // Compares the whole map, so a version that should have been trimmed fails the case just as a
    // lost one does.
    EXPECT_EQ(kept, c.kept);
  }
}

// One put of many rows, as a client's buffer sends them: each row's new version trims its column
// from where the row before left the store's cursor. Columns that hold their version as a timed
// record from when their family kept more (the lower limit trimmed them to it), a row that is new,
// a version older than the one kept, and a row refused in the middle, which keeps what it had while
// the rows after it are still trimmed.
TEST_F(TableUpdates, APutOfManyRowsTrimsEachRowAndLeavesARefusedOneAsItWas) {
  // Starts with a limit of three, so that the columns are written in the layout for several
  // versions before the limit drops to one.
  Limit("f", 3);
  const auto row = [](const std::string& key, int64_t time) {
    // The value is made from the time, so v14 can only have come from the put at 14 and a wrong
    // survivor is easy to tell.
    return TableClient::Row{
        .key = key, .families = {{1, TableClient::Cells("c", "v" + std::to_string(time), time)}}};
  };
  for (const int64_t time : {11, 12, 13}) {
    ASSERT_EQ(client.Put(Master(), tablet().fid(),
                         {row("m0", time), row("m1", time), row("m2", time), row("m3", time),
                          row("m4", time)}),
              0);
  }
  // Of the versions at 11, 12 and 13 this leaves the one at 13 in every row, which is what the
  // following put finds.
  Limit("f", 1);
  // Makes the server refuse row "m2" once with EAGAIN. It is placed between other rows on purpose:
  // those after it must not be affected by the row that was passed over.
  cluster.EditTablet(tablet().fid(), [](auto& tablet) {
    auto* busy = tablet.add_rowrefusals();
    busy->set_key("m2");
    busy->set_status(EAGAIN);
    busy->set_times(1);
  });
  PutResponse reply;
  // The keys ascend, with the new row "m1x" between "m1" and "m2". Row "m3" comes with time 10,
  // older than the 13 that it holds.
  ASSERT_EQ(client.Put(Master(), tablet().fid(),
                       {row("m0", 14), row("m1", 14), row("m1x", 14), row("m2", 14), row("m3", 10),
                        row("m4", 14)},
                       &reply),
            0);
  // The call succeeds although one row was refused. The older put to "m3" also reports success,
  // even though its version is not kept.
  EXPECT_THAT(reply.row_status(), ElementsAre(0, 0, 0, EAGAIN, 0, 0));
  using Versions = std::map<std::string, std::vector<std::string>>;
  for (const char* key : {"m0", "m1", "m1x", "m4"}) {
    EXPECT_EQ(Kept(key), (Versions{{"1:c", {"v14@14"}}})) << key;
  }
  // The refused row keeps v13 because nothing was written to it, the next because 10 is older than
  // 13. The result is the same for two different reasons.
  EXPECT_EQ(Kept("m2"), (Versions{{"1:c", {"v13@13"}}}));
  EXPECT_EQ(Kept("m3"), (Versions{{"1:c", {"v13@13"}}}));
}

// A put into families that keep one version reads the common rows where they lie in the request
// and the others cell by cell, in the same put: each row ends as its own cells say, whichever way
// it was read, a refused row keeps what it had, and a row that does not read refuses the whole put,
// the rows stored before it undone.
TEST_F(TableUpdates, APutOfOneVersionRowsOfEveryKindStoresEachAsItsCellsSay) {
  using minicluster::Cell;
  using minicluster::CellType;
  using minicluster::FamilyCells;
  using minicluster::WriteCells;
  using Versions = std::map<std::string, std::vector<std::string>>;
  // With one version in "f" and two in "h", a row that writes to both families mixes the two ways
  // of storing within a single put.
  Limit("f", 1);
  Limit("h", 2);
  // Builds the encoded cells of one family. Columns are written in the order given, so the callers
  // list them sorted by name.
  const auto cells = [](std::vector<std::pair<std::string, std::vector<Cell>>> columns) {
    FamilyCells family;
    for (auto& [name, versions] : columns) family.columns.push_back({name, std::move(versions)});
    return WriteCells(family);
  };
  const auto put = [](int64_t time, const std::string& value) {
    return Cell{.type = CellType::kBinary8, .time = time, .payload = value};
  };
  const std::string wide(300, 'w');
  // The length has to be given: built from the literal alone, the string would end at its 00 byte
  // and be just "x".
  const std::string named("x\0y", 3);
  // A file reference, a key and a column name too long for the store's short keys, and a value
  // whose length takes four bytes: each goes the general way or is read where it lies.
  const std::string reference(12, '\7');
  // The key is made of one letter and 300 zero bytes, so it is long and, where 00 bytes are
  // escaped, grows further.
  const std::string longKey = "k" + std::string(300, '\0');
  const std::string longName(300, 'n');
  const std::string large(70000, 'v');
  // A short key with a 00 byte, escaped in its keys where it lies as the general way escapes it.
  // And one whose first 00 byte comes after a word of bytes without one, and another ends it.
  const std::string zeroKey("m\0p", 3);
  // The length counts both 00 bytes: fifteen letters, a 00 byte, three letters, a 00 byte and one
  // letter make 21. The first eight bytes hold none.
  const std::string zeroLater("mnopqrstuvwxyzA\0BCD\0E", 21);
  // In ascending order, as a put requires. "m" comes before "m" followed by a 00 byte, because a
  // prefix sorts first, and that comes before "mn...". A key added here has to keep this order and
  // get its row below.
  const std::vector<std::string> keys = {"a", "b", "c",     "d", "e", "f",     "g",       "h",
                                         "i", "j", longKey, "l", "m", zeroKey, zeroLater, "n"};
  // Every row starts with one version at time 20, so the rows below can be newer or older than it,
  // or delete it.
  std::vector<TableClient::Row> before;
  for (const std::string& key : keys)
    before.push_back({key, {{1, cells({{"c", {put(20, "old")}}})}}});
  ASSERT_EQ(client.Put(Master(), tablet().fid(), before), 0);
  // The refusal is set before the damaged puts and is good for one time. The last put of the test
  // still expects it, so a put that is undone as a whole must not use it up.
  cluster.EditTablet(tablet().fid(), [](auto& tablet) {
    auto* busy = tablet.add_rowrefusals();
    busy->set_key("h");
    busy->set_status(EAGAIN);
    busy->set_times(1);
  });

  // One row for each way of reading, with the keys in the order listed above: newer, older,
  // without a time of its own, two columns, two versions, a delete, two families, a refusal, and
  // then long or unusual names and values.
  const std::vector<TableClient::Row> rows = {
      {"a", {{1, cells({{"c", {put(30, "new")}}})}}},
      {"b", {{1, cells({{"c", {put(10, "older")}}})}}},
      {"c", {{1, cells({{"c", {put(minicluster::kDefaultVersion, "now")}}})}}},
      {"d", {{1, cells({{"c", {put(30, "one")}}, {named, {put(31, "two")}}})}}},
      {"e", {{1, cells({{"c", {put(40, "v40"), put(35, "v35")}}})}}},
      {"f", {{1, cells({{"c", {Cell{.type = CellType::kDeleteExact, .time = 20}}}})}}},
      {"g", {{1, cells({{"c", {put(30, "f30")}}})}, {3, cells({{"c", {put(30, "h30")}}})}}},
      {"h", {{1, cells({{"c", {put(30, "refused")}}})}}},
      {"i", {{1, cells({{"c", {put(30, wide)}}})}}},
      {"j",
       {{1, cells({{"c",
                    {Cell{.type = CellType::kExternalFile, .time = 30, .payload = reference}}}})}}},
      {longKey, {{1, cells({{"c", {put(30, "long key")}}})}}},
      {"l", {{1, cells({{longName, {put(30, "long name")}}})}}},
      {"m", {{1, cells({{"c", {put(30, large)}}})}}},
      {zeroKey, {{1, cells({{"c", {put(30, "zero")}}})}}},
      {zeroLater, {{1, cells({{"c", {put(30, "zero later")}}})}}},
      {"n", {{1, cells({{"c", {put(30, "")}}})}}},
  };
  // Refused whole, and nothing of it stored: a later row that does not read, whose checksum does
  // or does not match, that carries bytes after its last family, or that comes out of order.
  const auto damaged = [](void (*damage)(PutRequest&, std::string&)) { return damage; };
  const struct {
    const char* name;
    // Gets both the request and the data that goes with it, because some kinds of damage must
    // change the two together to get past the checks that come first.
    void (*damage)(PutRequest&, std::string&);
    int status;
  } kDamaged[] = {
      {"a checksum that does not match",
       damaged([](PutRequest& r, std::string&) { r.mutable_compressedrows(8)->set_crc(1); }),
       EBADMSG},
      {"cells cut short, summed as they are", damaged([](PutRequest& r, std::string& d) {
         // The payload of the last row lies at the end of the data, which is why it is the one to
         // change: no other row moves.
         CompressedRow& row = *r.mutable_compressedrows(r.compressedrows_size() - 1);
         const size_t end = d.size() - 1;
         d[end] = '\x90';
         // The checksum is made anew over the changed payload. Otherwise the put would fail with
         // EBADMSG at the checksum and never get as far as reading the cells.
         row.set_crc(TableClient::Checksum(
             std::string_view(d).substr(d.size() - row.payloadlength(), row.payloadlength())));
       }),
       EINVAL},
      {"a family that the table lacks", damaged([](PutRequest& r, std::string&) {
         // The table has families 1 and 3. The id stands in the request and not in the data, so
         // the checksum still matches.
         r.mutable_compressedrows(r.compressedrows_size() - 1)->mutable_families(0)->set_id(9);
       }),
       EINVAL},
      {"a byte after the last family, summed with the rest",
       damaged([](PutRequest& r, std::string& d) {
         CompressedRow& row = *r.mutable_compressedrows(r.compressedrows_size() - 1);
         d += 'x';
         // The row is one byte longer while the lengths of its families stay the same, so the
         // extra byte belongs to none of them. The checksum covers it, and so the row fails for
         // that byte alone.
         row.set_payloadlength(row.payloadlength() + 1);
         row.set_crc(TableClient::Checksum(
             std::string_view(d).substr(d.size() - row.payloadlength(), row.payloadlength())));
       }),
       EINVAL},
  };
  for (const auto& c : kDamaged) {
    SCOPED_TRACE(c.name);
    std::string data;
    // Encodes the rows afresh for each case, since the damage changes both the request and the
    // data in place.
    PutRequest request = TableClient::PutOf(tablet().fid(), rows, data);
    c.damage(request, data);
    PutResponse reply;
    EXPECT_EQ(client.Put(Master(), request, data, reply), c.status);
    // Looks at all the rows and not just the damaged one. Those before it read well and might have
    // been stored already; they too must be back at their old version.
    for (const std::string& key : keys) {
      EXPECT_EQ(Kept(key), (Versions{{"1:c", {"old@20"}}})) << key;
    }
  }
  // The second row before the first: "b", then "a". The rows themselves are sound, so the order is
  // what the status is about.
  std::vector<TableClient::Row> unordered = {rows[1], rows[0]};
  EXPECT_EQ(client.Put(Master(), tablet().fid(), unordered), EINVAL);
  EXPECT_EQ(Kept("b"), (Versions{{"1:c", {"old@20"}}}));

  PutResponse reply;
  // The same rows without damage. The call succeeds, and the one refused row is the eighth, "h".
  ASSERT_EQ(client.Put(Master(), tablet().fid(), rows, &reply), 0);
  EXPECT_THAT(reply.row_status(), ElementsAre(0, 0, 0, 0, 0, 0, 0, EAGAIN, 0, 0, 0, 0, 0, 0, 0, 0));
  // Row "c" was sent with the default version, in place of which the server stores the time of the
  // put. The reply gives that time, so the test need not guess it.
  const std::string now = "now@" + std::to_string(reply.putts());
  EXPECT_EQ(Kept("a"), (Versions{{"1:c", {"new@30"}}}));
  // Time 10 is older than the stored 20, so the put leaves the row as it was.
  EXPECT_EQ(Kept("b"), (Versions{{"1:c", {"old@20"}}}));
  EXPECT_EQ(Kept("c"), (Versions{{"1:c", {now}}}));
  EXPECT_EQ(Kept("d"), (Versions{{"1:c", {"one@30"}}, {"1:" + named, {"two@31"}}}));
  // Both versions of this put are newer than the stored one, but the family keeps one, so v40
  // stays and v35 goes together with the old value.
  EXPECT_EQ(Kept("e"), (Versions{{"1:c", {"v40@40"}}}));
  // The delete names exactly time 20, the one version there was. Nothing is left, and the map is
  // empty.
  EXPECT_EQ(Kept("f"), Versions{});
  // Both families started from different states: "f" had a version at 20, which is replaced, and
  // "h" had none.
  EXPECT_EQ(Kept("g"), (Versions{{"1:c", {"f30@30"}}, {"3:c", {"h30@30"}}}));
  EXPECT_EQ(Kept("h"), (Versions{{"1:c", {"old@20"}}}));
  EXPECT_EQ(Kept("i"), (Versions{{"1:c", {wide + "@30"}}}));
  EXPECT_EQ(Kept("j"), (Versions{{"1:c", {"file:" + reference + "@30"}}}));
  EXPECT_EQ(Kept(longKey), (Versions{{"1:c", {"long key@30"}}}));
  // The long name is another column, so the old version of "c" is not touched by this put.
  EXPECT_EQ(Kept("l"), (Versions{{"1:c", {"old@20"}}, {"1:" + longName, {"long name@30"}}}));
  EXPECT_EQ(Kept("m"), (Versions{{"1:c", {large + "@30"}}}));
  // An empty value is still a version, not a missing column.
  EXPECT_EQ(Kept("n"), (Versions{{"1:c", {"@30"}}}));
  EXPECT_EQ(Kept(zeroKey), (Versions{{"1:c", {"zero@30"}}}));
  EXPECT_EQ(Kept(zeroLater), (Versions{{"1:c", {"zero later@30"}}}));
}

// A family that keeps one version stores each column's version in one record, written over where
// it lies; one that keeps more stores a record a version. Rows of both, and rows whose family's
// limit changed between their puts either way, read alike by every reader: the stored row, gets
// with and without a filter, of one version and of many, and a scan of a time range.
TEST_F(TableUpdates, ColumnsOfOneVersionAndOfManyReadAlikeAcrossChangesOfTheLimit) {
  using minicluster::Cell;
  using minicluster::CellType;
  using minicluster::Column;
  const auto put = [](int64_t time, const std::string& value) {
    return Cell{.type = CellType::kBinary8, .time = time, .payload = value};
  };
  const auto exact = [](int64_t time) {
    return Cell{.type = CellType::kDeleteExact, .time = time};
  };
  const auto upTo = [](int64_t time) { return Cell{.type = CellType::kDeleteAll, .time = time}; };
  // A step: the limit of family 1 ("f") set first where `most` is given (0 for none), then a put
  // of the families' cells, if any.
  struct Step {
    // Being optional keeps "leave the limit alone" apart from 0, which takes the limit away.
    std::optional<int32_t> most;
    std::vector<std::pair<int32_t, minicluster::FamilyCells>> put;
  };
  const auto limit = [](int32_t most) { return Step{.most = most}; };
  const auto cells = [](int32_t family, std::vector<Column> columns) {
    return Step{.put = {{family, {.columns = std::move(columns)}}}};
  };
  using Versions = std::vector<std::pair<int64_t, std::string>>;  // Newest first.
  using Expected = std::map<std::pair<int32_t, std::string>, Versions>;
  const struct {
    // The steps run in order on one row. From one version to three, a@5 is still there when b@7
    // and x@6 arrive, so all three are kept. From three to one and back, just b@7 is left: what
    // the lower limit cut does not return.
    const char* name;
    std::vector<Step> steps;
    // What the row must hold after the last step. After a family's delete up to 6, d@7 is left,
    // and a put at 2 made afterwards is stored: the delete acts on what is there and does not hold
    // back later puts.
    Expected kept;
  } kCases[] = {
      {"one version, newer each time",
       {limit(1), cells(1, {{"c", {put(5, "a")}}}), cells(1, {{"c", {put(7, "b")}}})},
       {{{1, "c"}, {{7, "b"}}}}},
      {"one version, an older put keeps the stored one",
       {limit(1), cells(1, {{"c", {put(7, "b")}}}), cells(1, {{"c", {put(5, "a")}}})},
       {{{1, "c"}, {{7, "b"}}}}},
      {"one version, the same time replaces it",
       {limit(1), cells(1, {{"c", {put(5, "a")}}}), cells(1, {{"c", {put(5, "bb")}}})},
       {{{1, "c"}, {{5, "bb"}}}}},
      {"both layouts in one row, a column name with a 00 byte",
       {limit(1),
        {.put = {{1, {.columns = {{std::string("z\0z", 3), {put(5, "a5")}}}}},
                 {3, {.columns = {{"c", {put(5, "h5")}}}}}}},
        {.put = {{1, {.columns = {{std::string("z\0z", 3), {put(6, "a6")}}}}},
                 {3, {.columns = {{"c", {put(6, "h6")}}}}}}}},
       {{{1, std::string("z\0z", 3)}, {{6, "a6"}}}, {{3, "c"}, {{6, "h6"}, {5, "h5"}}}}},
      {"from one version to three: the only one stays among the newer",
       {limit(1), cells(1, {{"c", {put(5, "a")}}}), limit(3), cells(1, {{"c", {put(7, "b")}}}),
        cells(1, {{"c", {put(6, "x")}}})},
       {{{1, "c"}, {{7, "b"}, {6, "x"}, {5, "a"}}}}},
      {"from one version to none, two versions in one put",
       {limit(1), cells(1, {{"c", {put(5, "a")}}}), limit(0),
        cells(1, {{"c", {put(3, "o"), put(8, "n")}}})},
       {{{1, "c"}, {{8, "n"}, {5, "a"}, {3, "o"}}}}},
      {"from three to one: a newer put leaves itself alone",
       {limit(3), cells(1, {{"c", {put(5, "a")}}}), cells(1, {{"c", {put(6, "b")}}}), limit(1),
        cells(1, {{"c", {put(9, "z")}}})},
       {{{1, "c"}, {{9, "z"}}}}},
      {"from three to one: an older put leaves the newest stored",
       {limit(3), cells(1, {{"c", {put(5, "a")}}}), cells(1, {{"c", {put(7, "b")}}}), limit(1),
        cells(1, {{"c", {put(6, "x")}}}), cells(1, {{"c", {put(8, "y")}}})},
       {{{1, "c"}, {{8, "y"}}}}},
      {"from three to one, read before any put",
       {limit(3), cells(1, {{"c", {put(5, "a")}}}), cells(1, {{"c", {put(7, "b")}}}), limit(1)},
       {{{1, "c"}, {{7, "b"}}}}},
      {"from three to one and back to three, read before any put",
       {limit(3), cells(1, {{"c", {put(5, "a")}}}), cells(1, {{"c", {put(7, "b")}}}), limit(1),
        limit(3)},
       {{{1, "c"}, {{7, "b"}}}}},
      {"from none to two, read before any put",
       {cells(1, {{"c", {put(5, "a"), put(6, "b"), put(7, "c")}}, {"d", {put(4, "d")}}}), limit(2)},
       {{{1, "c"}, {{7, "c"}, {6, "b"}}}, {{1, "d"}, {{4, "d"}}}}},
      {"two versions in one put to a family of one, then one more",
       {limit(1), cells(1, {{"c", {put(5, "a"), put(6, "b")}}}), cells(1, {{"c", {put(7, "c")}}})},
       {{{1, "c"}, {{7, "c"}}}}},
      {"an exact delete: of another time, then of the version's",
       {limit(1), cells(1, {{"c", {put(5, "a")}}, {"d", {put(5, "d")}}}),
        cells(1, {{"c", {exact(4)}}}), cells(1, {{"d", {exact(5)}}})},
       {{{1, "c"}, {{5, "a"}}}}},
      {"a column's delete up to a time, short of it and past it",
       {limit(1), cells(1, {{"c", {put(5, "a")}}, {"d", {put(5, "d")}}}),
        cells(1, {{"c", {upTo(4)}}}), cells(1, {{"d", {upTo(5)}}})},
       {{{1, "c"}, {{5, "a"}}}}},
      {"a family's delete up to a time, then an older put",
       {limit(1),
        cells(1, {{"c", {put(5, "a")}}, {"d", {put(7, "d")}}}),
        {.put = {{1, {.rowCells = {upTo(6)}}}}},
        cells(1, {{"c", {put(2, "o")}}})},
       {{{1, "c"}, {{2, "o"}}}, {{1, "d"}, {{7, "d"}}}}},
      {"a delete and an older put in one column",
       {limit(1), cells(1, {{"c", {put(5, "a")}}}), cells(1, {{"c", {upTo(6), put(3, "b")}}})},
       {{{1, "c"}, {{3, "b"}}}}},
  };
  // What a read of the expected versions gives: those in [from, below), at most `most` a column.
  const auto read = [](const Expected& kept, int64_t from, int64_t below, size_t most) {
    // Works out the bytes that a read should return, from the same expected versions that the
    // stored row is checked against. The maps keep families in order of id and columns in order of
    // name, as the answers have them.
    std::map<int32_t, minicluster::FamilyCells> families;
    for (const auto& [column, versions] : kept) {
      Column read{.name = column.second};
      for (const auto& [time, value] : versions) {
        // The lower bound counts and the upper does not: of times 7, 6 and 5 the range from 5 to 7
        // gives 6 and 5. As versions run newest first, the cap keeps the newest in range.
        if (time >= from && time < below && read.cells.size() < most) {
          read.cells.push_back({.type = CellType::kBinary8, .time = time, .payload = value});
        }
      }
      // A column with nothing in range is left out, and a family without columns is never created.
      if (!read.cells.empty()) families[column.first].columns.push_back(std::move(read));
    }
    TableClient::Families bytes;
    for (const auto& [id, cells] : families) bytes.emplace_back(id, minicluster::WriteCells(cells));
    return bytes;
  };
  int row = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string key = "layout" + std::to_string(row++);
    // Takes away the limit that the case before left behind, so a case that sets none really
    // starts without one.
    Limit("f", 0);
    for (const Step& step : c.steps) {
      if (step.most) Limit("f", *step.most);
      // A step that just sets a limit has no cells. Sending an empty put for it would blur the
      // cases that read before any put.
      if (step.put.empty()) continue;
      TableClient::Row written{.key = key};
      for (const auto& [id, each] : step.put) {
        written.families.emplace_back(id, minicluster::WriteCells(each));
      }
      ASSERT_EQ(client.Put(Master(), tablet().fid(), {written}), 0);
    }
    // Turns the expected versions into the form that Kept returns, "family:column" with
    // "value@time", so that the stored row can be compared first, without the read path.
    std::map<std::string, std::vector<std::string>> shown;
    for (const auto& [column, versions] : c.kept) {
      for (const auto& [time, value] : versions) {
        shown[std::to_string(column.first) + ":" + column.second].push_back(value + "@" +
                                                                            std::to_string(time));
      }
    }
    EXPECT_EQ(Kept(key), shown);

    const struct {
      const char* name;
      int most;
      bool filtered;
    } kGets[] = {{"newest", 1, false}, {"three", 3, false}, {"three, filtered", 3, true}};
    for (const auto& g : kGets) {
      GetRequest request = TableClient::GetOf(tablet().fid(), {key});
      request.mutable_keys(0)->mutable_constraint()->set_maxversions(g.most);
      if (g.filtered) {
        // The 30 is the length of the expression and has to change with it. No case stores the
        // value "none", so the filter lets everything through and the answer must equal the
        // unfiltered one.
        FilterSerializer serializer("ValueFilter(!=, 'binary:none')", 30);
        const FilterMsg* filter = serializer.parseFilter();
        ASSERT_NE(filter, nullptr);
        *request.mutable_keys(0)->mutable_filter() = *filter;
      }
      GetResponse reply;
      std::vector<TableClient::Families> rows;
      ASSERT_EQ(client.Get(Master(), request, reply, rows), 0) << g.name;
      ASSERT_EQ(rows.size(), 1u);
      // The bounds take in every time used here, so the number of versions asked for is what
      // decides the result.
      EXPECT_EQ(rows[0], read(c.kept, INT64_MIN, INT64_MAX, g.most)) << g.name;
    }
    ScanRequest scan;
    *scan.mutable_tablet() = tablet().fid();
    scan.set_startkey(key);
    // The key with a 00 byte added is the smallest that sorts after it, so the range holds this
    // one row. It is needed: when "layout10" is read, "layout2" to "layout9" already exist and
    // come after it.
    scan.set_endkey(key + '\0');
    scan.mutable_constraint()->set_maxversions(3);
    scan.mutable_constraint()->set_mintimestamp(5);
    scan.mutable_constraint()->set_maxtimestamp(7);
    ScanResponse scanned;
    std::vector<std::pair<std::string, TableClient::Families>> found;
    ASSERT_EQ(client.Scan(Master(), scan, scanned, found), 0);
    // The row is expected even when none of its versions lie in the range. For a column holding
    // only time 7 the scan answers with the key and no families.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].second, read(c.kept, 5, 7, 3));
  }
}

// A limit lowered drops at once what every row of every tablet holds beyond it: a get across
// tablets of more versions sees only the newest, and the limit raised again brings none back.
TEST_F(TableUpdates, ALowerLimitTrimsTheRowsOfEveryTablet) {
  // Room for three versions, so that each of the three puts below is still there when the limit
  // drops.
  Limit("f", 3);
  for (const int64_t time : {5, 6, 7}) {
    const std::string value = "v" + std::to_string(time);
    ASSERT_EQ(
        client.Put(Master(), tablet().fid(), {{"a", {{1, TableClient::Cells("c", value, time)}}}}),
        0);
    // Key "w" lies beyond the split at "u", so this put goes to the second tablet and to the node
    // that serves it.
    ASSERT_EQ(client.Put(cluster.MasterOf(tablets[1].fid().cid()), tablets[1].fid(),
                         {{"w", {{1, TableClient::Cells("c", value, time)}}}}),
              0);
  }
  Limit("f", 1);
  MultiTabletGetRequest request;
  // One call, sent to the node of the first tablet, asks for a row of each tablet.
  for (const auto& [at, key] : {std::pair{0, "a"}, std::pair{1, "w"}}) {
    // The assignment gives back the new element, so the reference names the request inside the
    // message and the line after it changes that one, not a copy.
    GetRequest& get = *request.add_requests() = TableClient::GetOf(tablets[at].fid(), {key});
    // Asks for three versions although the family keeps one, so that leftovers would show up in
    // the answer.
    get.mutable_keys(0)->mutable_constraint()->set_maxversions(3);
  }
  std::string data(1 << 16, '\0');
  iovec buffer = {data.data(), data.size()};
  MultiTabletGetResponse reply;
  ASSERT_EQ(
      client.plain.Call(Master(), MultiTabletGetProc, request, reply, {.replyData = {&buffer, 1}}),
      0);
  ASSERT_EQ(reply.responses_size(), 2);
  // Each answer's part of the data follows the one before.
  const std::string newest = TableClient::Cells("c", "v7", 7);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(reply.responses(i).rows_size(), 1) << i;
    const GetResponse_Row& row = reply.responses(i).rows(0);
    ASSERT_EQ(row.values_size(), 1) << i;
    EXPECT_EQ(row.values(0).length(), newest.size()) << i;
  }
  // Both rows hold the same cells, so the data must begin with the same bytes twice.
  EXPECT_EQ(data.substr(0, 2 * newest.size()), newest + newest);
  // Raising the limit tells apart versions that were removed from ones that were merely hidden:
  // hidden, v5 and v6 would come back here.
  Limit("f", 3);
  using Versions = std::map<std::string, std::vector<std::string>>;
  EXPECT_EQ(Kept("a"), (Versions{{"1:c", {"v7@7"}}}));
  EXPECT_EQ(Kept("w"), (Versions{{"1:c", {"v7@7"}}}));
}

// An append or an increment stores a timed version even where the family keeps one; the puts
// after it make it the column's only version again, an older put leaving it as it is.
TEST_F(TableUpdates, AnAppendToAColumnOfOneVersionAndThePutsAfterIt) {
  Limit("f", 1);
  ASSERT_EQ(
      client.Put(Master(), tablet().fid(), {{"row", {{1, TableClient::Cells("c", "ab", 5)}}}}), 0);
  AppendRequest request = For<AppendRequest>("row");
  AddColumn(*request.mutable_constraint(), 1, "c");
  request.add_values("cd");
  AppendResponse reply;
  ASSERT_EQ(client.plain.Call(Master(), AppendProc, request, reply), 0);
  // The server chooses the time of an append, so the test takes it from the reply and checks that
  // it is later than the put at 5.
  const int64_t appended = reply.timestamp();
  ASSERT_GT(appended, 5);
  using Versions = std::map<std::string, std::vector<std::string>>;
  EXPECT_EQ(Kept("row"), (Versions{{"1:c", {"abcd@" + std::to_string(appended)}}}));
  // Time 6 is later than the first put but earlier than the append, so this put changes nothing.
  ASSERT_EQ(client.Put(Master(), tablet().fid(), {{"row", {{1, TableClient::Cells("c", "o", 6)}}}}),
            0);
  EXPECT_EQ(Kept("row"), (Versions{{"1:c", {"abcd@" + std::to_string(appended)}}}));
  ASSERT_EQ(client.plain.Call(Master(), AppendProc, request, reply), 0);
  // The request is the same as before, and "cd" is added to "abcd". This would read "ocd" had the
  // older put taken over the column.
  EXPECT_EQ(Stored("row", 1, "c"), "abcdcd");
  // One more than the time of the last append, so this put is sure to be the newest whatever the
  // clock says.
  const int64_t newer = reply.timestamp() + 1;
  ASSERT_EQ(
      client.Put(Master(), tablet().fid(), {{"row", {{1, TableClient::Cells("c", "n", newer)}}}}),
      0);
  EXPECT_EQ(Kept("row"), (Versions{{"1:c", {"n@" + std::to_string(newer)}}}));
}

// A column whose newest version a client put at a time ahead of the tablet's clock: an increment
// or append adds to that version, and its own value is what the row holds after, whatever the
// family keeps (one version, three, or no limit).
TEST_F(TableUpdates, AnIncrementOrAppendOverAVersionPutAheadOfTheClockIsKept) {
  // Far later than the time the tablet would give to a new version, so a result stored at the
  // tablet's own time would come second to the old value.
  constexpr int64_t kAhead = int64_t{1} << 60;
  // Eight bytes, lowest first, as the increments expect to find a counter. The length is passed on
  // because the bytes include zeros.
  const auto counter = [](int64_t value) {
    char bytes[sizeof(value)];
    StoreLittleEndian(bytes, value);
    return std::string(bytes, sizeof(bytes));
  };
  const struct {
    // The versions the family keeps, with 0 for no limit. The outcome does not depend on it, which
    // is the point of going through the values.
    int32_t most;
    bool increment;
  } kCases[] = {{1, true}, {3, true}, {0, true}, {1, false}, {3, false}};
  int row = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.most) + (c.increment ? " increment" : " append"));
    const std::string key = "ahead" + std::to_string(row++);
    Limit("f", c.most);
    ASSERT_EQ(client.Put(Master(), tablet().fid(),
                         {{key, {{1, TableClient::Cells("c", counter(5), kAhead)}}}}),
              0);
    // For an increment 5 + 2 = 7. An append treats the same eight bytes as plain text and puts a
    // "+" after them, which makes nine.
    std::string expected = counter(7);
    if (c.increment) {
      IncrementRequest request = For<IncrementRequest>(key);
      AddColumn(*request.mutable_constraint(), 1, "c");
      request.add_amount(2);
      IncrementResponse reply;
      ASSERT_EQ(client.plain.Call(Master(), IncrementProc, request, reply), 0);
      ASSERT_EQ(reply.cells_size(), 1);
      EXPECT_EQ(reply.cells(0).newvalue(), 7);
    } else {
      AppendRequest request = For<AppendRequest>(key);
      AddColumn(*request.mutable_constraint(), 1, "c");
      request.add_values("+");
      AppendResponse reply;
      ASSERT_EQ(client.plain.Call(Master(), AppendProc, request, reply), 0);
      expected = counter(5) + "+";
    }
    using Versions = std::map<std::string, std::vector<std::string>>;
    // The result carries the time of the put and not the server's, and it is the one version even
    // where three or more could be kept: the new value takes the place of the old at the same
    // time.
    EXPECT_EQ(Kept(key), (Versions{{"1:c", {expected + "@" + std::to_string(kAhead)}}}));
  }
}

TEST_F(TableUpdates, AppendsReturnTheNewValuesOnlyWhenAsked) {
  AppendRequest request = For<AppendRequest>("row");
  AddColumn(*request.mutable_constraint(), 1, "a");
  AddColumn(*request.mutable_constraint(), 1, "b");
  request.add_values("x");
  // An empty value is a valid append. Column "b" holds an empty string after it, and "yz" after
  // the second call.
  request.add_values("");
  AppendResponse reply;
  ASSERT_EQ(client.plain.Call(Master(), AppendProc, request, reply), 0);
  // The values are not sent back unless the request asks for them, which it does from the next
  // line on.
  EXPECT_TRUE(reply.newvalues().empty());
  request.set_needresults(true);
  request.set_values(1, "yz");
  ASSERT_EQ(client.plain.Call(Master(), AppendProc, request, reply), 0);
  EXPECT_THAT(reply.newvalues(), ElementsAre("xx", "yz"));
  EXPECT_EQ(Stored("row", 1, "a"), "xx");
  // Three values for two columns. The request is refused, and the counts below show that nothing
  // was appended by it.
  request.add_values("extra");
  EXPECT_EQ(client.plain.Call(Master(), AppendProc, request, reply), EINVAL);

  // A resend after a lost reply appends once more.
  request.mutable_values()->RemoveLast();
  cluster.On(AppendProc).Once().DropReply();
  EXPECT_LT(client.plain.Call(Master(), AppendProc, request, reply), 0);
  ASSERT_EQ(client.plain.Call(Master(), AppendProc, request, reply), 0);
  // The value was "xx" before the lost reply. The call that lost it and the resend add one "x"
  // each.
  EXPECT_EQ(Stored("row", 1, "a"), "xxxx");
}

TEST_F(TableUpdates, CheckAndPutDoesItsPutOnlyWhenTheCellIsAsExpected) {
  ASSERT_EQ(
      client.Put(Master(), tablet().fid(), {{"row", {{1, TableClient::Cells("a", "old", 1)}}}}), 0);
  const std::string cells = TableClient::Cells("a", "new", 2);
  std::string data;
  // Encoded as an ordinary put just to get the family entries with their ids and lengths; the
  // cells themselves are carried in a field of the request.
  const PutRequest encoded = TableClient::PutOf(tablet().fid(), {{"row", {{1, cells}}}}, data);
  // A request that is right but for the expected value, which is left unset. Unset means that the
  // cell should not exist, so as it stands the check fails on this row.
  const auto base = [&] {
    CheckAndPutRequest request = For<CheckAndPutRequest>("row");
    request.set_family(1);
    request.set_qualifier("a");
    *request.mutable_putfamilies() = encoded.compressedrows(0).families();
    request.set_putdata(cells);
    // The checksum covers the key followed by the cells, so a change to either calls for a new
    // one.
    request.set_putcrc(TableClient::Checksum("row" + cells));
    return request;
  };
  // The order counts: the cases that must not put come first and rely on the cell being "old". The
  // first that does put makes it "new", and the last, which has no check, puts over that.
  const struct {
    const char* name;
    void (*change)(CheckAndPutRequest&);
    int status;
    bool executed;
  } kCases[] = {
      {"another value", [](CheckAndPutRequest& r) { r.set_value("other"); }, 0, false},
      {"no such cell expected", [](CheckAndPutRequest&) {}, 0, false},
      {"a damaged mutation",
       [](CheckAndPutRequest& r) {
         r.set_value("old");
         r.set_putcrc(r.putcrc() ^ 1);
       },
       EBADMSG, false},
      {"a key beyond the tablet", [](CheckAndPutRequest& r) { r.set_key("z"); }, ERANGE, false},
      {"the value it holds", [](CheckAndPutRequest& r) { r.set_value("old"); }, 0, true},
      {"no check at all, after the put", [](CheckAndPutRequest& r) { r.clear_family(); }, 0, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CheckAndPutRequest request = base();
    c.change(request);
    CheckAndPutResponse reply;
    EXPECT_EQ(client.plain.Call(Master(), CheckAndPutProc, request, reply), c.status);
    // A check that fails is no error: the call returns 0 and tells by this flag that nothing was
    // put.
    EXPECT_EQ(reply.executedput(), c.executed);
    EXPECT_EQ(Stored("row", 1, "a"), c.executed ? "new" : "old");
  }

  // A resend after a lost reply finds its own put done, and reports that it did not put.
  CheckAndPutRequest swap = base();
  // The cell holds "new" after the last case, so this check holds the first time.
  swap.set_value("new");
  const std::string newer = TableClient::Cells("a", "newer", 3);
  swap.set_putdata(newer);
  swap.set_putcrc(TableClient::Checksum("row" + newer));
  // The new cells are longer than those the entry was made for, so the length has to follow the
  // data, as the checksum does.
  swap.mutable_putfamilies(0)->set_length(newer.size());
  cluster.On(CheckAndPutProc).Once().DropReply();
  CheckAndPutResponse reply;
  EXPECT_LT(client.plain.Call(Master(), CheckAndPutProc, swap, reply), 0);
  ASSERT_EQ(client.plain.Call(Master(), CheckAndPutProc, swap, reply), 0);
  // The first send changed the cell to "newer", so the resend no longer finds "new". A client
  // cannot tell this answer from another writer's change without reading the cell.
  EXPECT_FALSE(reply.executedput());
  EXPECT_EQ(Stored("row", 1, "a"), "newer");

  // A delete of the whole row, when the check holds.
  CheckAndPutRequest removal = For<CheckAndPutRequest>("row");
  removal.set_family(1);
  removal.set_qualifier("a");
  removal.set_value("newer");
  removal.set_putisdelete(true);
  // A delete of the row carries no cells, so the checksum is over the key alone.
  removal.set_putcrc(TableClient::Checksum("row"));
  ASSERT_EQ(client.plain.Call(Master(), CheckAndPutProc, removal, reply), 0);
  EXPECT_TRUE(reply.executedput());
  EXPECT_FALSE(cluster.Row(tablet().table(), "row").has_value());
}

TEST_F(TableUpdates, UpdateAndGetAppliesEachRowUnderItsCondition) {
  UpdateAndGetRequest request;
  *request.mutable_tablet() = tablet().fid();
  std::string data;
  // Key "a" is in the tablet and "z" is beyond it, so one call has a row that works and a row that
  // does not.
  for (const std::string key : {"a", "z"}) {
    std::string row;
    const PutRequest encoded =
        TableClient::PutOf(tablet().fid(), {{key, {{1, TableClient::Cells("c", key, 3)}}}}, row);
    UpdateAndGetRequest_RowWithCondition& wanted = *request.add_rows();
    *wanted.add_mutations() = encoded.compressedrows(0);
    // The condition is that column "c" of family 1 does not exist. It holds for the first call
    // and, by that call's own doing, fails for the second.
    wanted.set_checkfornonexist(true);
    AddColumn(*wanted.mutable_checkconstraint(), 1, "c");
    row += "cond";  // A filter, carried after the row.
    // Tells the server where the filter ends and the next row begins. The data is laid out as
    // cells, filter, cells, filter, with nothing else to mark the borders.
    wanted.set_filtermsglength(4);
    data += row;
  }
  const iovec buffer = {data.data(), data.size()};
  UpdateAndGetResponse reply;
  ASSERT_EQ(
      client.plain.Call(Master(), UpdateAndGetProc, request, reply, {.requestData = {&buffer, 1}}),
      0);
  ASSERT_EQ(reply.rows_size(), 2);
  EXPECT_EQ(reply.rows(0).condition_status(), 0);
  EXPECT_EQ(reply.rows(0).update_status(), 0);
  // The key out of range fails its own row; the call and the other row are not affected.
  EXPECT_EQ(reply.rows(1).update_status(), ERANGE);
  EXPECT_EQ(Stored("a", 1, "c"), "a");

  // Now the cell exists.
  ASSERT_EQ(
      client.plain.Call(Master(), UpdateAndGetProc, request, reply, {.requestData = {&buffer, 1}}),
      0);
  // A condition that does not hold is told by 1 in the row's status, and the call still returns 0.
  EXPECT_EQ(reply.rows(0).condition_status(), 1);

  // The first row now claims five bytes of filter where four are sent, so what follows is read one
  // byte off and the lengths add up to more than the data. The whole call is refused.
  request.mutable_rows(0)->set_filtermsglength(5);
  EXPECT_EQ(
      client.plain.Call(Master(), UpdateAndGetProc, request, reply, {.requestData = {&buffer, 1}}),
      EBADMSG);
}

TEST_F(TableUpdates, AnIndexPutAnswersEveryRow) {
  std::string data;
  PutRequest request = TableClient::PutOf(
      tablet().fid(),
      {{"a", {{1, TableClient::Cells("c", "1", 1)}}}, {"b", {{3, TableClient::Cells("", "2", 1)}}}},
      data);
  // Called for its side effect: it marks the index information as present, though empty, on the
  // second row and not on the first.
  request.mutable_compressedrows(1)->mutable_zsirowinfo();
  PutResponse reply;
  // The same request and data as for an ordinary put, sent to the index procedure.
  ASSERT_EQ(client.Put(Master(), request, data, reply, ZSIPutProc), 0);
  EXPECT_THAT(reply.row_status(), ElementsAre(0, 0));
  // One answer a row, also for the row that came without index information.
  EXPECT_EQ(reply.zsiresponses_size(), 2);
  // The column with the empty name is stored and found like one with a name.
  EXPECT_EQ(Stored("b", 3, ""), "2");
}

TEST_F(TableUpdates, ATabletToldAboutItsPartitionsStatisticsAndReplicas) {
  ASSERT_EQ(client.Put(Master(), tablet().fid(),
                       {{"a", {{1, TableClient::Cells("c", "1", 1)}}},
                        {"b", {{1, TableClient::Cells("c", "2", 9)}}}}),
            0);
  TabletStatRequest stat;
  *stat.mutable_tablet() = tablet().fid();
  TabletStatResponse statistics;
  ASSERT_EQ(client.plain.Call(Master(), TabletStatProc, stat, statistics), 0);
  EXPECT_EQ(statistics.usage().numrows(), 2);
  // The range spans the times of the cells, 1 and 9, and not the time at which the puts arrived.
  EXPECT_EQ(statistics.usage().timerange().mints(), 1);
  EXPECT_EQ(statistics.usage().timerange().maxts(), 9);

  // Partition keys come as they were scripted, in their order.
  cluster.EditTablet(tablet().fid(), [](auto& record) {
    for (const char* key : {"f", "c", ""}) record.add_splitkeys(key);
  });
  GetPartitionSplitsRequest splits;
  *splits.mutable_tablet() = tablet().fid();
  GetPartitionSplitsResponse keys;
  ASSERT_EQ(client.plain.Call(Master(), GetPartitionSplitsProc, splits, keys), 0);
  EXPECT_THAT(keys.startkeys(), ElementsAre("f", "c", ""));

  // The time of the last put is taken from the cluster's own record, since the replica times below
  // are set relative to it.
  const int64_t lastPut = cluster.Tablets(tablet().table())[0].lastputtime();
  ASSERT_GT(lastPut, 0);
  // The time reported is the lowest of the replicas, or that of the last put if there are none.
  // Replicas at +20 and +10 give +10 and have caught up; at +20 and -1 they give -1 and have not.
  // An empty end means no upper bound, so the range from "a" goes beyond "u" and is refused.
  const struct {
    std::vector<int64_t> replicas;
    std::string start, end;
    int status;
    int64_t timestamp;
    bool caughtUp;
  } kCases[] = {
      {{}, "", "u", 0, lastPut, true},
      {{lastPut + 20, lastPut + 10}, "a", "c", 0, lastPut + 10, true},
      {{lastPut + 20, lastPut - 1}, "", "u", 0, lastPut - 1, false},
      {{lastPut}, "u", "", ERANGE, 0, false},
      {{lastPut}, "a", "", ERANGE, 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.replicas.size());
    cluster.EditTablet(tablet().fid(), [&](auto& record) {
      // Replaces the times of the case before instead of adding to them.
      record.mutable_replicatimes()->Assign(c.replicas.begin(), c.replicas.end());
    });
    TabletBucketReplTimeRequest request;
    *request.mutable_tabletfid() = tablet().fid();
    request.set_startkey(c.start);
    request.set_endkey(c.end);
    TabletBucketReplTimeResponse reply;
    ASSERT_EQ(client.plain.Call(Master(), TabletBucketReplTimeRequestProc, request, reply),
              c.status);
    EXPECT_EQ(reply.timestamp(), c.timestamp);
    EXPECT_EQ(reply.replicacaughtup(), c.caughtUp);
  }

  SchemaRefreshRequest refresh;
  *refresh.mutable_tablet() = tablet().fid();
  // The table starts at schema version 1, so asking for that one succeeds. Version 2 is refused
  // until the table itself has reached it.
  refresh.set_vn(1);
  SchemaRefreshResponse refreshed;
  EXPECT_EQ(client.plain.Call(Master(), SchemaRefreshProc, refresh, refreshed), 0);
  refresh.set_vn(2);
  EXPECT_EQ(client.plain.Call(Master(), SchemaRefreshProc, refresh, refreshed), EINVAL);
  cluster.EditTable(tablet().table(), [](auto& table) { table.set_schemaversion(2); });
  EXPECT_EQ(client.plain.Call(Master(), SchemaRefreshProc, refresh, refreshed), 0);
  GetRequest old = TableClient::GetOf(tablet().fid(), {"a"});
  // A reader with an old schema is still served: the call returns 0, and the flag in the reply
  // tells it that its version is behind.
  old.set_schemaversion(1);
  GetResponse reply;
  std::vector<TableClient::Families> rows;
  ASSERT_EQ(client.Get(Master(), old, reply, rows), 0);
  EXPECT_TRUE(reply.schemaversionold());
}

}  // namespace
}  // namespace vekt::fs
