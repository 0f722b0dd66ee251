// The exported names of the request functions, and the hb_ names giving what their twins give.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <vekt/table.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <string>

#include "proto/dbserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "tests/api/table/request_rig.h"

namespace vekt::fs {
namespace {

// Checks the library's exported request names in two ways: by listing the dynamic symbols of the
// loaded shared object with nm, and by calling hb_ functions against the mini cluster. The listing
// is compared exactly for the vdb_ get and multiget names, and by presence for the names that must
// exist under both prefixes. The second test passes handles between hb_ and vdb_ functions, so it
// also shows that the two sets work on the same objects.
std::set<std::string> DefinedNames() {
  Dl_info info = {};
  // The address of one known function leads to the file it was loaded from, so the test inspects
  // the library it really runs against and needs no path of its own.
  EXPECT_NE(dladdr(reinterpret_cast<void*>(&vdb_get_create), &info), 0);
  std::set<std::string> names;
  const std::string command = std::string("nm -D --defined-only ") + info.dli_fname;
  // If nm cannot be started the set stays empty, and the caller's comparison with the expected
  // names fails.
  if (FILE* out = popen(command.c_str(), "r")) {
    char line[512];
    while (fgets(line, sizeof line, out) != nullptr) {
      std::string text(line);
      text.erase(text.find_last_not_of('\n') + 1);
      // The name is the last field of a line such as "0000000000001a20 T vdb_get_send@@V". If
      // there is no space, rfind gives npos, adding 1 wraps to 0, and the whole line is kept.
      text = text.substr(text.rfind(' ') + 1);
      // When the name has no "@", find returns npos and substr keeps the whole name.
      names.insert(text.substr(0, text.find('@')));  // Without the version node.
    }
    // Closing the pipe yields the exit status of nm, so a run that failed after printing some
    // names is still noticed.
    EXPECT_EQ(pclose(out), 0);
  }
  return names;
}

TEST(RequestNames, TheSharedObjectExportsEachGetAndEveryHbaseRequestName) {
  // Compared as a whole set. It holds vdb_multiget_get_batch_size, which the list below leaves
  // out, so no hb_ twin is asked for.
  const std::set<std::string> kGets = {"vdb_get_create",
                                       "vdb_get_send",
                                       "vdb_get_set_table",
                                       "vdb_get_set_namespace",
                                       "vdb_get_destroy",
                                       "vdb_get_set_row",
                                       "vdb_get_add_column",
                                       "vdb_get_set_filter",
                                       "vdb_get_set_num_versions",
                                       "vdb_get_set_timestamp",
                                       "vdb_get_set_timerange",
                                       "vdb_multiget_create",
                                       "vdb_multiget_get_batch_size",
                                       "vdb_multiget_send",
                                       "vdb_multiget_set_table",
                                       "vdb_multiget_set_namespace",
                                       "vdb_multiget_destroy",
                                       "vdb_multiget_set_row",
                                       "vdb_multiget_add_column",
                                       "vdb_multiget_set_filter",
                                       "vdb_multiget_set_num_versions",
                                       "vdb_multiget_set_timestamp",
                                       "vdb_multiget_set_timerange"};
  // Stored without a prefix because each entry is looked up twice, once as hb_ and once as vdb_.
  const char* const kHbase[] = {"get_create",
                                "get_send",
                                "get_set_table",
                                "get_set_namespace",
                                "get_destroy",
                                "get_set_row",
                                "get_add_column",
                                "get_set_filter",
                                "get_set_num_versions",
                                "get_set_timestamp",
                                "get_set_timerange",
                                "multiget_create",
                                "multiget_send",
                                "multiget_set_table",
                                "multiget_set_namespace",
                                "multiget_destroy",
                                "multiget_set_row",
                                "multiget_add_column",
                                "multiget_set_filter",
                                "multiget_set_num_versions",
                                "multiget_set_timestamp",
                                "multiget_set_timerange",
                                "put_create",
                                "delete_create",
                                "increment_create",
                                "append_create",
                                "mutation_send",
                                "mutation_destroy",
                                "mutation_set_namespace",
                                "mutation_set_table",
                                "mutation_set_bufferable",
                                "mutation_set_row",
                                "mutation_set_durability",
                                "put_add_cell",
                                "put_add_column",
                                "put_add_ts_column",
                                "delete_add_column",
                                "delete_add_column_exact",
                                "delete_set_timestamp",
                                "increment_add_column",
                                "append_add_column",
                                "scanner_create",
                                "scanner_next",
                                "scanner_destroy",
                                "scanner_set_table",
                                "scanner_set_namespace",
                                "scanner_set_start_row",
                                "scanner_set_end_row",
                                "scanner_set_num_versions",
                                "scanner_set_num_max_rows",
                                "scanner_set_filter",
                                "scanner_add_column",
                                "scanner_set_timestamp",
                                "scanner_set_timerange"};
  // Guards the list itself: a name dropped from it by mistake would otherwise only make the test
  // check less.
  ASSERT_EQ(std::size(kHbase), 54u);
  const std::set<std::string> defined = DefinedNames();
  std::set<std::string> gets;
  for (const std::string& name : defined) {
    if (name.starts_with("vdb_get_") || name.starts_with("vdb_multiget_")) gets.insert(name);
  }
  // Equality works both ways, so a new vdb_get_ or vdb_multiget_ export fails here until it is
  // added to the expected set.
  EXPECT_EQ(gets, kGets);
  for (const char* name : kHbase) {
    EXPECT_TRUE(defined.contains(std::string("hb_") + name)) << name;
    EXPECT_TRUE(defined.contains(std::string("vdb_") + name)) << name;
  }
}

// Adds nothing to the rig and sets no split keys; it only gives these tests a suite name of their
// own.
class HbaseNames : public Requests {};

// Each hb_ name answers as its twin, the three conversions included.
TEST_F(HbaseNames, AnswerAsTheirTwins) {
  hb_get_t get = nullptr;
  ASSERT_EQ(hb_get_create(B("k"), 1, &get), 0);
  // A refused setting must leave the get usable: it is sent further down and succeeds.
  EXPECT_EQ(hb_get_set_timestamp(get, -1), EINVAL);
  EXPECT_EQ(hb_get_add_column(get, B("cf"), 0, nullptr, 0), EINVAL);
  EXPECT_EQ(hb_get_set_table(get, kTable, 2), 0);
  const Outcome o = Send(get);  // A get made by one name is sent by the other.
  // No row "k" has been written, so this also shows that a get that finds nothing is not an error.
  EXPECT_EQ(o.err, 0);
  EXPECT_EQ(hb_get_destroy(get), 0);

  // Three rows are one more than the batch limit set on the scanner below, so a limit that was
  // ignored would show.
  for (const char* key : {"r1", "r2", "r3"}) {
    vdb_put_t put = Put(key);
    for (int64_t ts : {1, 2}) {
      // The key doubles as the value. The put may borrow these bytes, which are string literals
      // and outlive it.
      ASSERT_EQ(vdb_put_add_ts_column(put, B("cf"), 2, B("q"), 1, B(key), 2, ts), 0);
    }
    ASSERT_EQ(Apply(put).err, 0);
  }
  hb_scanner_t scanner = nullptr;
  ASSERT_EQ(hb_scanner_create(client, &scanner), 0);
  // A range whose ends are equal holds no time stamp and is refused; the scanner is still used
  // afterwards.
  EXPECT_EQ(hb_scanner_set_timerange(scanner, 5, 5), EINVAL);
  EXPECT_EQ(hb_scanner_set_num_versions(scanner, -1), 0);  // 4294967295, sent as the int32 -1.
  // The count is 4294967298, and its low 32 bits are 2.
  EXPECT_EQ(hb_scanner_set_num_max_rows(scanner, (size_t{1} << 32) + 2), 0);  // 2 a batch.
  EXPECT_EQ(hb_scanner_set_table(scanner, kTable, 2), 0);
  Awaited awaited;
  ASSERT_EQ(hb_scanner_next(scanner, Awaited::Batch, &awaited), 0);
  const Outcome batch = awaited.Wait();
  EXPECT_EQ(batch.err, 0);
  // Two of the three rows: the narrowed limit took effect, where the full count would have let the
  // third row in.
  EXPECT_EQ(batch.rows.size(), 2u);
  const auto scans = cluster.Requests<ScanRequest>({ProgramId::DBServer, ScanProc});
  // Stops the test here if no scan was sent, since the next line reads the first element.
  ASSERT_FALSE(scans.empty());
  EXPECT_EQ(scans[0].constraint().maxversions(), -1);
  // A second collector is needed because the promise inside the first has already been fulfilled.
  Awaited gone;
  ASSERT_EQ(hb_scanner_destroy(scanner, Awaited::Gone, &gone), 0);
  // Destroying a scanner finishes through its callback, so the wait keeps the collector alive
  // until then.
  EXPECT_EQ(gone.Wait().err, 0);

  // This put is never sent; it only takes settings and is destroyed directly.
  hb_put_t put = nullptr;
  ASSERT_EQ(hb_put_create(B("k"), 1, &put), 0);
  EXPECT_EQ(hb_mutation_set_durability(put, DURABILITY_FSYNC_WAL), EOPNOTSUPP);
  EXPECT_EQ(hb_mutation_set_bufferable(put, false), 0);
  // The qualifier pointer is valid but its length is 0, and that alone is refused.
  EXPECT_EQ(hb_put_add_column(put, B("cf"), 2, B("q"), 0, B("v"), 1), EINVAL);
  // The column arguments are well formed, so what is refused is the handle: it is a put, and the
  // function wants a delete. The compiler accepts the call, so the kind is checked at run time.
  EXPECT_EQ(hb_delete_add_column_exact(put, B("cf"), 2, B("q"), 1, 1), EINVAL);
  EXPECT_EQ(hb_mutation_destroy(put), 0);
}

}  // namespace
}  // namespace vekt::fs
