// A fetcher over a stream of the mini cluster whose partitions lie in two tablets: the requests it
// fills, the rows its calls bring into the partition buffers, how a reply sorts the partitions
// onto its lists or the repair's, and partitions moved between fetchers or paused and resumed.
#include "stream/consumer/fetch/message_fetcher.h"

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/arena.h"
#include "client/vek_client.h"
#include "cluster/call/proc.h"
#include "format/document/doc_value.h"
#include "format/document/document.h"
#include "format/stream/keys.h"
#include "minicluster/fixture/mini_cluster.h"
#include "minicluster/model/cells.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelcommon.pb.h"
#include "proto/runnelserver.pb.h"
#include "stream/client/runnel_client.h"
#include "stream/service/stream_service.h"
#include "stream/topics/topic_writes.h"
#include "table/scan/scanner.h"
#include "table/tablet/table_state.h"
#include "table/tablet/tablet_entry.h"
#include "tests/format/support.h"
#include "tests/stream/consumer/feed_owner.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::fs {
namespace {

// Partitions below this one lie in the first tablet, the others in the second.
constexpr int kSplitFeed = 3;

std::vector<FeedBuffer*> ListOf(FeedBuffer* head) {
  std::vector<FeedBuffer*> list;
  for (; head != nullptr; head = head->fnext_) list.push_back(head);
  return list;
}

class MessageFetcherTest : public testing::Test {
 protected:
  MessageFetcherTest() {
    const auto tablets = cluster.CreateTable("/s", {.families = {{1, "default"}, {2, "topicMeta"}},
                                                    .splitKeys = {Key(kSplitFeed, 0)},
                                                    .stream = true,
                                                    .paths = {{2, "topicMeta"}}});
    stream = tablets[0].table();
    if (err != 0) throw std::runtime_error("no streams client");
    if (CreateTopicInternal(client, "/s", "t", 5, CreateTime, false, nullptr) != 0) {
      throw std::runtime_error("no topic");
    }
    owner.client = &client;
    owner.onClose = [this](RunnelStreamInfo* sinfo, int closeErr) {
      client.CloseStream(sinfo, closeErr);
    };
    owner.fetcherOf = [this](const FeedBuffer* fb) { return FetcherServing(fb); };
  }
  ~MessageFetcherTest() override {
    {
      const std::lock_guard lock(owner.mutex);
      for (FeedBuffer* fb : buffers) {
        MessageFetcher* fetcher = FetcherServing(fb);
        if (fetcher != nullptr && fetcher->listener() != nullptr) fetcher->RemoveFeed(fb);
        fb->DecRefCount();
      }
    }
    client.CloseClient(nullptr);
  }

  std::string Key(int feed, int64_t seq) {
    StringRef key = keys.EncodeMsgKey("t", feed, 1, seq, false);
    std::string bytes(key.view());
    key.ReleaseMem();
    return bytes;
  }
  // A row at `seq` holding `count` messages.
  void PutMessages(int feed, int64_t seq, int count) {
    Arena arena;
    Document* doc = Document::Alloc(&arena, true, false);
    std::vector<DocValue*> messages;
    for (int i = 0; i < count; ++i) {
      Document* message = Document::Alloc(&arena, false, false);
      message->set("v", reinterpret_cast<const uint8_t*>("x"), 1);
      message->set("d", int64_t{0});
      messages.push_back(message->AsDocValue());
    }
    doc->setArray("m", messages.data(), static_cast<int>(messages.size()));
    doc->set("c", static_cast<int64_t>(count));
    doc->set("t", int8_t{2});
    doc->SetRowTs(TimeAndUniq{1000, 0});
    minicluster::RowRecord row;
    row.set_key(Key(feed, seq));
    row.set_puttime(1000);
    minicluster::FamilyCells cells;
    cells.columns.push_back({"", {{.time = 0, .payload = Serialize(doc)}}});
    minicluster::StoredFamily& family = *row.add_families();
    family.set_id(1);
    family.set_cells(minicluster::WriteCells(cells));
    cluster.PutRow(stream, row);
  }
  // A subscribed buffer of partition `feed` with a scanner from `start`, which has met one empty
  // scan: it expects no data, so each costs a request one slot.
  FeedBuffer* Buffer(int feed, int64_t start = 0) {
    RunnelStreamInfo* sinfo = nullptr;
    if (client.OpenStreamAndCache("/s", &sinfo) != 0) throw std::runtime_error("no stream");
    FeedBuffer* fb = nullptr;
    {
      const std::lock_guard lock(owner.mutex);
      fb = owner.NewBuffer(sinfo, topic, feed, &start);
      fb->InitNewScanner();
      buffers.push_back(fb);
    }
    int32_t added = 0;
    if (MessageFetcher::UpdateFeedBuffer(fb, ScanResponse(), nullptr, &fb->needsRefill_, &added) !=
        0) {
      throw std::runtime_error("no empty scan");
    }
    return fb;
  }
  // The master of the tablet that holds the partition, as the fetcher map keys it.
  RpcBinding** BindingsOf(int feed) {
    TabletEntry tablet;
    RunnelStreamInfo* sinfo = nullptr;
    if (client.OpenStreamAndCache("/s", &sinfo) != 0) throw std::runtime_error("no stream");
    VekClient& vek = *sinfo->vekClient();
    if (vek.TableStateOf(*sinfo->inode()).GetTabletEntry(Key(feed, 0), &tablet) != 0) {
      throw std::runtime_error("no tablet");
    }
    client.CloseStream(sinfo, 0);
    FidMsg fid;
    tablet.fid().CopyTo(&fid);
    RpcBinding* binding = nullptr;
    if (StreamService(vek).GetMasterServerId(fid, &binding) != 0) {
      throw std::runtime_error("no master");
    }
    auto& slot = bindingArrays[binding];
    slot = binding;
    return &slot;
  }
  MessageFetcher& FetcherFor(int feed) {
    RpcBinding** bindings = BindingsOf(feed);
    auto& fetcher = fetchers[*bindings];
    if (fetcher == nullptr) {
      fetcher = std::make_unique<MessageFetcher>();
      const std::lock_guard lock(owner.mutex);
      fetcher->Init(bindings, 1, &Vek(), &owner);
    }
    return *fetcher;
  }
  // The server of the partition's tablet again, under another bindings array, as the client
  // gives one when it renews the server's entry.
  MessageFetcher& RenewedFetcherFor(int feed) {
    renewedBindings[0] = *BindingsOf(feed);
    const std::lock_guard lock(owner.mutex);
    renewed.Init(renewedBindings, 1, &Vek(), &owner);
    return renewed;
  }
  // The fetcher whose bindings the buffer carries, as the consumer finds it.
  MessageFetcher* FetcherServing(const FeedBuffer* fb) {
    if (fb->bindings_ == nullptr) return &unbound;
    if (fb->bindings_ == renewed.bindings()) return &renewed;
    for (auto& [binding, fetcher] : fetchers) {
      if (fetcher->bindings() == fb->bindings_) return fetcher.get();
    }
    return nullptr;
  }
  VekClient& Vek() {
    RunnelStreamInfo* sinfo = nullptr;
    if (client.OpenStreamAndCache("/s", &sinfo) != 0) throw std::runtime_error("no stream");
    VekClient* vek = sinfo->vekClient();
    client.CloseStream(sinfo, 0);
    return *vek;
  }
  // One call of the main item, as the fetcher thread makes it, or of a helper, with its memory
  // granted. Returns the memory given back.
  int64_t FetchOnce(MessageFetcher& fetcher, bool helper = false) {
    FetcherWorkItem* wi = fetcher.mainWI();
    const int64_t released = owner.released;
    {
      const std::lock_guard lock(owner.mutex);
      if (helper) {
        wi = fetcher.idleWIHead();
        fetcher.RemoveFetcherWIFromIdleList(wi);
      }
      wi->memRsvd_ = MessageFetcher::kMaxRunnelFeedBufferPrefetched;
      fetcher.PopulateFetcherWorkItem(wi);
    }
    fetcher.FetchMessagesForWI(wi);
    const std::lock_guard lock(owner.mutex);
    if (helper) fetcher.AddFetcherWIToIdleList(wi);
    return owner.released - released;
  }
  // The offsets of the messages the buffer holds, in the order poll would see them.
  std::vector<int64_t> Offsets(FeedBuffer* fb) {
    std::vector<int64_t> offsets;
    Scanner::BufferInfo* retired = nullptr;
    ScannedRow* row = nullptr;
    int32_t freed = 0;
    while (fb->scanner_->GetRowFromBuffer(&row, &freed, &retired) == 0 && row != nullptr) {
      StringRef topicName;
      StringRef prefix;
      int feedId = 0;
      int uniq = 0;
      int64_t seq = 0;
      const std::string key(row->key());
      (void)RunnelKeyFormat::DecodeMsgKey(StringRef(key.data(), key.size()), &topicName, &feedId,
                                          &uniq, &prefix, &seq);
      for (int i = 0; i < row->stream.numMsgs; ++i) offsets.push_back(seq + i);
      fb->scanner_->Advance();
      row = nullptr;
    }
    while (retired != nullptr) delete std::exchange(retired, retired->bnext);
    return offsets;
  }
  // Puts `rowKeys` into a reply's scan response as bare rows, their keys appended to `data`.
  static void AddRows(ScanResponse* scan, const std::vector<std::string>& rowKeys, IovArray* iovs) {
    std::string data;
    for (const std::string& key : rowKeys) {
      scan->add_rows()->set_keylength(static_cast<uint32_t>(key.size()));
      data += key;
    }
    if (iovs == nullptr || data.empty()) return;
    iovs->AddIov(static_cast<int>(data.size()));
    std::memcpy(iovs->iov(iovs->niovs() - 1)->iov_base, data.data(), data.size());
  }

  MiniCluster cluster;
  RunnelKeyFormat keys;
  FidMsg stream;
  int err = -1;
  RunnelClient client{nullptr, &err, RunnelMagic::kAdmin};
  TestFeedOwner owner;
  TestFeedOwner::Topic topic;
  std::vector<FeedBuffer*> buffers;
  std::map<RpcBinding*, RpcBinding*> bindingArrays;
  std::map<RpcBinding*, std::unique_ptr<MessageFetcher>> fetchers;
  MessageFetcher unbound;
  RpcBinding* renewedBindings[1] = {};
  MessageFetcher renewed;
};

TEST_F(MessageFetcherTest, ReadsStoredRowsOfSeveralPartitionsInOffsetOrder) {
  const int kFeeds[] = {0, 2, 4};
  for (int feed : kFeeds) {
    PutMessages(feed, 0, 3);
    PutMessages(feed, 3, 2);
    PutMessages(feed, 5, 4);
  }
  std::map<int, FeedBuffer*> byFeed;
  for (int feed : kFeeds) {
    FeedBuffer* fb = Buffer(feed);
    byFeed[feed] = fb;
    MessageFetcher& fetcher = FetcherFor(feed);
    const std::lock_guard lock(owner.mutex);
    fetcher.AddFeed(fb);
  }
  ASSERT_EQ(byFeed[0]->bindings_, byFeed[2]->bindings_);
  ASSERT_EQ(fetchers.size(), 2u) << "the tablets are on one server";
  for (auto& [binding, fetcher] : fetchers) FetchOnce(*fetcher);

  const std::vector<int64_t> kAll = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  for (int feed : kFeeds) {
    SCOPED_TRACE(feed);
    EXPECT_EQ(Offsets(byFeed[feed]), kAll);
  }
  const std::lock_guard lock(owner.mutex);
  EXPECT_EQ(owner.hasData.size(), 3u);
  EXPECT_GT(owner.wakeups, 0);
  for (auto& [binding, fetcher] : fetchers) {
    const MessageFetchRequest& req = *fetcher->mainWI()->req_;
    EXPECT_TRUE(req.canwait());
    EXPECT_TRUE(req.isnotificationrpc());
    EXPECT_EQ(req.listenerid(), "L1");
    EXPECT_EQ(req.bufsz(), 262144u);
    EXPECT_EQ(req.consumerid(), owner.cfg.clientIdNum());
    EXPECT_EQ(req.notificationrpcseq(), fetcher->notificationThreadSeqProcessed());
    for (const ScanRequest& scan : req.requests()) EXPECT_EQ(scan.bufsz(), 65536u);
  }

  // What went over the wire, as an independent reader of the message definitions sees it.
  const auto calls = cluster.Calls(MiniCluster::Proc(kStreamProgram, MessageFetchProc));
  ASSERT_EQ(calls.size(), 2u);
  const std::string root = PROTO_ROOT;
  const test::ProgramResult decoded =
      test::RunProgram({"protoc", "-I" + root, "--decode=vekt.fs.MessageFetchRequest",
                        root + "/proto/runnelserver.proto"},
                       calls[0].request);
  ASSERT_EQ(decoded.status, 0) << decoded.output;
  for (const char* field :
       {"bufsz: 262144", "listenerid: \"L1\"", "canwait: true", "isnotificationrpc: true",
        "notificationrpcseq: ", "consumerid: ", "bufsz: 65536", "startkey: ", "clientid: "}) {
    EXPECT_NE(decoded.output.find(field), std::string::npos) << field << "\n" << decoded.output;
  }
}

// A partition starts on the fetcher without servers; its failed call sends it to the repair, which
// moves it to the fetcher of its server, where it reads every message once, also those written
// after the move.
TEST_F(MessageFetcherTest, AMovedPartitionReadsOnWithoutLossOrRepeat) {
  PutMessages(4, 0, 3);
  MessageFetcher& dest = FetcherFor(4);
  {
    const std::lock_guard lock(owner.mutex);
    unbound.Init(nullptr, 0, &Vek(), &owner);
  }
  FeedBuffer* fb = Buffer(4);
  {
    const std::lock_guard lock(owner.mutex);
    unbound.AddFeed(fb);
  }
  FetchOnce(unbound);
  ASSERT_EQ(owner.retried, std::vector<FeedBuffer*>{fb});
  {
    const std::lock_guard lock(owner.mutex);
    unbound.MoveFeedToFetcher(fb, &dest);
  }
  FetchOnce(dest);
  EXPECT_EQ(Offsets(fb), (std::vector<int64_t>{0, 1, 2}));
  PutMessages(4, 3, 2);
  // A helper's call; what its rows take stays claimed until poll frees them.
  const int64_t givenBack = FetchOnce(dest, true);
  EXPECT_LT(givenBack, MessageFetcher::kMaxRunnelFeedBufferPrefetched);
  EXPECT_GT(givenBack, 0);
  EXPECT_FALSE(dest.IsHelperFetcherWorkItemInUse());
  EXPECT_EQ(Offsets(fb), (std::vector<int64_t>{3, 4}));
  FetchOnce(dest);
  EXPECT_EQ(Offsets(fb), std::vector<int64_t>{});
  EXPECT_EQ(unbound.feedMapSize(), 0u);
  EXPECT_EQ(dest.feedMapSize(), 1u);
}

// A tablet split between the fill and the call: the server refuses the stale tablet and the
// request's partition goes to the repair, which finds its new tablet.
TEST_F(MessageFetcherTest, ATabletSplitAfterTheFillSendsThePartitionToTheRepair) {
  PutMessages(4, 0, 3);
  MessageFetcher& fetcher = FetcherFor(4);
  FeedBuffer* fb = Buffer(4);
  FetcherWorkItem* wi = fetcher.mainWI();
  {
    const std::lock_guard lock(owner.mutex);
    fetcher.AddFeed(fb);
    fetcher.PopulateFetcherWorkItem(wi);
    ASSERT_EQ(wi->numFeeds_, 1);
  }
  cluster.Split(cluster.Tablets(stream)[1].fid(), Key(4, 0));
  fetcher.FetchMessagesForWI(wi);
  const std::lock_guard lock(owner.mutex);
  EXPECT_EQ(owner.retried, std::vector<FeedBuffer*>{fb});
  EXPECT_TRUE(fetcher.notificationThreadInError());
  EXPECT_EQ(fb->listType_, FeedsListTypeActive);
  EXPECT_EQ(fb->refCount_, 1u);
  EXPECT_FALSE(fb->scanner_->HasMoreRows());
}

TEST_F(MessageFetcherTest, ARequestTakesPartitionsWithinItsSlots) {
  const struct {
    int expected;
    int slots;
    bool fits;
  } kCases[] = {
      {0, 1, true}, {1023, 1, true}, {1024, 2, true}, {64512, 64, true}, {1 << 30, 64, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected);
    int slots = 0;
    EXPECT_EQ(MessageFetcher::CanAddFeedToWorkItem(0, c.expected, &slots), c.fits);
    EXPECT_EQ(slots, c.slots);
    slots = 64;
    EXPECT_FALSE(MessageFetcher::CanAddFeedToWorkItem(0, c.expected, &slots));
    EXPECT_EQ(slots, 64);
  }

  // 65 small partitions: the first 64 go, the request may no longer wait, the last stays first.
  MessageFetcher& fetcher = FetcherFor(0);
  std::vector<FeedBuffer*> feeds;
  for (int feed = 0; feed < 65; ++feed) {
    feeds.push_back(Buffer(feed));
    const std::lock_guard lock(owner.mutex);
    fetcher.AddFeed(feeds.back());
  }
  const std::lock_guard lock(owner.mutex);
  FetcherWorkItem* wi = fetcher.mainWI();
  fetcher.PopulateFetcherWorkItem(wi);
  EXPECT_EQ(wi->numFeeds_, 64);
  EXPECT_EQ(wi->req_->requests_size(), 64);
  EXPECT_FALSE(wi->req_->canwait());
  EXPECT_EQ(fetcher.activeHead(), feeds[64]);
  const std::vector<FeedBuffer*> taken = ListOf(wi->feedList_);
  EXPECT_EQ(taken, std::vector<FeedBuffer*>(feeds.begin(), feeds.begin() + 64));
  EXPECT_EQ(wi->req_->requests(1).startkey(), feeds[1]->scanner_->scanReq().startkey());

  // A helper with another helper out takes nothing below one reservation's worth.
  FetcherWorkItem* first = fetcher.idleWIHead();
  fetcher.RemoveFetcherWIFromIdleList(first);
  FetcherWorkItem* second = fetcher.idleWIHead();
  fetcher.RemoveFetcherWIFromIdleList(second);
  EXPECT_EQ(fetcher.nIdleWI(), 13);
  fetcher.PopulateFetcherWorkItem(second);
  EXPECT_EQ(second->numFeeds_, 0);
  EXPECT_FALSE(second->req_->canwait());
  EXPECT_FALSE(second->req_->isnotificationrpc());
  fetcher.AddFetcherWIToIdleList(second);
  // Alone, it takes what is there.
  fetcher.PopulateFetcherWorkItem(first);
  EXPECT_EQ(ListOf(first->feedList_), std::vector<FeedBuffer*>{feeds[64]});
  fetcher.AddFetcherWIToIdleList(first);
  EXPECT_EQ(fetcher.nIdleWI(), 15);

  // Give the requests' partitions back as an empty reply would.
  for (FetcherWorkItem* item : {wi, first}) {
    item->resp_->Clear();
    FeedBuffer* retry = nullptr;
    EXPECT_FALSE(fetcher.UpdateFetcherWithResponse(item, &item->iovArray_, &retry));
    EXPECT_EQ(retry, nullptr);
  }
  EXPECT_EQ(ListOf(fetcher.activeHead()).size(), 65u);
}

TEST_F(MessageFetcherTest, BindingsAreTakenInTurnFromTheSecond) {
  RpcBinding* three[3] = {reinterpret_cast<RpcBinding*>(0x10), reinterpret_cast<RpcBinding*>(0x20),
                          reinterpret_cast<RpcBinding*>(0x30)};
  MessageFetcher fetcher;
  {
    const std::lock_guard lock(owner.mutex);
    fetcher.Init(three, 3, nullptr, &owner);
  }
  std::vector<RpcBinding*> order;
  for (int i = 0; i < 4; ++i) order.push_back(fetcher.getBindingWithRR());
  EXPECT_EQ(order, (std::vector<RpcBinding*>{three[1], three[2], three[0], three[1]}));
  EXPECT_EQ(unbound.getBindingWithRR(), nullptr);
}

// A reply's scan responses against the request's partitions: which data each takes, and where
// each partition ends up.
TEST_F(MessageFetcherTest, AReplySortsThePartitionsOfItsRequest) {
  {
    const std::lock_guard lock(owner.mutex);
    unbound.Init(nullptr, 0, &Vek(), &owner);
  }
  enum Fate { kActive, kRetry, kNone };
  struct Scan {
    int status;
    bool rows;
  };
  const struct Case {
    const char* name;
    std::vector<Scan> scans;  // beyond three: surplus
    int iovs;                 // data buffers present, at most one per scan with rows
    std::vector<Fate> fates;
    std::vector<int> retryOrder;
    std::vector<int> gotRows;
    int unsubscribed = -1;  // the partition dropped while the call was out
    int overlong = -1;      // the scan whose row claims more than its data
  } kCases[] = {
      {"no responses", {}, 0, {kActive, kActive, kActive}, {}, {}},
      {"two of three", {{0, false}, {0, false}}, 0, {kActive, kActive, kActive}, {}, {}},
      {"rows, none, rows",
       {{0, true}, {0, false}, {0, true}},
       2,
       {kActive, kActive, kActive},
       {},
       {0, 2}},
      {"stale and failed",
       {{ESTALE, true}, {EIO, false}, {0, true}},
       2,
       {kRetry, kRetry, kActive},
       {1, 0},
       {2}},
      {"surplus",
       {{0, false}, {0, false}, {0, false}, {0, true}},
       0,
       {kActive, kActive, kActive},
       {},
       {}},
      {"missing data", {{0, true}, {0, true}, {0, false}}, 1, {kActive, kRetry, kActive}, {1}, {0}},
      {"unsubscribed with rows",
       {{0, true}, {0, true}, {0, false}},
       2,
       {kNone, kActive, kActive},
       {},
       {1},
       0},
  };
  int round = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<FeedBuffer*> feeds;
    for (int i = 0; i < 3; ++i) feeds.push_back(Buffer(10 * ++round));
    owner.retried.clear();
    owner.hasData.clear();
    const std::lock_guard lock(owner.mutex);
    for (FeedBuffer* fb : feeds) unbound.AddFeed(fb);
    FetcherWorkItem* wi = unbound.mainWI();
    unbound.PopulateFetcherWorkItem(wi);
    ASSERT_EQ(wi->numFeeds_, 3);
    wi->resp_->Clear();
    int withRows = 0;
    for (size_t i = 0; i < c.scans.size(); ++i) {
      ScanResponse* scan = wi->resp_->add_responses();
      scan->set_status(c.scans[i].status);
      const int feed = i < 3 ? feeds[i]->feedInfo_->topicFeedID() : 0;
      if (c.scans[i].rows) {
        AddRows(scan, {Key(feed, 0)}, withRows++ < c.iovs ? &wi->iovArray_ : nullptr);
      }
    }
    if (c.overlong >= 0) {
      ScanRow* row = wi->resp_->mutable_responses(c.overlong)->mutable_rows(0);
      row->set_keylength(row->keylength() + 100);
    }
    if (c.unsubscribed >= 0) feeds[c.unsubscribed]->subscribed_ = false;
    FeedBuffer* retry = nullptr;
    const bool news = unbound.UpdateFetcherWithResponse(wi, &wi->iovArray_, &retry);
    if (c.unsubscribed >= 0) feeds[c.unsubscribed]->subscribed_ = true;
    EXPECT_EQ(news, !c.gotRows.empty());
    EXPECT_EQ(wi->feedList_, nullptr);
    std::vector<FeedBuffer*> expectedRetry;
    for (int i : c.retryOrder) expectedRetry.push_back(feeds[i]);
    EXPECT_EQ(ListOf(retry), expectedRetry);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const int want = c.fates[i] == kActive  ? FeedsListTypeActive
                       : c.fates[i] == kRetry ? FeedsListTypeInfilling
                                              : FeedsListTypeNone;
      EXPECT_EQ(feeds[i]->listType_, want);
      const bool gotRows = std::find(c.gotRows.begin(), c.gotRows.end(), i) != c.gotRows.end();
      EXPECT_EQ(feeds[i]->hasData_, gotRows);
      EXPECT_EQ(feeds[i]->scanner_->HasMoreRows(), gotRows);
      EXPECT_EQ(feeds[i]->refCount_, c.fates[i] == kRetry ? 2u : 1u);
    }
    wi->ReleaseMem(false);
    // The repair's part: back on the active list, the reference dropped.
    for (FeedBuffer* fb = retry; fb != nullptr;) {
      FeedBuffer* next = std::exchange(fb->fnext_, nullptr);
      unbound.RemoveFeedFromInFilling(fb);
      fb->DecRefCount();
      fb = next;
    }
    for (FeedBuffer* fb : feeds) unbound.RemoveFeed(fb);
  }
}

// The server's word on partitions going quiet or getting data again, against activations made
// after the request it answers was filled.
TEST_F(MessageFetcherTest, NotificationsMovePartitionsUnlessActivatedSince) {
  {
    const std::lock_guard lock(owner.mutex);
    unbound.Init(nullptr, 0, &Vek(), &owner);
  }
  FeedBuffer* a = Buffer(1);
  FeedBuffer* b = Buffer(2);
  auto name = [&](MessageFetchResponse_FeedInfo* info, int feed) {
    *info->mutable_tablefid() = stream;
    const std::string key = Key(feed, 0);
    info->set_topicname(key.substr(0, key.size() - 16));
  };
  FetcherWorkItem* main = unbound.mainWI();
  FetcherWorkItem* helper = unbound.workItem(1);
  auto reply = [&](FetcherWorkItem* wi, uint64_t filledAt, std::vector<int> quiet,
                   std::vector<int> woken, bool newListener) {
    wi->resp_->Clear();
    wi->prevNotificationThreadSeq_ = filledAt;
    wi->req_->set_isnotificationrpc(wi == main);
    for (int feed : quiet) name(wi->resp_->add_activetoinactivefeeds(), feed);
    for (int feed : woken) name(wi->resp_->add_inactivetoactivefeeds(), feed);
    if (newListener) wi->resp_->set_isnewlistener(true);
    FeedBuffer* retry = nullptr;
    EXPECT_FALSE(unbound.UpdateFetcherWithResponse(wi, &wi->iovArray_, &retry));
  };
  {
    const std::lock_guard lock(owner.mutex);
    unbound.AddFeed(a);
    unbound.AddFeed(b);
    ASSERT_EQ(b->activatedAtSeq_, a->activatedAtSeq_ + 1);
    reply(helper, a->activatedAtSeq_, {1, 2}, {2}, false);
    EXPECT_EQ(a->listType_, FeedsListTypeInactive);
    EXPECT_EQ(b->listType_, FeedsListTypeActive);           // activated after the fill
    EXPECT_EQ(b->activatedAtSeq_, a->activatedAtSeq_ + 2);  // woken while active: renewed
    reply(helper, 0, {}, {}, true);  // a helper's reply does not reset the listener
    EXPECT_EQ(a->listType_, FeedsListTypeInactive);
    reply(main, 0, {}, {}, true);
    EXPECT_EQ(a->listType_, FeedsListTypeActive);
    EXPECT_EQ(ListOf(unbound.activeHead()), (std::vector<FeedBuffer*>{b, a}));
  }
  // While the notification calls fail, replies do not send partitions to the inactive list.
  FetchOnce(unbound);
  const std::lock_guard lock(owner.mutex);
  ASSERT_TRUE(unbound.notificationThreadInError());
  reply(helper, unbound.notificationThreadSeqProcessed(), {1, 2}, {}, false);
  EXPECT_FALSE(unbound.HasInactiveFeeds());
}

// A seek replaces a partition's buffer while the old one is in a request still out. The server
// takes the old buffer's scan as the partition's fetch and forgets that the new buffer found
// nothing, so it never tells when rows come: the reply for the old buffer wakes the new one,
// whether it is on the inactive list by then or in a request whose reply will say it is quiet.
TEST_F(MessageFetcherTest, AReplyForAReplacedBufferWakesTheBufferThatReplacedIt) {
  MessageFetcher& fetcher = FetcherFor(4);
  FetchOnce(fetcher);  // the server knows the consumer from now on
  FeedBuffer* old = Buffer(4);
  FetcherWorkItem* main = fetcher.mainWI();
  {
    const std::lock_guard lock(owner.mutex);
    fetcher.AddFeed(old);
    main->memRsvd_ = MessageFetcher::kMaxRunnelFeedBufferPrefetched;
    fetcher.PopulateFetcherWorkItem(main);
    ASSERT_EQ(main->numFeeds_, 1);
    fetcher.RemoveFeed(old);  // as a seek takes it out of the subscription map
    old->subscribed_ = false;
  }
  FeedBuffer* replacement = Buffer(4);
  {
    const std::lock_guard lock(owner.mutex);
    owner.assigned[4] = replacement;
    fetcher.AddFeed(replacement);
  }
  FetchOnce(fetcher, true);  // nothing there yet: quiet
  {
    const std::lock_guard lock(owner.mutex);
    ASSERT_EQ(replacement->listType_, FeedsListTypeInactive);
  }
  PutMessages(4, 0, 3);
  fetcher.FetchMessagesForWI(main);  // the old buffer's scan reads the row, for no one
  {
    const std::lock_guard lock(owner.mutex);
    EXPECT_EQ(replacement->listType_, FeedsListTypeActive);
  }
  FetchOnce(fetcher);
  EXPECT_EQ(Offsets(replacement), (std::vector<int64_t>{0, 1, 2}));

  // The other order: the replacement is in a request when the old buffer's reply comes, and the
  // reply to that request says the partition is quiet.
  {
    const std::lock_guard lock(owner.mutex);
    unbound.Init(nullptr, 0, &Vek(), &owner);
  }
  FeedBuffer* first = Buffer(1);
  FeedBuffer* second = Buffer(1);
  const std::lock_guard lock(owner.mutex);
  unbound.AddFeed(first);
  FetcherWorkItem* oldRequest = unbound.mainWI();
  unbound.PopulateFetcherWorkItem(oldRequest);
  unbound.RemoveFeed(first);
  first->subscribed_ = false;
  owner.assigned[1] = second;
  unbound.AddFeed(second);
  FetcherWorkItem* newRequest = unbound.idleWIHead();
  unbound.RemoveFetcherWIFromIdleList(newRequest);
  unbound.PopulateFetcherWorkItem(newRequest);
  ASSERT_EQ(ListOf(newRequest->feedList_), std::vector<FeedBuffer*>{second});
  FeedBuffer* retry = nullptr;
  oldRequest->resp_->Clear();
  oldRequest->resp_->add_responses();
  EXPECT_FALSE(unbound.UpdateFetcherWithResponse(oldRequest, &oldRequest->iovArray_, &retry));
  newRequest->resp_->Clear();
  newRequest->resp_->add_responses();
  MessageFetchResponse_FeedInfo* quiet = newRequest->resp_->add_activetoinactivefeeds();
  *quiet->mutable_tablefid() = stream;
  quiet->set_topicname(Key(1, 0).substr(0, Key(1, 0).size() - 16));
  EXPECT_FALSE(unbound.UpdateFetcherWithResponse(newRequest, &newRequest->iovArray_, &retry));
  EXPECT_EQ(retry, nullptr);
  EXPECT_EQ(second->listType_, FeedsListTypeActive);
  EXPECT_EQ(first->refCount_, 1u);
  unbound.AddFetcherWIToIdleList(newRequest);
}

// The same with the replacement on another fetcher of the old buffer's server: the client renewed
// the server's bindings meanwhile, and the repair moved the replacement to the fetcher of the new
// ones. The reply for the old buffer wakes the replacement there.
TEST_F(MessageFetcherTest, AReplyForAReplacedBufferWakesItsReplacementOnAnotherFetcher) {
  MessageFetcher& fetcher = FetcherFor(4);
  MessageFetcher& renewedFetcher = RenewedFetcherFor(4);
  FetchOnce(fetcher);
  FeedBuffer* old = Buffer(4);
  FetcherWorkItem* main = fetcher.mainWI();
  {
    const std::lock_guard lock(owner.mutex);
    fetcher.AddFeed(old);
    main->memRsvd_ = MessageFetcher::kMaxRunnelFeedBufferPrefetched;
    fetcher.PopulateFetcherWorkItem(main);
    ASSERT_EQ(main->numFeeds_, 1);
    fetcher.RemoveFeed(old);
    old->subscribed_ = false;
  }
  FeedBuffer* replacement = Buffer(4);
  {
    const std::lock_guard lock(owner.mutex);
    owner.assigned[4] = replacement;
    renewedFetcher.AddFeed(replacement);
  }
  FetchOnce(renewedFetcher, true);
  {
    const std::lock_guard lock(owner.mutex);
    ASSERT_EQ(replacement->listType_, FeedsListTypeInactive);
  }
  PutMessages(4, 0, 3);
  fetcher.FetchMessagesForWI(main);
  {
    const std::lock_guard lock(owner.mutex);
    EXPECT_EQ(replacement->listType_, FeedsListTypeActive);
    EXPECT_EQ(ListOf(renewedFetcher.activeHead()), std::vector<FeedBuffer*>{replacement});
    EXPECT_EQ(fetcher.activeHead(), nullptr);
  }
  FetchOnce(renewedFetcher);
  EXPECT_EQ(Offsets(replacement), (std::vector<int64_t>{0, 1, 2}));
}

TEST_F(MessageFetcherTest, AFailedCallHandsItsPartitionsToTheRepairInOrder) {
  {
    const std::lock_guard lock(owner.mutex);
    unbound.Init(nullptr, 0, &Vek(), &owner);
  }
  FeedBuffer* a = Buffer(1);
  FeedBuffer* b = Buffer(2);
  FeedBuffer* idle = Buffer(3);
  {
    const std::lock_guard lock(owner.mutex);
    unbound.AddFeed(a);
    unbound.AddFeed(b);
    unbound.AddFeed(idle);
    unbound.RemoveFeedFromActiveList(idle);
    unbound.AddInactiveFeed(idle);
  }
  const uint64_t seq = unbound.notificationThreadSeqProcessed();
  FetchOnce(unbound);  // without servers the call cannot be made
  const std::lock_guard lock(owner.mutex);
  EXPECT_EQ(owner.retried, (std::vector<FeedBuffer*>{a, b}));
  EXPECT_TRUE(unbound.notificationThreadInError());
  EXPECT_FALSE(unbound.HasInactiveFeeds());
  EXPECT_EQ(unbound.notificationThreadSeqProcessed(), seq + 2);  // the call and the reactivation
  EXPECT_EQ(ListOf(unbound.activeHead()), (std::vector<FeedBuffer*>{idle, a, b}));
  EXPECT_EQ(a->refCount_, 1u);
  EXPECT_EQ(owner.released, MessageFetcher::kMaxRunnelFeedBufferPrefetched);
}

TEST_F(MessageFetcherTest, DescriptorsFindTheirPartitionOnlyWhereItIs) {
  PutMessages(4, 0, 2);
  MessageFetcher& dest = FetcherFor(4);
  {
    const std::lock_guard lock(owner.mutex);
    unbound.Init(nullptr, 0, &Vek(), &owner);
  }
  FeedBuffer* fb = Buffer(4);
  FeedBuffer* waiting = nullptr;
  {
    RunnelStreamInfo* sinfo = nullptr;
    ASSERT_EQ(client.OpenStreamAndCache("/s", &sinfo), 0);
    const std::lock_guard lock(owner.mutex);
    waiting = owner.NewBuffer(sinfo, topic, 1, nullptr);
    buffers.push_back(waiting);
  }
  auto descriptor = [&](const std::string& prefix) {
    MessageFetchResponse_FeedInfo info;
    *info.mutable_tablefid() = stream;
    info.set_topicname(prefix);
    return info;
  };
  const std::string own = Key(4, 0).substr(0, Key(4, 0).size() - 16);
  auto lookup = [&](MessageFetcher& fetcher, const MessageFetchResponse_FeedInfo& info) {
    client.LockOpenStream();
    FeedBuffer* found = fetcher.LookupFeedHashMap(&client, info);
    client.UnlockOpenStream();
    return found;
  };
  const std::lock_guard lock(owner.mutex);
  unbound.AddFeed(fb);
  unbound.AddFeed(waiting);
  owner.AddFeedToHasDataList(fb);
  EXPECT_EQ(unbound.fetchStartOffHead(), waiting);
  EXPECT_EQ(lookup(unbound, descriptor(own)), fb);
  EXPECT_EQ(lookup(unbound, descriptor("\x03pzz")), nullptr);  // does not decode
  EXPECT_EQ(lookup(unbound, descriptor(Key(2, 0).substr(0, own.size()))), nullptr);
  topic.topicUniq = 2;  // the reply is about another instance of the topic
  EXPECT_EQ(lookup(unbound, descriptor(own)), nullptr);
  topic.topicUniq = 1;
  MessageFetchResponse_FeedInfo otherTable = descriptor(own);
  otherTable.mutable_tablefid()->set_cinum(otherTable.tablefid().cinum() + 1000);
  EXPECT_EQ(lookup(unbound, otherTable), nullptr);

  // Moved with its data and its place on the has-data list; the waiting one joins the other
  // fetcher's start-offset list.
  const uint64_t destSeq = dest.notificationThreadSeqProcessed();
  unbound.MoveFeedToFetcher(fb, &dest);
  unbound.MoveFeedToFetcher(waiting, &dest);
  EXPECT_EQ(lookup(unbound, descriptor(own)), nullptr);
  EXPECT_EQ(lookup(dest, descriptor(own)), fb);
  EXPECT_EQ(unbound.feedMapSize(), 0u);
  EXPECT_EQ(dest.activeHead(), fb);
  EXPECT_EQ(fb->activatedAtSeq_, destSeq + 1);
  EXPECT_EQ(fb->bindings_, dest.bindings());
  EXPECT_TRUE(fb->hasData_);
  EXPECT_EQ(unbound.fetchStartOffHead(), nullptr);
  EXPECT_EQ(dest.fetchStartOffHead(), waiting);
}

// Buffers of one partition in one fetcher's map at once, as when a partition is handed to a
// fetcher again before its old buffer has left: descriptors find the one entered last, and each
// entry lives and goes with its own buffer, so that freeing one leaves nothing of it in the map.
TEST_F(MessageFetcherTest, TheFeedMapKeepsAnEntryPerBufferOfAPartition) {
  {
    const std::lock_guard lock(owner.mutex);
    unbound.Init(nullptr, 0, &Vek(), &owner);
  }
  FeedBuffer* first = Buffer(2);
  FeedBuffer* second = Buffer(2);
  FeedBuffer* third = Buffer(2);
  MessageFetchResponse_FeedInfo info;
  *info.mutable_tablefid() = stream;
  info.set_topicname(Key(2, 0).substr(0, Key(2, 0).size() - 16));
  auto lookup = [&] {
    client.LockOpenStream();
    FeedBuffer* found = unbound.LookupFeedHashMap(&client, info);
    client.UnlockOpenStream();
    return found;
  };
  const std::lock_guard lock(owner.mutex);
  unbound.AddFeed(first);
  unbound.AddFeed(second);
  EXPECT_EQ(lookup(), second);
  // The first buffer leaves and is freed while the second stays.
  unbound.RemoveFeed(first);
  first->subscribed_ = false;
  std::erase(buffers, first);
  first->DecRefCount();
  EXPECT_EQ(lookup(), second);
  EXPECT_EQ(unbound.feedMapSize(), 1u);

  unbound.AddFeed(third);
  EXPECT_EQ(lookup(), third);
  unbound.RemoveFeed(third);
  EXPECT_EQ(lookup(), second);
  unbound.RemoveFeed(second);
  EXPECT_EQ(lookup(), nullptr);
  EXPECT_EQ(unbound.feedMapSize(), 0u);
}

// A seeded random run of the list operations against a model of which list of which fetcher each
// buffer is on, and in which order.
TEST_F(MessageFetcherTest, ListOperationsKeepMembershipAndOrder) {
  constexpr int kBuffers = 6;
  MessageFetcher fetchersOf[2];
  std::vector<FeedBuffer*> feeds;
  for (int i = 0; i < kBuffers; ++i) feeds.push_back(Buffer(i));
  const std::lock_guard lock(owner.mutex);
  for (MessageFetcher& f : fetchersOf) f.Init(nullptr, 0, &Vek(), &owner);
  struct Model {
    int fetcher = -1;  // none yet
    int list = FeedsListTypeNone;
  };
  std::vector<Model> model(kBuffers);
  std::vector<FeedBuffer*> active[2];
  std::vector<FeedBuffer*> inactive[2];
  auto erase = [](std::vector<FeedBuffer*>& list, FeedBuffer* fb) {
    list.erase(std::remove(list.begin(), list.end(), fb), list.end());
  };
  // The model of AddToActiveFeeds.
  auto toActive = [&](int i) {
    if (feeds[i]->pollingEnabled_ && model[i].list == FeedsListTypeNone) {
      model[i].list = FeedsListTypeActive;
      active[model[i].fetcher].push_back(feeds[i]);
    }
  };
  auto offLists = [&](int i) {
    erase(active[model[i].fetcher], feeds[i]);
    erase(inactive[model[i].fetcher], feeds[i]);
    if (model[i].list != FeedsListTypeInfilling) model[i].list = FeedsListTypeNone;
  };

  const uint64_t seed = std::random_device()();
  SCOPED_TRACE(seed);
  std::mt19937_64 random(seed);
  for (int step = 0; step < 2000; ++step) {
    const int i = static_cast<int>(random() % kBuffers);
    FeedBuffer* fb = feeds[i];
    Model& m = model[i];
    const int op = static_cast<int>(random() % 9);
    if (m.fetcher < 0) {
      m.fetcher = static_cast<int>(random() % 2);
      fetchersOf[m.fetcher].AddFeed(fb);
      toActive(i);
      continue;
    }
    MessageFetcher& f = fetchersOf[m.fetcher];
    const uint64_t before = f.notificationThreadSeqProcessed();
    std::vector<uint64_t> activated(kBuffers);
    for (int j = 0; j < kBuffers; ++j) activated[j] = feeds[j]->activatedAtSeq_;
    switch (op) {
      case 0:  // a reply or poll asks for more
        f.ActivateAndAddToActiveFeeds(fb);
        toActive(i);
        break;
      case 1:  // the server says it is quiet
        if (m.list == FeedsListTypeActive) {
          f.RemoveFeedFromActiveList(fb);
          f.DeactivateFeed(fb);
          f.AddInactiveFeed(fb);
          erase(active[m.fetcher], fb);
          m.list = FeedsListTypeInactive;
          inactive[m.fetcher].push_back(fb);
        }
        break;
      case 2:  // taken into a request
        if (m.list == FeedsListTypeActive) {
          f.RemoveFeedFromActiveList(fb);
          f.MarkFeedInFilling(fb);
          erase(active[m.fetcher], fb);
          m.list = FeedsListTypeInfilling;
        }
        break;
      case 3:  // its reply applied
        if (m.list == FeedsListTypeInfilling) {
          f.RemoveFeedFromInFilling(fb);
          m.list = FeedsListTypeNone;
          f.AddToActiveFeeds(fb);
          toActive(i);
        }
        break;
      case 4:
        f.MoveAllInactiveFeedsToActive();
        for (FeedBuffer* quiet : std::exchange(inactive[m.fetcher], {})) {
          const int j =
              static_cast<int>(std::find(feeds.begin(), feeds.end(), quiet) - feeds.begin());
          model[j].list = FeedsListTypeNone;
          toActive(j);
        }
        break;
      case 5:
        f.RemoveFeedFromAllLists(fb);
        offLists(i);
        break;
      case 6:
        f.DisablePolling(fb);
        offLists(i);
        break;
      case 7:
        if (!fb->pollingEnabled_) {
          f.EnablePolling(fb);
          toActive(i);
        }
        break;
      case 8:
        if (m.list != FeedsListTypeInfilling) {
          offLists(i);
          f.MoveFeedToFetcher(fb, &fetchersOf[1 - m.fetcher]);
          m.fetcher = 1 - m.fetcher;
          toActive(i);
        }
        break;
    }
    SCOPED_TRACE(step);
    // Activations on the operation's fetcher took new, distinct numbers of its sequence.
    std::vector<uint64_t> fresh;
    for (int j = 0; j < kBuffers; ++j) {
      if (feeds[j]->activatedAtSeq_ != activated[j] && op != 8)
        fresh.push_back(feeds[j]->activatedAtSeq_);
    }
    std::sort(fresh.begin(), fresh.end());
    ASSERT_EQ(std::adjacent_find(fresh.begin(), fresh.end()), fresh.end());
    for (uint64_t seq : fresh) {
      ASSERT_GT(seq, before);
      ASSERT_LE(seq, f.notificationThreadSeqProcessed());
    }
    for (int k = 0; k < 2; ++k) {
      ASSERT_EQ(ListOf(fetchersOf[k].activeHead()), active[k]) << "fetcher " << k << " op " << op;
      ASSERT_EQ(ListOf(fetchersOf[k].inactiveHead()), inactive[k]) << "fetcher " << k;
    }
    for (int j = 0; j < kBuffers; ++j) ASSERT_EQ(feeds[j]->listType_, model[j].list) << j;
  }
  size_t mapped = 0;
  for (int j = 0; j < kBuffers; ++j) {
    if (model[j].list == FeedsListTypeInfilling) {
      fetchersOf[model[j].fetcher].RemoveFeedFromInFilling(feeds[j]);
    }
    if (model[j].fetcher >= 0) {
      ++mapped;
      fetchersOf[model[j].fetcher].RemoveFeed(feeds[j]);
    }
    feeds[j]->bindings_ = nullptr;  // the fixture's cleanup finds them nowhere
  }
  EXPECT_EQ(fetchersOf[0].feedMapSize() + fetchersOf[1].feedMapSize(), 0u);
  EXPECT_GT(mapped, 0u);
}

TEST_F(MessageFetcherTest, APausedPartitionComesBackOnlyWhenResumed) {
  {
    const std::lock_guard lock(owner.mutex);
    unbound.Init(nullptr, 0, &Vek(), &owner);
  }
  FeedBuffer* fb = Buffer(1, 100);
  const std::lock_guard lock(owner.mutex);
  unbound.AddFeed(fb);
  owner.AddFeedToHasDataList(fb);
  unbound.DisablePolling(fb);
  EXPECT_EQ(fb->listType_, FeedsListTypeNone);
  EXPECT_FALSE(fb->hasData_);
  const uint64_t seq = unbound.notificationThreadSeqProcessed();
  unbound.ActivateAndAddToActiveFeeds(fb);  // nothing brings it back
  unbound.MoveAllInactiveFeedsToActive();
  EXPECT_EQ(unbound.activeHead(), nullptr);
  EXPECT_EQ(unbound.notificationThreadSeqProcessed(), seq);

  // With its scanner kept, resume offers what it still holds, to a poll already waiting too.
  const int wakeups = owner.wakeups;
  unbound.EnablePolling(fb);
  EXPECT_EQ(unbound.activeHead(), fb);
  EXPECT_EQ(fb->activatedAtSeq_, seq + 1);
  EXPECT_TRUE(fb->hasData_);
  EXPECT_EQ(owner.wakeups, wakeups + 1);

  // With it released, resume reads on from the last delivered offset, or from the start.
  const struct {
    int64_t lastRead;
    int64_t start;
  } kCases[] = {{120, 120}, {-1, 100}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.lastRead);
    unbound.DisablePolling(fb);
    fb->ReleaseScanner();
    fb->startOff_ = 100;
    fb->lastReadOff_ = c.lastRead;
    fb->error_ = EIO;
    unbound.EnablePolling(fb);
    EXPECT_EQ(fb->startOff_, c.start);
    ASSERT_NE(fb->scanner_, nullptr);
    EXPECT_EQ(fb->error_, 0);
    EXPECT_EQ(unbound.activeHead(), fb);
  }
}

// A fetch of partitions that comes back without rows wakes the polls only when one of them waits
// on a fetch's end (it found a scanner held, or batches not yet taken up), and then once.
TEST_F(MessageFetcherTest, AFetchWithoutRowsWakesOnlyAPollThatWaitsOnAFetch) {
  FeedBuffer* fb = Buffer(0);
  MessageFetcher& fetcher = FetcherFor(0);
  {
    const std::lock_guard lock(owner.mutex);
    fetcher.AddFeed(fb);
  }
  for (const bool waiting : {false, true}) {
    SCOPED_TRACE(waiting);
    {
      const std::lock_guard lock(owner.mutex);
      fetcher.MoveAllInactiveFeedsToActive();
      ASSERT_EQ(fetcher.activeHead(), fb);
      owner.pollWaiting = waiting;
    }
    const int wakeups = owner.wakeups;
    FetchOnce(fetcher, /*helper=*/true);
    const std::lock_guard lock(owner.mutex);
    EXPECT_EQ(owner.wakeups, wakeups + (waiting ? 1 : 0));
    EXPECT_FALSE(owner.pollWaiting);
  }
}

// A partition that fails before any call carries it goes to the waiting polls at once: the main
// item's call may carry nothing else and wait long on its server.
TEST_F(MessageFetcherTest, APartitionFailedBeforeItsCallWakesTheWaitingPolls) {
  {
    const std::lock_guard lock(owner.mutex);
    unbound.Init(nullptr, 0, &Vek(), &owner);
  }
  FeedBuffer* failed = Buffer(1);
  {
    const std::lock_guard lock(owner.mutex);
    unbound.AddFeed(failed);
    failed->scanner_->setFetchererr(EIO);
    const int wakeups = owner.wakeups;
    unbound.PopulateFetcherWorkItem(unbound.mainWI());
    EXPECT_EQ(unbound.mainWI()->numFeeds_, 0);
    EXPECT_TRUE(failed->hasData_);
    EXPECT_EQ(owner.wakeups, wakeups + 1);
  }
  // One whose start is not found.
  RunnelStreamInfo* sinfo = nullptr;
  ASSERT_EQ(client.OpenStreamAndCache("/s", &sinfo), 0);
  FeedBuffer* unfound = nullptr;
  {
    const std::lock_guard lock(owner.mutex);
    unfound = owner.NewBuffer(sinfo, topic, 2, nullptr);
    buffers.push_back(unfound);
    unbound.AddFeed(unfound);
  }
  owner.startOffsetErr = ENOENT;
  const int wakeups = owner.wakeups;
  unbound.FetchStartOffsets();
  const std::lock_guard lock(owner.mutex);
  EXPECT_TRUE(unfound->hasData_);
  EXPECT_EQ(owner.wakeups, wakeups + 1);
}

TEST_F(MessageFetcherTest, StartOffsetsActivateQueuedPartitions) {
  {
    const std::lock_guard lock(owner.mutex);
    unbound.Init(nullptr, 0, &Vek(), &owner);
  }
  RunnelStreamInfo* sinfo = nullptr;
  ASSERT_EQ(client.OpenStreamAndCache("/s", &sinfo), 0);
  FeedBuffer* fb = nullptr;
  {
    const std::lock_guard lock(owner.mutex);
    fb = owner.NewBuffer(sinfo, topic, 1, nullptr);
    buffers.push_back(fb);
    unbound.AddFeed(fb);
  }
  owner.startOffsetErr = ENOENT;
  unbound.FetchStartOffsets();
  {
    const std::lock_guard lock(owner.mutex);
    EXPECT_EQ(fb->error_, ENOENT);
    EXPECT_TRUE(fb->startOffsetValid_);
    EXPECT_EQ(fb->scanner_, nullptr);
    EXPECT_EQ(unbound.fetchStartOffHead(), nullptr);
    EXPECT_TRUE(fb->hasData_);
    // An active partition without a scanner leaves the active list at the next fill.
    fb->error_ = 0;
    unbound.AddToActiveFeeds(fb);
    unbound.PopulateFetcherWorkItem(unbound.mainWI());
    EXPECT_EQ(unbound.activeHead(), nullptr);
    EXPECT_EQ(unbound.mainWI()->numFeeds_, 0);
    fb->startOffsetValid_ = false;
    unbound.EnablePolling(fb);  // already enabled: only its line
    unbound.DisablePolling(fb);
    unbound.EnablePolling(fb);  // no scanner, no offset: queued again
    EXPECT_EQ(unbound.fetchStartOffHead(), fb);
  }
  // Paused while its start is looked up, it stays paused, without a scanner, until resumed; the
  // answer of either kind is left unused.
  for (const int lookupErr : {0, ENOENT}) {
    SCOPED_TRACE(lookupErr);
    owner.startOffsetErr = lookupErr;
    owner.whileLookingUp = [&](FeedBuffer* looked) { unbound.DisablePolling(looked); };
    unbound.FetchStartOffsets();
    owner.whileLookingUp = nullptr;
    const std::lock_guard lock(owner.mutex);
    EXPECT_FALSE(fb->startOffsetValid_);
    EXPECT_EQ(fb->scanner_, nullptr);
    EXPECT_EQ(unbound.activeHead(), nullptr);
    EXPECT_EQ(unbound.fetchStartOffHead(), nullptr);
    EXPECT_FALSE(fb->hasData_);
    unbound.EnablePolling(fb);
    EXPECT_EQ(unbound.fetchStartOffHead(), fb);
  }
  owner.startOffsetErr = 0;
  owner.startOffset_ = 7;
  unbound.FetchStartOffsets();
  const std::lock_guard lock(owner.mutex);
  EXPECT_EQ(fb->startOff_, 7);
  ASSERT_NE(fb->scanner_, nullptr);
  EXPECT_EQ(unbound.activeHead(), fb);
  EXPECT_EQ(unbound.fetchStartOffHead(), nullptr);
}

}  // namespace
}  // namespace vekt::fs
