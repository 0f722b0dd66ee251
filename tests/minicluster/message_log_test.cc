// The log of message writes that a stream table keeps, which a fetch reads to learn which of a
// consumer's quiet partitions were written since it last looked, rather than look at them all.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "minicluster/model/tables.h"
#include "minicluster/store/store.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs::minicluster {
namespace {

FidMsg TableFid(uint32_t cinum) {
  FidMsg fid;
  fid.set_cid(2049);
  fid.set_cinum(cinum);
  fid.set_uniq(1);
  return fid;
}

struct Read {
  std::vector<std::string> prefixes;
  uint64_t end = 0;
};

Read Since(const Txn& txn, const FidMsg& table, uint64_t from) {
  Read read;
  read.end = MessageWritesSince(
      txn, table, from, [&](std::string_view prefix) { read.prefixes.emplace_back(prefix); });
  return read;
}

Read Since(Store& store, const FidMsg& table, uint64_t from) {
  const Txn txn(store, Access::kRead);
  return Since(txn, table, from);
}

// Past 256 entries, where an entry's number takes a second byte, and beside another table's log
// written in the same updates: each read from a mark gives the writes since, in their order, and
// the mark for the next read.
TEST(MessageLog, AReadFromAMarkGivesTheWritesSinceInTheirOrderAndOnlyOfItsTable) {
  Store store(test::MakeTempDir());
  const FidMsg one = TableFid(7), other = TableFid(8);
  std::vector<std::string> written;
  for (int i = 0; i < 300; ++i) {
    Txn txn(store, Access::kUpdate);
    // An empty prefix stands for a row that may be of any partition.
    written.push_back(i % 50 == 0 ? "" : "partition" + std::to_string(i % 7));
    NoteMessageWritten(txn, one, written.back());
    if (i % 3 == 0) NoteMessageWritten(txn, other, "elsewhere");
    txn.Commit();
  }
  for (const uint64_t from : {0, 1, 255, 256, 257, 299, 300, 301, 1000}) {
    SCOPED_TRACE(from);
    const Read read = Since(store, one, from);
    EXPECT_EQ(read.end, 300u);
    const std::vector<std::string> expected(
        written.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(from, written.size())),
        written.end());
    EXPECT_EQ(read.prefixes, expected);
  }
  const Read others = Since(store, other, 0);
  EXPECT_EQ(others.end, 100u);
  EXPECT_EQ(others.prefixes, std::vector<std::string>(100, "elsewhere"));
  const Read none = Since(store, TableFid(9), 0);
  EXPECT_EQ(none.end, 0u);
  EXPECT_TRUE(none.prefixes.empty());
}

// A fetch reads the log in its own snapshot, as it scans: a write committed after the snapshot
// began is neither given nor counted, so the next fetch, reading from the mark this one returned,
// finds it. Writes of one update are logged in the order they were noted.
TEST(MessageLog, AReadKeepsToItsSnapshotAndTheNextReadFromItsMarkFindsWhatCameAfter) {
  Store store(test::MakeTempDir());
  const FidMsg table = TableFid(7);
  {
    Txn txn(store, Access::kUpdate);
    NoteMessageWritten(txn, table, "a");
    NoteMessageWritten(txn, table, "b");
    // An update reads its own entries before it commits.
    EXPECT_EQ(Since(txn, table, 0).prefixes, (std::vector<std::string>{"a", "b"}));
    txn.Commit();
  }
  const Txn before(store, Access::kRead);
  {
    Txn txn(store, Access::kUpdate);
    NoteMessageWritten(txn, table, "c");
    txn.Commit();
  }
  {
    // Undone, a write leaves no entry.
    Txn txn(store, Access::kUpdate);
    NoteMessageWritten(txn, table, "undone");
  }
  const Read early = Since(before, table, 0);
  EXPECT_EQ(early.prefixes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(early.end, 2u);
  const Read next = Since(store, table, early.end);
  EXPECT_EQ(next.prefixes, std::vector<std::string>{"c"});
  EXPECT_EQ(next.end, 3u);
}

}  // namespace
}  // namespace vekt::fs::minicluster
