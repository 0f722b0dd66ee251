// Bulk loads into a mini cluster's table, whose servers read each spill file with their own
// reader: seeded random loads against a model, the rows a load refuses, and the faults between
// writing a spill and importing it.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>

#include "base/clock.h"
#include "cluster/identity/thread_user.h"
#include "cluster/settings/settings.h"
#include "format/spill/key_index/chunk_pool.h"
#include "tests/support/manual_clock.h"
#include "tests/support/threads.h"
#include "tests/table/bulk/bulk_rig.h"

namespace vekt::fs {
namespace {

const MiniClusterTable kFourTablets{
    .families = {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}, {5, "e"}},
    .splitKeys = {"d", "h", "p"},
};

std::string RandomBytes(std::mt19937& random, size_t size) {
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Seeded rows: keys of every byte value, 0 to 5 families each, most values small and some of
// tens of KiB, so that spills of the last tablet pass 2 MiB.
std::vector<std::unique_ptr<LoadRow>> RandomRows(std::mt19937& random, size_t count,
                                                 LoadModel* model) {
  std::set<std::string> keys;
  while (keys.size() < count) {
    std::string key = RandomBytes(random, 1 + random() % 12);
    // About half of the rows fall in the last tablet, ["p", ...).
    if (random() % 2 == 0) key[0] = static_cast<char>('p' + random() % 10);
    keys.insert(std::move(key));
  }
  std::vector<std::unique_ptr<LoadRow>> rows;
  for (const std::string& key : keys) {
    std::vector<std::pair<int32_t, std::string>> values;
    for (int32_t id = 1; id <= 5; ++id) {
      if (random() % 3 == 0) continue;
      const bool big = static_cast<uint8_t>(key[0]) >= 'p' && random() % 4 == 0;
      values.emplace_back(id, RandomBytes(random, big ? 20000 + random() % 30000 : random() % 200));
    }
    if (!values.empty()) {
      for (const auto& [id, value] : values) (*model)[key][id] = value;
    }
    rows.push_back(std::make_unique<LoadRow>(key, std::move(values)));
  }
  return rows;
}

TEST(BulkLoad, SeededLoadsEqualTheModel) {
  const uint32_t seed = std::random_device()();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::cout << "seed " << seed << std::endl;
  BulkRig rig;
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "full" : "incremental");
    std::mt19937 random(seed);
    BulkTable& table = rig.NewTable(kFourTablets, full);
    if (!full) rig.Partition(table, {"b", "f", "k", "r", "t"});
    // Two families whose data the file store compresses, each in its own way.
    for (const auto& [name, type] : {std::pair{"b", FCT_LZ4}, std::pair{"d", FCT_ZLIB}}) {
      ColumnFamilyAttr attr;
      attr.mutable_schfamily()->set_compression(type);
      ASSERT_EQ(
          rig.client->tableAdmin().ModifyColumnFamily(Fid(table.fid()), name, attr, 0, nullptr), 0);
    }
    LoadModel model;
    const auto rows = RandomRows(random, 600, &model);
    rig.cluster.ClearCalls();
    ASSERT_EQ(rig.Load(table, rows), 0);
    EXPECT_EQ(rig.Compare(table, model), "");
    // A tablet keeps the digest of the very bytes of each file it adopted, compressed blocks,
    // holes and spills of many reads alike.
    for (const minicluster::TabletRecord& tablet : rig.cluster.Tablets(table.fid())) {
      for (const minicluster::AdoptedSpill& spill : tablet.spills()) {
        const std::string bytes = rig.cluster.Get(spill.file());
        std::string digest(SHA256_DIGEST_LENGTH, '\0');
        SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
               reinterpret_cast<unsigned char*>(digest.data()));
        EXPECT_EQ(spill.digest(), digest) << bytes.size() << " bytes";
      }
    }

    if (full) {
      int firsts = 0;
      size_t segments = 0;
      for (const auto& request :
           rig.cluster.Requests<ImportSegmentRequest>(Table(DBProg::ImportSegmentProc))) {
        EXPECT_LE(request.segments_size(), 16);
        segments += request.segments_size();
        for (const auto& segment : request.segments()) {
          firsts += segment.has_isfirstsegment() ? 1 : 0;
          for (const auto& family : segment.smentry().families()) {
            if (family.id() == 2 || family.id() == 4) {
              EXPECT_EQ(family.offset() % 65536, 0u);
            }
          }
          // One tablet per request: every segment lies in the request's tablet.
          const auto tablets = rig.cluster.Tablets(table.fid());
          for (const auto& tablet : tablets) {
            if (Fid(tablet.fid()) != Fid(request.tablet())) continue;
            EXPECT_GE(segment.startkey(), tablet.startkey());
            if (!tablet.endkey().empty()) {
              EXPECT_LT(segment.endkey(), tablet.endkey());
            }
          }
        }
      }
      EXPECT_EQ(firsts, 1);
      // The last tablet's rows take more than one 2 MiB spill.
      EXPECT_GT(segments, 4u);
    } else {
      // A bucket for each partition that received rows, at least.
      EXPECT_GE(rig.cluster.Count(Table(DBProg::ImportBucketProc)), 6u);
      EXPECT_EQ(rig.cluster.Count(Table(DBProg::ImportSegmentProc)), 0u);
    }
  }
}

std::vector<std::unique_ptr<LoadRow>> Rows(const std::vector<std::string>& keys,
                                           LoadModel* model = nullptr) {
  std::vector<std::unique_ptr<LoadRow>> rows;
  for (const std::string& key : keys) {
    rows.push_back(std::make_unique<LoadRow>(
        key, std::vector<std::pair<int32_t, std::string>>{{1, "v" + key}, {2, "w" + key}}));
    if (model != nullptr) (*model)[key] = {{1, "v" + key}, {2, "w" + key}};
  }
  return rows;
}

TEST(BulkLoad, RefusesRowsThatItCannotStore) {
  BulkRig rig;
  const struct {
    const char* name;
    std::string second;
    int nFam;
    int32_t secondId;
    int err;
  } kCases[] = {
      {"one-byte extension", std::string("ab\0", 3), 2, 2, 0},
      {"equal key", "ab", 2, 2, EINVAL},
      {"lower key", "aa\xff", 2, 2, EINVAL},
      {"65 families", "b", 65, 2, EINVAL},
      {"a negative count of families", "b", -1, 2, EINVAL},
      {"unknown family", "b", 2, 9, EINVAL},
      {"family twice", "b", 2, 1, EINVAL},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BulkTable& table = rig.NewTable(kFourTablets, true);
    BulkLoader loader;
    ASSERT_EQ(loader.Init(rig.env, *table.state, {}), 0);
    LoadRow first("ab", {{1, "x"}, {2, "y"}});
    LoadRow second(c.second, {{1, "x"}, {2, "y"}});
    second.row().famInfos[1].id = c.secondId;
    second.row().nFam = c.nFam;
    ASSERT_EQ(loader.AppendRow(first.row()), 0);
    EXPECT_EQ(loader.AppendRow(second.row()), c.err);
    LoadRow later("zz", {{1, "x"}});
    // After an error every row is refused with it, and the load reports it.
    EXPECT_EQ(loader.AppendRow(later.row()), c.err);
    EXPECT_EQ(loader.FinishBulkLoad(), c.err);
    // A failed load imports nothing after its error.
    EXPECT_EQ(rig.cluster.Row(table.fid(), "zz").has_value(), c.err == 0);
  }
}

// The order is judged against the last row handed over, whether its spill still takes rows or
// another spill has begun since, and whether or not the row stored anything. "-" marks a row
// without families.
TEST(BulkLoad, JudgesKeyOrderAcrossSpillsAndEmptyRows) {
  BulkRig rig;
  const struct {
    const char* name;
    std::vector<std::string> keys;  // All but the last are accepted.
    int err;                        // Of the last.
  } kCases[] = {
      {"equal to the first row of a new spill", {"c", "e", "e"}, EINVAL},
      {"below the first row of a new spill", {"c", "e", "c1"}, EINVAL},
      {"above it", {"c", "e", "e1"}, 0},
      {"equal to an empty row", {"a", "-b", "b"}, EINVAL},
      {"equal to an empty row that opened a spill", {"c", "-e", "e"}, EINVAL},
      {"its one-byte extension", {"c", "-e", std::string("e\0", 2)}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BulkTable& table = rig.NewTable(kFourTablets, true);
    BulkLoader loader;
    ASSERT_EQ(loader.Init(rig.env, *table.state, {}), 0);
    for (size_t i = 0; i < c.keys.size(); ++i) {
      const bool empty = c.keys[i].starts_with('-');
      LoadRow row(empty ? c.keys[i].substr(1) : c.keys[i], {});
      LoadRow full(c.keys[i], {{1, "x"}});
      EXPECT_EQ(loader.AppendRow(empty ? row.row() : full.row()),
                i + 1 < c.keys.size() ? 0 : c.err);
    }
    EXPECT_EQ(loader.FinishBulkLoad(), c.err);
  }
}

// Whether an import is addressed to `tablet`. Workers import side by side, so a rule that is to
// act before a tablet's import must wait for that one: another's may come first.
auto ImportInto(const FidMsg& tablet) {
  return [tablet](const ImportSegmentRequest& request) {
    return request.tablet().cid() == tablet.cid() && request.tablet().cinum() == tablet.cinum();
  };
}

// Splits the first tablet at `key` before its first import is served.
void SplitFirstTabletAt(BulkRig& rig, BulkTable& table, std::string key) {
  const FidMsg tablet = table.tablets[0].fid();
  rig.cluster.On(Table(DBProg::ImportSegmentProc))
      .If<ImportSegmentRequest>(ImportInto(tablet))
      .Once()
      .Before([&rig, tablet, key](auto&) { rig.cluster.Split(tablet, key); });
}

// ESTALE, or 0 when the spill found its tablet gone before it was sent and followed the rows.
constexpr int kStaleOrFollowed = -2;

TEST(BulkLoad, EndsWithEveryRowOrAnError) {
  const std::vector<std::string> keys = {"a0", "a2", "a4", "a6", "a8", "e0", "e2", "e4"};
  using Setup = void (*)(BulkRig&, BulkTable&);
  const struct {
    const char* name;
    Setup setup;
    int err;
  } kCases[] = {
      {"tablet split inside a spill",
       [](BulkRig& rig, BulkTable& t) { SplitFirstTabletAt(rig, t, "a5"); }, 0},
      {"tablet split before a spill",
       [](BulkRig& rig, BulkTable& t) { SplitFirstTabletAt(rig, t, "a0"); }, 0},
      {"tablet gone",
       [](BulkRig& rig, BulkTable& t) {
         const FidMsg first = t.tablets[0].fid();
         rig.cluster.On(Table(DBProg::ImportSegmentProc))
             .If<ImportSegmentRequest>(ImportInto(first))
             .Once()
             .Before([&rig, first](auto&) { rig.cluster.Merge(first); });
       },
       kStaleOrFollowed},
      {"EBADFD without a split key",
       [](BulkRig& rig, BulkTable&) {
         rig.cluster.On(Table(DBProg::ImportSegmentProc))
             .Once()
             .Answer<ImportSegmentRequest, ImportSegmentResponse>([](auto& request, auto& reply) {
               for (int i = 0; i < request.segments_size(); ++i)
                 reply.add_segments()->set_status(EBADFD);
             });
       },
       0},
      {"failed rewrite",
       [](BulkRig& rig, BulkTable&) {
         rig.cluster.On(Table(DBProg::ImportSegmentProc))
             .Once()
             .Answer<ImportSegmentRequest, ImportSegmentResponse>([](auto& request, auto& reply) {
               for (int i = 0; i < request.segments_size(); ++i)
                 reply.add_segments()->set_status(EBADFD);
             });
         rig.cluster.On(FSProg::CreateDanglingWithTimeoutProc).After(2).Fail(ENOSPC);
       },
       ENOSPC},
      {"failed split lookup",
       [](BulkRig& rig, BulkTable& t) {
         SplitFirstTabletAt(rig, t, "a5");
         rig.cluster.On(Table(DBProg::TabletLookupProc))
             .If<TabletLookupRequest>([](const auto& request) { return request.key() == "a6"; })
             .Fail(EACCES);
       },
       EACCES},
      {"too few statuses",
       [](BulkRig& rig, BulkTable&) {
         rig.cluster.On(Table(DBProg::ImportSegmentProc))
             .Once()
             .EditReply<ImportSegmentResponse>(
                 [](auto& reply) { reply.mutable_segments()->RemoveLast(); });
       },
       EPROTO},
      {"too many statuses",
       [](BulkRig& rig, BulkTable&) {
         rig.cluster.On(Table(DBProg::ImportSegmentProc))
             .Once()
             .EditReply<ImportSegmentResponse>([](auto& reply) { reply.add_segments(); });
       },
       EPROTO},
      {"refused import",
       [](BulkRig& rig, BulkTable&) {
         rig.cluster.On(Table(DBProg::ImportSegmentProc)).Once().Fail(EACCES);
       },
       EACCES},
      // The import was carried out but its answer lost: sent again, its rows are stored once.
      {"dropped reply",
       [](BulkRig& rig, BulkTable&) {
         rig.cluster.On(Table(DBProg::ImportSegmentProc)).Once().DropReply();
       },
       0},
      // The container keeps its copies but loses its master: the client's report of the server
      // that refuses the import has another elected, and the import goes on there.
      {"no master",
       [](BulkRig& rig, BulkTable& t) {
         rig.client.SoftMount();
         const FidMsg first = t.tablets[0].fid();
         rig.cluster.On(Table(DBProg::ImportSegmentProc))
             .If<ImportSegmentRequest>(ImportInto(first))
             .Once()
             .Before([&rig, first](auto&) { rig.cluster.DropMaster(first.cid()); });
       },
       0},
  };
  BulkRig rig;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BulkTable& table = rig.NewTable(kFourTablets, true);
    c.setup(rig, table);
    LoadModel model;
    const int err = rig.Load(table, Rows(keys, &model));
    if (c.err == kStaleOrFollowed) {
      EXPECT_TRUE(err == 0 || err == ESTALE) << err;
    } else {
      EXPECT_EQ(err, c.err);
    }
    if (err == 0) {
      EXPECT_EQ(rig.Compare(table, model), "");
    }
    rig.cluster.ClearRules();
  }
}

// A tablet that keeps refusing a spill, as out of its range or as a file it cannot take, while the
// tablet map still gives it the spill's rows: the load ends with that status after some passes,
// each waited for longer than the one before, rather than send the spill back to it (rewritten,
// for a file refused) for ever.
TEST(BulkLoad, GivesUpOnATabletThatKeepsRefusingItsSpill) {
  BulkRig rig;
  ManualClock clock;
  for (const int status : {ERANGE, EBADFD}) {
    for (const bool full : {true, false}) {
      SCOPED_TRACE(testing::Message() << status << (full ? " full" : " incremental"));
      BulkTable& table = rig.NewTable(kFourTablets, full);
      if (full) {
        rig.cluster.On(Table(DBProg::ImportSegmentProc))
            .Answer<ImportSegmentRequest, ImportSegmentResponse>(
                [status](auto& request, auto& reply) {
                  for (int i = 0; i < request.segments_size(); ++i)
                    reply.add_segments()->set_status(status);
                });
      } else {
        rig.Partition(table, {"b"});
        rig.cluster.On(Table(DBProg::ImportBucketProc))
            .Answer<ImportBucketRequest, ImportBucketResponse>(
                [status](auto&, auto& reply) { reply.set_status(status); });
      }
      rig.cluster.ClearCalls();
      const uint64_t started = MonotonicMicros();
      auto load = std::async(std::launch::async, [&] { return rig.Load(table, Rows({"a0"})); });
      const bool ended = clock.AdvanceUntil(std::chrono::milliseconds(100), [&] {
        return load.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      });
      rig.cluster.ClearRules();
      EXPECT_TRUE(ended) << "still sending the spill back";
      EXPECT_EQ(load.get(), ended ? status : 0);
      // Eight refusals in a row are waited out, 100 ms doubling each time, and the ninth ends it.
      const size_t imports =
          rig.cluster.Count(Table(full ? DBProg::ImportSegmentProc : DBProg::ImportBucketProc));
      EXPECT_EQ(imports, 9u);
      EXPECT_GE(MonotonicMicros() - started, 25'500'000u);
      // A file refused is written again before each pass, and no more than that.
      if (ended && status == EBADFD) {
        EXPECT_EQ(rig.cluster.Count(FSProg::CreateDanglingWithTimeoutProc), imports);
      }
    }
  }
}

// A map that gives a spill's rows to one tablet and then another, each refusing them, starts no
// count of refusals in a row; nor does a split key that leaves the spill whole, since its half is
// a new spill. The passes of a spill and of its halves are counted over every tablet, and the
// load ends with the refusal once they are spent, rather than send the rows round for ever.
TEST(BulkLoad, GivesUpOnTabletsThatRefuseASpillInTurn) {
  BulkRig rig;
  ManualClock clock;
  struct Case {
    const char* name;
    int status;
    const char* splitKey;  // Null: the map moves the rows on every refusal.
  };
  const Case cases[] = {
      {"range refused in turn", ERANGE, nullptr},
      {"file refused in turn", EBADFD, nullptr},
      {"cut below the first row", EBADFD, "a0"},
      {"cut above the last row", EBADFD, "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BulkTable& table = rig.NewTable(kFourTablets, true);
    const FidMsg first = table.tablets[0].fid();
    // The first tablet gives its rows to a new tablet that it splits off, which gives them back
    // as the two merge again.
    auto moves = std::make_shared<int>(0);
    rig.cluster.On(Table(DBProg::ImportSegmentProc))
        .Answer<ImportSegmentRequest, ImportSegmentResponse>(
            [&rig, c, first, moves](auto& request, auto& reply) {
              if (c.splitKey == nullptr) {
                if ((*moves)++ % 2 == 0) {
                  rig.cluster.Split(first, "a");
                } else {
                  rig.cluster.Merge(first);
                }
              }
              for (int i = 0; i < request.segments_size(); ++i) {
                ImportSegmentStatus* status = reply.add_segments();
                status->set_status(c.status);
                if (c.splitKey != nullptr) status->set_splitkey(c.splitKey);
              }
            });
    rig.cluster.ClearCalls();
    auto load = std::async(std::launch::async, [&] { return rig.Load(table, Rows({"a0", "a1"})); });
    const bool ended = clock.AdvanceUntil(std::chrono::milliseconds(100), [&] {
      return load.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    rig.cluster.ClearRules();
    EXPECT_TRUE(ended) << "still sending the spill round";
    EXPECT_EQ(load.get(), ended ? c.status : 0);
    // Every refused pass but the last is followed by another, on some tablet.
    const size_t passes = BulkLoader::kMaxRefusedPasses + 1;
    EXPECT_EQ(rig.cluster.Count(Table(DBProg::ImportSegmentProc)), passes);
    // A file refused, or cut, is written again before each pass.
    EXPECT_EQ(rig.cluster.Count(FSProg::CreateDanglingWithTimeoutProc),
              c.status == EBADFD ? passes : 1u);
    EXPECT_FALSE(rig.cluster.Row(table.fid(), "a0").has_value());
  }
}

// A tablet map that lags a split: the tablet it still gives refuses the spill's range for seconds,
// or refuses it until it splits and then the new tablet refuses it too, as long as its own map
// lags. Either way the load waits and finishes, its passes spaced out rather than spent at once.
TEST(BulkLoad, WaitsForATabletMapThatLagsASplit) {
  BulkRig rig;
  ManualClock clock;
  const auto refuse = [](auto& request, auto& reply) {
    for (int i = 0; i < request.segments_size(); ++i) reply.add_segments()->set_status(ERANGE);
  };
  struct Case {
    const char* name;
    std::function<void(BulkTable&)> rules;
    size_t fewest, most;  // Imports, the accepted one among them.
  };
  const Case cases[] = {
      {"refused for ten seconds",
       [&](BulkTable&) {
         // The ten seconds run from the first import, not from now: the clock moves on while the
         // load writes its spills, and on a slow machine it could pass them before any import.
         auto until = std::make_shared<std::atomic<uint64_t>>(0);
         rig.cluster.On(Table(DBProg::ImportSegmentProc))
             .Where([until](const auto&) {
               uint64_t expected = 0;
               until->compare_exchange_strong(expected, MonotonicMicros() + 10'000'000);
               return MonotonicMicros() < until->load();
             })
             .Answer<ImportSegmentRequest, ImportSegmentResponse>(refuse);
       },
       2, 8},
      // Eleven refusals in all, but never more than six in a row from one tablet.
      {"refused on both sides of a split",
       [&](BulkTable& table) {
         rig.cluster.On(Table(DBProg::ImportSegmentProc))
             .Times(5)
             .Answer<ImportSegmentRequest, ImportSegmentResponse>(refuse);
         const FidMsg first = table.tablets[0].fid();
         rig.cluster.On(Table(DBProg::ImportSegmentProc))
             .Once()
             .Answer<ImportSegmentRequest, ImportSegmentResponse>(
                 [&rig, first, refuse](auto& request, auto& reply) {
                   rig.cluster.Split(first, "a");
                   refuse(request, reply);
                 });
         rig.cluster.On(Table(DBProg::ImportSegmentProc))
             .Times(5)
             .Answer<ImportSegmentRequest, ImportSegmentResponse>(refuse);
       },
       12, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BulkTable& table = rig.NewTable(kFourTablets, true);
    c.rules(table);
    rig.cluster.ClearCalls();
    LoadModel model;
    const auto rows = Rows({"a0", "a1"}, &model);
    auto load = std::async(std::launch::async, [&] { return rig.Load(table, rows); });
    const bool ended = clock.AdvanceUntil(std::chrono::milliseconds(100), [&] {
      return load.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    rig.cluster.ClearRules();
    ASSERT_TRUE(ended);
    EXPECT_EQ(load.get(), 0);
    EXPECT_EQ(rig.Compare(table, model), "");
    const size_t imports = rig.cluster.Count(Table(DBProg::ImportSegmentProc));
    EXPECT_GE(imports, c.fewest);
    EXPECT_LE(imports, c.most);
  }
}

// Seeded loads whose tablets split, their upper halves into other containers, while the spills
// bound for them wait for their imports: the last tablet's many spills of large and compressed
// values are cut where it now ends, mid-batch, and still every row arrives once.
TEST(BulkLoad, SeededLoadsIntoTabletsSplitMidLoadEqualTheModel) {
  const uint32_t seed = std::random_device()();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  BulkRig rig;
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "full" : "incremental");
    std::mt19937 random(seed);
    BulkTable& table = rig.NewTable(kFourTablets, full);
    // Each half of a split keeps partitions of its own.
    if (!full) rig.Partition(table, {"\x20", "\x50", "b", "f", "k", "r", "s1", "t"});
    for (const auto& [name, type] : {std::pair{"b", FCT_LZ4}, std::pair{"d", FCT_ZLIB}}) {
      ColumnFamilyAttr attr;
      attr.mutable_schfamily()->set_compression(type);
      ASSERT_EQ(
          rig.client->tableAdmin().ModifyColumnFamily(Fid(table.fid()), name, attr, 0, nullptr), 0);
    }
    // Both tablets split take many of the seeded rows on either side of the key.
    for (const auto& [tablet, key] : {std::pair{table.tablets[0].fid(), std::string("\x40")},
                                      std::pair{table.tablets[3].fid(), std::string("s")}}) {
      const auto into = [tablet, full](const minicluster::ObservedCall& call) {
        const FidMsg to = full ? call.As<ImportSegmentRequest>().tablet()
                               : call.As<ImportBucketRequest>().tablet();
        return to.cid() == tablet.cid() && to.cinum() == tablet.cinum();
      };
      rig.cluster.On(Table(full ? DBProg::ImportSegmentProc : DBProg::ImportBucketProc))
          .Where(into)
          .Once()
          .Before([&rig, tablet, key](auto&) { rig.cluster.Split(tablet, key); });
    }
    LoadModel model;
    const auto rows = RandomRows(random, 600, &model);
    ASSERT_EQ(rig.Load(table, rows), 0);
    EXPECT_EQ(rig.Compare(table, model), "");
    EXPECT_EQ(rig.cluster.Tablets(table.fid()).size(), 6u);
    rig.cluster.ClearRules();
  }
}

// A tablet split into many before its spill is imported: the spill is cut once at each new
// tablet, the upper half again and again, and the load still imports every row. Cuts that
// divide the rows end of themselves, so they do not use up the passes kept for refusals.
TEST(BulkLoad, ASpillSpanningManyTabletsSplitMidLoadIsCutAtEach) {
  BulkRig rig;
  BulkTable& table = rig.NewTable(kFourTablets, true);
  const FidMsg first = table.tablets[0].fid();
  constexpr int kTablets = 2 * BulkLoader::kMaxRefusedPasses;
  std::vector<std::string> keys;
  for (int i = 0; i < kTablets; ++i) keys.push_back("a" + std::to_string(100 + i));
  rig.cluster.On(Table(DBProg::ImportSegmentProc))
      .If<ImportSegmentRequest>(ImportInto(first))
      .Once()
      .Before([&rig, first, &keys](auto&) {
        FidMsg tablet = first;
        for (size_t i = 1; i < keys.size(); ++i) tablet = rig.cluster.Split(tablet, keys[i]).fid();
      });
  LoadModel model;
  EXPECT_EQ(rig.Load(table, Rows(keys, &model)), 0);
  EXPECT_EQ(rig.Compare(table, model), "");
  EXPECT_EQ(rig.cluster.Tablets(table.fid()).size(), kTablets + 3u);
  rig.cluster.ClearRules();
}

// Rows that give every family, in the schema's order and in the reverse, and rows that give some
// of them in an order of their own: each value lands in the family that the row named it for.
TEST(BulkLoad, TakesRowsOfEveryFamilyOfAWideTable) {
  BulkRig rig;
  MiniClusterTable layout{.families = {}, .splitKeys = {"m"}};
  for (int32_t id = 1; id <= 64; ++id) layout.families.emplace_back(id, "f" + std::to_string(id));
  BulkTable& table = rig.NewTable(layout, true);
  LoadModel model;
  std::vector<std::unique_ptr<LoadRow>> rows;
  const auto ids = [](const std::string& key) {
    std::vector<int32_t> order;
    if (key == "c" || key == "o") {
      for (int32_t id = 1; id <= 64; id += 3) order.push_back((id * 37) % 64 + 1);
    } else {
      for (int32_t id = 1; id <= 64; ++id) order.push_back(key == "b" ? 65 - id : id);
    }
    return order;
  };
  for (const std::string key : {"a", "b", "c", "n", "o"}) {
    std::vector<std::pair<int32_t, std::string>> values;
    for (const int32_t id : ids(key)) {
      values.emplace_back(id,
                          key + std::to_string(id) + std::string(static_cast<size_t>(id) * 7, 'x'));
      model[key][id] = values.back().second;
    }
    rows.push_back(std::make_unique<LoadRow>(key, std::move(values)));
  }
  EXPECT_EQ(rig.Load(table, rows), 0);
  EXPECT_EQ(rig.Compare(table, model), "");

  // Every one of the 64 entries a row holds names a family of the table, once: a count beyond
  // them is refused before any entry past the last is read.
  std::vector<std::unique_ptr<LoadRow>> tooMany;
  std::vector<std::pair<int32_t, std::string>> values;
  for (int32_t id = 1; id <= 64; ++id) values.emplace_back(id, "v");
  tooMany.push_back(std::make_unique<LoadRow>("p", std::move(values)));
  tooMany.back()->row().nFam = BulkLoadRow::kMaxFamilies + 1;
  EXPECT_EQ(rig.Load(table, tooMany), EINVAL);
}

TEST(BulkLoad, ATableOutOfBulkLoadModeRefusesAFullLoad) {
  BulkRig rig;
  BulkTable& table = rig.NewTable({.families = {{1, "a"}, {2, "b"}}}, false);
  // A document table would get a full load; this one gets an incremental load and needs
  // partition keys.
  EXPECT_EQ(rig.Load(table, Rows({"a"})), EINVAL);
  rig.Partition(table, {"m"});
  LoadModel model;
  EXPECT_EQ(rig.Load(table, Rows({"a", "n"}, &model)), 0);
  EXPECT_EQ(rig.Compare(table, model), "");
}

TEST(BulkLoad, BusyTabletsAreWaitedForThenRefreshedAndRewritten) {
  BulkRig rig;
  BulkTable& table = rig.NewTable(kFourTablets, true);
  rig.cluster.On(Table(DBProg::ImportSegmentProc))
      .Times(7)
      .Answer<ImportSegmentRequest, ImportSegmentResponse>(
          [](auto&, auto& reply) { reply.add_segments()->set_status(EBUSY); });
  rig.cluster.ClearCalls();
  ManualClock clock;
  LoadModel model;
  const auto rows = Rows({"a0", "a1"}, &model);
  int err = -1;
  std::jthread load([&] { err = rig.Load(table, rows); });
  // Six waits of 20 s, each ended by the test's clock; the seventh EBUSY rewrites at once. The
  // cluster's record of calls is read on real time, since the test's clock stands still.
  const auto imports = [&] { return rig.cluster.Count(Table(DBProg::ImportSegmentProc)); };
  for (size_t busy = 1; busy <= 6; ++busy) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (imports() < busy && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(clock.AdvanceUntil(std::chrono::seconds(20), [&] { return imports() > busy; }));
  }
  load.join();
  EXPECT_EQ(err, 0);
  EXPECT_EQ(rig.cluster.Count(Table(DBProg::ImportSegmentProc)), 8u);
  // The rewrite is a second file.
  EXPECT_EQ(rig.cluster.Count(FSProg::CreateDanglingWithTimeoutProc), 2u);
  EXPECT_EQ(rig.Compare(table, model), "");
}

TEST(BulkLoad, AbandonedSpillFilesExpireAndImportedOnesStay) {
  BulkRig rig;
  BulkTable& table = rig.NewTable(kFourTablets, true);
  rig.cluster.ClearCalls();
  rig.cluster.On(Table(DBProg::ImportSegmentProc))
      .Once()
      .Answer<ImportSegmentRequest, ImportSegmentResponse>(
          [](auto&, auto& reply) { reply.add_segments()->set_status(EBADFD); });
  LoadModel model;
  ASSERT_EQ(rig.Load(table, Rows({"a0", "a1"}, &model)), 0);
  const auto requests =
      rig.cluster.Requests<ImportSegmentRequest>(Table(DBProg::ImportSegmentProc));
  ASSERT_EQ(requests.size(), 2u);
  const FidMsg abandoned = requests[0].segments(0).smentry().fid();
  const FidMsg imported = requests[1].segments(0).smentry().fid();
  EXPECT_NO_THROW(rig.cluster.Get(abandoned));
  rig.cluster.AdvanceTime(7200);
  EXPECT_ANY_THROW(rig.cluster.Get(abandoned));
  EXPECT_NO_THROW(rig.cluster.Get(imported));
  EXPECT_EQ(rig.Compare(table, model), "");
}

// The client that owns an adopted file can still write to it. A node that reads the file again
// must not serve bytes written after the import, even of the same size and so of the same blocks.
TEST(BulkLoad, AnAdoptedFileRewrittenInPlaceIsNeverServedAsTheTablets) {
  BulkRig rig;
  BulkTable& table = rig.NewTable({.families = {{1, "a"}, {2, "b"}}}, true);
  ASSERT_EQ(rig.Load(table, Rows({"a0", "a1"})), 0);
  const minicluster::TabletRecord tablet = rig.cluster.Tablets(table.fid()).at(0);
  ASSERT_EQ(tablet.spills_size(), 1);
  const FidMsg file = tablet.spills(0).file();
  std::string bytes = rig.cluster.Get(file);
  const size_t at = bytes.find("va0");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 1] = 'z';
  TableClient tables(rig.cluster);
  ASSERT_EQ(tables.plain.Write(PlainClient::Prepare(file, 0, bytes)), 0);
  ASSERT_EQ(rig.cluster.Get(file), bytes);

  // The node that imported the file may still serve what it read then; once it has let go of
  // that, the tablet's data is damaged.
  const std::string node = rig.cluster.MasterOf(tablet.fid().cid());
  TableClient::Families families;
  const int before = tables.GetRow(node, tablet.fid(), "a0", families);
  if (before == 0) {
    EXPECT_EQ(families, (TableClient::Families{{1, TableClient::Cells("c", "va0", kCellTime)},
                                               {2, TableClient::Cells("c", "wa0", kCellTime)}}));
  } else {
    EXPECT_EQ(before, EIO);
  }
  rig.cluster.Kill(node);
  rig.cluster.Start(node);
  EXPECT_EQ(tables.GetRow(node, tablet.fid(), "a0", families), EIO);
  try {
    rig.cluster.Row(table.fid(), "a0");
    ADD_FAILURE() << "a changed file was read as the tablet's";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EIO);
  }
}

// A limit set on a family after a load trims the rows that the load's adopted spill holds as it
// trims the rows' own versions: the spill's versions become the rows' records first, so that one
// older than a row's own is dropped, as are the row's own older than the spill's, and the spill,
// its rows all moved, is let go. The other families keep every version.
TEST(BulkLoad, ALimitSetAfterALoadTrimsTheSpillsRowsWithTheirOwn) {
  BulkRig rig;
  BulkTable& table = rig.NewTable({.families = {{1, "a"}, {2, "b"}}}, true);
  const minicluster::TabletRecord& tablet = table.tablets[0];
  TableClient tables(rig.cluster);
  const std::string node = rig.cluster.MasterOf(tablet.fid().cid());
  // Around the load's time: "r0" has two older versions of its own, "r2" a newer one.
  for (const auto& [key, family, value, time] :
       {std::tuple{"r0", 1, "old", kCellTime - 2}, std::tuple{"r0", 1, "older", kCellTime - 3},
        std::tuple{"r0", 2, "kept", kCellTime - 1}, std::tuple{"r2", 1, "newer", kCellTime + 4}}) {
    ASSERT_EQ(
        tables.Put(node, tablet.fid(), {{key, {{family, TableClient::Cells("c", value, time)}}}}),
        0);
  }
  ASSERT_EQ(rig.Load(table, Rows({"r0", "r1", "r2"})), 0);
  ASSERT_EQ(rig.cluster.Tablets(table.fid()).at(0).spills_size(), 1);
  // "family:value@time", newest first within a family.
  const auto kept = [&](const std::string& key) {
    std::vector<std::string> versions;
    const auto row = rig.cluster.Row(table.fid(), key);
    if (!row) return versions;
    for (const auto& family : row->families()) {
      for (const auto& column : family.columns()) {
        for (const auto& cell : column.cells()) {
          versions.push_back(std::to_string(family.id()) + ":" + cell.payload() + "@" +
                             std::to_string(cell.time()));
        }
      }
    }
    return versions;
  };
  const std::string at = "@" + std::to_string(kCellTime);
  ASSERT_EQ(kept("r0"), (std::vector<std::string>{"1:vr0" + at, "1:old@3", "1:older@2",
                                                  "2:wr0" + at, "2:kept@4"}));

  ColumnFamilyAttr limit;
  limit.mutable_schfamily()->set_name("a");
  limit.mutable_schfamily()->set_maxversions(1);
  ASSERT_EQ(
      rig.client->tableAdmin().ModifyColumnFamily(Fid(table.fid()), "a", limit, SPOP_NONE, nullptr),
      0);
  EXPECT_EQ(kept("r0"), (std::vector<std::string>{"1:vr0" + at, "2:wr0" + at, "2:kept@4"}));
  EXPECT_EQ(kept("r1"), (std::vector<std::string>{"1:vr1" + at, "2:wr1" + at}));
  EXPECT_EQ(kept("r2"), (std::vector<std::string>{"1:newer@9", "2:wr2" + at}));
  EXPECT_EQ(rig.cluster.Tablets(table.fid()).at(0).spills_size(), 0);
}

TEST(BulkLoad, BudgetsTooSmallOrTooLargeStillFinish) {
  BulkRig rig;
  const uint32_t saved = g_settings.blQueueSize;
  for (const uint32_t budget : {uint32_t{1} << 20, UINT32_MAX}) {
    SCOPED_TRACE(budget);
    g_settings.blQueueSize = budget;
    BulkTable& table = rig.NewTable(kFourTablets, true);
    std::mt19937 random(budget);
    LoadModel model;
    EXPECT_EQ(rig.Load(table, RandomRows(random, 150, &model)), 0);
    EXPECT_EQ(rig.Compare(table, model), "");
  }
  g_settings.blQueueSize = saved;
}

// The chunks of the spills that the workers free wait in the pool for the next spills while the
// loader lives, beyond the pool's own limit, and go when it does.
TEST(BulkLoad, KeepsTheChunksOfItsSpillsOnlyWhileItLives) {
  BulkRig rig;
  BulkTable& table = rig.NewTable(kFourTablets, true);
  LoadModel model;
  std::vector<std::unique_ptr<LoadRow>> rows;
  for (int i = 0; i < 40; ++i) {
    const std::string key = "q" + std::to_string(100 + i);
    std::string value(200'000, static_cast<char>('a' + i % 26));
    model[key][1] = value;
    rows.push_back(std::make_unique<LoadRow>(
        key, std::vector<std::pair<int32_t, std::string>>{{1, std::move(value)}}));
  }
  const size_t limit = chunk_pool::Limit();
  {
    BulkLoader loader;
    ASSERT_EQ(loader.Init(rig.env, *table.state, "uuid-1"), 0);
    for (const auto& row : rows) ASSERT_EQ(loader.AppendRow(row->row()), 0);
    ASSERT_EQ(loader.FinishBulkLoad(), 0);
    // 8 MB of spills, imported and freed.
    EXPECT_GT(chunk_pool::KeptBytes(), limit);
  }
  EXPECT_EQ(chunk_pool::Limit(), limit);
  EXPECT_LE(chunk_pool::KeptBytes(), limit);
  EXPECT_EQ(rig.Compare(table, model), "");
}

// The load's first segment is the one that holds its first stored row, also when the rows before
// it stored nothing and their spill, in another tablet, was never sent. "-" marks a row without
// families.
TEST(BulkLoad, MarksTheSegmentOfTheFirstStoredRowAsTheFirst) {
  BulkRig rig;
  const struct {
    const char* name;
    std::vector<std::string> keys;
    std::string first;  // The start of the one segment marked first.
  } kCases[] = {
      {"first row stored", {"a0", "e0"}, "a0"},
      {"an empty row before it in its spill", {"-a0", "a1", "e0"}, "a1"},
      {"the first tablet's rows all empty", {"-a0", "-a1", "e0", "q0"}, "e0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BulkTable& table = rig.NewTable(kFourTablets, true);
    rig.cluster.ClearCalls();
    std::vector<std::unique_ptr<LoadRow>> rows;
    for (const std::string& key : c.keys) {
      rows.push_back(key.starts_with('-')
                         ? std::make_unique<LoadRow>(key.substr(1),
                                                     std::vector<std::pair<int32_t, std::string>>{})
                         : std::make_unique<LoadRow>(
                               key, std::vector<std::pair<int32_t, std::string>>{{1, "v"}}));
    }
    ASSERT_EQ(rig.Load(table, rows), 0);
    std::vector<std::string> firsts;
    for (const auto& request :
         rig.cluster.Requests<ImportSegmentRequest>(Table(DBProg::ImportSegmentProc))) {
      for (const auto& segment : request.segments()) {
        if (segment.has_isfirstsegment()) firsts.push_back(segment.startkey());
      }
    }
    EXPECT_EQ(firsts, std::vector<std::string>{c.first});
  }
}

// A loader destroyed before its load was finished waits for the import under way, then stops its
// workers: what was still queued or being filled is never imported.
TEST(BulkLoad, ALoaderDestroyedUnfinishedImportsNothingMore) {
  BulkRig rig;
  BulkTable& table = rig.NewTable(kFourTablets, true);
  std::vector<std::unique_ptr<LoadRow>> rows;
  rows.push_back(
      std::make_unique<LoadRow>("a0", std::vector<std::pair<int32_t, std::string>>{{1, "va0"}}));
  // Three spills of the last tablet, the last of them still being filled: the first spill written
  // is imported and held there, the others are written while it is.
  for (int i = 0; i < 100; ++i) {
    rows.push_back(std::make_unique<LoadRow>(
        "q" + std::to_string(100 + i),
        std::vector<std::pair<int32_t, std::string>>{{1, std::string(50000, 'x')}}));
  }
  rig.cluster.ClearCalls();
  const MiniCluster::Gate import = rig.cluster.On(Table(DBProg::ImportSegmentProc)).Hold();
  auto loader = std::make_unique<BulkLoader>();
  ASSERT_EQ(loader->Init(rig.env, *table.state, {}), 0);
  for (const auto& row : rows) ASSERT_EQ(loader->AppendRow(row->row()), 0);
  try {
    import.WaitFor(1);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  auto destroyed = std::async(std::launch::async, [&] { loader.reset(); });
  EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  import.Open();
  ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  rig.cluster.ClearRules();
  const auto requests =
      rig.cluster.Requests<ImportSegmentRequest>(Table(DBProg::ImportSegmentProc));
  ASSERT_EQ(requests.size(), 1u);
  // The rows of the import that was under way, and no others.
  for (const auto& row : rows) {
    const std::string key(row->row().key.data(), row->row().key.size());
    bool sent = false;
    for (const auto& segment : requests[0].segments()) {
      sent = sent || (key >= segment.startkey() && key <= segment.endkey());
    }
    EXPECT_EQ(rig.cluster.Row(table.fid(), key).has_value(), sent) << key;
  }
}

// A failed Init leaves no worker of the loader running, also when some had started before one
// could not, and the loader stays set up once: Init again is refused, and so is a row.
TEST(BulkLoad, AFailedInitLeavesNoWorkerRunning) {
  BulkRig rig;
  BulkTable& table = rig.NewTable(kFourTablets, true);
  LoadRow row("a0", {{1, "x"}});
  {
    rig.cluster.On(Table(DBProg::GetTableSchemaProc)).Fail(EACCES);
    BulkLoader loader;
    EXPECT_EQ(loader.Init(rig.env, *table.state, {}), EINVAL);
    rig.cluster.ClearRules();
    EXPECT_EQ(loader.Init(rig.env, *table.state, {}), EINVAL);
    EXPECT_EQ(loader.AppendRow(row.row()), EINVAL);
  }

  // 32 workers; thread starts begin to fail once the first of them runs. Workers take the name
  // of the thread that starts them, which is how they are told from the other threads.
  const uint32_t saved = g_settings.blQueueSize;
  g_settings.blQueueSize = UINT32_MAX;
  char name[16] = {};
  ASSERT_EQ(pthread_getname_np(pthread_self(), name, sizeof name), 0);
  constexpr const char* kStarter = "bulk-init-test";
  bool failedMidway = false;
  for (int attempt = 0; attempt < 200 && !failedMidway; ++attempt) {
    std::atomic<bool> returned = false;
    std::atomic<bool> refused = false;
    // Started under the old name, so that it is not taken for a worker.
    std::thread watcher([&] {
      std::optional<test::FailThreadStarts> refuse;
      while (!returned) {
        if (!refuse && test::ThreadNames(kStarter).size() > 1) {
          refuse.emplace();
          refused = true;
        }
      }
    });
    ASSERT_EQ(pthread_setname_np(pthread_self(), kStarter), 0);
    BulkLoader loader;
    const int err = loader.Init(rig.env, *table.state, {});
    // A worker joined may be listed for a moment longer; one still running stays.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (test::ThreadNames(kStarter).size() > 1 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const size_t running = test::ThreadNames(kStarter).size() - 1;
    returned = true;
    watcher.join();
    ASSERT_EQ(pthread_setname_np(pthread_self(), name), 0);
    if (err == 0) {
      EXPECT_EQ(loader.FinishBulkLoad(), 0);
      continue;
    }
    ASSERT_TRUE(refused) << err;
    failedMidway = true;
    EXPECT_GT(err, 0);
    EXPECT_EQ(running, 0u) << "workers of a failed Init still run";
    EXPECT_EQ(loader.Init(rig.env, *table.state, {}), EINVAL);
    EXPECT_EQ(loader.AppendRow(row.row()), EINVAL);
    EXPECT_EQ(loader.FinishBulkLoad(), err);
  }
  g_settings.blQueueSize = saved;
  if (!failedMidway) GTEST_SKIP() << "no thread start could be made to fail during Init";
}

// What Init failed with, unreadable attributes or credentials that cannot be made for the thread's
// user, is what FinishBulkLoad reports; no load ran.
TEST(BulkLoad, FinishReportsWhatInitFailedWith) {
  BulkRig rig;
  BulkTable& table = rig.NewTable(kFourTablets, true);
  {
    rig.cluster.On(Table(DBProg::GetTableSchemaProc)).Once().Fail(EACCES);
    BulkLoader loader;
    EXPECT_EQ(loader.Init(rig.env, *table.state, {}), EINVAL);
    EXPECT_EQ(loader.FinishBulkLoad(), EINVAL);
  }
  {
    // A user of no account, without groups: nothing says which groups to send.
    ScopedUser guard;
    ThreadUser::Set(3'999'999'001u, {});
    BulkLoader loader;
    EXPECT_EQ(loader.Init(rig.env, *table.state, {}), EINVAL);
    EXPECT_EQ(loader.FinishBulkLoad(), EINVAL);
  }
}

// A spill under repair, waiting out a busy tablet, to be written again or cut for a split, is
// neither sent again nor written once another tablet's import fails the load or the loader is
// destroyed unfinished: the load ends in moments, not after six 20 s waits, with the other
// tablet's error, and no file is made for the repair.
TEST(BulkLoad, ARepairEndsWhenTheLoadFailsOrIsAbandoned) {
  BulkRig rig;
  const auto into = [](const FidMsg& tablet) {
    return [tablet](const minicluster::ObservedCall& call) {
      const FidMsg to = call.As<ImportSegmentRequest>().tablet();
      return to.cid() == tablet.cid() && to.cinum() == tablet.cinum();
    };
  };
  const auto waitFor = [](const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  enum class Repair { kBusyThenFailed, kBusyThenAbandoned, kFailedThenSplit, kFailedThenRewrite };
  for (const Repair repair : {Repair::kBusyThenFailed, Repair::kBusyThenAbandoned,
                              Repair::kFailedThenSplit, Repair::kFailedThenRewrite}) {
    SCOPED_TRACE(static_cast<int>(repair));
    const bool abandon = repair == Repair::kBusyThenAbandoned;
    const bool afterFailure =
        repair == Repair::kFailedThenSplit || repair == Repair::kFailedThenRewrite;
    BulkTable& table = rig.NewTable(kFourTablets, true);
    const FidMsg first = table.tablets[0].fid();
    std::unique_ptr<BulkLoader> loader = std::make_unique<BulkLoader>();
    BulkLoader* const live = loader.get();
    const auto firstImports = [&] {
      const auto calls = rig.cluster.Calls(Table(DBProg::ImportSegmentProc));
      return static_cast<size_t>(std::ranges::count_if(calls, into(first)));
    };
    // The first tablet is busy, or, once the load has failed, asks for its spill to be cut or
    // written again.
    minicluster::Rule firstRule = rig.cluster.On(Table(DBProg::ImportSegmentProc));
    firstRule.Where(into(first));
    if (afterFailure) firstRule.Once();
    firstRule.Answer<ImportSegmentRequest, ImportSegmentResponse>([&, repair](auto&, auto& reply) {
      if (!afterFailure) {
        reply.add_segments()->set_status(EBUSY);
        return;
      }
      waitFor([&] { return live->GetSavedError() != 0; });
      ImportSegmentStatus* status = reply.add_segments();
      status->set_status(EBADFD);
      if (repair == Repair::kFailedThenSplit) {
        rig.cluster.Split(first, "a1");
        status->set_splitkey("a1");
      }
    });
    // The second tablet's import fails once the first's has come, and after it has been answered
    // when that is busy.
    rig.cluster.On(Table(DBProg::ImportSegmentProc))
        .Where(into(table.tablets[1].fid()))
        .Answer<ImportSegmentRequest, ImportSegmentResponse>([&](auto&, auto& reply) {
          waitFor([&] { return firstImports() != 0; });
          if (!afterFailure) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          reply.add_segments()->set_status(EIO);
        });
    rig.cluster.ClearCalls();
    const auto rows = Rows({"a0", "a1", "e0"});
    ASSERT_EQ(loader->Init(rig.env, *table.state, {}), 0);
    for (const auto& row : rows) ASSERT_EQ(loader->AppendRow(row->row()), 0);
    if (abandon) {
      // The first spill is queued and waits out its tablet; the second, still being filled,
      // never is.
      waitFor([&] { return firstImports() != 0; });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto ended = std::async(std::launch::async, [&] {
      if (!abandon) return loader->FinishBulkLoad();
      loader.reset();
      return ECANCELED;
    });
    const bool prompt = ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Lets a load still waiting finish, so that the test ends either way.
    rig.cluster.ClearRules();
    EXPECT_TRUE(prompt) << "still repairing the first tablet's spill";
    EXPECT_EQ(ended.get(), abandon ? ECANCELED : EIO);
    loader.reset();
    EXPECT_EQ(rig.cluster.Count(Table(DBProg::ImportSegmentProc)), abandon ? 1u : 2u);
    EXPECT_FALSE(rig.cluster.Row(table.fid(), "a0").has_value());
    // A file for each spill queued: none written again, nor for a half of the cut one.
    const size_t files = abandon ? 1 : 2;
    EXPECT_EQ(rig.cluster.Count(FSProg::CreateDanglingWithTimeoutProc), files);
  }
}

TEST(BulkLoad, AnEmptyLoadSucceedsAndImportsNothing) {
  BulkRig rig;
  BulkTable& table = rig.NewTable(kFourTablets, true);
  rig.cluster.ClearCalls();
  EXPECT_EQ(rig.Load(table, {}), 0);
  // Rows without families leave nothing to store.
  EXPECT_EQ(rig.Load(table, Rows({})), 0);
  std::vector<std::unique_ptr<LoadRow>> keysOnly;
  keysOnly.push_back(
      std::make_unique<LoadRow>("k", std::vector<std::pair<int32_t, std::string>>{}));
  EXPECT_EQ(rig.Load(table, keysOnly), 0);
  EXPECT_EQ(rig.cluster.Count(Table(DBProg::ImportSegmentProc)), 0u);
  EXPECT_FALSE(rig.cluster.Row(table.fid(), "k").has_value());
}

TEST(BulkLoad, FilesAndImportsGoAsTheUserWhoStartedTheLoad) {
  BulkRig rig;
  BulkTable& table = rig.NewTable(kFourTablets, true);
  rig.cluster.ClearCalls();
  LoadModel model;
  const auto rows = Rows({"a0", "e0", "q0"}, &model);
  {
    const uint32_t groups[] = {4321};
    ScopedUser guard;
    ThreadUser::Set(1234, groups);
    EXPECT_EQ(rig.Load(table, rows), 0);
  }
  EXPECT_EQ(rig.Compare(table, model), "");
  for (const MiniCluster::Proc proc : {MiniCluster::Proc(FSProg::CreateDanglingWithTimeoutProc),
                                       Table(DBProg::ImportSegmentProc)}) {
    const auto calls = rig.cluster.Calls(proc);
    ASSERT_EQ(calls.size(), 3u);
    for (const auto& call : calls) EXPECT_EQ(call.creds.uid(), 1234u);
  }
  // Also what the workers ask on their own account, as where the tablets' containers are, which
  // carries the thread's user rather than the load's credentials.
  const auto lookups = rig.cluster.Calls(zivu::ContainerLookupProc);
  EXPECT_FALSE(lookups.empty());
  for (const auto& call : lookups) EXPECT_EQ(call.creds.uid(), 1234u);
  // Each family's time range reaches the import.
  for (const auto& request :
       rig.cluster.Requests<ImportSegmentRequest>(Table(DBProg::ImportSegmentProc))) {
    for (const auto& family : request.segments(0).smentry().families()) {
      EXPECT_EQ(family.timerange().mints(), kCellTime);
      EXPECT_EQ(family.timerange().maxts(), kCellTime);
    }
  }
}

TEST(BulkLoad, ABucketThatSpansASplitIsCutForTheNewTablets) {
  BulkRig rig;
  const struct {
    const char* name;
    bool upperPartitioned;
    int err;
  } kCases[] = {
      {"new tablet with partitions", true, 0},
      // An incremental spill needs the partitions of its tablet.
      {"new tablet without", false, EINVAL},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BulkTable& table = rig.NewTable(kFourTablets, false);
    rig.Partition(table, {"b", "f", "k", "r"});
    const FidMsg first = table.tablets[0].fid();
    const bool partitioned = c.upperPartitioned;
    rig.cluster.On(Table(DBProg::ImportBucketProc))
        .Once()
        .Before([&rig, first, partitioned](auto&) {
          const auto upper = rig.cluster.Split(first, "a5");
          rig.cluster.EditTablet(first, [](minicluster::TabletRecord& record) {
            record.clear_splitkeys();
            record.add_splitkeys("a1");
          });
          rig.cluster.EditTablet(upper.fid(), [partitioned](minicluster::TabletRecord& record) {
            record.clear_splitkeys();
            if (partitioned) record.add_splitkeys("a7");
          });
        });
    LoadModel model;
    EXPECT_EQ(rig.Load(table, Rows({"a0", "a2", "a4", "a6", "a8", "c0"}, &model)), c.err);
    if (c.err == 0) {
      EXPECT_EQ(rig.Compare(table, model), "");
    }
    rig.cluster.ClearRules();
  }
}

// A bucket whose tablet was merged away between its write and its import goes to the tablet that
// took in its rows, rather than back to the stale one until the load gives up.
TEST(BulkLoad, AStaleBucketGoesToTheTabletThatNowHoldsItsRows) {
  BulkRig rig;
  BulkTable& table = rig.NewTable(kFourTablets, false);
  rig.Partition(table, {"b", "f", "k", "r"});
  const FidMsg first = table.tablets[0].fid();
  rig.cluster.On(Table(DBProg::ImportBucketProc)).Once().Before([&rig, first](auto&) {
    rig.cluster.Merge(first);
  });
  LoadModel model;
  EXPECT_EQ(rig.Load(table, Rows({"e0", "e2", "g0"}, &model)), 0);
  EXPECT_EQ(rig.Compare(table, model), "");
}

TEST(BulkLoad, ASplitSpillGoesOutAsItsHalvesInKeyOrderBeforeTheRest) {
  BulkRig rig;
  const struct {
    const char* name;
    bool split;
    uint64_t retries;
    std::vector<std::string> starts;  // Of the segments imported, in order.
  } kCases[] = {
      {"split key", true, 0, {"a0", "a0", "a6", "e0"}},
      {"no split key", false, 1, {"a0", "a0", "e0"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BulkTable& table = rig.NewTable(kFourTablets, true);
    if (c.split) {
      SplitFirstTabletAt(rig, table, "a5");
    } else {
      rig.cluster.On(Table(DBProg::ImportSegmentProc))
          .Once()
          .Answer<ImportSegmentRequest, ImportSegmentResponse>(
              [](auto&, auto& reply) { reply.add_segments()->set_status(EBADFD); });
    }
    rig.cluster.ClearCalls();
    LoadModel model;
    const auto rows = Rows({"a0", "a2", "a4", "a6", "a8", "e0", "e2"}, &model);
    // One worker, so that the spills are imported in the order they come.
    const uint32_t saved = g_settings.blQueueSize;
    g_settings.blQueueSize = 1 << 20;
    BulkLoader loader;
    ASSERT_EQ(loader.Init(rig.env, *table.state, {}), 0);
    for (const auto& row : rows) ASSERT_EQ(loader.AppendRow(row->row()), 0);
    EXPECT_EQ(loader.FinishBulkLoad(), 0);
    g_settings.blQueueSize = saved;
    EXPECT_EQ(loader.stats().numRetries.load(), c.retries);
    std::vector<std::string> starts;
    for (const auto& request :
         rig.cluster.Requests<ImportSegmentRequest>(Table(DBProg::ImportSegmentProc))) {
      for (const auto& segment : request.segments()) starts.push_back(segment.startkey());
    }
    EXPECT_EQ(starts, c.starts);
    EXPECT_EQ(rig.Compare(table, model), "");
    rig.cluster.ClearRules();
  }
}

// Every file server dies while the load's spills are written or imported. A soft-mounted client's
// calls give up once their tries are used, and the load ends with the error of the first of them:
// the last try's failure, or EAGAIN from a call whose tries all failed.
TEST(BulkLoad, FailsWhenEveryFileServerDiesWhileItsSpillsAreWritten) {
  const struct {
    const char* name;
    MiniCluster::Proc proc;
    int passed;
  } kCases[] = {
      {"first write", FSProg::FileWriteMCProc, 0},
      {"fourth write", FSProg::FileWriteMCProc, 3},
      {"twentieth write", FSProg::FileWriteMCProc, 20},
      {"second create", FSProg::CreateDanglingWithTimeoutProc, 1},
      {"first import", Table(DBProg::ImportSegmentProc), 0},
  };
  BulkRig rig;
  rig.client.SoftMount();
  std::vector<std::string> servers;
  for (const MiniCluster::Node& node : rig.cluster.Nodes()) {
    if (node.name.starts_with("fsrv")) servers.push_back(node.name);
  }
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BulkTable& table = rig.NewTable(kFourTablets, true);
    std::mt19937 random(7);
    LoadModel model;
    const auto rows = RandomRows(random, 600, &model);
    rig.cluster.On(c.proc).After(c.passed).Once().Before([&](auto&) {
      for (const std::string& server : servers) rig.cluster.Kill(server);
    });
    auto load = std::async(std::launch::async, [&] { return rig.Load(table, rows); });
    ASSERT_EQ(load.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const int err = load.get();
    EXPECT_TRUE(err == EAGAIN || err == ECONNRESET) << err;
    rig.cluster.ClearRules();
    for (const std::string& server : servers) rig.cluster.Start(server);
  }
}

// A hard-mounted client waits out servers that are gone for as long as they are gone: once they are
// back, the load goes on where it was and ends with every row.
TEST(BulkLoad, AHardMountedLoadGoesOnOnceItsFileServersAreBack) {
  BulkRig rig;
  rig.client->GetCidCache().setHardMount(true);
  std::vector<std::string> servers;
  for (const MiniCluster::Node& node : rig.cluster.Nodes()) {
    if (node.name.starts_with("fsrv")) servers.push_back(node.name);
  }
  BulkTable& table = rig.NewTable(kFourTablets, true);
  std::mt19937 random(7);
  LoadModel model;
  const auto rows = RandomRows(random, 600, &model);
  rig.cluster.On(FSProg::FileWriteMCProc).After(3).Once().Before([&](auto&) {
    for (const std::string& server : servers) rig.cluster.Kill(server);
  });
  auto load = std::async(std::launch::async, [&] { return rig.Load(table, rows); });
  EXPECT_EQ(load.wait_for(std::chrono::seconds(3)), std::future_status::timeout);
  for (const std::string& server : servers) rig.cluster.Start(server);
  ASSERT_EQ(load.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(load.get(), 0);
  EXPECT_EQ(rig.Compare(table, model), "");
}

// A worker imports what is written while the rest is written, and sends the imports of its
// batch's tablets at once: with every import held, each of the four tablets' comes in, where a
// worker that imported its batch one tablet after another would send the second only once the
// first was answered. A request's spills lie in key order however the workers finished them.
TEST(BulkLoad, ImportsOfABatchsTabletsGoAtOnce) {
  BulkRig rig;
  BulkTable& table = rig.NewTable(kFourTablets, true);
  LoadModel model;
  std::vector<std::unique_ptr<LoadRow>> rows;
  const auto add = [&](const std::string& key, const std::string& value) {
    rows.push_back(
        std::make_unique<LoadRow>(key, std::vector<std::pair<int32_t, std::string>>{{1, value}}));
    model[key] = {{1, value}};
  };
  for (const char* key : {"a0", "a1", "e0", "e1", "i0", "i1"}) add(key, std::string("v") + key);
  // The last tablet's rows take three spills of 2 MiB.
  for (int i = 0; i < 100; ++i) {
    add("q" + std::to_string(100 + i), std::string(50000, static_cast<char>('a' + i % 26)));
  }
  rig.cluster.ClearCalls();
  const MiniCluster::Gate gate = rig.cluster.On(Table(DBProg::ImportSegmentProc)).Hold();
  int err = -1;
  std::thread load([&] { err = rig.Load(table, rows); });
  try {
    gate.WaitFor(4);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  gate.Open();
  load.join();
  ASSERT_EQ(err, 0);
  EXPECT_EQ(rig.Compare(table, model), "");
  std::set<std::pair<uint32_t, uint32_t>> tablets;
  for (const auto& request :
       rig.cluster.Requests<ImportSegmentRequest>(Table(DBProg::ImportSegmentProc))) {
    tablets.emplace(request.tablet().cid(), request.tablet().cinum());
    for (int i = 1; i < request.segments_size(); ++i) {
      EXPECT_LT(request.segments(i - 1).endkey(), request.segments(i).startkey());
    }
  }
  EXPECT_EQ(tablets.size(), 4u);
}

// Workers finish their spills in any order, and a batch taken later must still go in key order:
// the second spill of a tablet is held in its file's creation while the third is written, so the
// third is waiting first; both go in one request, the second ahead of the third.
//
// A worker takes the next closed spill only once the one it wrote waits for its import, so the
// creation of a worker's next spill file shows that its last spill is waiting.
TEST(BulkLoad, ASpillWrittenLateStillGoesAheadOfTheNextInItsRequest) {
  BulkRig rig;
  BulkTable& table = rig.NewTable(kFourTablets, true);
  LoadModel model;
  std::vector<std::unique_ptr<LoadRow>> rows;
  const auto add = [&](const std::string& key, const std::string& value) {
    rows.push_back(
        std::make_unique<LoadRow>(key, std::vector<std::pair<int32_t, std::string>>{{1, value}}));
    model[key] = {{1, value}};
  };
  add("a0", "va0");
  // Rows of 50000 bytes pass a 2 MiB spill: the last tablet's spills close at about every 42, so
  // 180 rows close four of them and leave a fifth open.
  for (int i = 0; i < 180; ++i) {
    add("q" + std::to_string(100 + i), std::string(50000, static_cast<char>('a' + i % 26)));
  }
  // Three workers: one held importing, one held writing, and one free to write.
  const uint32_t saved = g_settings.blQueueSize;
  g_settings.blQueueSize = 192u << 20;
  rig.cluster.ClearCalls();
  const MiniCluster::Gate import = rig.cluster.On(Table(DBProg::ImportSegmentProc)).Once().Hold();
  // Every spill file's creation but the first: 0 is the second spill's, 1 the third's, and so on.
  const MiniCluster::Gate creates =
      rig.cluster.On(FSProg::CreateDanglingWithTimeoutProc).After(1).Hold();
  BulkLoader loader;
  const int initErr = loader.Init(rig.env, *table.state, {});
  g_settings.blQueueSize = saved;
  ASSERT_EQ(initErr, 0);
  ASSERT_EQ(loader.params().numWorkerThreads, 3u);
  const auto append = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) ASSERT_EQ(loader.AppendRow(rows[i]->row()), 0);
  };
  try {
    append(0, 2);  // The first spill is written and its import held.
    import.WaitFor(1);
    append(2, 47);  // The second is closed, and its writer held.
    creates.WaitFor(1);
    // The third, fourth and fifth are closed; the free worker takes the third.
    append(47, rows.size());
    creates.WaitFor(2);
    creates.Release(1);  // The third is written and waits; its worker goes on to the fourth.
    creates.WaitFor(3);
    creates.Release(0);  // The second is written and waits behind it; its worker takes the fifth.
    creates.WaitFor(4);
    // The first import ends, and its worker takes the two that wait as one batch.
    import.Open();
    rig.cluster.WaitForCalls(Table(DBProg::ImportSegmentProc), 2);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  import.Open();
  creates.Open();
  EXPECT_EQ(loader.FinishBulkLoad(), 0u);
  EXPECT_EQ(rig.Compare(table, model), "");
  const auto requests =
      rig.cluster.Requests<ImportSegmentRequest>(Table(DBProg::ImportSegmentProc));
  ASSERT_GE(requests.size(), 2u);
  // The batch of the two that waited, or the order above was not put to the test.
  EXPECT_EQ(requests[1].segments_size(), 2);
  for (const auto& request : requests) {
    for (int i = 1; i < request.segments_size(); ++i) {
      EXPECT_LT(request.segments(i - 1).endkey(), request.segments(i).startkey());
    }
  }
  rig.cluster.ClearRules();
}

// A node keeps a spill's blocks as their writes bring them, for its import; a spill changed after
// it was written is imported as the store now holds it, not as the node kept it.
TEST(BulkLoad, ASpillChangedBeforeItsImportIsImportedAsItNowIs) {
  enum class How { kBlockRewritten, kBytesWrittenInABlock, kAppendedTo };
  BulkRig rig;
  for (const auto& [how, name] : {std::pair{How::kBlockRewritten, "a whole block rewritten"},
                                  std::pair{How::kBytesWrittenInABlock, "bytes written in a block"},
                                  std::pair{How::kAppendedTo, "appended to"}}) {
    SCOPED_TRACE(name);
    BulkTable& table = rig.NewTable({.families = {{1, "a"}}}, true);
    // About 120 KB in one spill, past the file's first 64 KiB; values that do not compress.
    std::mt19937 random(7);
    LoadModel model;
    std::vector<std::unique_ptr<LoadRow>> rows;
    for (int i = 0; i < 60; ++i) {
      const std::string key = "k" + std::to_string(100 + i);
      std::string value = "v-" + key + "-";
      while (value.size() < 2000) value += static_cast<char>('a' + random() % 26);
      rows.push_back(
          std::make_unique<LoadRow>(key, std::vector<std::pair<int32_t, std::string>>{{1, value}}));
      model[key] = {{1, value}};
    }
    rig.cluster.ClearCalls();
    const MiniCluster::Gate import = rig.cluster.On(Table(DBProg::ImportSegmentProc)).Hold();
    int err = -1;
    std::thread load([&] { err = rig.Load(table, rows); });
    const auto change = [&] {
      import.WaitFor(1);
      const auto requests =
          rig.cluster.Requests<ImportSegmentRequest>(Table(DBProg::ImportSegmentProc));
      ASSERT_EQ(requests.size(), 1u);
      ASSERT_EQ(requests[0].segments_size(), 1);
      const FidMsg file = requests[0].segments(0).smentry().fid();
      std::string bytes = rig.cluster.Get(file);
      ASSERT_GT(bytes.size(), 100000u);
      TableClient tables(rig.cluster);
      if (how == How::kAppendedTo) {
        ASSERT_EQ(tables.plain.Write(PlainClient::Prepare(file, bytes.size(), "more")), 0);
        return;
      }
      const size_t at = bytes.find("v-k145-") + 7;
      ASSERT_GT(at, 65536u);
      bytes[at] = bytes[at] == 'z' ? 'y' : 'z';
      model["k145"][1][7] = bytes[at];
      // Not the whole file: it has holes, which that would fill.
      const size_t from = how == How::kBlockRewritten ? at / 8192 * 8192 : at;
      const size_t length = how == How::kBlockRewritten ? 8192 : 1;
      ASSERT_EQ(tables.plain.Write(PlainClient::Prepare(file, from, bytes.substr(from, length))),
                0);
    };
    try {
      change();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    import.Open();
    load.join();
    rig.cluster.ClearRules();
    // Bytes past the spill's end are not read as rows, but are the file's: its digest is theirs.
    EXPECT_EQ(err, 0);
    EXPECT_EQ(rig.Compare(table, model), "");
    const minicluster::TabletRecord tablet = rig.cluster.Tablets(table.fid()).at(0);
    ASSERT_EQ(tablet.spills_size(), 1);
    const std::string bytes = rig.cluster.Get(tablet.spills(0).file());
    std::string digest(SHA256_DIGEST_LENGTH, '\0');
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
           reinterpret_cast<unsigned char*>(digest.data()));
    EXPECT_EQ(tablet.spills(0).digest(), digest);
    EXPECT_EQ(tablet.spills(0).size(), bytes.size());
  }
}
}  // namespace
}  // namespace vekt::fs
