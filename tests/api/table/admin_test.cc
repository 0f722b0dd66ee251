// Table administration through the C API against the mini cluster.
#include <gmock/gmock.h>
#include <unistd.h>
#include <vekt/table.h>
#include <vekt/table_log.h>

#include <cerrno>
#include <cstdio>
#include <future>
#include <string>

#include "proto/dbserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "tests/api/table/api_rig.h"

namespace vekt::fs {
namespace {

using testing::ElementsAre;

// Runs the C API's table administration calls, in their vdb_ and hb_ spellings, against a mini
// cluster, and judges them by return code, by the state the cluster then holds and by the requests
// it recorded. Table() names a server procedure so that a test can count, fetch or fail its calls.
// Recorded request bytes go through Decoded(), which prints them as text, so a field that was
// never set can be told from one set to zero. The handle test at the end builds its own cluster,
// connection and admin, because it destroys the admin itself.
MiniCluster::Proc Table(DBProg procedure) { return {ProgramId::DBServer, procedure}; }

// What protoc, knowing only the .proto, makes of a request.
std::string Decoded(const std::string& message, const std::string& bytes) {
  // A writable array, because mkstemp overwrites the X's in place. The bytes go through a file
  // because popen gives a pipe in one direction only, and that one is needed for protoc's output.
  char path[] = "/tmp/requestXXXXXX";
  const int fd = mkstemp(path);
  // EXPECT and not ASSERT throughout: a fatal assertion returns without a value, which a function
  // returning a string cannot do.
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  // protoc --decode reads the binary message from stdin and wants the full type name, so
  // "TableCreateRequest" becomes vekt.fs.TableCreateRequest. The .proto has to lie under the -I
  // root.
  const std::string command = "protoc --decode=vekt.fs." + message + " -I " VEKT_SOURCE_DIR " " +
                              VEKT_SOURCE_DIR "/proto/dbserver.proto < " + path;
  std::string text;
  if (FILE* out = popen(command.c_str(), "r")) {
    char chunk[4096];
    while (const size_t got = fread(chunk, 1, sizeof chunk, out)) text.append(chunk, got);
    // pclose waits for protoc to end, so the file is unlinked only after it was read. A non-zero
    // status, as for bytes that do not parse, fails the test.
    EXPECT_EQ(pclose(out), 0);
  }
  unlink(path);
  return text;
}

class Admin : public TableApi {};

// Existence is asked of the path and not of its kind: a file and a directory answer 0 just as a
// table does. Four paths in three name spaces through both spellings make 24 calls.
TEST_F(Admin, ExistsAnswersForAnyObjectAndIgnoresTheNameSpace) {
  cluster.CreateTable("/t");
  cluster.Put("/file", "x");
  cluster.MakeDir("/dir");
  const struct {
    const char* name;
    int32_t result;
  } kCases[] = {{"/t", 0}, {"/file", 0}, {"/dir", 0}, {"/missing", ENOENT}};
  for (const auto& c : kCases) {
    // The cast gives the list one element type; a bare nullptr beside string literals would not
    // deduce.
    for (const char* nameSpace : {static_cast<const char*>(nullptr), "", "other"}) {
      SCOPED_TRACE(std::string(c.name) + " in " + (nameSpace != nullptr ? nameSpace : "(nil)"));
      EXPECT_EQ(vdb_admin_table_exists(admin, nameSpace, c.name), c.result);
      EXPECT_EQ(hb_admin_table_exists(admin, nameSpace, c.name), c.result);
    }
  }
}

// Every table call checks the handle, then the name, then maps the name, before anything else.
TEST_F(Admin, EveryTableCallRefusesAMissingHandleOrNameOrAnUnmappedName) {
  using Call = int32_t (*)(vdb_admin_t, const char*, const char*);
  // Creation takes two more arguments, so a lambda without captures adapts it to the common
  // pointer type.
  const Call kCalls[] = {vdb_admin_table_exists,
                         vdb_admin_table_delete,
                         vdb_admin_table_expire,
                         vdb_admin_table_enabled,
                         vdb_admin_table_disable,
                         vdb_admin_table_enable,
                         vdb_admin_table_isolt,
                         [](vdb_admin_t a, const char* n, const char* t) {
                           // No descriptors and a count of 0, so that an EINVAL can only come from
                           // the handle or the name.
                           return vdb_admin_table_create(a, n, t, nullptr, 0);
                         }};
  // A real descriptor, so that the two family calls below are refused for their handle or name and
  // not for a missing family.
  vdb_columndesc family = descriptors.Make("f");
  for (size_t i = 0; i < std::size(kCalls); ++i) {
    SCOPED_TRACE(i);
    // Each step mends the argument refused before it: nothing given, then a handle without a name,
    // then a name that maps to no path.
    EXPECT_EQ(kCalls[i](nullptr, nullptr, nullptr), EINVAL);
    EXPECT_EQ(kCalls[i](admin, "ns", nullptr), EINVAL);
    EXPECT_EQ(kCalls[i](admin, "ns", "no-mapping-for-this"), EINVAL);
  }
  EXPECT_EQ(vdb_admin_table_add_column_family(nullptr, nullptr, "/t", family), EINVAL);
  EXPECT_EQ(vdb_admin_table_modify_column_family(admin, nullptr, nullptr, family), EINVAL);
  // The refusals came before any create request went to the server.
  EXPECT_EQ(cluster.Count(Table(TableCreateProc)), 0u);
}

TEST_F(Admin, EnabledIsTheClientsOwnFlagAndOltComesFromTheAttributes) {
  cluster.CreateTable("/t");
  // The records returned are the table's tablets; the first one supplies the table's id for the
  // request below.
  const FidMsg olt = cluster.CreateTable("/olt")[0].table();
  AttrModifyRequest makeOlt;
  *makeOlt.mutable_table() = olt;
  makeOlt.mutable_attr()->set_isolt(true);
  // The attribute is set at the server directly, since the test wants the client to learn of it
  // from there.
  ASSERT_EQ(cluster.Execute<AttrModifyResponse>(Table(AttrModifyProc), makeOlt).status(), 0);
  EXPECT_EQ(vdb_admin_table_enabled(admin, nullptr, "/t"), 0);
  // Counted after the first enabled call, so that whatever it took to open the table is left out
  // of the comparison below.
  const size_t calls = cluster.Calls().size();
  EXPECT_EQ(vdb_admin_table_disable(admin, nullptr, "/t"), 0);
  EXPECT_EQ(vdb_admin_table_enabled(admin, nullptr, "/t"), VDB_ANSWER_NO);
  EXPECT_EQ(hb_admin_table_enabled(admin, nullptr, "/t"), VDB_ANSWER_NO);
  EXPECT_EQ(hb_admin_table_enable(admin, nullptr, "/t"), 0);
  EXPECT_EQ(vdb_admin_table_enabled(admin, nullptr, "/t"), 0);
  EXPECT_EQ(cluster.Calls().size(), calls);  // Nothing was sent.

  // VDB_ANSWER_NO is a plain "no", distinct from 0 for "yes" and from the errno values below.
  EXPECT_EQ(vdb_admin_table_isolt(admin, nullptr, "/t"), VDB_ANSWER_NO);
  EXPECT_EQ(vdb_admin_table_isolt(admin, nullptr, "/olt"), 0);

  using Call = int32_t (*)(vdb_admin_t, const char*, const char*);
  for (Call call : {Call{vdb_admin_table_enabled}, Call{vdb_admin_table_disable},
                    Call{vdb_admin_table_enable}, Call{vdb_admin_table_isolt}}) {
    EXPECT_EQ(call(admin, nullptr, "/missing"), ENOENT);
  }
  cluster.Put("/file", "x");
  // A path that exists but holds no table is EINVAL here, although the exists call accepts it.
  EXPECT_EQ(vdb_admin_table_enabled(admin, nullptr, "/file"), EINVAL);
}

TEST_F(Admin, DeleteRemovesWhateverIsAtThePathButNoTree) {
  cluster.CreateTable("/t");
  cluster.Put("/dir/file", "x");
  EXPECT_EQ(vdb_admin_table_enabled(admin, nullptr, "/t"), 0);  // Cached now.
  EXPECT_EQ(vdb_admin_table_delete(admin, nullptr, "/t"), 0);
  EXPECT_FALSE(cluster.Exists("/t"));
  // The table was opened before the delete, so ENOENT shows that the client no longer answers from
  // what it had cached.
  EXPECT_EQ(vdb_admin_table_enabled(admin, nullptr, "/t"), ENOENT);
  EXPECT_EQ(hb_admin_table_delete(admin, nullptr, "/t"), ENOENT);
  // The directory still holds a file, so the delete fails and leaves both in place.
  EXPECT_EQ(vdb_admin_table_delete(admin, nullptr, "/dir"), ENOTEMPTY);
  EXPECT_TRUE(cluster.Exists("/dir/file"));
  // Expiring a path that was never opened, and where nothing exists, still succeeds.
  EXPECT_EQ(vdb_admin_table_expire(admin, nullptr, "/never-opened"), 0);
}

// Three families cover the cases: f sets two attributes, g sets none, and h sets two others, one
// of them to zero.
TEST_F(Admin, CreateSendsEachFamilyWithExactlyTheAttributesSet) {
  cluster.MakeDir("/tables");
  vdb_columndesc f = descriptors.Make("f");
  ASSERT_EQ(vdb_coldesc_set_maxversions(f, 3), 0);
  ASSERT_EQ(vdb_coldesc_set_ttl(f, -1), 0);
  vdb_columndesc g = descriptors.Make("g");
  vdb_columndesc h = descriptors.Make("h");
  // Any difference between 2 and 1 is lost on the way: the request below carries inmemory as true.
  ASSERT_EQ(hb_coldesc_set_inmemory(h, 2), 0);
  // An explicit 0 must travel as a set field, unlike f's minversions, which is never set and must
  // be absent.
  ASSERT_EQ(vdb_coldesc_set_minversions(h, 0), 0);
  const vdb_columndesc families[] = {f, g, h};

  ASSERT_EQ(vdb_admin_table_create(admin, "ignored", "/tables/t", families, 3), 0);
  EXPECT_EQ(cluster.Stat("/tables/t").attr.type(), FTKvstore);
  EXPECT_THAT(Families("/tables/t"), ElementsAre("f", "g", "h"));
  const auto creates = cluster.Calls(Table(TableCreateProc));
  ASSERT_EQ(creates.size(), 1u);
  // The request names only the last path component, "t", not the whole path. The mode is printed
  // in decimal: 420 is octal 0644.
  EXPECT_THAT(Decoded("TableCreateRequest", creates[0].request),
              testing::AllOf(testing::HasSubstr("name: \"t\""), testing::HasSubstr("mode: 420")));

  const auto requests = cluster.Calls(Table(ColumnFamilyCreateProc));
  // Fatal, because the three requests are indexed next. They are expected one per family, in the
  // order of the array.
  ASSERT_EQ(requests.size(), 3u);
  const std::string sent[] = {Decoded("ColumnFamilyCreateRequest", requests[0].request),
                              Decoded("ColumnFamilyCreateRequest", requests[1].request),
                              Decoded("ColumnFamilyCreateRequest", requests[2].request)};
  EXPECT_THAT(sent[0], testing::HasSubstr("maxversions: 3"));
  EXPECT_THAT(sent[0], testing::HasSubstr("ttl: -1"));
  EXPECT_THAT(sent[0], testing::Not(testing::HasSubstr("minversions")));
  EXPECT_THAT(sent[0], testing::Not(testing::HasSubstr("inmemory")));
  for (const char* field : {"maxversions", "minversions", "ttl", "inmemory"}) {
    EXPECT_THAT(sent[1], testing::Not(testing::HasSubstr(field))) << field;
  }
  EXPECT_THAT(sent[2], testing::HasSubstr("inmemory: true"));
  EXPECT_THAT(sent[2], testing::HasSubstr("minversions: 0"));
  EXPECT_THAT(sent[2], testing::Not(testing::HasSubstr("maxversions")));
}

// Creating over an existing table succeeds: f is already there and is passed over, g is added, and
// a call without families changes nothing.
TEST_F(Admin, CreateKeepsAnExistingTableAndSkipsFamiliesItHas) {
  cluster.CreateTable("/t", {.families = {{1, "f"}}});
  const vdb_columndesc families[] = {descriptors.Make("f"), descriptors.Make("g")};
  EXPECT_EQ(vdb_admin_table_create(admin, nullptr, "/t", families, 2), 0);
  EXPECT_THAT(Families("/t"), ElementsAre("f", "g"));
  EXPECT_EQ(vdb_admin_table_create(admin, nullptr, "/t", nullptr, 0), 0);
  EXPECT_EQ(cluster.Count(Table(TableCreateProc)), 2u);
}

TEST_F(Admin, AFailingFamilyEndsTheCreateAndKeepsWhatWasMade) {
  // The first family request passes and the second fails, so "a" is made, "b" is refused with
  // EPERM and "c" is never asked for. That gives the count of 2 below, and nothing is rolled back.
  cluster.On(Table(ColumnFamilyCreateProc)).After(1).Once().Fail(EPERM);
  const vdb_columndesc families[] = {descriptors.Make("a"), descriptors.Make("b"),
                                     descriptors.Make("c")};
  EXPECT_EQ(vdb_admin_table_create(admin, nullptr, "/t", families, 3), EPERM);
  EXPECT_THAT(Families("/t"), ElementsAre("a"));
  EXPECT_EQ(cluster.Count(Table(ColumnFamilyCreateProc)), 2u);
}

TEST_F(Admin, CreateRefusesMissingDescriptorsBeforeMakingAnything) {
  // The hole comes after a valid descriptor, so the whole array has to be checked before the table
  // is made; otherwise /t would exist at the end.
  const vdb_columndesc withHole[] = {descriptors.Make("a"), nullptr};
  EXPECT_EQ(vdb_admin_table_create(admin, nullptr, "/t", nullptr, 1), EINVAL);
  EXPECT_EQ(vdb_admin_table_create(admin, nullptr, "/t", withHole, 2), EINVAL);
  EXPECT_EQ(vdb_admin_table_add_column_family(admin, nullptr, "/t", nullptr), EINVAL);
  EXPECT_FALSE(cluster.Exists("/t"));
}

// A table is made by the operation layer, which checks the parent, then its kind, then the name,
// and says why it refused; the admin adds its own line.
TEST_F(Admin, CreateRefusesAParentThatIsNoDirectoryAndAPathWithoutAName) {
  cluster.Put("/file", "x");
  cluster.MakeDir("/dir");
  const struct {
    const char* path;
    int32_t result;
    const char* line;
  } kCases[] = {
      {"/file/t", EINVAL, "CreateTable failed invalid parent path not a directory /file/t"},
      {"/dir/", EINVAL, "CreateTable failed, Cannot set name for the table /dir/"},
      {"/nowhere/t", ENOENT, "CreateTable failed to get Parent fid for path /nowhere/t"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    // In scope before the call, because the reasons for the refusal are read back from its text.
    const TraceFile trace;
    EXPECT_EQ(vdb_admin_table_create(admin, nullptr, c.path, nullptr, 0), c.result);
    EXPECT_THAT(trace.Text(), testing::HasSubstr(c.line));
    EXPECT_THAT(trace.Text(), testing::HasSubstr("CreateTable failed with error: "));
  }
  EXPECT_EQ(cluster.Count(Table(TableCreateProc)), 0u);
}

TEST_F(Admin, FamiliesAreAddedAndModifiedOnAnExistingTable) {
  const FidMsg table = cluster.CreateTable("/t")[0].table();
  vdb_columndesc g = descriptors.Make("g");
  EXPECT_EQ(vdb_admin_table_add_column_family(admin, nullptr, "/t", g), 0);
  // Adding a family twice is an error here, whereas a create passes over the families that the
  // table already has.
  EXPECT_EQ(hb_admin_table_add_column_family(admin, nullptr, "/t", g), EEXIST);
  EXPECT_THAT(Families("/t"), ElementsAre("default", "g"));

  // The same descriptor is reused; the attribute set now is what the modify request has to carry.
  ASSERT_EQ(vdb_coldesc_set_maxversions(g, 5), 0);
  EXPECT_EQ(vdb_admin_table_modify_column_family(admin, nullptr, "/t", g), 0);
  const auto modifies = cluster.Calls(Table(ColumnFamilyModifyProc));
  ASSERT_EQ(modifies.size(), 1u);
  const std::string sent = Decoded("ColumnFamilyModifyRequest", modifies[0].request);
  EXPECT_THAT(sent, testing::HasSubstr("cfname: \"g\""));
  EXPECT_THAT(sent, testing::HasSubstr("maxversions: 5"));
  EXPECT_THAT(sent, testing::Not(testing::HasSubstr("securitypolicytagop")));
  ColumnFamilyAttr stored;
  const minicluster::TableRecord record = cluster.Table(table);
  // The cluster keeps a family's attributes serialized, so the right one is found by name and
  // parsed to show that the change was stored and not merely sent.
  for (const auto& family : record.families()) {
    if (family.name() == "g") stored.ParseFromString(family.attr());
  }
  EXPECT_EQ(stored.schfamily().maxversions(), 5);

  EXPECT_EQ(vdb_admin_table_add_column_family(admin, nullptr, "/missing", g), ENOENT);
  EXPECT_EQ(hb_admin_table_modify_column_family(admin, nullptr, "/missing", g), ENOENT);
}

// Uses no fixture, since the test creates and destroys the connection and the admin itself.
TEST(AdminHandle, DestroyCallsBackOnAWorkerThread) {
  MiniCluster cluster;
  vdb_connection_t conn = nullptr;
  ASSERT_EQ(vdb_connection_create("default", nullptr, &conn, nullptr), 0);
  vdb_admin_t admin = nullptr;
  EXPECT_EQ(vdb_admin_create(nullptr, &admin), EINVAL);
  EXPECT_EQ(vdb_admin_create(conn, nullptr), EINVAL);
  // Neither refused create wrote to the output handle.
  EXPECT_EQ(admin, nullptr);
  ASSERT_EQ(hb_admin_create(conn, &admin), 0);
  const Called done = DestroyAdmin(admin);
  EXPECT_EQ(done.err, 0);
  // Only the handle's value is compared; the admin behind it has been destroyed by now.
  EXPECT_EQ(done.handle, admin);
  EXPECT_NE(done.thread, std::this_thread::get_id());

  // Without a handle the callback hears of it at once, here.
  std::promise<Called> refused;
  // The call itself returns 0 even without a handle; the EINVAL reaches the caller only through
  // the callback.
  EXPECT_EQ(hb_admin_destroy(nullptr, Fulfil, &refused), 0);
  const Called now = refused.get_future().get();
  EXPECT_EQ(now.err, EINVAL);
  EXPECT_EQ(now.handle, nullptr);
  EXPECT_EQ(now.thread, std::this_thread::get_id());
  // With neither a handle nor a callback there is nobody to tell, and the call still returns 0.
  EXPECT_EQ(vdb_admin_destroy(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(vdb_connection_destroy(conn), 0);
}

}  // namespace
}  // namespace vekt::fs
