// Start-up of the transport: which slots of the hook table it fills for each setting of
// VEKT_RDMA_SUPPORT and each set of libraries a host may have, and the hooks that are complete in
// themselves.
#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "rdma/hooks/server_helper.h"
#include "rdma/server/rdma_server.h"
#include "tests/rdma/soft_servers.h"
#include "tests/support/sandbox/paths.h"

namespace vekt::fs {
namespace {

// Runs start-up against a temporary folder of library links and checks the hook table it leaves
// behind, then calls hooks directly to check the pairing of buffer lists and the registration of
// an instance's memory. Each start-up case sets the environment and the links first, since both
// are read during the run, and expects no slot, the two administrative ones or the full set. The
// hook table and the environment belong to the whole process, so the fixture clears them after
// each start-up test.
enum class Filled { None, AdminOnly, All };

// How many slots are set, of all but the flag.
int SlotsSet(const RdmaHelper& table) {
  // Listed by hand: a slot added to RdmaHelper has to be added here, and the 21 expected for a
  // full table raised with it, or the new slot goes unchecked.
  const void* const slots[] = {
      reinterpret_cast<const void*>(table.InitRdmaServerFunc),
      reinterpret_cast<const void*>(table.GetRdmaServerFunc),
      reinterpret_cast<const void*>(table.DumpServerInfoFunc),
      reinterpret_cast<const void*>(table.ListEndPointFunc),
      reinterpret_cast<const void*>(table.RegisterMemoryFunc),
      reinterpret_cast<const void*>(table.GetRdmaMemoryFunc),
      reinterpret_cast<const void*>(table.AddRdmaConnectionFunc),
      reinterpret_cast<const void*>(table.RemoveRdmaConnectionFunc),
      reinterpret_cast<const void*>(table.RdmaConnectFunc),
      reinterpret_cast<const void*>(table.RdmaDisconnectFunc),
      reinterpret_cast<const void*>(table.SetRdmaAccessInfoFunc),
      reinterpret_cast<const void*>(table.GetRdmaAccessInfoFunc),
      reinterpret_cast<const void*>(table.RdmaAccessInfoLeftOutFunc),
      reinterpret_cast<const void*>(table.RdmaReadFunc),
      reinterpret_cast<const void*>(table.RdmaWriteFunc),
      reinterpret_cast<const void*>(table.IsRdmaReadyFunc),
      reinterpret_cast<const void*>(table.RdmaEndPointInfoFunc),
      reinterpret_cast<const void*>(table.PrepareRdmaIovecsFunc),
      reinterpret_cast<const void*>(table.OncSendRdmaReplyFunc),
      reinterpret_cast<const void*>(table.OncSendRdmaReadFunc),
      reinterpret_cast<const void*>(table.OncSendRdmaErrReplyFunc),
  };
  int set = 0;
  for (const void* slot : slots) set += slot != nullptr;
  return set;
}

struct StartUpCase {
  const char* name;
  const char* support;  // Null: unset.
  // The library names present, each a link to the software layer or, with a leading '-', to a
  // library holding only the verbs functions.
  std::vector<std::string> libraries;
  Filled filled;
  const char* printed;  // What standard error shows, "" for nothing.
};

class StartUp : public ::testing::TestWithParam<StartUpCase> {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char pattern[] = "/tmp/rdma-libs-XXXXXX";
    folder_ = mkdtemp(pattern);
  }
  void TearDown() override {
    *g_RdmaHelper = RdmaHelper{};
    unsetenv("VEKT_RDMA_SUPPORT");
    unsetenv("VEKT_RDMA_TRACE_LEVEL");
    // Removes the links themselves and does not follow them, so the built libraries stay.
    std::filesystem::remove_all(folder_);
  }
  // "-libibverbs.so" makes a link named libibverbs.so to librdma_verbs_only.so. create_symlink
  // throws if the name exists, so a test links each name once.
  void Link(const std::string& name) {
    const std::string lib = vekt::test::BuildDir() + "/lib/";
    const bool verbsOnly = name[0] == '-';
    std::filesystem::create_symlink(
        lib + (verbsOnly ? "librdma_verbs_only.so" : "libvekt_soft_verbs.so"),
        folder_ / name.substr(verbsOnly ? 1 : 0));
  }
  // One start-up, returning what it wrote to standard error. It may run several times in a test,
  // each run reading the environment afresh.
  std::string Run() {
    ::testing::internal::CaptureStderr();
    InitRdmaHelperFrom(folder_.c_str(), /*useStdErrForTrace=*/false);
    return ::testing::internal::GetCapturedStderr();
  }

  std::filesystem::path folder_;
};

TEST_P(StartUp, FillsTheSlotsItsLibrariesAllow) {
  const StartUpCase& c = GetParam();
  // Null leaves the variable unset, which is not the same as setting it to "": the cases Unset and
  // Empty expect opposite results.
  if (c.support != nullptr) setenv("VEKT_RDMA_SUPPORT", c.support, 1);
  for (const std::string& name : c.libraries) Link(name);
  const std::string printed = Run();

  const RdmaHelper& table = *g_RdmaHelper;
  switch (c.filled) {
    case Filled::None:
      EXPECT_EQ(SlotsSet(table), 0);
      break;
    case Filled::AdminOnly:
      // The count together with the two named slots proves that these two are set and no others.
      EXPECT_EQ(SlotsSet(table), 2);
      EXPECT_NE(table.DumpServerInfoFunc, nullptr);
      EXPECT_NE(table.ListEndPointFunc, nullptr);
      break;
    case Filled::All:
      EXPECT_EQ(SlotsSet(table), 21);
      EXPECT_NE(_rdma_create_id, nullptr);
      EXPECT_NE(_rdma_destroy_event_channel, nullptr);
      break;
  }
  EXPECT_EQ(table.isRdmaLibrariesLoaded, c.filled == Filled::All);
  if (*c.printed == '\0') {
    EXPECT_EQ(printed, "");
  } else {
    EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    EXPECT_NE(printed.back(), '\n');  // The loader's text, as it stands.
  }
}

const std::vector<std::string> kAllFour = {"libibverbs.so", "librdmacm.so", "libibverbs.so.1",
                                           "librdmacm.so.1"};

// Only an unset variable or the exact text "false" turns the transport off; "FALSE", "" and even
// "0" leave it on, and Zero stops at the administrative slots because no library is linked.
// TwoOfOneLibrary shows that two names found are enough, whichever they are, as long as the
// functions are there. NoConnectionManager also has two names, but its libraries lack
// rdma_create_id, and the printed error names that function.
INSTANTIATE_TEST_SUITE_P(
    Settings, StartUp,
    ::testing::Values(
        StartUpCase{"Unset", nullptr, kAllFour, Filled::None, ""},
        StartUpCase{"False", "false", kAllFour, Filled::None, ""},
        StartUpCase{"UpperCaseFalse", "FALSE", kAllFour, Filled::All, ""},
        StartUpCase{"Empty", "", kAllFour, Filled::All, ""},
        StartUpCase{"Zero", "0", {}, Filled::AdminOnly, ""},
        StartUpCase{"OneLibrary", "true", {"libibverbs.so.1"}, Filled::AdminOnly, ""},
        StartUpCase{
            "TwoOfOneLibrary", "true", {"libibverbs.so", "libibverbs.so.1"}, Filled::All, ""},
        StartUpCase{"NoConnectionManager",
                    "true",
                    {"-libibverbs.so", "-libibverbs.so.1"},
                    Filled::AdminOnly,
                    "rdma_create_id"}),
    [](const ::testing::TestParamInfo<StartUpCase>& info) { return std::string(info.param.name); });

// A TEST_F on a parameterised fixture has no parameter, so GetParam must not be called here.
TEST_F(StartUp, TraceLevelComesFromTheEnvironment) {
  setenv("VEKT_RDMA_SUPPORT", "1", 1);
  for (const std::string& name : kAllFour) Link(name);
  const struct {
    const char* value;
    int level;
  } cases[] = {{"4", 4}, {"2x", 2}, {"debug", 0}};
  for (const auto& c : cases) {
    setenv("VEKT_RDMA_TRACE_LEVEL", c.value, 1);
    // The message repeats the value as it was set, while the level is its leading number: "2x"
    // prints as "2x" and gives 2, and "debug" has no digits and gives 0.
    EXPECT_EQ(Run(), std::string("Env VEKT_RDMA_TRACE_LEVEL set to ") + c.value + "\n");
    EXPECT_EQ(g_TraceLevel, c.level) << c.value;
  }
  // A later run with the variable gone sets the level back, and says nothing.
  unsetenv("VEKT_RDMA_TRACE_LEVEL");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(g_TraceLevel, 0);
}

TEST(PrepareRdmaIovecs, PairsPiecesWithinOneEntryOfEachList) {
  static char local[64];
  static char remote[64];
  struct Case {
    std::vector<size_t> localLengths;
    std::vector<size_t> remoteLengths;
    // Each piece: local entry and offset, remote entry and offset, length.
    std::vector<std::array<size_t, 5>> pieces;
  };
  // In the first case the first piece is min(10, 4) = 4 bytes and ends remote entry 0. The 6 bytes
  // left of local entry 0 go to the start of remote entry 1, and local entry 1 fills its last 6.
  // In the second case the empty entries are stepped over and yield no piece of length 0.
  const Case cases[] = {
      {{10, 6}, {4, 12}, {{0, 0, 0, 0, 4}, {0, 4, 1, 0, 6}, {1, 0, 1, 6, 6}}},
      {{0, 6}, {0, 12, 0}, {{1, 0, 1, 0, 6}}},
      {{16}, {4, 6}, {{0, 0, 0, 0, 4}, {0, 4, 1, 0, 6}}},  // The rest of the local list stays.
      {{}, {8}, {}},
      {{8}, {}, {}},
      {{3, 3, 3}, {9}, {{0, 0, 0, 0, 3}, {1, 0, 0, 3, 3}, {2, 0, 0, 6, 3}}},  // Never merged.
  };
  for (const Case& c : cases) {
    auto lay = [](const std::vector<size_t>& lengths, char* base) {
      std::vector<iovec> list;
      size_t at = 0;
      for (size_t length : lengths) {
        list.push_back({base + at, length});
        // Lengths 3, 3, 3 start at offsets 0, 4 and 8.
        at += length + 1;  // Apart, so that a merge would show.
      }
      return list;
    };
    std::vector<iovec> l = lay(c.localLengths, local);
    std::vector<iovec> r = lay(c.remoteLengths, remote);
    // Each piece uses up an entry of one list or the other, so there can be no more pieces than
    // entries in both lists together.
    std::vector<iovec> lOut(l.size() + r.size() + 1);
    std::vector<iovec> rOut(lOut.size());
    // Starts at a value no case expects, so a call that leaves the count unwritten fails.
    int n = -1;
    EXPECT_EQ(RdmaServerHelper::PrepareRdmaIovecs(l.data(), static_cast<int>(l.size()), r.data(),
                                                  static_cast<int>(r.size()), lOut.data(),
                                                  rOut.data(), &n),
              0);
    // Must stop the test on a mismatch, because the loop below indexes `pieces` by n.
    ASSERT_EQ(n, static_cast<int>(c.pieces.size()));
    for (int i = 0; i < n; i++) {
      const auto& [le, lo, re, ro, length] = c.pieces[i];
      EXPECT_EQ(lOut[i].iov_base, static_cast<char*>(l[le].iov_base) + lo) << i;
      EXPECT_EQ(rOut[i].iov_base, static_cast<char*>(r[re].iov_base) + ro) << i;
      EXPECT_EQ(lOut[i].iov_len, length) << i;
      EXPECT_EQ(rOut[i].iov_len, length) << i;
    }
  }
}

constexpr int kStartupIid = 21;

class MemoryOfAnInstance : public SoftServers {};

// The first range of an instance is the one its servers register, whether they exist already or
// come later; a second range is never registered.
TEST_F(MemoryOfAnInstance, FirstRangeWinsAndReachesLaterServers) {
  Devices(1, 0);
  // Static, because the fixture destroys the server only after the test body has returned, and the
  // server's registration still refers to this memory until then.
  static char first[8192];
  static char second[8192];
  const int before = soft_->mrsRegistered;
  // No server has been built at this index yet; the range is remembered for the instance, and the
  // server built below takes it over.
  RdmaServerHelper::RegisterMemory(kStartupIid, first, sizeof(first));
  rpc_rdma_attrs attrs = Regular(0);
  RdmaServerHelper::InitRdmaServer(kStartupIid, 0, 0, const_cast<uint32_t*>(&kDeviceIp), 1, &attrs);
  RdmaServer* server = RdmaServerHelper::GetRdmaServer(kStartupIid, 0);
  ASSERT_NE(server, nullptr);
  servers_.emplace_back(server);  // Destroyed by the fixture.
  EXPECT_EQ(server->mr.start, first);
  const int registered = soft_->mrsRegistered - before;
  EXPECT_GT(registered, 0);

  RdmaServerHelper::RegisterMemory(kStartupIid, second, sizeof(second));
  // The server exists by now, so an accepted second range would have raised the count at once.
  EXPECT_EQ(soft_->mrsRegistered - before, registered);
  void* start = nullptr;
  size_t len = 0;
  RdmaServerHelper::GetRdmaMemory(kStartupIid, &start, &len);
  EXPECT_EQ(start, first);
  EXPECT_EQ(len, sizeof(first));
  EXPECT_EQ(RdmaServerHelper::GetRdmaServer(kStartupIid, 1), nullptr);
}

// A server that cannot be set up is neither published nor kept.
TEST_F(MemoryOfAnInstance, UnbuiltServerIsNotPublished) {
  Devices(0, -1);  // No device at all.
  rpc_rdma_attrs attrs = Regular(0);
  // The failure is seen through the lookup that follows, which must find nothing under this index.
  RdmaServerHelper::InitRdmaServer(kStartupIid, 2, 0, const_cast<uint32_t*>(&kDeviceIp), 1, &attrs);
  EXPECT_EQ(RdmaServerHelper::GetRdmaServer(kStartupIid, 2), nullptr);
}

}  // namespace
}  // namespace vekt::fs
