// Reports of a table's replicas merged over the containers of its volume, compared with a model
// of the rules written in Python.
#include "table/admin/replication_stats.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>

#include "base/strings.h"
#include "file/writeback/write_queue.h"
#include "proto/dbserver.pb.h"
#include "proto/zivu.pb.h"
#include "tests/support/sandbox/subprocess.h"
#include "tests/table/admin/admin_rig.h"

namespace vekt::fs {
namespace {

// Input is "C" before each case, "R" before each report and an "S" line per status. The first
// status with an index is taken whole, and later ones are folded into it: the smallest non-zero
// minimum, the largest maximum, sums that wrap at their field's width, and error codes not yet
// listed. The percentage stays that of the first. Minimums of 0, 5, 3 and 0 merge to 3, as 0 means
// that there is none.
constexpr const char* kModel = R"(
import sys
for case in sys.stdin.read().split('C\n')[1:]:
    total = []  # [idx, min, max, buckets, bytes, puts, async, pct, [codes]]
    for block in case.split('R\n')[1:]:
        for line in block.splitlines():
            f = line.split()
            s = [int(x) for x in f[1:9]] + [[int(c) for c in (f[9] if len(f) > 9 else '').split(',') if c]]
            for t in total:
                if t[0] == s[0]:
                    if s[1] != 0 and (t[1] == 0 or s[1] < t[1]): t[1] = s[1]
                    t[2] = max(t[2], s[2])
                    t[3] = (t[3] + s[3]) % 2**32
                    t[4] = (t[4] + s[4]) % 2**64
                    t[5] = (t[5] + s[5]) % 2**64
                    t[6] = (t[6] + s[6]) % 2**32
                    for c in s[8]:
                        if c not in t[8]: t[8].append(c)
                    break
            else:
                total.append(s)
    for t in total:
        print(' '.join(str(x) for x in t[:8]) + ' ' + ','.join(str(c) for c in t[8]))
    print('-')
)";

// Used both as the model's input and for comparing with its output, so it must match the model's
// print exactly, including the space that stays at the end when there are no codes.
std::string Line(const TableReplicaStatus& s) {
  std::string codes;
  for (const ExtendedError& e : s.eerrors())
    codes += (codes.empty() ? "" : ",") + std::to_string(e.ecode());
  return StringPrintf("%u %u %u %u %llu %llu %u %u ", s.replicaidx(), s.minpendingts(),
                      s.maxpendingts(), s.bucketspending(),
                      static_cast<unsigned long long>(s.bytespending()),
                      static_cast<unsigned long long>(s.putspending()), s.asyncbuckets(),
                      s.copytablecompletionpct()) +
         codes;
}

TableActivity RandomReport(std::mt19937_64& random) {
  TableActivity report;
  const int replicas = static_cast<int>(random() % 5);
  for (int i = 0; i < replicas; ++i) {
    TableReplicaStatus& s = *report.add_replicastatuses();
    // Up to four statuses draw from four indexes, so an index can repeat within one report as well
    // as between reports.
    s.set_replicaidx(static_cast<uint32_t>(random() % 4));
    // About one status in three leaves the minimum unset, which reads as 0 and must not win over a
    // real one.
    if (random() % 3) s.set_minpendingts(static_cast<uint32_t>(random()));
    s.set_maxpendingts(static_cast<uint32_t>(random()));
    // Near the top, so that sums wrap.
    s.set_bucketspending(static_cast<uint32_t>(0xfffffff0u + random() % 64));
    s.set_bytespending(~uint64_t{0} - random() % 1000);
    s.set_putspending(random());
    s.set_asyncbuckets(static_cast<uint32_t>(random() % 1000));
    s.set_copytablecompletionpct(static_cast<uint32_t>(random() % 101));
    for (int e = static_cast<int>(random() % 3); e > 0; --e) {
      // With two codes to draw from, one status can hold the same code twice. The model keeps both
      // if that status is the first of its index, and drops repeats that come from later ones.
      s.add_eerrors()->set_ecode(random() % 2 ? ErrReplicaMiscError : ErrSecurityError);
    }
  }
  return report;
}

TEST(ReplicationStats, MergeAsTheModelDoes) {
  if (system("python3 -c '' 2>/dev/null") != 0) GTEST_SKIP() << "no python3";
  // Every seed's reports go to one run of the model, each case's lines ended by "-".
  constexpr uint64_t kSeeds = 40;
  std::string input;
  std::vector<std::string> merged;
  for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
    std::mt19937_64 random(seed);
    const int containers = 1 + static_cast<int>(random() % 20);
    input += "C\n";
    TableActivity total;
    for (int c = 0; c < containers; ++c) {
      const TableActivity report = RandomReport(random);
      input += "R\n";
      for (const TableReplicaStatus& s : report.replicastatuses()) input += "S " + Line(s) + "\n";
      // Merged in the order written to the input, since the order decides whose percentage is kept
      // and how the statuses and codes are listed.
      MergeTableActivityReports(total, report);
    }
    std::string lines;
    for (const TableReplicaStatus& s : total.replicastatuses()) lines += Line(s) + "\n";
    merged.push_back(lines);
  }
  const auto model = test::RunProgram({"python3", "-c", kModel}, input);
  ASSERT_EQ(model.status, 0) << model.output;
  std::istringstream output(model.output);
  for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE(seed);
    std::string lines;
    // The "-" is read but not added, leaving the stream at the next case. A case without statuses
    // gives an empty string on both sides.
    for (std::string line; std::getline(output, line) && line != "-";) lines += line + "\n";
    EXPECT_EQ(merged[seed - 1], lines);
  }
  // After the last "-" and its newline the stream has not yet met its end, so peek has to look for
  // it.
  EXPECT_TRUE(output.eof() || output.peek() == EOF) << "more cases than seeds";
}

TEST(ReplicationStats, AskEveryOtherContainerOfTheVolumeAndMergeTheLastListedFirst) {
  ASSERT_EQ(g_WriteQueue().Init(8), 0);
  AdminRig rig;
  MiniClusterTable layout;
  // Padded with zeros, so that the keys ascend as bytes too: a plain "10" would sort before "2".
  for (int i = 1; i < 12; ++i) layout.splitKeys.push_back(StringPrintf("%03d", i));
  const auto tablets = rig.cluster().CreateTable("/t", layout);
  const Fid table = tablets[0].table();
  for (const char* path : {"/r1", "/r2"}) {
    TableReplicaDesc desc;
    desc.set_tablepath(path);
    ASSERT_EQ(rig.admin.AddTableReplica(table, desc, nullptr, nullptr, nullptr, nullptr, nullptr),
              0);
  }
  rig.cluster().ClearCalls();
  TableActivity report;
  ASSERT_EQ(GetTableReplicationStats(*rig.rig.core, table, &report, g_WriteQueue()), 0);

  const auto asked =
      rig.cluster().Requests<TableReplicaStatsRequest>(AdminRig::Table(TableReplicaStatsProc));
  std::set<uint32_t> cids;
  for (const auto& request : asked) {
    EXPECT_NE(request.cid(), table.cid);
    EXPECT_TRUE(request.has_creds());
    cids.insert(request.cid());
  }
  // The set drops duplicates, so equal sizes mean that no container was asked twice.
  EXPECT_EQ(cids.size(), asked.size());
  ASSERT_FALSE(cids.empty());
  ASSERT_EQ(report.replicastatuses_size(), 2);
  uint32_t held = 0;  // Tablets outside the table's own container.
  for (const auto& tablet : tablets) held += tablet.fid().cid() != table.cid ? 1 : 0;
  // Pending buckets are summed over the containers asked, and here the sum comes to one per tablet
  // held there.
  EXPECT_EQ(report.replicastatuses(0).bucketspending(), held);
  // The first merged report, the last container listed, gives the fields that are not summed.
  EXPECT_EQ(report.replicastatuses(0).copytablecompletionpct(), *cids.rbegin() % 101);

  // A page that promises more and lists none ends the walk.
  rig.cluster()
      .On(zivu::VolumeContainersMapProc)
      .Once()
      .EditReply<zivu::VolumeContainersMapResponse>([](zivu::VolumeContainersMapResponse& reply) {
        reply.clear_containers();
        reply.set_hasmorecontainers(true);
      });
  TableActivity none;
  EXPECT_EQ(GetTableReplicationStats(*rig.rig.core, table, &none, g_WriteQueue()), 0);
  // With no container listed there is nothing to ask, which counts as success with an empty
  // report.
  EXPECT_EQ(none.replicastatuses_size(), 0);

  rig.cluster().On(AdminRig::Table(TableReplicaStatsProc)).Once().Fail(EACCES);
  // One container's failure is the result of the whole call, even if others could answer.
  EXPECT_EQ(GetTableReplicationStats(*rig.rig.core, table, &none, g_WriteQueue()), EACCES);
}

}  // namespace
}  // namespace vekt::fs
