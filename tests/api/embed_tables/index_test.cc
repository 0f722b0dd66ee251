// What the object-store index receives from the flat tables, decoded by protoc against a reader's
// own description of the messages: the index instructions of a row from the cells of its put, and
// a table's object-store attributes as the server gets and changes them.
#include <gmock/gmock.h>
#include <vekt/embed.h>

#include <cerrno>
#include <string>
#include <vector>

#include "proto/dbserver.pb.h"
#include "proto/zsicommon.pb.h"
#include "proto/zsistatus.pb.h"
#include "rpc/frame/program_ids.h"
#include "tests/api/embed_tables/flat_rig.h"
#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::fs {
namespace {

using testing::HasSubstr;
using testing::Not;

const MiniCluster::Proc kIndexPut{ProgramId::ZSIServer, 1};
const MiniCluster::Proc kTablePut{ProgramId::DBServer, PutProc};
const MiniCluster::Proc kAttrChange{ProgramId::DBServer, AttrModifyProc};

// The message of type `type` in `bytes` as protoc prints it.
std::string Decode(const std::string& type, const std::string& bytes) {
  const std::string dir = test::SourceDir() + "/tests/api/embed_tables";
  const test::ProgramResult decoded = test::RunProgram(
      {"protoc", "--decode=wire." + type, "-I" + dir, dir + "/index_wire.proto"}, bytes);
  EXPECT_EQ(decoded.status, 0) << decoded.output;
  return decoded.output;
}

class Index : public FlatTables {
 protected:
  struct Cell {
    std::string qualifier;
    std::string value;
    bool deleted = false;  // A delete of the column, carried by the put.
  };

  // An object-store put of the cells, unbuffered, awaited; the last index request as protoc
  // prints it.
  std::string IndexPut(const std::string& key, const std::vector<Cell>& cells, int* err,
                       bool generate = false, uint64_t minSnapId = 0) {
    uint64_t put = 0;
    EXPECT_EQ(dizVdbZsiCalls.vdbZsiPutCreate(Iov(key), &put), 0);
    EXPECT_EQ(dizVdbCalls.vdbPutSetTableName(put, Iov(kTable)), 0);
    EXPECT_EQ(dizVdbCalls.vdbPutSetBufferable(reinterpret_cast<void*>(put), false), 0);
    for (const Cell& cell : cells) {
      EXPECT_EQ(cell.deleted
                    ? dizVdbCalls.vdbPutAddDeleteColumn(put, Iov(kFamily), Iov(cell.qualifier))
                    : dizVdbCalls.vdbPutAddColumn(put, Iov(kFamily), Iov(cell.qualifier),
                                                  Iov(cell.value)),
                0);
    }
    EXPECT_EQ(dizVdbZsiCalls.vdbZsiPutSetGenVersionId(reinterpret_cast<void*>(put), generate), 0);
    EXPECT_EQ(dizVdbZsiCalls.vdbZsiPutSetMinSnapId(reinterpret_cast<void*>(put), minSnapId), 0);
    Pending pending;
    EXPECT_EQ(dizVdbZsiCalls.vdbZsiPutSend(client, put, &pending.zsi, &pending), 0);
    *err = pending.Wait().err;
    const auto calls = cluster.Calls(kIndexPut);
    return calls.empty() ? std::string() : Decode("PutRequest", calls.back().request);
  }
};

// Each row's index instructions are what its cells say; cells that only instruct stay out of the
// stored row.
TEST_F(Index, ARowsInstructionsComeFromItsCells) {
  const std::string kSize256 = std::string("\0\0\0\0\0\0\x01\0", 8);
  const struct {
    const char* what;
    std::vector<Cell> cells;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } kCases[] = {
      {"in progress, delete marker", {{"inProgress", "1"}, {"dm", "1"}}, {"actions: 6"}, {}},
      {"in progress deleted", {{"inProgress", "", true}}, {"actions: 8"}, {}},
      {"bypass governance", {{"byPassGov", "1"}, {"x", "1"}}, {"actions: 32768"}, {}},
      {"compliance", {{"olm", "c"}}, {"actions: 512"}, {}},
      {"governance", {{"olm", "g"}}, {"actions: 1024"}, {}},
      {"another lock mode", {{"olm", "x"}}, {"actions: 0"}, {}},
      {"size", {{"size", kSize256}}, {"objsize: 256"}, {}},
      {"short size", {{"size", "abc"}}, {}, {"objsize"}},
      // Put on the condition that the row holds no tag version yet.
      {"first tag version",
       {{"tv", "1"}},
       {"actions: 32", "chkqual: \"tv\"", "chkvalue: \"\""},
       {}},
      // Changes no cell, and still reaches the index, which acts on the row all the same.
      {"no cells", {}, {"zsirowinfo {"}, {"actions"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    int err = -1;
    const std::string sent = IndexPut(c.what, c.cells, &err);
    EXPECT_EQ(err, 0);
    for (const std::string& text : c.present) EXPECT_THAT(sent, HasSubstr(text));
    for (const std::string& text : c.absent) EXPECT_THAT(sent, Not(HasSubstr(text)));
    EXPECT_THAT(sent, Not(HasSubstr("minsnapid")));
  }
  // "byPassGov" instructs and is not stored.
  const Completion row = Get("bypass governance");
  ASSERT_EQ(row.rows.size(), 1u);
  EXPECT_THAT(row.rows[0].second, testing::ElementsAre("cf:x=1"));
}

// A new tag version is put on the condition that the row holds the one before; the index refuses
// the put when the row holds another.
TEST_F(Index, ATagVersionIsPutOnTheConditionOfTheOneBefore) {
  ASSERT_EQ(Put("obj", {{"tv", "9"}}).err, 0);
  int err = -1;
  EXPECT_THAT(IndexPut("obj", {{"tv", "10"}}, &err),
              testing::AllOf(HasSubstr("chkqual: \"tv\""), HasSubstr("chkvalue: \"9\"")));
  EXPECT_EQ(err, 0);
  // The index's refusal reaches the put as the index gave it, so the server knows to read the tag
  // version again.
  (void)IndexPut("obj", {{"tv", "10"}, {"x", "1"}}, &err);
  EXPECT_EQ(err, ZSIErrRetryTagUpdate);
  EXPECT_THAT(Get("obj").rows[0].second, testing::ElementsAre("cf:tv=10"));
  // With a generated version id there is no condition: the row is a new one.
  EXPECT_THAT(IndexPut("obj", {{"tv", "10"}}, &err, true), Not(HasSubstr("chkqual")));
  EXPECT_EQ(err, 0);
}

// A key that asks for a version id gains the room the index fills; the smallest snapshot id goes
// only when set; only puts with index information go to the index.
TEST_F(Index, VersionIdRoomSnapshotIdsAndWhereEachPutGoes) {
  int err = -1;
  const std::string sent = IndexPut("abcde", {{"x", "1"}}, &err, true, 42);
  EXPECT_EQ(err, 0);
  EXPECT_THAT(sent, HasSubstr("compressedkeylength: 17"));
  EXPECT_THAT(sent, HasSubstr("minsnapid: 42"));
  EXPECT_THAT(sent, HasSubstr("actions: 1"));
  const size_t indexPuts = cluster.Count(kIndexPut);
  const size_t tablePuts = cluster.Count(kTablePut);
  ASSERT_EQ(Put("plain", {{"x", "1"}}).err, 0);
  EXPECT_EQ(cluster.Count(kIndexPut), indexPuts);
  EXPECT_EQ(cluster.Count(kTablePut), tablePuts + 1);

  // An object-store delete of the whole row carries index information without instructions.
  const std::string key = "plain";
  uint64_t del = 0;
  ASSERT_EQ(dizVdbZsiCalls.vdbZsiDeleteCreate(Iov(key), &del), 0);
  ASSERT_EQ(dizVdbCalls.vdbDeleteSetTable(del, Iov(kTable)), 0);
  ASSERT_EQ(dizVdbCalls.vdbPutSetBufferable(reinterpret_cast<void*>(del), false), 0);
  Pending deleted;
  ASSERT_EQ(dizVdbCalls.vdbDeleteSend(client, del, &deleted, &deleted.wa), 0);
  EXPECT_EQ(deleted.Wait().err, 0);
  ASSERT_EQ(cluster.Count(kIndexPut), indexPuts + 1);
  const std::string sentDelete = Decode("PutRequest", cluster.Calls(kIndexPut).back().request);
  EXPECT_THAT(sentDelete, HasSubstr("zsirowinfo {"));
  EXPECT_THAT(sentDelete, Not(HasSubstr("actions")));
}

// The server gets a table's attributes serialized and changes them with serialized messages; a
// change shows in the next get from the cache.
TEST_F(Index, ObjectStoreAttributesAreReadAndChangedAsSerializedMessages) {
  const FidMsg table = cluster.Stat(kTable).fid;
  DizFid fid = {table.cid(), table.cinum(), table.uniq()};
  const auto attributes = [&](int forceRefresh) {
    Pending pending;
    DizAttrsWA wa{};
    std::string bytes;
    struct Seen {
      DizAttrsWA* wa;
      std::string* bytes;
      int err = -1;
      int calls = 0;
    } seen{&wa, &bytes};
    dizVdbCalls.cgoCallback = [](void* arg, int err) {
      auto* s = static_cast<Seen*>(arg);
      s->err = err;
      ++s->calls;
      s->bytes->assign(static_cast<const char*>(s->wa->data.iov_base), s->wa->data.iov_len);
    };
    EXPECT_EQ(dizVdbCalls.vdbGetObjStoreAttrs(client, &fid, &seen, &wa, forceRefresh), 0);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.err, 0);
    dizVdbCalls.cgoCallback = OnRead;
    return Decode("ObjectStoreTableAttrs", bytes);
  };
  const std::string fresh = attributes(0);
  EXPECT_THAT(fresh, HasSubstr("schemavn: "));
  EXPECT_THAT(fresh, HasSubstr("isolt: false"));
  EXPECT_THAT(fresh, Not(HasSubstr("s3bucketvninfo")));
  EXPECT_THAT(fresh, Not(HasSubstr("preparefordeletetimestamp")));

  const size_t changes = cluster.Count(kAttrChange);
  std::string garbage = "\xff\xff\xff";
  EXPECT_EQ(dizVdbCalls.vdbUpdateObjStoreAttrs(client, &fid, garbage.data(), 3), EBADE);
  EXPECT_EQ(dizVdbCalls.vdbUpdateObjStoreAttrs(client, &fid, nullptr, 0), 0);
  S3BucketVnInfo versions;
  versions.set_propertiesvn("p1");
  versions.set_policyvn("q1");
  std::string newVersions = versions.SerializeAsString();
  EXPECT_EQ(
      dizVdbCalls.vdbUpdateBucketVn(client, &fid, newVersions.data(),
                                    static_cast<int32_t>(newVersions.size()), garbage.data(), 3),
      EBADE);
  EXPECT_EQ(cluster.Count(kAttrChange), changes);  // Nothing was sent so far.

  EXPECT_EQ(dizVdbCalls.vdbUpdateBucketVn(client, &fid, newVersions.data(),
                                          static_cast<int32_t>(newVersions.size()), nullptr, 0),
            0);
  ObjectStoreTableAttrs prepared;
  prepared.set_preparefordeletetimestamp(1234);
  std::string preparedBytes = prepared.SerializeAsString();
  EXPECT_EQ(dizVdbCalls.vdbUpdateObjStoreAttrs(client, &fid, preparedBytes.data(),
                                               static_cast<int32_t>(preparedBytes.size())),
            0);
  const std::string changed = attributes(0);
  EXPECT_THAT(changed, HasSubstr("propertiesvn: \"p1\""));
  EXPECT_THAT(changed, HasSubstr("policyvn: \"q1\""));
  EXPECT_THAT(changed, HasSubstr("preparefordeletetimestamp: 1234"));

  // A conditional change holds only while the versions it names are the bucket's.
  S3BucketVnInfo stale;
  stale.set_propertiesvn("p0");
  std::string staleBytes = stale.SerializeAsString();
  S3BucketVnInfo next;
  next.set_propertiesvn("p2");
  std::string nextBytes = next.SerializeAsString();
  EXPECT_EQ(dizVdbCalls.vdbUpdateBucketVn(client, &fid, nextBytes.data(),
                                          static_cast<int32_t>(nextBytes.size()), staleBytes.data(),
                                          static_cast<int32_t>(staleBytes.size())),
            ESTALE);
  std::string currentBytes = versions.SerializeAsString();
  EXPECT_EQ(dizVdbCalls.vdbUpdateBucketVn(
                client, &fid, nextBytes.data(), static_cast<int32_t>(nextBytes.size()),
                currentBytes.data(), static_cast<int32_t>(currentBytes.size())),
            0);
  EXPECT_THAT(attributes(1), HasSubstr("propertiesvn: \"p2\""));

  EXPECT_EQ(dizVdbZsiCalls.vdbZsiTableSetAsOLT(admin, Iov(kNoSpace), Iov(kTable)), 0);
  EXPECT_EQ(dizVdbCalls.vdbTableIsOLT(admin, Iov(kNoSpace), Iov(kTable)), 0);
  EXPECT_THAT(attributes(0), HasSubstr("isolt: true"));
}

// A get that cannot be made is heard through the callback, on the caller's thread, and returned.
TEST_F(Index, AnAttributeGetThatFailsCallsBackOnceWithItsCode) {
  DizFid fid = {1, 2, 3};
  Pending pending;
  DizAttrsWA wa{{reinterpret_cast<void*>(0x1), 7}};
  EXPECT_EQ(dizVdbCalls.vdbGetObjStoreAttrs(0, &fid, &pending, &wa, 0), EINVAL);
  EXPECT_EQ(pending.seen.calls, 1);
  EXPECT_EQ(pending.seen.err, EINVAL);
  EXPECT_EQ(pending.seen.thread, std::this_thread::get_id());
  EXPECT_EQ(wa.data.iov_base, nullptr);
  EXPECT_EQ(wa.data.iov_len, 0u);
  // A table that is not there.
  const int32_t err = dizVdbCalls.vdbGetObjStoreAttrs(client, &fid, &pending, &wa, 0);
  EXPECT_NE(err, 0);
  EXPECT_EQ(pending.seen.calls, 2);
  EXPECT_EQ(pending.seen.err, err);
}

}  // namespace
}  // namespace vekt::fs
