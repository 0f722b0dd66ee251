// Batched and multi-tablet gets against the mini cluster, whose rows are written by its own writer
// and whose replies are cut by its own reader.
#include "table/ops/gets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "base/arena.h"
#include "client/process_startup.h"
#include "cluster/call/client_stats.h"
#include "cluster/containers/cid_cache.h"
#include "table/ops/get_calls.h"
#include "table/request/get.h"
#include "table/result/result.h"
#include "tests/support/manual_clock.h"
#include "tests/table/ops/ops_rig.h"

namespace vekt::fs {
namespace {

// A C get that counts what it lends: its key, filter and projection.
class CountedGet final : public VektCGet {
 public:
  StringRef* getKey() override {
    ++lent;
    return keyless ? nullptr : VektCGet::getKey();
  }
  void releaseKey(StringRef* key) override {
    ++returned;
    VektCGet::releaseKey(key);
  }
  FilterMsg* getFilterMsg() override {
    ++lent;
    return VektCGet::getFilterMsg();
  }
  void releaseFilterMsg(FilterMsg* msg) override {
    ++returned;
    VektCGet::releaseFilterMsg(msg);
  }
  ApiCommonRowConstraint* getRowConstraint() override {
    ++lent;
    return VektCGet::getRowConstraint();
  }
  void releaseRowConstraint(ApiCommonRowConstraint* rc) override {
    ++returned;
    VektCGet::releaseRowConstraint(rc);
  }

  int lent = 0;
  int returned = 0;
  bool keyless = false;  // lends no key, as an adapter that found no room for it
};

// Gets of keys, each reading every family or the one column given.
class Gets {
 public:
  Gets() = default;
  explicit Gets(const std::vector<std::string>& keys, const char* column = nullptr) {
    for (const std::string& key : keys) Add(key, column);
  }
  void Add(const std::string& key, const char* column = nullptr) {
    keys_.push_back(std::make_unique<std::string>(key));
    auto get = std::make_unique<CountedGet>();
    get->setRow(reinterpret_cast<const uint8_t*>(keys_.back()->data()), key.size());
    if (column != nullptr) {
      get->rowConstraint().addColumn("default", 7, reinterpret_cast<const uint8_t*>(column),
                                     strlen(column), true, 1, nullptr, 0);
    }
    list.push_back(get.get());
    owned_.push_back(std::move(get));
  }
  ~Gets() {
    // The chain outlives the results that point into it.
    Arena* chain = list.empty() ? nullptr : list.front()->getAllocator();
    owned_.clear();
    apiCommonFreeArenas(chain);
  }

  // The columns and values of request `i`'s result: "a=v b=w", "" for a row without cells.
  std::string Row(size_t i) const {
    const VektCResult* result = static_cast<VektCGet*>(list[i])->getResult();
    if (result == nullptr) return "(no result)";
    std::string text;
    for (int f = 0; f < result->getNumFam(); ++f) {
      for (uint32_t c = 0; c < result->getCFCellCount(f); ++c) {
        const VektCKeyValue* kv = result->getKeyValue(f, c);
        if (!text.empty()) text += ' ';
        text.append(reinterpret_cast<const char*>(kv->getQualifier()), kv->getQualLength());
        text += '=';
        text.append(reinterpret_cast<const char*>(kv->getValue()), kv->getValLength());
      }
    }
    return text;
  }

  // Whether every request lent each of its three values once and had it back.
  bool LentOnce() const {
    return std::all_of(owned_.begin(), owned_.end(),
                       [](const auto& get) { return get->lent == 3 && get->returned == 3; });
  }

  // Whether every request had back all it lent.
  bool Balanced() const {
    return std::all_of(owned_.begin(), owned_.end(),
                       [](const auto& get) { return get->lent == get->returned; });
  }

  void Keyless(size_t i) { owned_[i]->keyless = true; }

  std::vector<ApiCommonGet*> list;

 private:
  std::vector<std::unique_ptr<std::string>> keys_;
  std::vector<std::unique_ptr<CountedGet>> owned_;
};

std::vector<std::string> Keys(const char* prefix, int count) {
  std::vector<std::string> keys;
  char name[32];
  for (int i = 0; i < count; ++i) {
    snprintf(name, sizeof(name), "%s%03d", prefix, i);
    keys.emplace_back(name);
  }
  return keys;
}

// How many keys each request of `proc` carried, smallest first.
template <typename Request>
std::vector<int> KeysPerCall(MiniCluster& cluster, MiniCluster::Proc proc) {
  std::vector<int> counts;
  for (const Request& r : cluster.Requests<Request>(proc)) {
    if constexpr (std::is_same_v<Request, GetRequest>) {
      counts.push_back(r.keys_size());
    } else {
      int keys = 0;
      for (const GetRequest& each : r.requests()) keys += each.keys_size();
      counts.push_back(keys);
    }
  }
  std::sort(counts.begin(), counts.end());
  return counts;
}

// Every arena a call made is freed once its results are done with.
struct ArenaBalance {
  uint64_t made = ClientCounters().stgaalloc + ClientCounters().mtgaalloc;
  uint64_t freed = ClientCounters().aafree;
  bool Even() const {
    return ClientCounters().stgaalloc + ClientCounters().mtgaalloc - made ==
           ClientCounters().aafree - freed;
  }
};

// Gives row `k` of a tablet's reply `status` and takes its cells out of the reply's data, as a
// server that failed the row would send it.
void FailRow(GetResponse& reply, std::string& data, int k, int status) {
  GetResponse_Row& row = *reply.mutable_rows(k);
  uint32_t length = 0;
  for (const FamilyValueIndex& family : row.values()) length += family.length();
  const uint32_t at = row.offset();
  data.erase(at, length);
  for (GetResponse_Row& other : *reply.mutable_rows()) {
    if (other.offset() > at) other.set_offset(other.offset() - length);
  }
  row.clear_values();
  row.set_row_status(status);
  reply.set_respsz(static_cast<uint32_t>(data.size()));
}

template <typename Reply>
void EditReply(MiniCluster& cluster, MiniCluster::Proc proc,
               std::function<void(Reply&, std::string&)> edit) {
  cluster.On(proc).Once().EditBytes([edit](std::string& message, std::string& data) {
    Reply reply;
    reply.ParsePartialFromString(message);
    edit(reply, data);
    message = reply.SerializePartialAsString();
  });
}

class GetsTest : public testing::Test {
 protected:
  GetsTest() : rig({.splitKeys = {"m"}}) {
    for (const std::string& key : Keys("a", 101)) rig.Seed(key, "c", "v" + key);
    for (const char* key : {"b", "c", "x", "y"}) rig.Seed(key, "c", std::string("v") + key);
    rig.Seed("b", "d", "second");
    // Every tablet is known before the calls are counted.
    Gets warm({"a000", "x"});
    EXPECT_EQ(apiCommonGet(warm.list, false, rig.table, nullptr, false, true), 0);
    rig.cluster.ClearCalls();
  }

  OpsRig rig;
};

TEST_F(GetsTest, OneRpcPerRunOfAtMostAHundredKeysOfOneTablet) {
  const struct {
    const char* name;
    std::vector<std::string> keys;
    std::vector<int> perCall;
  } kCases[] = {
      {"100 of one tablet", Keys("a", 100), {100}},
      {"101 of one tablet", Keys("a", 101), {1, 100}},
      {"alternating tablets", {"b", "x", "c", "y"}, {1, 1, 1, 1}},
      {"runs of two", {"b", "c", "x", "y", "a000"}, {1, 2, 2}},
      {"none", {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    rig.cluster.ClearCalls();
    const ArenaBalance arenas;
    {
      Gets gets(c.keys);
      ASSERT_EQ(apiCommonGet(gets.list, true, rig.table, nullptr, false, true), 0);
      for (size_t i = 0; i < c.keys.size(); ++i) {
        EXPECT_EQ(gets.Row(i).substr(0, c.keys[i].size() + 3), "c=v" + c.keys[i]);
      }
    }
    EXPECT_EQ(KeysPerCall<GetRequest>(rig.cluster, GetProc), c.perCall);
    EXPECT_TRUE(arenas.Even());
  }
}

// What one reply's row statuses make of the call; the first reply of each case is edited.
TEST_F(GetsTest, RowStatusesOfAReplyDecideTheCall) {
  using Edit = std::function<void(GetResponse&, std::string&)>;
  const struct {
    const char* name;
    Edit edit;
    int result;
    std::vector<int> perCall;
  } kCases[] = {
      {"one row too big",
       [](GetResponse& r, std::string& d) { FailRow(r, d, 1, EFBIG); },
       0,
       {1, 3}},
      {"one row of another tablet",
       [](GetResponse& r, std::string& d) { FailRow(r, d, 2, ERANGE); },
       0,
       {1, 3}},
      {"rows whose container moved",
       [](GetResponse& r, std::string& d) {
         FailRow(r, d, 0, ENODEV);
         FailRow(r, d, 2, ENODEV);
       },
       0,
       {2, 3}},
      {"every row too big",
       [](GetResponse& r, std::string& d) {
         for (int k = 0; k < r.rows_size(); ++k) FailRow(r, d, k, EFBIG);
       },
       -EFBIG,
       {3}},
      {"a row short",
       [](GetResponse& r, std::string& d) {
         FailRow(r, d, 2, 0);
         r.mutable_rows()->RemoveLast();
       },
       -EINVAL,
       {3}},
      {"a row refused",
       [](GetResponse& r, std::string& d) { FailRow(r, d, 1, EINVAL); },
       -EINVAL,
       {3}},
      {"a row not found",
       [](GetResponse& r, std::string& d) { FailRow(r, d, 1, ENOENT); },
       -ENOENT,
       {3}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    rig.cluster.ClearCalls();
    EditReply<GetResponse>(rig.cluster, GetProc, c.edit);
    const ArenaBalance arenas;
    {
      Gets gets({"b", "c", "a050"});
      ASSERT_EQ(apiCommonGet(gets.list, false, rig.table, nullptr, false, true), c.result);
      if (c.result == 0) {
        EXPECT_EQ(gets.Row(0), "c=vb d=second");
        EXPECT_EQ(gets.Row(1), "c=vc");
        EXPECT_EQ(gets.Row(2), "c=va050");
      } else {
        EXPECT_EQ(gets.list.front()->getAllocator(), nullptr);
      }
    }
    EXPECT_EQ(KeysPerCall<GetRequest>(rig.cluster, GetProc), c.perCall);
    EXPECT_TRUE(arenas.Even());
    rig.cluster.ClearRules();
  }
}

// A document table's row refused asks the caller to try again; a stream's table has no
// multi-tablet get.
TEST_F(GetsTest, DocumentAndStreamTablesAnswerTheirOwnWay) {
  TableAttr attr;
  attr.set_json(true);
  rig.state.setTableAttr(attr);
  EditReply<GetResponse>(rig.cluster, GetProc,
                         [](GetResponse& r, std::string& d) { FailRow(r, d, 0, EINVAL); });
  {
    Gets gets({"b"});
    EXPECT_EQ(apiCommonGet(gets.list, false, rig.table, nullptr, false, true), EAGAIN);
  }
  attr.set_json(false);
  attr.set_isrunneltable(true);
  rig.state.setTableAttr(attr);
  rig.cluster.ClearCalls();
  Gets gets({"b"});
  EXPECT_EQ(apiCommonMultiTabletGet(gets.list, false, rig.table, nullptr), -EOPNOTSUPP);
  EXPECT_EQ(rig.cluster.Count(MultiTabletGetProc), 0u);
}

TEST_F(GetsTest, RowsThatASplitMovedAreReadFromTheirNewTablet) {
  ManualClock clock;
  clock.SkipSleeps();
  rig.cluster.Split(rig.TabletOf("a000").fid(), "a050");
  rig.cluster.ClearCalls();
  Gets gets({"a000", "a060", "a070", "b"});
  ASSERT_EQ(apiCommonGet(gets.list, false, rig.table, nullptr, false, true), 0);
  EXPECT_EQ(gets.Row(0), "c=va000");
  EXPECT_EQ(gets.Row(1), "c=va060");
  EXPECT_EQ(gets.Row(2), "c=va070");
  EXPECT_EQ(gets.Row(3), "c=vb d=second");
  // The keys that moved went again together, to the tablet that holds them now.
  EXPECT_EQ(KeysPerCall<GetRequest>(rig.cluster, GetProc), (std::vector<int>{3, 4}));
}

TEST_F(GetsTest, AMultiTabletGetSendsAHundredKeysPerServerRequest) {
  Gets gets(Keys("a", 101));
  for (const char* key : {"b", "x", "c", "y"}) gets.Add(key);
  for (int i = 0; i < 101; ++i) gets.Add(Keys("a", 101)[i]);
  for (const char* key : {"zz", "a050"}) gets.Add(key);
  const ArenaBalance arenas;
  ASSERT_EQ(apiCommonMultiTabletGet(gets.list, true, rig.table, nullptr), 0);
  EXPECT_EQ(rig.cluster.Count(GetProc), 0u);
  // The two tablets live on two servers: 205 keys for the first, 3 for the other.
  EXPECT_EQ(KeysPerCall<MultiTabletGetRequest>(rig.cluster, MultiTabletGetProc),
            (std::vector<int>{3, 5, 100, 100}));
  EXPECT_EQ(gets.Row(0), "c=va000");
  EXPECT_EQ(gets.Row(101), "c=vb d=second");
  EXPECT_EQ(gets.Row(102), "c=vx");
  EXPECT_EQ(gets.Row(205), "c=va100");
  EXPECT_EQ(gets.Row(206), "");  // No such row.
  EXPECT_EQ(gets.Row(207), "c=va050");
  (void)arenas;
}

// Keys whose reads fail on the multi-tablet path are read again with the batched get.
TEST_F(GetsTest, AMultiTabletGetFallsBackRatherThanAnswerShort) {
  const struct {
    const char* name;
    std::function<void(MiniCluster&)> fault;
    std::vector<int> fallBack;
  } kCases[] = {
      {"a server without the procedure",
       [](MiniCluster& c) { c.On(MultiTabletGetProc).Once().Reject(); },
       {2}},
      {"a tablet's response missing",
       [](MiniCluster& c) {
         EditReply<MultiTabletGetResponse>(c, MultiTabletGetProc,
                                           [](MultiTabletGetResponse& r, std::string& d) {
                                             r.mutable_responses()->RemoveLast();
                                             d.clear();
                                           });
       },
       {2}},
      {"a tablet's rows short",
       [](MiniCluster& c) {
         EditReply<MultiTabletGetResponse>(c, MultiTabletGetProc,
                                           [](MultiTabletGetResponse& r, std::string& d) {
                                             FailRow(*r.mutable_responses(0), d, 1, 0);
                                             r.mutable_responses(0)->mutable_rows()->RemoveLast();
                                           });
       },
       {2}},
      {"a row of another tablet",
       [](MiniCluster& c) {
         EditReply<MultiTabletGetResponse>(c, MultiTabletGetProc,
                                           [](MultiTabletGetResponse& r, std::string& d) {
                                             FailRow(*r.mutable_responses(0), d, 1, ERANGE);
                                           });
       },
       {1}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    rig.cluster.ClearCalls();
    c.fault(rig.cluster);
    const ArenaBalance arenas;
    {
      Gets gets({"b", "c", "x", "y"});
      ASSERT_EQ(apiCommonMultiTabletGet(gets.list, false, rig.table, nullptr), 0);
      EXPECT_EQ(gets.Row(0), "c=vb d=second");
      EXPECT_EQ(gets.Row(1), "c=vc");
      EXPECT_EQ(gets.Row(2), "c=vx");
      EXPECT_EQ(gets.Row(3), "c=vy");
      EXPECT_NE(gets.list.front()->getAllocator(), nullptr);
      // The batched get reads again with what the call already holds.
      EXPECT_TRUE(gets.LentOnce());
    }
    EXPECT_EQ(KeysPerCall<GetRequest>(rig.cluster, GetProc), c.fallBack);
    EXPECT_TRUE(arenas.Even());
    rig.cluster.ClearRules();
  }
}

// A request that lends no key fails the call, whichever get reads it, and sends nothing of it;
// what the others lent comes back, and no arena is left.
TEST_F(GetsTest, ARequestWithoutItsKeyFailsTheCall) {
  const struct {
    const char* name;
    bool multi;
    size_t keyless;
  } kCases[] = {
      {"batched, the first", false, 0},
      {"batched, after a run of another tablet", false, 2},
      {"multi-tablet", true, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    rig.cluster.ClearCalls();
    const ArenaBalance arenas;
    {
      Gets gets({"b", "c", "x", "y"});
      gets.Keyless(c.keyless);
      const int err = c.multi ? apiCommonMultiTabletGet(gets.list, false, rig.table, nullptr)
                              : apiCommonGet(gets.list, false, rig.table, nullptr, false, true);
      EXPECT_EQ(err, ENOMEM);
      EXPECT_TRUE(gets.Balanced());
      EXPECT_EQ(gets.list.front()->getAllocator(), nullptr);
    }
    if (!c.multi) {
      EXPECT_EQ(KeysPerCall<GetRequest>(rig.cluster, GetProc), std::vector<int>{});
    }
    EXPECT_TRUE(arenas.Even());
  }
}

TEST_F(GetsTest, AMultiTabletGetReadsEachKeyWithItsOwnColumns) {
  Gets gets;
  gets.Add("b", "c");
  gets.Add("b", "d");
  gets.Add("c", "c");
  gets.Add("b");
  ASSERT_EQ(apiCommonMultiTabletGet(gets.list, false, rig.table, nullptr), 0);
  EXPECT_EQ(gets.Row(0), "c=vb");
  EXPECT_EQ(gets.Row(1), "d=second");
  EXPECT_EQ(gets.Row(2), "c=vc");
  EXPECT_EQ(gets.Row(3), "c=vb d=second");
  EXPECT_EQ(KeysPerCall<MultiTabletGetRequest>(rig.cluster, MultiTabletGetProc),
            (std::vector<int>{1, 1, 2}));
}

}  // namespace
}  // namespace vekt::fs

namespace vekt::fs {
namespace {

// No key reaches a server: the batched get reads them all, and its arenas join the call's.
TEST(MultiTabletGet, KeysWhoseTabletCannotBeFoundAreReadByTheBatchedGet) {
  OpsRig rig({.splitKeys = {"m"}});
  rig.Seed("b", "c", "vb");
  rig.Seed("x", "c", "vx");
  rig.cluster.On(TabletLookupProc).Times(2).Fail(EACCES);
  const ArenaBalance arenas;
  {
    Gets gets({"b", "x"});
    ASSERT_EQ(apiCommonMultiTabletGet(gets.list, false, rig.table, nullptr), 0);
    EXPECT_EQ(gets.Row(0), "c=vb");
    EXPECT_EQ(gets.Row(1), "c=vx");
    EXPECT_NE(gets.list.front()->getAllocator(), nullptr);
    EXPECT_TRUE(gets.LentOnce());
  }
  EXPECT_EQ(rig.cluster.Count(MultiTabletGetProc), 0u);
  EXPECT_EQ(rig.cluster.Count(GetProc), 2u);
  EXPECT_TRUE(arenas.Even());
}

// A server's requests take its connections in turn, one each: the process runs three RPC threads,
// and so holds three connections to every server.
TEST(MultiTabletGet, AServersRequestsGoOutOnSuccessiveConnections) {
  const VekClientInitParams params;
  ASSERT_EQ(JavaInit(&params, nullptr, 3), 0);
  OpsRig rig;
  const std::vector<std::string> keys = Keys("k", 250);
  for (const std::string& key : keys) rig.Seed(key, "c", "v" + key);
  int err = 0;
  ASSERT_EQ(rig.client->GetCidCache().GetAllBindings(rig.tableFid().cid(), true, &err).size(), 3u);
  rig.cluster.ClearCalls();
  {
    Gets gets(keys);
    ASSERT_EQ(apiCommonMultiTabletGet(gets.list, false, rig.table, nullptr), 0);
    EXPECT_EQ(gets.Row(0), "c=vk000");
    EXPECT_EQ(gets.Row(249), "c=vk249");
  }
  const auto calls = rig.cluster.Calls(MultiTabletGetProc);
  std::set<std::string> connections;
  std::vector<int> keysPerCall;
  for (const auto& call : calls) {
    const auto request = call.As<MultiTabletGetRequest>();
    EXPECT_EQ(request.requests_size(), 1);
    keysPerCall.push_back(request.requests(0).keys_size());
    connections.insert(call.connection);
  }
  std::sort(keysPerCall.begin(), keysPerCall.end());
  EXPECT_EQ(keysPerCall, (std::vector<int>{50, 100, 100}));
  EXPECT_EQ(connections.size(), 3u);
  EXPECT_EQ(rig.cluster.Count(GetProc), 0u);
}

}  // namespace
}  // namespace vekt::fs
