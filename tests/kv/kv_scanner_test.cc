/*
 * Scans tables of known size on a mini cluster through the two forms of KVScanner and checks the
 * pages, errors and requests. The list form fills a KvList and signals a SyncWrapper; the callback
 * form hands its pages to an object. Tables hold the keys 0 to n - 1, so what a scan must deliver,
 * in pages of 100, follows from n. A test starts a page, waits for its signal and only then reads
 * the entries. Some tests edit or hold the first reply to see how the scanner goes on.
 */
#include "kv/kv_scanner.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <vector>

#include "base/sync_wrapper.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

// This is 4294967301; cut to 32 bits it would read 5, so a lost upper half shows in the
// comparison.
constexpr uint64_t kBeyond32Bits = (uint64_t{1} << 32) + 5;

uint64_t NumberOf(const KvStoreKey& key) {
  return key.type() == LongKey ? key.longkey() : key.intkey();
}

std::vector<uint64_t> KeysOf(const KvList& list) {
  std::vector<uint64_t> keys;
  for (const KvMsg& entry : list.entries()) keys.push_back(NumberOf(entry.key()));
  return keys;
}

// The callback form's receiver: each page's keys, status and error.
class Pages final : public KvScannerCallback {
 public:
  // Keeps a copy of the keys and leaves the signal to ScanFinished: the tests read keys and status
  // after waiting on sync, so they count on this call coming first.
  void EntriesReceived(KvList* kvList, int status) override {
    keys = KeysOf(*kvList);
    this->status = status;
  }
  void ScanFinished(int err) override { sync.Signal(err); }

  std::vector<uint64_t> keys;
  int status = -1;
  SyncWrapper sync;
};

class KvScannerTest : public testing::Test {
 protected:
  KvScannerTest() {
    cluster.MakeDir("/kv");
    EXPECT_EQ(client->AddCredentials(&creds), 0);
  }

  // Fills the keys 0 to numKeys - 1, then forgets the calls made so far, so that Requests() counts
  // only the scans of the test. The table must not be ready yet, as Init refuses one that is.
  void MakeTable(uint32_t numKeys, FSKeyType type = UintKey) {
    ASSERT_EQ(table.Init(client.get(), "/kv", "store", type, &creds, &queue), 0);
    for (uint32_t i = 0; i < numKeys; ++i) {
      const uint8_t value = static_cast<uint8_t>(i);
      ASSERT_EQ(table.Insert(i, &value, 1), 0);
    }
    cluster.ClearCalls();
  }

  int InitList() {
    return scanner.Init(&table, &creds, client.get(), &queue, &list, &wa, SyncWrapper::Signal,
                        &sync);
  }
  // One page of the list form: its error and its keys.
  int Next() {
    scanner.Next();
    return sync.Wait();
  }

  std::vector<KvstoreScanRequest> Requests() {
    return cluster.Requests<KvstoreScanRequest>(KvstoreScanProc);
  }

  MiniCluster cluster;
  TestClient client{cluster};
  RpcEventQueue queue{*client};
  CredentialsMsg creds;
  KVTable<unsigned int> table;
  KVScanner<unsigned int> scanner;
  KVScannerWA<unsigned int> wa;
  KvList list;
  SyncWrapper sync;
};

TEST_F(KvScannerTest, BothFormsDeliverEveryEntryOnceInOrderAndEnd) {
  // 1050 entries make ten pages of 100 and one of 50, hence the 11 requests below.
  MakeTable(1050);
  std::vector<uint64_t> seen;
  ASSERT_EQ(InitList(), 0);
  while (!scanner.ScanComplete()) {
    // With 900 seen before the page, 1000 < 1050 and more must follow, so ENOSPC; with 1000 seen,
    // 1100 is past the end and the last page gives 0.
    ASSERT_EQ(Next(), seen.size() + 100 < 1050 ? ENOSPC : 0);
    const auto keys = KeysOf(list);
    seen.insert(seen.end(), keys.begin(), keys.end());
  }
  std::vector<uint64_t> all(1050);
  for (uint64_t i = 0; i < all.size(); ++i) all[i] = i;
  EXPECT_EQ(seen, all);
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 11u);
  const KvstoreScanRequest& first = requests.front();
  EXPECT_EQ(first.startkey().SerializeAsString(), table.BuildMinKVKey().SerializeAsString());
  EXPECT_EQ(first.endkey().SerializeAsString(), table.BuildMaxKVKey().SerializeAsString());
  // Presence is tested along with the value, since an unset field would read as false too.
  EXPECT_TRUE(first.has_keysonly() && !first.keysonly());
  EXPECT_TRUE(first.has_fromzidor() && !first.fromzidor());
  EXPECT_TRUE(first.scandir());
  EXPECT_EQ(first.creds().uid(), creds.uid());
  // A page asked for after the end is answered without a request: error 0, an empty list, and
  // still 11 requests.
  EXPECT_EQ(Next(), 0);
  EXPECT_EQ(list.entries_size(), 0);
  EXPECT_EQ(Requests().size(), 11u);

  cluster.ClearCalls();
  KVScanner<unsigned int> paged;
  Pages pages;
  KvList pageList;
  ASSERT_EQ(paged.Init(&table, &creds, client.get(), &queue, &pages, &pageList), 0);
  seen.clear();
  while (!paged.ScanComplete()) {
    ASSERT_EQ(paged.DoScan(), 0);
    const int expected = seen.size() + 100 < 1050 ? ENOSPC : 0;
    ASSERT_EQ(pages.sync.Wait(), expected);
    EXPECT_EQ(pages.status, expected);
    seen.insert(seen.end(), pages.keys.begin(), pages.keys.end());
  }
  EXPECT_EQ(seen, all);
  // Past the end this form differs from the list form: ScanFinished gets ENOENT, while
  // EntriesReceived still gets an empty page with status 0.
  ASSERT_EQ(paged.DoScan(), 0);
  EXPECT_EQ(pages.sync.Wait(), ENOENT);
  EXPECT_TRUE(pages.keys.empty());
  EXPECT_EQ(pages.status, 0);
  EXPECT_EQ(Requests().size(), 11u);
}

TEST_F(KvScannerTest, AnEmptyStoreOrAWholePageEndsAtOnce) {
  // A full page with nothing after it must end the scan at once: 100 keys take one page, 101 take
  // two, the second with one entry.
  for (const uint32_t numKeys : {0u, 1u, 100u, 101u}) {
    SCOPED_TRACE(numKeys);
    if (table.Exist()) {
      ASSERT_EQ(table.DeleteKv(), 0);
    }
    MakeTable(numKeys);
    KVScanner<unsigned int> each;
    ASSERT_EQ(
        each.Init(&table, &creds, client.get(), &queue, &list, &wa, SyncWrapper::Signal, &sync), 0);
    size_t total = 0;
    int pages = 0;
    while (!each.ScanComplete()) {
      each.Next();
      ASSERT_EQ(sync.Wait(), total + 100 < numKeys ? ENOSPC : 0);
      total += list.entries_size();
      ++pages;
    }
    EXPECT_EQ(total, numKeys);
    EXPECT_EQ(pages, numKeys > 100 ? 2 : 1);
  }
}

// What one edited reply to the first page does to the scan.
TEST_F(KvScannerTest, EachKindOfReplyMovesTheScanAsItSays) {
  KvStoreKey uintCookie, longCookie;
  uintCookie.set_type(UintKey);
  // The unedited cookie is 100, so a next start of 150 proves that the scan follows the cookie and
  // not the number of entries delivered.
  uintCookie.set_intkey(150);
  longCookie.set_type(LongKey);
  longCookie.set_longkey(kBeyond32Bits);
  const struct {
    const char* what;
    FSKeyType type;
    std::function<void(KvstoreScanResponse&)> edit;
    int err;
    int delivered;
    bool ended;
    // The number that the second request must start at; without one the scan has ended and no
    // second page is asked for.
    std::optional<uint64_t> nextStart;
  } kCases[] = {
      {"ENOSPC with a cookie", UintKey, [](auto&) {}, ENOSPC, 100, false, 100},
      {"ENOSPC with a cookie and no hasmore", UintKey, [](auto& reply) { reply.clear_hasmore(); },
       ENOSPC, 100, false, 100},
      {"0 with a cookie and hasmore", UintKey,
       [&](auto& reply) {
         reply.clear_status();
         *reply.mutable_cookie() = uintCookie;
       },
       0, 100, false, 150},
      {"0 with a cookie, no hasmore", UintKey,
       [](auto& reply) {
         reply.clear_status();
         reply.clear_hasmore();
       },
       0, 100, true, std::nullopt},
      {"0 without a cookie", UintKey,
       [](auto& reply) {
         reply.clear_status();
         reply.clear_hasmore();
         reply.clear_cookie();
       },
       0, 100, true, std::nullopt},
      {"ENOSPC without a cookie", UintKey, [](auto& reply) { reply.clear_cookie(); }, ENOSPC, 100,
       true, std::nullopt},
      // A cookie that names no key would start the table over at its first key, for ever, and
      // so would one that names where the page began: the scan ends, but not as a whole one.
      {"ENOSPC with a cookie of a type alone", UintKey,
       [](auto& reply) {
         reply.clear_cookie();
         reply.mutable_cookie()->set_type(UintKey);
       },
       EIO, 100, true, std::nullopt},
      {"0 with hasmore and a cookie at the page's start", UintKey,
       [](auto& reply) {
         reply.clear_status();
         reply.mutable_cookie()->set_intkey(0);
       },
       EIO, 100, true, std::nullopt},
      // A number without its type is a key of the table's type, at its full width.
      {"ENOSPC with a cookie without its type", UintKey,
       [](auto& reply) { reply.mutable_cookie()->clear_type(); }, ENOSPC, 100, false, 100},
      {"a cookie beyond 32 bits without its type", LongKey,
       [&](auto& reply) {
         *reply.mutable_cookie() = longCookie;
         reply.mutable_cookie()->clear_type();
       },
       ENOSPC, 100, false, kBeyond32Bits},
      {"a cookie beyond 32 bits", LongKey,
       [&](auto& reply) { *reply.mutable_cookie() = longCookie; }, ENOSPC, 100, false,
       kBeyond32Bits},
      {"an error", UintKey, [](auto& reply) { reply.set_status(EACCES); }, EACCES, 0, false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    if (table.Exist()) {
      ASSERT_EQ(table.DeleteKv(), 0);
    }
    // 250 keys leave more to read after the first page, so the unedited reply carries ENOSPC,
    // hasmore and a cookie of 100, from which the edits start.
    MakeTable(250, c.type);
    cluster.On(KvstoreScanProc).Once().EditReply<KvstoreScanResponse>(c.edit);
    KVScanner<unsigned int> each;
    ASSERT_EQ(
        each.Init(&table, &creds, client.get(), &queue, &list, &wa, SyncWrapper::Signal, &sync), 0);
    each.Next();
    EXPECT_EQ(sync.Wait(), c.err);
    // The entries are delivered even when the cookie is bad and the page ends in EIO; only the
    // reply with EACCES delivers none.
    EXPECT_EQ(list.entries_size(), c.delivered);
    EXPECT_EQ(each.ScanComplete(), c.ended);
    if (!c.nextStart) continue;
    // After EACCES the scan has not ended, and this page starts from key 0 again, so a failed page
    // can be retried.
    each.Next();
    (void)sync.Wait();
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].startkey().type(), c.type);
    EXPECT_EQ(NumberOf(requests[1].startkey()), *c.nextStart);
  }
}

TEST_F(KvScannerTest, AnErrorReachesTheCallbackObjectTwice) {
  MakeTable(10);
  cluster.On(KvstoreScanProc).Once().EditReply<KvstoreScanResponse>([](auto& reply) {
    reply.set_status(EACCES);
  });
  Pages pages;
  KvList pageList;
  ASSERT_EQ(scanner.Init(&table, &creds, client.get(), &queue, &pages, &pageList), 0);
  ASSERT_EQ(scanner.DoScan(), 0);
  EXPECT_EQ(pages.sync.Wait(), EACCES);
  EXPECT_EQ(pages.status, EACCES);
  EXPECT_TRUE(pages.keys.empty());
  ASSERT_EQ(scanner.DoScan(), 0);
  EXPECT_EQ(pages.sync.Wait(), 0);
  EXPECT_EQ(pages.keys.size(), 10u);
}

TEST_F(KvScannerTest, ASecondPageWaitsForTheFirst) {
  MakeTable(150);
  {
    const MiniCluster::Gate gate = cluster.On(KvstoreScanProc).Once().Hold();
    ASSERT_EQ(InitList(), 0);
    scanner.Next();
    gate.WaitFor(1);
    scanner.Next();
    // The held reply cannot arrive yet, so this signal belongs to the second call: refused with
    // ENODEV through sync, it leaves the first page to finish once the gate opens.
    EXPECT_EQ(sync.Wait(), ENODEV);
    gate.Open();
    EXPECT_EQ(sync.Wait(), ENOSPC);
    EXPECT_EQ(list.entries_size(), 100);
    EXPECT_EQ(Next(), 0);
    EXPECT_EQ(list.entries_size(), 50);
  }
  const MiniCluster::Gate gate = cluster.On(KvstoreScanProc).Once().Hold();
  KVScanner<unsigned int> paged;
  Pages pages;
  KvList pageList;
  ASSERT_EQ(paged.Init(&table, &creds, client.get(), &queue, &pages, &pageList), 0);
  ASSERT_EQ(paged.DoScan(), 0);
  gate.WaitFor(1);
  // This form refuses in its return value and makes no signal, so the one Wait below gets the
  // first page's ENOSPC.
  EXPECT_EQ(paged.DoScan(), EBUSY);
  gate.Open();
  EXPECT_EQ(pages.sync.Wait(), ENOSPC);
  EXPECT_EQ(pages.keys.size(), 100u);
  // Two pages in the block above and one here; the refused calls sent nothing.
  EXPECT_EQ(Requests().size(), 3u);
}

TEST_F(KvScannerTest, InitTakesOnlyAReadyTableAndOnlyOnce) {
  KVTable<unsigned int> bare;
  Pages pages;
  EXPECT_EQ(
      scanner.Init(&bare, &creds, client.get(), &queue, &list, &wa, SyncWrapper::Signal, &sync),
      EINVAL);
  EXPECT_EQ(scanner.Init(&bare, &creds, client.get(), &queue, &pages, &list), EPERM);
  MakeTable(3);
  EXPECT_EQ(
      scanner.Init(&table, &creds, client.get(), &queue, nullptr, &wa, SyncWrapper::Signal, &sync),
      EINVAL);
  EXPECT_EQ(scanner.Init(&table, &creds, client.get(), &queue, &list, &wa, nullptr, &sync), EINVAL);
  EXPECT_EQ(scanner.Init(&table, nullptr, client.get(), &queue, &pages, &list), EINVAL);
  ASSERT_EQ(InitList(), 0);
  // Once Init has succeeded, this one returns 0 and changes nothing: the scanner stays in the list
  // form on the ready table, so DoScan is refused and Next still delivers the three keys.
  EXPECT_EQ(scanner.Init(&bare, &creds, client.get(), &queue, &pages, &list), 0);
  EXPECT_EQ(scanner.DoScan(), EINVAL);
  EXPECT_EQ(Next(), 0);
  EXPECT_EQ(list.entries_size(), 3);
  EXPECT_TRUE(scanner.ScanComplete());
}

}  // namespace
}  // namespace vekt::fs
