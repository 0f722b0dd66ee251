// The readers of a result handle over a stored row that the mini cluster's writer laid out, on a
// table the mini cluster holds: what each hands out, what each refuses, and that the second
// names give the same.
#include "table/result/result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/table/family_name.h"
#include "api/table/runtime/client.h"
#include "api/table/runtime/connection.h"
#include "api/table/runtime/result_handle.h"
#include "dispatch/thread_pool.h"
#include "minicluster/model/cells.h"
#include "proto/dbserver.pb.h"
#include "table/result/cell.h"
#include "table/result/row_fill.h"
#include "tests/api/table/runtime/published.h"
#include "tests/support/test_client.h"
#include "vekt/table.h"

namespace vekt::db {
namespace {

using fs::minicluster::Cell;
using fs::minicluster::CellType;
using fs::minicluster::FamilyCells;

// Reads one prepared row through the C result functions and checks values, error codes and what
// happens to the outputs. The fixture encodes the row's bytes and their description; Make unpacks
// them into a result, wraps it in a handle and publishes it, and the tests pass that handle to the
// readers. A test that makes a result destroys it before the fixture closes the client and the
// connection. Records and arrays handed out belong to the result, so the tests free none of them.
const byte_t* Bytes(const char* text) { return reinterpret_cast<const byte_t*>(text); }
std::string Text(const void* bytes, size_t len) { return {static_cast<const char*>(bytes), len}; }
Cell Value(int64_t ts, const char* payload) { return {CellType::kBinary8, ts, 0, 0, payload}; }

// "qualifier=value@ts" of a record.
std::string Show(const hb_cell_t* cell) {
  // A missing cell becomes text, so a comparison fails with a readable message instead of
  // following a null pointer.
  if (cell == nullptr) return "null";
  return Text(cell->qualifier, cell->qualifier_len) + "=" + Text(cell->value, cell->value_len) +
         "@" + std::to_string(cell->ts);
}

// The table has three families but the row fills two. "seven" is left out on purpose of the row,
// which gives the lookups a family that the table knows and the row lacks.
class ResultHandle : public testing::Test {
 protected:
  ResultHandle() {
    EXPECT_EQ(fs::VektThreadPool::Init(), 0);
    cluster.CreateTable("/t", {.families = {{3, "three"}, {5, "five"}, {7, "seven"}}});
    // Family 3: a family delete at 50, column "a" in two versions and "b"; family 5: column "c".
    const std::string three = fs::minicluster::WriteCells(
        {{{CellType::kDeleteAll, 50, 0, 0, ""}},
         {{"a", {Value(9, "a9"), Value(7, "a7")}}, {"b", {Value(8, "b8")}}}});
    const std::string five = fs::minicluster::WriteCells({{}, {{"c", {Value(6, "c6")}}}});
    // The key comes first and the families follow; the description built below must give the same
    // order and the same lengths as these bytes.
    row = "key" + three + five;
    // The length of "key", after which the first family's bytes begin.
    crow.set_compressedkeylength(3);
    for (const auto& [id, len] : {std::pair{3, three.size()}, std::pair{5, five.size()}}) {
      auto* f = crow.add_families();
      f->set_id(id);
      f->set_length(static_cast<uint32_t>(len));
    }
  }
  // The client handle was made from the connection, so it goes first.
  ~ResultHandle() override {
    clientHandle.reset();
    conn->shutdown();
  }

  // A handle over the stored row, holding the table open as a get's result does.
  vdb_result_t Make(uint64_t schemaVn = 4) {
    // Takes a hold on the table, which is given back below once the result has been built.
    VektDBTableInode* entry = nullptr;
    EXPECT_EQ(conn->getVektTableInode("/t", &entry), 0);
    // The names are given here directly: the readers return this "t", not the path "/t" under
    // which the table was opened.
    auto* res = new fs::VektCResult("ns", 2, "t", 1, Bytes("key"), 3, schemaVn, false, false);
    EXPECT_EQ(fs::extractResult(*res, row.data(), row.size(), crow), 0);
    auto* result =
        Published(new VektDBResultHandle(clientHandle.get(), entry, res), CKind::kResult);
    conn->releaseVektTableInode(entry);  // The result holds its own.
    return result->cHandle();
  }

  fs::MiniCluster cluster;
  fs::TestClient client{cluster};
  std::unique_ptr<VektDBConnectionHandle> conn =
      std::make_unique<VektDBConnectionHandle>(client.get(), nullptr);
  std::unique_ptr<VektDBClientHandle> clientHandle =
      std::make_unique<VektDBClientHandle>(conn.get());
  std::string row;
  fs::CompressedRow crow;
};

// Covers the row's own fields first, then its cells by position and as an array. The schema
// version of 11 differs from Make's default, so the value read back must be the one passed in.
TEST_F(ResultHandle, HandsOutTheRowByPositionAndAllAtOnce) {
  vdb_result_t result = Make(11);
  const byte_t* key = nullptr;
  size_t len = 0;
  ASSERT_EQ(vdb_result_get_key(result, &key, &len), 0);
  EXPECT_EQ(Text(key, len), "key");
  const char* name = nullptr;
  ASSERT_EQ(vdb_result_get_table(result, &name, &len), 0);
  EXPECT_EQ(Text(name, len), "t");
  ASSERT_EQ(vdb_result_get_namespace(result, &name, &len), 0);
  EXPECT_EQ(Text(name, len), "ns");
  uint64_t vn = 0;
  ASSERT_EQ(vdb_result_get_schemavn(result, &vn), 0);
  EXPECT_EQ(vn, 11u);
  // Starts as a non-null pointer, so the null seen afterwards was written by the call: a result
  // without a version id succeeds with null and length 0.
  const byte_t* ver = Bytes("junk");
  ASSERT_EQ(vdb_result_get_versionid(result, &ver, &len), 0);
  EXPECT_EQ(ver, nullptr);
  EXPECT_EQ(len, 0u);
  // Set on the object behind the handle. The zero byte inside shows that the id goes by its length
  // of 4 and does not end at the first NUL.
  Behind<VektDBResultHandle>(result, CKind::kResult)->result->setZSIVersionId("v\0id", 4);
  ASSERT_EQ(vdb_result_get_versionid(result, &ver, &len), 0);
  EXPECT_EQ(Text(ver, len), std::string("v\0id", 4));

  size_t count = 0;
  ASSERT_EQ(vdb_result_get_cell_count(result, &count), 0);
  // One family delete, two versions of "a", one "b" and one "c". The delete counts as a cell, with
  // an empty qualifier and an empty value.
  ASSERT_EQ(count, 5u);
  // Family 3's four cells come first; position 4 is family 5's only one.
  const std::vector<std::string> want = {"=@50", "a=a9@9", "a=a7@7", "b=b8@8", "c=c6@6"};
  for (size_t i = 0; i < count; ++i) {
    const hb_cell_t* cell = nullptr;
    ASSERT_EQ(vdb_result_get_cell_at(result, i, &cell), 0) << i;
    EXPECT_EQ(Show(cell), want[i]);
    EXPECT_EQ(Text(cell->row, cell->row_len), "key");
    EXPECT_EQ(cell->private_, nullptr);
  }
  // An address used as a mark and not read through; if it is still there after the call, the
  // output was not written.
  const hb_cell_t* untouched = reinterpret_cast<const hb_cell_t*>(&count);
  // 5 is the first position past the end. The other, 2^32 + 1, would turn into the valid position
  // 1 if it were cut to 32 bits.
  for (size_t past : {size_t{5}, (size_t{1} << 32) + 1}) {
    EXPECT_EQ(vdb_result_get_cell_at(result, past, &untouched), ERANGE) << past;
    EXPECT_EQ(untouched, reinterpret_cast<const hb_cell_t*>(&count));
  }

  const hb_cell_t** first = nullptr;
  ASSERT_EQ(vdb_result_get_cells(result, &first, &count), 0);
  ASSERT_EQ(count, 5u);
  // Saved now, because the next call puts new records into the same array.
  const hb_cell_t* firstRecord = first[1];
  const hb_cell_t** second = nullptr;
  ASSERT_EQ(vdb_result_get_cells(result, &second, &count), 0);
  EXPECT_EQ(second, first);  // One array, new records in it.
  EXPECT_NE(second[1], firstRecord);
  for (size_t i = 0; i < count; ++i) EXPECT_EQ(Show(second[i]), want[i]);
  EXPECT_EQ(Show(firstRecord), want[1]);  // Earlier records stay until the destroy.
  EXPECT_EQ(vdb_result_destroy(result), 0);
}

TEST_F(ResultHandle, FindsCellsByTheExactFamilyNameAndQualifier) {
  vdb_result_t result = Make();
  // Passes the strings' own sizes, so a name with a zero byte inside arrives whole.
  const auto find = [&](std::string family, std::string qual, const hb_cell_t** cell) {
    return vdb_result_get_cell(result, Bytes(family.data()), family.size(), Bytes(qual.data()),
                               qual.size(), cell);
  };
  const hb_cell_t* one = nullptr;
  const hb_cell_t* two = nullptr;
  ASSERT_EQ(find("three", "a", &one), 0);
  ASSERT_EQ(find("three", "a", &two), 0);
  EXPECT_EQ(Show(one), "a=a9@9");  // The newest version.
  EXPECT_NE(one, two);             // Every call makes its own record.
  EXPECT_EQ(Show(two), Show(one));
  ASSERT_EQ(find("five", "c", &one), 0);
  EXPECT_EQ(Show(one), "c=c6@6");

  // A non-null mark, which tells an output set to null from one left alone.
  const hb_cell_t* marker = reinterpret_cast<const hb_cell_t*>(&one);
  // The family name is resolved against the table before the row is searched. "seven" is known to
  // the table, so the output is cleared and the search then finds nothing; "nine" fails earlier
  // and leaves the output as it was. Both return ENOENT, so the output is what tells them apart.
  const struct {
    std::string family;
    std::string qual;
    int err;
    bool cleared;  // Null once the family is known, else untouched.
  } kCases[] = {
      {"seven", "a", ENOENT, true},  // The table's, not the row's.
      {"three", "z", ENOENT, true},
      {"nine", "a", ENOENT, false},
      {"thre", "a", ENOENT, false},  // Names are matched whole, not as a prefix;
      {std::string("three\0x", 7), "a", EINVAL, false},  // no family name holds a zero byte.
  };
  for (const auto& c : kCases) {
    // Set again for every case, so that one case's null cannot pass for the next one's.
    const hb_cell_t* cell = marker;
    EXPECT_EQ(find(c.family, c.qual, &cell), c.err) << c.family << "/" << c.qual;
    EXPECT_EQ(cell, c.cleared ? nullptr : marker) << c.family << "/" << c.qual;
  }
  EXPECT_EQ(vdb_result_destroy(result), 0);
}

TEST_F(ResultHandle, RefusesBadArgumentsInOrderWritingNothing) {
  vdb_result_t result = Make();
  // The outputs start with recognisable values, which are checked again after all the calls.
  const byte_t* key = Bytes("x");
  const char* name = "x";
  size_t len = 99;
  uint64_t vn = 99;
  const hb_cell_t* cell = nullptr;
  const hb_cell_t** cells = nullptr;
  // The calls run while this array is being filled, in the order written; the loop below compares
  // the codes they returned. Apart from the first case, each leaves a single argument null or
  // zero, so that argument alone explains the EINVAL.
  const struct {
    const char* what;
    int32_t err;
  } kCases[] = {
      {"null handle, null outputs", vdb_result_get_key(nullptr, nullptr, nullptr)},
      {"key", vdb_result_get_key(result, nullptr, &len)},
      {"key length", vdb_result_get_key(result, &key, nullptr)},
      {"table", vdb_result_get_table(result, nullptr, &len)},
      {"table length", vdb_result_get_table(result, &name, nullptr)},
      {"namespace", vdb_result_get_namespace(result, nullptr, &len)},
      {"namespace length", vdb_result_get_namespace(result, &name, nullptr)},
      {"count", vdb_result_get_cell_count(result, nullptr)},
      {"version id", vdb_result_get_versionid(result, nullptr, &len)},
      {"version id length", vdb_result_get_versionid(result, &key, nullptr)},
      {"schema version", vdb_result_get_schemavn(result, nullptr)},
      {"family", vdb_result_get_cell(result, nullptr, 5, Bytes("a"), 1, &cell)},
      {"family length", vdb_result_get_cell(result, Bytes("three"), 0, Bytes("a"), 1, &cell)},
      {"qualifier", vdb_result_get_cell(result, Bytes("three"), 5, nullptr, 1, &cell)},
      // Even though the row holds a cell with an empty qualifier.
      {"qualifier length", vdb_result_get_cell(result, Bytes("three"), 5, Bytes(""), 0, &cell)},
      {"cell output", vdb_result_get_cell(result, Bytes("three"), 5, Bytes("a"), 1, nullptr)},
      {"cell at output", vdb_result_get_cell_at(result, 0, nullptr)},
      {"cells", vdb_result_get_cells(result, nullptr, &len)},
      {"cells count", vdb_result_get_cells(result, &cells, nullptr)},
      {"destroy", vdb_result_destroy(nullptr)},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.err, EINVAL) << c.what;
  // A refused call must leave its other, valid outputs alone too: "key length", for example, was
  // given a good `key` pointer.
  EXPECT_EQ(Text(key, 1), "x");
  EXPECT_EQ(len, 99u);
  EXPECT_EQ(vn, 99u);
  EXPECT_EQ(cell, nullptr);
  EXPECT_EQ(cells, nullptr);
  EXPECT_EQ(vdb_result_destroy(result), 0);
}

// Asks the same result through both names. Key, table and namespace are compared by address and
// length, so both must hand out the same bytes and not merely equal ones.
TEST_F(ResultHandle, SecondNamesGiveWhatTheirTwinsGive) {
  vdb_result_t result = Make();
  const byte_t* k1 = nullptr;
  const byte_t* k2 = nullptr;
  size_t l1 = 0;
  size_t l2 = 0;
  EXPECT_EQ(hb_result_get_key(result, &k1, &l1), vdb_result_get_key(result, &k2, &l2));
  EXPECT_EQ(std::pair(k1, l1), std::pair(k2, l2));
  const char* n1 = nullptr;
  const char* n2 = nullptr;
  EXPECT_EQ(hb_result_get_table(result, &n1, &l1), vdb_result_get_table(result, &n2, &l2));
  EXPECT_EQ(std::pair(n1, l1), std::pair(n2, l2));
  EXPECT_EQ(hb_result_get_namespace(result, &n1, &l1), vdb_result_get_namespace(result, &n2, &l2));
  EXPECT_EQ(std::pair(n1, l1), std::pair(n2, l2));
  EXPECT_EQ(hb_result_get_cell_count(result, &l1), vdb_result_get_cell_count(result, &l2));
  EXPECT_EQ(l1, l2);

  const hb_cell_t* c1 = nullptr;
  const hb_cell_t* c2 = nullptr;
  EXPECT_EQ(hb_result_get_cell(result, Bytes("three"), 5, Bytes("b"), 1, &c1), 0);
  EXPECT_EQ(vdb_result_get_cell(result, Bytes("three"), 5, Bytes("b"), 1, &c2), 0);
  // Compared as text, because every lookup makes its own record and the two addresses differ.
  EXPECT_EQ(Show(c1), Show(c2));
  EXPECT_EQ(hb_result_get_cell(result, Bytes("nine"), 4, Bytes("b"), 1, &c1), ENOENT);
  EXPECT_EQ(hb_result_get_cell(result, Bytes("three"), 5, Bytes("b"), 0, &c1), EINVAL);
  // Position 3 is the cell "b", after the family delete and the two versions of "a".
  EXPECT_EQ(hb_result_get_cell_at(result, 3, &c1), vdb_result_get_cell_at(result, 3, &c2));
  EXPECT_EQ(Show(c1), Show(c2));
  EXPECT_EQ(hb_result_get_cell_at(result, 5, &c1), ERANGE);
  const hb_cell_t** a1 = nullptr;
  const hb_cell_t** a2 = nullptr;
  EXPECT_EQ(hb_result_get_cells(result, &a1, &l1), vdb_result_get_cells(result, &a2, &l2));
  // Here the addresses do match: the result keeps one array and refills it on every call.
  EXPECT_EQ(std::pair(a1, l1), std::pair(a2, l2));
  EXPECT_EQ(hb_result_get_cells(result, nullptr, &l1), EINVAL);
  EXPECT_EQ(hb_result_destroy(nullptr), EINVAL);
  // The second name destroys the result for good, so the handle must not be used or destroyed
  // again after this.
  EXPECT_EQ(hb_result_destroy(result), 0);
}

// Built without Make: the result has no table entry and nothing is unpacked into it, so it holds
// just its key and names.
TEST_F(ResultHandle, ARowWithoutCellsHandsOutAnEmptyArray) {
  vdb_result_t result =
      Published(new VektDBResultHandle(
                    clientHandle.get(), nullptr,
                    new fs::VektCResult("ns", 2, "t", 1, Bytes("key"), 3, 0, false, false)),
                CKind::kResult)
          ->cHandle();
  // Not 0 at the start, so the zero read back was written by the call.
  size_t count = 99;
  ASSERT_EQ(vdb_result_get_cell_count(result, &count), 0);
  EXPECT_EQ(count, 0u);
  const hb_cell_t** cells = nullptr;
  count = 99;
  ASSERT_EQ(vdb_result_get_cells(result, &cells, &count), 0);
  // Callers get a real array even when it has no entries, so they must go by the count and not
  // test for null.
  EXPECT_NE(cells, nullptr);
  EXPECT_EQ(count, 0u);
  const hb_cell_t* cell = nullptr;
  // With no cells, position 0 is already past the end, and the output stays null.
  EXPECT_EQ(vdb_result_get_cell_at(result, 0, &cell), ERANGE);
  EXPECT_EQ(cell, nullptr);
  EXPECT_EQ(vdb_result_destroy(result), 0);
}

// Each kind of cell keeps the name it is given, also past the lookup that made it.
TEST_F(ResultHandle, FamilyNamesAreTheCellsOwn) {
  // Looks the names up directly, without a result, so the test holds the table itself until the
  // release at the end.
  VektDBTableInode* entry = nullptr;
  ASSERT_EQ(conn->getVektTableInode("/t", &entry), 0);
  // Runs once for each of the two kinds of cell, which must behave alike here.
  for (bool copies : {false, true}) {
    fs::VektCCell cell(copies);
    cell.setFamilyId(5);
    ASSERT_EQ(populate_family_name(client.get(), entry->getInode(), &cell), 0);
    // The second lookup replaces "five" with "seven" in the same cell.
    cell.setFamilyId(7);
    ASSERT_EQ(populate_family_name(client.get(), entry->getInode(), &cell), 0);
    EXPECT_EQ(Text(cell.family(), cell.familyLen()), "seven");
    // The name is also terminated, at the byte just past its length, so it can be used as a C
    // string.
    EXPECT_EQ(cell.family()[cell.familyLen()], '\0');
    cell.setFamilyId(9);  // The table has no such family.
    // An id that the table lacks gives ENOMEM here, not ENOENT, and the cell keeps the name it
    // had: its id is then 9 while its name still reads "seven".
    EXPECT_EQ(populate_family_name(client.get(), entry->getInode(), &cell), ENOMEM);
    EXPECT_EQ(Text(cell.family(), cell.familyLen()), "seven");
  }
  conn->releaseVektTableInode(entry);
}

}  // namespace
}  // namespace vekt::db
