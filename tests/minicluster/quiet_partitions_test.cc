// Which of a consumer's quiet partitions a message fetch looks at, against the store's logs of
// message writes: those written since the logs were last looked through for them, and those told
// before; no other, however many are quiet.
#include "minicluster/services/quiet_partitions.h"

#include <gmock/gmock.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "minicluster/model/tables.h"
#include "minicluster/store/store.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs::minicluster {
namespace {

using testing::IsEmpty;
using Looked = std::set<std::string>;

FidMsg TableFid(uint32_t cinum) {
  FidMsg fid;
  fid.set_cid(2049);
  fid.set_cinum(cinum);
  fid.set_uniq(1);
  return fid;
}

// A partition of table 7 or 8 by its key prefix, named as "7a".
struct Part {
  uint32_t table;
  std::string prefix;
};

std::string Id(const Part& part) { return PartitionId(TableFid(part.table), part.prefix); }
std::string Name(const QuietPartition& partition) {
  return std::to_string(partition.table.cinum()) + partition.prefix;
}

// One consumer's fetches from one node, each in its own snapshot of the store.
class QuietPartitions : public testing::Test {
 protected:
  void Write(uint32_t table, const std::string& prefix) {
    Txn txn(store, Access::kUpdate);
    NoteMessageWritten(txn, TableFid(table), prefix);
    txn.Commit();
  }

  // A fetch up to its looks: it read `rows` and found rows there, and read `empty` and found none.
  QuietLook Begin(const Txn& txn, const std::vector<Part>& rows, const std::vector<Part>& empty) {
    std::vector<std::string> fetched;
    QuietLook::Partitions quieted;
    for (const Part& part : rows) fetched.push_back(Id(part));
    for (const Part& part : empty) {
      fetched.push_back(Id(part));
      quieted.emplace_back(Id(part),
                           QuietPartition{.table = TableFid(part.table), .prefix = part.prefix});
    }
    QuietLook look(std::move(fetched), std::move(quieted));
    look.Begin(listener ? &*listener : nullptr);
    if (look.ReadLogs(txn)) look.Choose(listener ? &*listener : nullptr);
    return look;
  }
  // Its end, where the looks at the quiet partitions named in `found` found rows.
  Looked End(const QuietLook& look, const Looked& found = {}) {
    Looked looked;
    std::vector<std::string> woken;
    for (const auto& [id, partition] : look.looking()) {
      looked.insert(Name(partition));
      if (found.contains(Name(partition)) && !partition.told) woken.push_back(id);
    }
    if (!listener) listener.emplace();
    look.End(*listener, woken, {});
    return looked;
  }
  Looked Fetch(const std::vector<Part>& rows = {}, const std::vector<Part>& empty = {},
               const Looked& found = {}) {
    const Txn txn(store, Access::kRead);
    return End(Begin(txn, rows, empty), found);
  }

  Store store{test::MakeTempDir()};
  std::optional<Listener> listener;  // as the node keeps it, once a fetch has ended
};

TEST_F(QuietPartitions, AFetchLooksOnlyAtThoseWrittenSinceTheLastLookAndThoseTold) {
  // Partitions read and found empty are quiet; other rows of their tables were written before.
  Write(7, "a");
  Write(8, "x");
  EXPECT_THAT(Fetch({}, {{7, "a"}, {7, "b"}, {7, "c"}, {8, "x"}}), IsEmpty());
  EXPECT_THAT(Fetch(), IsEmpty());

  Write(7, "b");
  EXPECT_EQ(Fetch({}, {}, {"7b"}), Looked{"7b"});
  // Told that it has rows, it is looked at again until the consumer reads it.
  EXPECT_EQ(Fetch(), Looked{"7b"});

  // Read, it is no longer quiet. A written partition whose look finds nothing stays quiet, untold.
  Write(7, "c");
  EXPECT_EQ(Fetch({{7, "b"}}), Looked{"7c"});
  EXPECT_THAT(Fetch(), IsEmpty());

  // A row placed by no partition may be of any of its table's.
  Write(7, "");
  EXPECT_EQ(Fetch(), (Looked{"7a", "7c"}));

  // Another table's log names only its own; a partition that is not quiet is not looked at.
  Write(8, "y");
  Write(8, "x");
  Write(8, "x");
  EXPECT_EQ(Fetch(), Looked{"8x"});
  EXPECT_THAT(Fetch(), IsEmpty());
}

// A fetch whose snapshot began before a write quiets the written partition, and ends after a later
// fetch has looked through the log past that write: the partition is still looked at for it.
TEST_F(QuietPartitions, AWriteThatTheQuietingFetchDidNotSeeIsLookedAtLater) {
  EXPECT_THAT(Fetch({}, {{7, "a"}}), IsEmpty());
  const Txn early(store, Access::kRead);
  Write(7, "d");
  const QuietLook quieting = Begin(early, {}, {{7, "d"}});
  EXPECT_THAT(Fetch(), IsEmpty());
  EXPECT_THAT(End(quieting), IsEmpty());
  EXPECT_EQ(Fetch(), Looked{"7d"});
}

// The same write, where the later fetch began before the quieting fetch ended and ends after it:
// that fetch looked through the log for the partitions quiet when it began, not for the one quieted
// meanwhile, so its end leaves the log's place as the quieting fetch set it.
TEST_F(QuietPartitions, AFetchThatEndsAfterAnotherQuietedAPartitionLeavesItsWriteToBeLookedAt) {
  EXPECT_THAT(Fetch({}, {{7, "a"}}), IsEmpty());
  const Txn early(store, Access::kRead);
  Write(7, "d");
  const QuietLook quieting = Begin(early, {}, {{7, "d"}});
  const Txn later(store, Access::kRead);
  const QuietLook overlapping = Begin(later, {}, {});
  EXPECT_THAT(End(quieting), IsEmpty());
  EXPECT_THAT(End(overlapping), IsEmpty());
  EXPECT_EQ(Fetch(), Looked{"7d"});
}

}  // namespace
}  // namespace vekt::fs::minicluster
