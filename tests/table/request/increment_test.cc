// The C increment as the operation layer reads it: amounts and qualifiers in one order, and the
// reply's values into a result made once.
#include "table/request/increment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "proto/dbserver.pb.h"
#include "table/request/column_family.h"
#include "table/result/cell.h"
#include "table/result/result.h"

namespace vekt::fs {
namespace {

// The casts drop const because hb_cell_t takes non-const pointers. Lengths come from strlen, so
// names cannot hold a zero byte, and the other cell fields stay zero.
void Add(VektCIncrement& inc, const char* family, const char* qualifier, int64_t amount) {
  hb_cell_t cell = {};
  cell.family = reinterpret_cast<byte_t*>(const_cast<char*>(family));
  cell.family_len = std::strlen(family);
  cell.qualifier = reinterpret_cast<byte_t*>(const_cast<char*>(qualifier));
  cell.qualifier_len = std::strlen(qualifier);
  inc.addCell(VektCCell(cell), amount);
}

TEST(Increment, WritesAmountsAndQualifiersInFamilyAndCellOrder) {
  VektCIncrement empty(0, reinterpret_cast<const uint8_t*>("r"), 1);
  RowConstraint none;
  IncrementRequest noAmounts;
  empty.encodeRowConstraintMsg(&none, false, false);
  empty.encodeIncDeltas(&noAmounts);
  EXPECT_EQ(noAmounts.amount_size(), 0);
  EXPECT_EQ(none.qualifiers_size(), 0);
  // Presence is checked apart from the value: readallcfs has to be set to false explicitly, even
  // when the increment names no column.
  ASSERT_TRUE(none.has_readallcfs());
  EXPECT_FALSE(none.readallcfs());
  EXPECT_FALSE(none.has_maxversions());
  EXPECT_FALSE(none.has_mintimestamp());
  EXPECT_FALSE(none.has_maxtimestamp());

  VektCIncrement inc(0, reinterpret_cast<const uint8_t*>("row"), 3);
  Add(inc, "a", "x", 5);
  Add(inc, "b", "z", -5);
  // Family a gets its second cell after b was added, so amounts added as 5, -5, 7 must come out
  // grouped by family as 5, 7, -5, in step with the qualifiers x, y, z.
  Add(inc, "a", "y", 7);
  inc.getRowConstraint().getColumnFamily(0)->setFamilyId(1);
  inc.getRowConstraint().getColumnFamily(1)->setFamilyId(2);
  RowConstraint rc;
  IncrementRequest request;
  request.add_amount(99);  // Amounts are appended.
  inc.encodeRowConstraintMsg(&rc, false, false);
  inc.encodeIncDeltas(&request);
  EXPECT_EQ(inc.getNumColumns(), 3);
  EXPECT_EQ(std::vector<int64_t>(request.amount().begin(), request.amount().end()),
            (std::vector<int64_t>{99, 5, 7, -5}));
  ASSERT_EQ(rc.qualifiers_size(), 2);
  EXPECT_EQ(rc.qualifiers(0).family(), 1u);
  EXPECT_EQ(rc.qualifiers(0).qualifiers_size(), 2);
  EXPECT_EQ(rc.qualifiers(0).qualifiers(1), "y");
  EXPECT_EQ(rc.qualifiers(1).qualifiers(0), "z");
  EXPECT_FALSE(rc.readallcfs());

  // Each call hands out a separate StringRef, so each one has to be released on its own.
  StringRef* k1 = inc.getKey();
  StringRef* k2 = inc.getKey();
  EXPECT_NE(k1, k2);
  EXPECT_EQ(k1->view(), "row");
  inc.releaseKey(k1);
  inc.releaseKey(k2);
}

TEST(Increment, TheReplyFillsOneResultAndAWrongCountIsRefused) {
  VektCIncrement inc(0, reinterpret_cast<const uint8_t*>("row"), 3);
  Add(inc, "a", "x", 1);
  Add(inc, "a", "y", 1);
  RowConstraint rc;
  inc.encodeRowConstraintMsg(&rc, false, false);

  // One value for two columns cannot be matched up, so the reply is refused and no result is left
  // behind.
  IncrementResponse shortReply;
  shortReply.add_cells()->set_newvalue(1);
  EXPECT_EQ(inc.processResponse(shortReply), -EINVAL);
  EXPECT_EQ(inc.getResult(), nullptr);

  IncrementResponse reply;
  reply.add_cells()->set_newvalue(10);
  reply.add_cells()->set_newvalue(20);
  ASSERT_EQ(inc.processResponse(reply), 0);
  VektCResult* first = inc.getResult();
  ASSERT_NE(first, nullptr);
  reply.mutable_cells(1)->set_newvalue(30);
  ASSERT_EQ(inc.processResponse(reply), 0);
  EXPECT_EQ(inc.getResult(), first);
  // The refusal leaves the earlier result alone: its second value is still 30 below.
  EXPECT_EQ(inc.processResponse(shortReply), -EINVAL);
  // The test takes ownership here, and resetResult() makes the increment let go of the pointer
  // without freeing it; the cell is read after that call.
  std::unique_ptr<VektCResult> result(first);
  inc.resetResult();
  VektCCell cell(false);
  ASSERT_EQ(result->getCellAt(1, &cell), 0);
  ASSERT_EQ(cell.valLen(), 8u);
  int64_t value = 0;
  std::memcpy(&value, cell.value(), 8);
  EXPECT_EQ(value, 30);
}

}  // namespace
}  // namespace vekt::fs
