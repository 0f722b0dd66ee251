// The put natives, run in a real virtual machine against the mini cluster: seeded puts and
// deletes of every type and completion mode, alone and as row mutations, each round read back
// and compared with the harness's model; the chain of completions of one buffer, a flush that
// fails, a completion that throws; the rows refused for what they promise and do not hold; and a
// call whose row the virtual machine has no global reference for.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "minicluster/fixture/mini_cluster.h"
#include "minicluster/store/records.pb.h"
#include "proto/dbfilters.pb.h"
#include "proto/dbserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "table/putbuf/family_delete.h"
#include "tests/api/jni/java_run.h"
#include "tests/support/sandbox/subprocess.h"
#include "vekt/version.h"

namespace vekt::fs {
namespace {

uint64_t WriteSeed() {
  if (const char* given = std::getenv("VEKT_TEST_SEED")) return std::strtoull(given, nullptr, 10);
  return std::random_device()();
}

TEST(JavaNativesTableWrites, PutsAndDeletesMatchTheModelAndCompleteOncePerBuffer) {
  SKIP_IF_SANITIZED();
  const uint64_t seed = WriteSeed() % 1000000007;
  SCOPED_TRACE("VEKT_TEST_SEED=" + std::to_string(seed));
  MiniCluster cluster;
  cluster.CreateTable("/t", {.families = {{1, "default"}, {2, "cf2"}}, .splitKeys = {"m"}});
  const FidMsg failing = cluster.CreateTable("/f", {.families = {{1, "default"}}}).front().fid();
  cluster.Put("/plain", "x");
  cluster.On({ProgramId::DBServer, PutProc})
      .If<PutRequest>([&](const PutRequest& r) {
        return r.tablet().cid() == failing.cid() && r.tablet().cinum() == failing.cinum() &&
               r.tablet().uniq() == failing.uniq();
      })
      .Fail(ENOSPC);

  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const test::ProgramResult result = RunJava(
      {"table-writes", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
       getVektBuildVersion(), getVektBuildVersionId(), "/t", "/f", "/plain", std::to_string(seed)});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos)
      << "a complaint of the JNI checks: "
      << result.output.substr(std::min(result.output.find("WARNING"), result.output.size()), 300);
  EXPECT_EQ(Marked(result.output),
            "model true true true\n"
            "chain 0 1 true true true true 0 -7\n"
            "failed 28 28 true 0 28\n"
            "background 0 28 28 0\n"
            "throwing 2 0\n"
            "refused nullarray 22 | empty 0 | hole 22 | nokey 22 | handles 22 22 22 22 | "
            "cells 22 22 22 22 22 22 22 22 22 22 22 22 | nothing 0 | flush 22 22 0\n"
            "user uid=4242 gids=7 msg=0 | 0 uid=4242 gids=7 msg=0 | 0 uid=4242 gids=7 msg=0\n"
            "absent 12\n"
            "elsewhere 0 true 0 1 0 true true true\n"
            "noroom 12 12 0 false false false 0\n");
}

// A native that refuses its arguments after its table's background flush failed: update-and-get
// and the scanner natives answer the flush's failure first, and report it once; check-and-put
// refuses its arguments before it looks at the flush. A row missing from an update-and-get's array
// fails the call with no exit line.
TEST(JavaNativesTableWrites, AFailedBackgroundFlushIsAnsweredBeforeTheArguments) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  const FidMsg failing = cluster.CreateTable("/f", {.families = {{1, "default"}}}).front().fid();
  cluster.CreateTable("/u", {.families = {{1, "default"}}});
  cluster.On({ProgramId::DBServer, PutProc})
      .If<PutRequest>([&](const PutRequest& r) {
        return r.tablet().cid() == failing.cid() && r.tablet().cinum() == failing.cinum() &&
               r.tablet().uniq() == failing.uniq();
      })
      .Fail(ENOSPC);
  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const std::string log = testing::TempDir() + "failed-flush-trace";
  const test::ProgramResult result = RunJava(
      {"table-failed-flush", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
       getVektBuildVersion(), getVektBuildVersionId(), "/f", "/u"},
      {"VEKT_GTRACE_DEFAULT_PATH=" + log});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos)
      << "a complaint of the JNI checks: "
      << result.output.substr(std::min(result.output.find("WARNING"), result.output.size()), 300);
  EXPECT_EQ(Marked(result.output),
            "refused update nokey -5 -22 0 | update filter -5 -22 0 | update norc -5 -22 0 | "
            "scanner noscan 0 0 0 | next noscanner -5 -22 0 | next closed -5 -22 0 | "
            "check nokey -22 -22 28\n"
            "hole 22\n");
  std::ifstream file(log);
  const std::string traced((std::istreambuf_iterator<char>(file)), {});
  EXPECT_NE(traced.find("Failing the scanner create operation for table /f"), std::string::npos)
      << traced;
  EXPECT_NE(traced.find("Enter JNI UpdateAndGetRPC -- table /u"), std::string::npos) << traced;
  EXPECT_NE(traced.find("UpdateAndGet failed for table /u"), std::string::npos) << traced;
  EXPECT_EQ(traced.find("Exit JNI UpdateAndGetRPC table /u"), std::string::npos) << traced;
  EXPECT_EQ(traced.find("Exit JNI ScanNext -- table /f"), std::string::npos) << traced;
}

// Rows that a put reported buffered are stored by the client's close, not left to the periodic
// flush: the Java program ends the moment CloseClient returns, and every row is in the table,
// the completions of those that have them run. A completion that closes a connection returns,
// the close not waiting for the very buffer it completes.
TEST(JavaNativesTableWrites, CloseClientStoresTheBufferedRows) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  const FidMsg table = cluster.CreateTable("/t", {.families = {{1, "default"}}}).front().table();
  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const test::ProgramResult result =
      RunJava({"table-close", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
               getVektBuildVersion(), getVektBuildVersionId(), "/t"});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos)
      << "a complaint of the JNI checks: "
      << result.output.substr(std::min(result.output.find("WARNING"), result.output.size()), 300);
  EXPECT_EQ(Marked(result.output), "closed in a completion true\nclosing 0 0 true 0\n");
  for (const char* key : {"closer", "opened"}) EXPECT_TRUE(cluster.Row(table, key).has_value());
  for (int i = 0; i < 40; ++i) {
    EXPECT_TRUE(cluster.Row(table, "closing" + std::to_string(i)).has_value()) << i;
  }
}

// A blocking put's row completes on the thread that sent its buffer, while the put still holds its
// table and waits for that completion: a close of the table from there cannot wait for the put.
// The close ends the handle at once, and the put, returning, closes the table; the row is stored.
TEST(JavaNativesTableWrites, ATableClosedFromTheCompletionOfABlockingPutOnItClosesAsThePutReturns) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  const FidMsg table = cluster.CreateTable("/t", {.families = {{1, "default"}}}).front().table();
  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  test::Subprocess java(
      Java({"table-close-in-blocking-put", cluster.name(), DottedAddress(zivu.ip),
            std::to_string(zivu.port), getVektBuildVersion(), getVektBuildVersionId(), "/t"}),
      JavaEnvironment());
  java.CloseInput();
  std::future<std::string> read = std::async(std::launch::async, [&] { return java.ReadAll(); });
  // A close that waited for the put would wait for good.
  if (read.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the put never returned";
    java.Kill();
  }
  const std::string output = read.get();
  ASSERT_EQ(java.Wait(), 0) << output;
  EXPECT_EQ(Marked(output), "put 0 done 1 elsewhere true closed 0\nafter true close again -22\n");
  EXPECT_TRUE(cluster.Row(table, "closed-in-done").has_value());
  EXPECT_FALSE(cluster.Row(table, "after-close").has_value());
}

// Increments and appends: the new values written back, a reply short of a cell refused before
// anything is written, failing cells reported by the last, readallcfs never asked for; the
// appended values written into the cells that asked, in both layouts.
TEST(JavaNativesTableWrites, IncrementsAndAppendsHandBackWhatTheServerAnswered) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  cluster.CreateTable("/t", {.families = {{1, "default"}, {2, "cf2"}}});
  cluster.CreateTable("/d", {.document = true});
  cluster.Put("/plain", "x");
  const MiniCluster::Proc increments = {ProgramId::DBServer, IncrementProc};
  cluster.On(increments)
      .If<IncrementRequest>([](const IncrementRequest& r) { return r.key() == "short"; })
      .EditReply<IncrementResponse>(
          [](IncrementResponse& reply) { reply.mutable_cells()->RemoveLast(); });
  cluster.On(increments)
      .If<IncrementRequest>([](const IncrementRequest& r) { return r.key() == "failing"; })
      .EditReply<IncrementResponse>([](IncrementResponse& reply) {
        if (reply.cells_size() != 3) return;
        reply.mutable_cells(0)->set_status(EIO);
        reply.mutable_cells(2)->set_status(ENOSPC);
      });

  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const test::ProgramResult result =
      RunJava({"table-row-ops", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
               getVektBuildVersion(), getVektBuildVersionId(), "/t", "/d", "/plain"});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos)
      << "a complaint of the JNI checks: "
      << result.output.substr(std::min(result.output.find("WARNING"), result.output.size()), 300);
  EXPECT_EQ(Marked(result.output),
            "increments 0 [5,-3] true | 0 [6,-9223372036854775808] true | short -22 null -7 | "
            "cells 28 [1,2,3] true\n"
            "increments refused null -22 | norc -22 | empty -22 | nodeltas -22 | columns -22 | "
            "handles -22 -22 -22 -95 null\n"
            "appends 0 null 12 true | 0 abab 1212 true\n"
            "appends refused null -22 | async -22 | slice 22 | families -22 | handles -22 -22 -95\n"
            "appends many 0 0 70000\n"
            "appended row appended 1:x =abab 2:y =1212\n");
  const std::vector<IncrementRequest> sent = cluster.Requests<IncrementRequest>(increments);
  ASSERT_FALSE(sent.empty());
  for (const IncrementRequest& r : sent) {
    EXPECT_TRUE(r.constraint().has_readallcfs() && !r.constraint().readallcfs()) << r.key();
  }
}

// Check-and-put and update-and-get of a binary table: whether the condition held reaches the
// put's status, the row changes only when it did; the refusals leave the row as it was.
TEST(JavaNativesTableWrites, ConditionalMutationsChangeTheRowOnlyWhenTheyHold) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  cluster.CreateTable("/t", {.families = {{1, "default"}, {2, "cf2"}}});
  cluster.CreateTable("/d", {.document = true});
  cluster.Put("/plain", "x");
  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const test::ProgramResult result = RunJava(
      {"table-conditions", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
       getVektBuildVersion(), getVektBuildVersionId(), "/t", "/d", "/plain"});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos)
      << "a complaint of the JNI checks: "
      << result.output.substr(std::min(result.output.find("WARNING"), result.output.size()), 300);
  EXPECT_EQ(Marked(result.output),
            "check held 0 1 | failed 0 -7 | absent 0 1 | delete 0 1 | row cp 2:y 3=absent\n"
            "check refused document -95 | nokey -22 | noput -22 | handles -22 -22 -22 | "
            "buffered -22 | slice -22 | row cp 2:y 3=absent\n"
            "update 0 0 -7 | 0 1 -7 | row ug 1:q 5=r0 2:w 5=r0\n"
            "update refused nokey -22 | filter -22 | norc -22 | columns -22 | empty -22 | "
            "nulls -22 | hole 22 | handles -22 -22 | row ug 1:q 5=r0 2:w 5=r0\n"
            "update many 0 0 70000\n");
}

// Bulk loads of rows given as puts of both cell layouts and as encoded family records of both
// buffer kinds read back equal to the model; the refusals end the append, earlier rows kept.
TEST(JavaNativesTableWrites, BulkLoadsThroughBothAppendsReadBackEqual) {
  SKIP_IF_SANITIZED();
  const uint64_t seed = WriteSeed() % 1000000007;
  SCOPED_TRACE("VEKT_TEST_SEED=" + std::to_string(seed));
  MiniCluster cluster;
  for (const char* path : {"/b1", "/b2"}) {
    const FidMsg table =
        cluster.CreateTable(path, {.families = {{1, "default"}, {2, "cf2"}}, .splitKeys = {"n"}})
            .front()
            .table();
    // An incremental load, into the partitions of each tablet.
    for (const minicluster::TabletRecord& tablet : cluster.Tablets(table)) {
      cluster.EditTablet(tablet.fid(), [](minicluster::TabletRecord& record) {
        for (const char* key : {"g", "s"}) {
          if (key > record.startkey() && (record.endkey().empty() || key < record.endkey())) {
            record.add_splitkeys(key);
          }
        }
      });
    }
  }
  cluster.CreateTable("/d", {.document = true});
  cluster.Put("/plain", "x");
  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const test::ProgramResult result =
      RunJava({"table-bulk", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
               getVektBuildVersion(), getVektBuildVersionId(), "/b1", "/b2", "/d", "/plain",
               std::to_string(seed)});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos)
      << "a complaint of the JNI checks: "
      << result.output.substr(std::min(result.output.find("WARNING"), result.output.size()), 300);
  EXPECT_EQ(Marked(result.output),
            "bulk puts 0 0 0 equal\n"
            "bulk encoded 0 0 0 22 0 equal\n"
            "bulk refused open 0 0 0 | handles 22 22 22 22 22 22 -22 | puts 7 7 7 22 | hole 22 | "
            "order 22 | close true 22 | records -22 22 7 22 | document 95 | equal\n");
}

// Waiting for secondary indexes: synced once every tracked tablet has caught up with the put
// time, an empty range end reaching the table's last tablet, and a release that does not wait
// for checks still queued; the refusals touch nothing.
TEST(JavaNativesTableWrites, IndexSyncWaitsForEveryTabletOfTheRanges) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  const std::vector<minicluster::TabletRecord> tablets =
      cluster.CreateTable("/x", {.splitKeys = {"m"}});
  ASSERT_EQ(tablets.size(), 2u);
  cluster.Put("/plain", "x");
  // The first tablet's replicas hold its puts up to time 200, the second's only up to 10.
  for (size_t i = 0; i < tablets.size(); ++i) {
    cluster.EditTablet(tablets[i].fid(), [i](minicluster::TabletRecord& record) {
      record.set_lastputtime(300);
      record.clear_replicatimes();
      record.add_replicatimes(i == 0 ? 200 : 10);
    });
  }
  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const test::ProgramResult result = RunJava(
      {"table-index-sync", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
       getVektBuildVersion(), getVektBuildVersionId(), "/x", "/plain"});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos)
      << "a complaint of the JNI checks: "
      << result.output.substr(std::min(result.output.find("WARNING"), result.output.size()), 300);
  EXPECT_EQ(Marked(result.output),
            "index sync first 0 0 true 9223372036854775807 0 | "
            "none 0 0 true 9223372036854775807 0 | to '' 0 0 false true 0 | "
            "to 'z' 0 0 false true 0 | queued 0 0 true 22\n"
            "index sync refused create 1 1 1 1 1 1 1 0 | handles 22 22 22 0 0 -7 | "
            "indexes false false false\n");
}

// The conditional changes of a document row: heap buffers from their position, direct ones
// whole, both kinds in one call; a stale tablet followed and the change sent again, never taken
// for done; the refusals send nothing and write nothing into the Java object.
TEST(JavaNativesTableWrites, DocumentChangesReadEachBufferByItsKind) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  cluster.CreateTable("/d", {.document = true});
  cluster.CreateTable("/t", {});
  cluster.Put("/plain", "x");
  cluster.On({ProgramId::DBServer, JsonUpdateAndGetProc})
      .Once()
      .EditReply<UpdateAndGetResponse>([](UpdateAndGetResponse& reply) {
        reply.Clear();
        reply.set_status(ESTALE);
      });
  const auto hex = [](std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    return out;
  };
  // A row filter against the null comparator: equal holds for a row that is absent, not equal
  // for one that is there.
  const auto rowCondition = [](CompareOpProto op) {
    RowFilterProto row;
    row.mutable_filtercomparator()->set_compareop(op);
    row.mutable_filtercomparator()->mutable_comparator()->set_name("8543f5eb");
    FilterMsg message;
    message.set_id("469dbd04");
    message.set_serializedstate(row.SerializeAsString());
    return message.SerializeAsString();
  };
  const std::string record = hex(FamilyDeleteDocument());
  ASSERT_FALSE(record.empty());
  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const test::ProgramResult result =
      RunJava({"table-documents", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
               getVektBuildVersion(), getVektBuildVersionId(), "/d", "/t", "/plain", record,
               hex(rowCondition(NOT_EQUAL)), hex(rowCondition(EQUAL))});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos)
      << "a complaint of the JNI checks: "
      << result.output.substr(std::min(result.output.find("WARNING"), result.output.size()), 300);
  EXPECT_EQ(Marked(result.output),
            "documents heap 0 0/true/1/0 true | direct 0 0/true/1/0 true | "
            "mixed 0 0/true/1/0 true | delete 0 0/true/1/0 false | unheld 0 0/false/0/1 true\n"
            "documents refused handles -22 -22 -22 -22 -22 | binary -95 -95 -95 | "
            "norecords -22 -22 | nulls -22 -22 -22 | keys -22 -22 | counts -22 -22 | "
            "empty -22 -22 -22 | -7/true/-7/-7 false\n");
  // The stale reply's change sent again, and the delete sent as one, without records.
  const std::vector<UpdateAndGetRequest> sent =
      cluster.Requests<UpdateAndGetRequest>({ProgramId::DBServer, JsonUpdateAndGetProc});
  ASSERT_EQ(sent.size(), 6u);
  ASSERT_EQ(sent[4].rows_size(), 1);
  ASSERT_EQ(sent[4].rows(0).mutations_size(), 1);
  EXPECT_TRUE(sent[4].rows(0).mutations(0).isdelete());
  EXPECT_EQ(sent[4].rows(0).mutations(0).families_size(), 0);
  EXPECT_EQ(sent[4].rows(0).filtermsglength(), rowCondition(NOT_EQUAL).size());
}

// A document row put as encoded family records stores each record as its buffer bounds it, from
// position to limit; a family without a buffer is sent as the family's delete record, and one
// whose position has reached its limit, or past the buffers, is left out. Bounds that do not
// cover the buffers store nothing. A put reads its buffers and their bounds from Java once, not
// once a family.
TEST(JavaNativesTableWrites, DocumentPutsStoreEachFamilysRecordAsItsBufferBoundsIt) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  MiniClusterTable document{.families = {{1, "default"}, {2, "second"}}, .document = true};
  document.paths = {{2, "b"}};
  cluster.CreateTable("/d", document);
  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const test::ProgramResult result =
      RunJava({"table-document-puts", cluster.name(), DottedAddress(zivu.ip),
               std::to_string(zivu.port), getVektBuildVersion(), getVektBuildVersionId(), "/d"});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos)
      << "a complaint of the JNI checks: "
      << result.output.substr(std::min(result.output.find("WARNING"), result.output.size()), 300);
  EXPECT_EQ(Marked(result.output),
            "puts sliced 0 | deleted 0 | partial 0 | short 0\n"
            "reads 0 1 1 1\n"
            "refused limits 22 | positions 22 | past 22\n");
  // A stored document cell ends with its record, after the record's length.
  const auto records = [&cluster, table = cluster.Stat("/d").fid](const char* key) {
    std::vector<std::pair<int, std::string>> found;
    const auto row = cluster.Row(table, key);
    if (!row) return found;
    for (const auto& family : row->families()) {
      const std::string& cells = family.cells();
      std::string record = "?";
      for (size_t size = 1; size < cells.size(); ++size) {
        if (static_cast<unsigned char>(cells[cells.size() - size - 1]) == size) {
          record = cells.substr(cells.size() - size);
          break;
        }
      }
      found.emplace_back(family.id(), record);
    }
    return found;
  };
  using Records = std::vector<std::pair<int, std::string>>;
  EXPECT_EQ(records("sliced"), (Records{{1, "first family"}, {2, "second family"}}));
  EXPECT_EQ(records("deleted"), (Records{{1, std::string(FamilyDeleteDocument())}, {2, "kept"}}));
  EXPECT_EQ(records("partial"), (Records{{2, "only"}}));
  EXPECT_EQ(records("short"), (Records{{1, "alone"}}));
  EXPECT_EQ(records("counted"), (Records{{1, "one"}, {2, "two"}}));
  for (const char* key : {"nolimits", "nopositions", "past"}) {
    EXPECT_TRUE(records(key).empty()) << key;
  }
}

}  // namespace
}  // namespace vekt::fs
