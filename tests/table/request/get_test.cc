// Gets and scans as the operation layer drives them: what they hand out, and the reply row a get
// is given.
#include "table/request/get.h"

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <cerrno>
#include <string>

#include "base/arena.h"
#include "base/string_ref.h"
#include "minicluster/model/cells.h"
#include "proto/dbfilters.pb.h"
#include "proto/dbserver.pb.h"
#include "table/filter/filter_serializer.h"
#include "table/request/scan.h"
#include "table/result/cell.h"
#include "table/result/result.h"

namespace vekt::fs {
namespace {

using minicluster::CellType;

// A reply's data: 4 bytes of another row, then this row's two families.
struct Reply {
  Reply() {
    const std::string one = minicluster::WriteCells(
        {{{CellType::kDeleteAll, 50, 0, 0, ""}}, {{"a", {{CellType::kBinary8, 9, 0, 0, "v"}}}}});
    const std::string two =
        minicluster::WriteCells({{}, {{"b", {{CellType::kBinary8, 8, 0, 0, "w"}}}}});
    data = "xxxx" + one + two;
    grow.set_offset(4);
    for (const auto& [id, len] : {std::pair{1, one.size()}, std::pair{2, two.size()}}) {
      auto* f = grow.add_values();
      f->set_id(id);
      f->set_length(static_cast<uint32_t>(len));
    }
    iov = {data.data(), data.size()};
  }
  std::string data;
  GetResponse_Row grow;
  iovec iov;
};

// A get of "row" in /t of ns.
struct NamedGet : VektCGet {
  NamedGet() {
    setRow(reinterpret_cast<const uint8_t*>("row"), 3);
    setTable("/t", 2);
    setNameSpace("ns", 2);
  }
};

TEST(Get, HandsOutItsKeyConstraintAndFilter) {
  NamedGet get;
  StringRef* key = get.getKey();
  EXPECT_EQ(std::string_view(key->data(), key->size()), "row");
  get.releaseKey(key);

  RowConstraint msg;
  get.getRowConstraint()->encodeRowConstraintMsg(&msg, false, false);
  EXPECT_TRUE(msg.has_maxversions());  // A get reads one version unless told otherwise.
  EXPECT_EQ(msg.maxversions(), 1);

  EXPECT_EQ(get.getFilterMsg(), nullptr);
  get.releaseFilterMsg(nullptr);
  const std::string text = "PageFilter(5)";
  auto filter = std::make_unique<FilterSerializer>(text.data(), text.size());
  ASSERT_NE(filter->parseFilter(), nullptr);  // The exported function compiles it first.
  get.setFilter(std::move(filter));
  FilterMsg* filterMsg = get.getFilterMsg();
  ASSERT_NE(filterMsg, nullptr);
  EXPECT_EQ(get.getFilterMsg(), filterMsg);
  get.releaseFilterMsg(filterMsg);
  EXPECT_NE(get.getFilterMsg(), nullptr);  // Built again after a release.
  EXPECT_EQ(get.getEnv(), nullptr);
  EXPECT_EQ(get.getBatchIdx(), -1);
}

TEST(Get, ReadsItsReplyRowWithoutItsFamilyDeletes) {
  Reply reply;
  NamedGet get;
  ASSERT_EQ(get.setResult(&reply.iov, reply.grow, false, 7, nullptr), 0);
  VektCResult* result = get.getResult();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->getSchemaVn(), 7u);
  ASSERT_EQ(result->getNumFam(), 2);
  EXPECT_EQ(result->getCellCount(), 2u);
  VektCCell cell(false);
  ASSERT_EQ(result->getCell(2, reinterpret_cast<const uint8_t*>("b"), 1, &cell), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cell.value()), cell.valLen()), "w");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cell.row()), cell.rowLen()), "row");

  // A second reply reuses the result and replaces its families.
  ASSERT_EQ(get.setResult(&reply.iov, reply.grow, false, 7, nullptr), 0);
  EXPECT_EQ(get.getResult(), result);
  EXPECT_EQ(result->getNumFam(), 2);
}

TEST(Get, RefusesReplyRowsOutsideTheReply) {
  const struct {
    const char* name;
    void (*damage)(Reply&);
  } kCases[] = {
      {"offset past the data", [](Reply& r) { r.grow.set_offset(1u << 30); }},
      {"a family past the data", [](Reply& r) { r.grow.mutable_values(1)->set_length(1u << 31); }},
      {"data shorter than said", [](Reply& r) { r.iov.iov_len -= 1; }},
      {"family id 0", [](Reply& r) { r.grow.mutable_values(0)->set_id(0); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Reply reply;
    c.damage(reply);
    NamedGet get;
    EXPECT_EQ(get.setResult(&reply.iov, reply.grow, false, 7, nullptr), -EINVAL);
    EXPECT_EQ(get.getResult()->getNumFam(), 0);
  }
}

TEST(Get, DocumentRowsInAnArenaPointAtTheReply) {
  Reply reply;
  Arena arena;
  {
    NamedGet get;
    ASSERT_EQ(get.setResult(&reply.iov, reply.grow, true, 7, &arena), 0);
    VektCResult* result = get.getResult();
    EXPECT_TRUE(result->isJson());
    EXPECT_EQ(result->getJsonCFOffset(1), static_cast<int>(reply.grow.values(0).length()));
    StringRef buffer;
    result->getRowBuffer(buffer);
    EXPECT_EQ(buffer.data(), reply.data.data() + 4);
    EXPECT_EQ(buffer.size(), reply.data.size() - 4);
  }  // The result is destroyed in place; the arena keeps its memory.
}

}  // namespace
}  // namespace vekt::fs

namespace vekt::fs {
namespace {

TEST(Scan, StartsItsScannerFlushingAndWithoutDecompressing) {
  VektCScan scan;
  ApiCommonScan& layer = scan;
  EXPECT_TRUE(layer.getShouldFlush());
  EXPECT_FALSE(layer.getShouldDecompress());
  RowConstraint msg;
  layer.getRowConstraint()->encodeRowConstraintMsg(&msg, false, false);
  EXPECT_EQ(msg.maxversions(), 1);
  EXPECT_TRUE(msg.has_maxversions());
  const std::string text = "PageFilter(5)";
  scan.setFilter(std::make_unique<FilterSerializer>(text.data(), text.size()));
  scan.setFilter(nullptr);  // The first filter is freed once, by its holder.
}

}  // namespace
}  // namespace vekt::fs
