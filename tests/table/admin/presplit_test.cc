// Tables made with their key space divided in advance: which key sets are refused, and the
// tablets that the others leave, checked against the table service's own records.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "proto/dbserver.pb.h"
#include "proto/fileserver.pb.h"
#include "tests/table/admin/admin_rig.h"

namespace vekt::fs {
namespace {

using minicluster::TabletRecord;

// Whether Python's bytes ordering has the keys strictly ascending and none empty.
bool PythonAccepts(const std::vector<std::string>& keys) {
  // Each key goes to the script as one line of hex, so that zero bytes, newlines and bytes of 0x80
  // and above arrive whole. An empty key becomes an empty line, which keeps it apart from no key
  // at all: {} sends nothing and is accepted, {""} sends one newline and is refused.
  std::string input;
  for (const std::string& key : keys) {
    // Unsigned, since a signed char holding 0x80 would widen to a negative int and print as
    // ffffff80.
    for (const unsigned char c : key) input += StringPrintf("%02x", c);
    input += "\n";
  }
  // The piece after the last newline is dropped, so the list has one entry per key. The zip
  // compares neighbours only, so a single non-empty key has nothing to fail against.
  const std::string program =
      "import sys\n"
      "k=[bytes.fromhex(l.strip()) for l in sys.stdin.read().split('\\n')[:-1]]\n"
      "print('ok' if all(k) and all(a<b for a,b in zip(k,k[1:])) else 'bad')\n";
  const auto result = test::RunProgram({"python3", "-c", program}, input);
  // A script that could not run must not pass for a refused key set.
  if (result.status != 0) throw std::runtime_error(result.output);
  return result.output == "ok\n";
}

MiniCluster::Proc DirConnect() { return {ProgramId::FileServer, DirConnectProc}; }

class PreSplit : public testing::Test {
 protected:
  void SetUp() override {
    if (system("python3 -c '' 2>/dev/null") != 0) GTEST_SKIP() << "no python3";
    rig.directory = rig.cluster().MakeDir("/d");
  }
  int Create(const char* name, const std::vector<std::string>& keys, Fid* fid) {
    const std::vector<std::string_view> views(keys.begin(), keys.end());
    return rig.admin.CreatePreSplitTableRPC(name, rig.directory, nullptr, 0644, nullptr, nullptr,
                                            views, fid, -1);
  }

  AdminRig rig;
};

TEST_F(PreSplit, LeavesOneTabletPerKeyOrRefusesBeforeSending) {
  // Bytes compare as unsigned and a prefix sorts first, so 7f before 80 and ab before abc are
  // accepted and their reverses refused. The explicit lengths keep the zero-byte keys from being
  // cut at their first zero.
  const std::vector<std::vector<std::string>> kKeySets = {
      {},
      {"m"},
      {"a", "b", "c"},
      {"c", "a"},
      {"a", "a"},
      {"ab", "abc"},
      {"abc", "ab"},
      {"\x7f", "\x80"},
      {"\x80", "\x7f"},
      {""},
      {"a", ""},
      {std::string("\0", 1), std::string("\0\0", 2), "\xff"},
  };
  int n = 0;
  for (const auto& keys : kKeySets) {
    SCOPED_TRACE(n);
    rig.cluster().ClearCalls();
    const std::string name = "t" + std::to_string(n++);
    // Preset, so that a refused call can be seen to leave the caller's fid alone.
    Fid fid{9, 9, 9};
    const bool accepted = PythonAccepts(keys);
    const int err = Create(name.c_str(), keys, &fid);
    if (!accepted) {
      EXPECT_EQ(err, EINVAL);
      EXPECT_EQ(fid, Fid(9, 9, 9));
      EXPECT_TRUE(rig.cluster().Calls().empty());
      continue;
    }
    ASSERT_EQ(err, 0);
    EXPECT_EQ(rig.cluster().Stat("/d/" + name).fid.cinum(), fid.cinum);
    FidMsg table;
    fid.CopyTo(&table);
    const std::vector<TabletRecord> tablets = rig.cluster().Tablets(table);
    ASSERT_EQ(tablets.size(), keys.size() + 1);
    for (size_t i = 0; i < tablets.size(); ++i) {
      // Neighbours share a key and the outer ends are open: {"m"} gives one tablet from "" to "m"
      // and one from "m" to "".
      EXPECT_EQ(tablets[i].startkey(), i == 0 ? "" : keys[i - 1]);
      EXPECT_EQ(tablets[i].endkey(), i == keys.size() ? "" : keys[i]);
    }
    // Each craft names the container of the tablet made before it.
    const auto crafts =
        rig.cluster().Requests<TabletCraftRequest>(AdminRig::Table(TabletCraftProc));
    ASSERT_EQ(crafts.size(), keys.size());
    for (size_t i = 0; i < crafts.size(); ++i) {
      EXPECT_EQ(crafts[i].prevcid(), tablets[i].fid().cid());
      // Craft i makes tablet i + 1, which ends at keys[i + 1] if there is one. With a, b and c the
      // first two crafts carry an end key and the third, whose tablet is open-ended, has none.
      EXPECT_EQ(crafts[i].has_endkey(), i + 1 < keys.size());
    }
    const auto creates =
        rig.cluster().Requests<TableCreateRequest>(AdminRig::Table(TableCreateProc));
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_TRUE(creates[0].skipdirconnect());
    EXPECT_FALSE(creates[0].has_name());
    EXPECT_EQ(creates[0].has_endkeyforinitialtablet(), !keys.empty());
    EXPECT_EQ(rig.cluster().Count(DirConnect()), 1u);
  }
}

TEST_F(PreSplit, AFailedTabletLeavesWhatWasMadeAndLinksNothing) {
  // The first two crafts pass and the third fails, so the fourth key is never sent. The initial
  // tablet and the two crafted ones make the three counted below.
  rig.cluster().On(AdminRig::Table(TabletCraftProc)).After(2).Once().Fail(EIO);
  Fid fid{9, 9, 9};
  EXPECT_EQ(Create("t", {"b", "d", "f", "h"}, &fid), EIO);
  EXPECT_EQ(fid, Fid(9, 9, 9));
  // The failed call gives back no fid, so the table is known only from the requests.
  const auto crafts = rig.cluster().Requests<TabletCraftRequest>(AdminRig::Table(TabletCraftProc));
  ASSERT_EQ(crafts.size(), 3u);
  EXPECT_EQ(rig.cluster().Tablets(crafts[0].table()).size(), 3u);
  EXPECT_EQ(rig.cluster().Count(DirConnect()), 0u);
  EXPECT_FALSE(rig.cluster().Exists("/d/t"));
}

TEST_F(PreSplit, ATakenNameIsRefusedWhenTheTableIsLinked) {
  Fid first, second{9, 9, 9};
  ASSERT_EQ(Create("t", {"k"}, &first), 0);
  EXPECT_EQ(Create("t", {"k"}, &second), EEXIST);
  EXPECT_EQ(second, Fid(9, 9, 9));
  EXPECT_EQ(rig.cluster().Stat("/d/t").fid.cinum(), first.cinum);
  // The owner is the one asked for, and so is the mode.
  const auto creates = rig.cluster().Requests<TableCreateRequest>(AdminRig::Table(TableCreateProc));
  EXPECT_EQ(creates.back().sattr().mode(), 0644u);
  EXPECT_TRUE(creates.back().sattr().has_uid());
}

}  // namespace
}  // namespace vekt::fs
