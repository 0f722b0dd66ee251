// The data calls against a mini cluster whose servers answer the table service as each test
// scripts them: what goes out, how often, and what the caller is handed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "base/arena.h"
#include "base/iov_array.h"
#include "base/stat_counters.h"
#include "cluster/call/client_stats.h"
#include "cluster/call/proc.h"
#include "proto/dbserver.pb.h"
#include "proto/zivu.pb.h"
#include "proto/zsiserver.pb.h"
#include "security/payload_cipher.h"
#include "table/data/get_rows.h"
#include "table/data/payload_key.h"
#include "table/data/put_rows.h"
#include "table/data/row_updates.h"
#include "table/data/scan_reply.h"
#include "table/data/scan_rows.h"
#include "table/data/table_ref.h"
#include "table/data/tablet_sync.h"
#include "tests/support/test_client.h"
#include "tests/support/trace_capture.h"

namespace vekt::fs {
namespace {

using Proc = MiniCluster::Proc;

// Each constant pairs a program with a procedure number, so rules and counts match on both. The
// object index program has a put of its own, which the tests script and decode with the same
// PutRequest and PutResponse messages as the table program's.
const Proc kGet(kTableProgram, GetProc);
const Proc kMultiGet(kTableProgram, MultiTabletGetProc);
const Proc kScan(kTableProgram, ScanProc);
const Proc kPut(kTableProgram, PutProc);
const Proc kIndexPut(kObjectIndexProgram, ZSIPutProc);
const Proc kCheckAndPut(kTableProgram, CheckAndPutProc);
const Proc kIncrement(kTableProgram, IncrementProc);
const Proc kAppend(kTableProgram, AppendProc);
const Proc kUpdateAndGet(kTableProgram, UpdateAndGetProc);
const Proc kSyncState(kTableProgram, TabletBucketReplTimeRequestProc);
const Proc kNodeFailure(zivu::ContainerOnFileServerFailProc);

// Seals `plain` as a server would before sending it. The buffer gets its full sealed size first,
// because the sealed form is longer than the plain one. The check is an EXPECT, since gtest's
// ASSERT macros cannot be used in a function that returns a value.
std::string Sealed(const std::string& plain, const std::string& key) {
  std::string wire(PayloadCipher::GetEncryptedSize(static_cast<int>(plain.size())), '\0');
  EXPECT_EQ(PayloadCipher::Encrypt(
                reinterpret_cast<const uint8_t*>(key.data()), static_cast<int>(key.size()),
                reinterpret_cast<const uint8_t*>(plain.data()), static_cast<int>(plain.size()),
                reinterpret_cast<uint8_t*>(wire.data()), static_cast<int>(wire.size()), nullptr),
            0);
  return wire;
}

// Holds one client, one table and one tablet for each test. The optionals stay empty until
// Connect() runs, so a test calls it before anything else here.
class DataCalls : public testing::Test {
 protected:
  // Called by each test rather than from SetUp(), because some tests need other cluster options,
  // such as a secure one.
  void Connect(const MiniCluster::Options& options = {}) {
    cluster.emplace(options);
    client.emplace(*cluster);
    const FidMsg dir = cluster->MakeDir("/table");
    const AttrMsg attrs = cluster->Stat("/table").attr;
    inode = (*client)->GetInodeTable().CreateOrUpdate(Fid(dir), attrs);
    ASSERT_TRUE(inode);
    // The table reference follows the inode itself: tests that set `encryptOnWire` on the inode
    // after Connect() see the calls through `table` obey it.
    table.emplace(TableRef{.inode = *inode});
    // The tablets live in a container of their own, on a node that serves only what the tests
    // script.
    cluster->StartPeer("tables", {kTableProgram, kObjectIndexProgram});
    const FidMsg tablets = cluster->CreateVolume("tablets", "/tablets");
    cluster->Place(tablets.cid(), {"tables"});
    // Only the container is real. No file 4242 is created in it, and the container id alone leads
    // the client to the "tables" node.
    tablet = Fid(tablets.cid(), 4242, 7);
  }

  // Takes things down against the order in which Connect() built them: the table reference before
  // its inode, the inode before the client that made it. The cluster goes last, as a member, so
  // the client never outlives its servers.
  void TearDown() override {
    if (cluster) cluster->ClearRules();
    table.reset();
    inode.reset();
    client.reset();
  }

  // The first star opens the optional, the second is TestClient's own access to its core.
  ClientCore& core() { return **client; }

  // A get reply that came with `data`, and the block that the caller was handed.
  int Get(const GetResponse& answer, const std::string& data, std::string* block) {
    // The rule serves one request only. The partial form of serialising is used because protobuf's
    // checked form objects to a message whose required fields are unset, and tests fill in just
    // what they need.
    cluster->On(kGet).Once().AnswerBytes(
        [answer](const MiniCluster::ObservedCall&) { return answer.SerializePartialAsString(); },
        data);
    GetRequest request;
    request.add_keys()->set_key("row");
    GetResponse reply;
    Arena arena;
    iovec received = {};
    const int err = DBGetRPC(core(), *table, tablet, &request, &reply, &received, &arena);
    // The bytes are copied out here because the arena ends with this function. On an error `block`
    // is left alone, which lets callers see that nothing was handed over.
    if (err == 0) block->assign(static_cast<const char*>(received.iov_base), received.iov_len);
    return err;
  }

  std::optional<MiniCluster> cluster;
  std::optional<TestClient> client;
  InodeRef inode;
  std::optional<TableRef> table;
  Fid tablet;
};

// Builds a good reply in which each inner list is a row and each number the length of one of its
// values. {{12, 8}} gives one row at offset 0 holding 20 bytes, while {{12}, {8}} gives two rows,
// at offsets 0 and 12.
GetResponse ReadRows(std::vector<std::vector<uint32_t>> rows) {
  GetResponse reply;
  reply.set_status(0);
  uint32_t offset = 0;
  for (const auto& families : rows) {
    GetResponse_Row* row = reply.add_rows();
    row->set_row_status(0);
    row->set_offset(offset);
    for (const uint32_t length : families) {
      row->add_values()->set_length(length);
      // This sum wraps at 32 bits, which does no harm to the row built from huge lengths, as its
      // offset of 0 is set before any length is added.
      offset += length;
    }
  }
  return reply;
}

// A damaged block ends the get at once, blames no server and leaves the connection fit for the
// next call.
TEST_F(DataCalls, AGetTakesOnlyTheBlockThatItsReplyDescribes) {
  Connect();
  const std::string key(32, 'g');
  const std::string cells = "0123456789abcdefghij";
  // The block is 20 bytes throughout, so the descriptions decide: 12 is too few and 12 + 9 = 21
  // one too many. The lengths 0x80000000 twice and 20 add up to 2^32 + 20, which a 32-bit sum
  // would cut to exactly 20 and take for a match.
  const struct {
    const char* name;
    GetResponse reply;
    std::string data;
    int err;
  } kCases[] = {
      {"as described", ReadRows({{12, 8}}), cells, 0},
      {"sealed",
       [&] {
         GetResponse r = ReadRows({{12}, {8}});
         r.mutable_getkey()->set_key(key);
         return r;
       }(),
       Sealed(cells, key), 0},
      {"longer than described", ReadRows({{12}}), cells, EBADMSG},
      {"shorter", ReadRows({{12, 9}}), cells, EBADMSG},
      {"described but absent", ReadRows({{20}}), "", EBADMSG},
      {"lengths past 2^32", ReadRows({{0x80000000, 0x80000000, 20}}), cells, EBADMSG},
      {"a row past the end",
       [] {
         GetResponse r = ReadRows({{12}, {8}});
         // The total still agrees with the block, but 13 + 8 = 21 runs one byte past its 20.
         // Checking the sum of the lengths alone would let this through.
         r.mutable_rows(1)->set_offset(13);
         return r;
       }(),
       cells, EBADMSG},
      {"sealed, but a byte changed",
       [&] {
         GetResponse r = ReadRows({{20}});
         r.mutable_getkey()->set_key(key);
         return r;
       }(),
       [&] {
         std::string wire = Sealed(cells, key);
         // Flipping a single bit leaves the length right, so only the cipher's own check can
         // notice the damage.
         wire[20] ^= 4;
         return wire;
       }(),
       EBADMSG},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    cluster->ClearCalls();
    // A marker that a refused reply must leave in place, so that no part of a bad block reaches
    // the caller.
    std::string block = "untouched";
    EXPECT_EQ(Get(c.reply, c.data, &block), c.err);
    EXPECT_EQ(block, c.err == 0 ? cells : "untouched");
    // One send shows that EBADMSG is not retried. The loop also goes on with the same client, so
    // every later case depends on the one before having left it usable.
    EXPECT_EQ(cluster->Count(kGet), 1u);
    EXPECT_EQ(cluster->Count(kNodeFailure), 0u);
  }
}

TEST_F(DataCalls, AGetNotesAServerThatDeniesTheContainerAndStillSucceeds) {
  Connect();
  // The two denied rows have no values, so the five bytes of "hello" still match the description.
  // The reply's own status stays 0 and only the rows carry ENODEV.
  GetResponse reply = ReadRows({{5}, {}, {}});
  reply.mutable_rows(1)->set_row_status(ENODEV);
  reply.mutable_rows(2)->set_row_status(ENODEV);
  std::string block;
  int serverId = 0;
  // A plain get first, so that the container's binding is cached. Without it the missing binding
  // at the end would prove nothing.
  ASSERT_EQ(Get(ReadRows({{5}}), "hello", &block), 0);
  EXPECT_NE(core().GetCidCache().GetCachedBinding(tablet.cid, true, &serverId), nullptr);
  EXPECT_EQ(Get(reply, "hello", &block), 0);
  EXPECT_EQ(block, "hello");
  // The only server of the container denied it: the next call asks where it is.
  EXPECT_EQ(core().GetCidCache().GetCachedBinding(tablet.cid, true, &serverId), nullptr);
}

TEST_F(DataCalls, WithNoServerNothingIsSentAndTheResultIsNegative) {
  Connect();
  TraceCapture trace;
  // Container 0 has no server, so each call below fails while looking for one. Negative codes mark
  // that case, apart from the positive ones that come from a server or a try.
  tablet = Fid(0, 1, 1);
  std::string block;
  // The answer that Get() scripts is never used up here, and TearDown() clears it.
  EXPECT_EQ(Get(ReadRows({}), "", &block), -EINVAL);
  PutRequest put;
  PutResponse putReply;
  EXPECT_EQ(DBPutRPC(core(), *table, tablet, &put, &putReply, {}), -EINVAL);
  IncrementRequest increment;
  IncrementResponse incrementReply;
  EXPECT_EQ(DBIncrementRPC(core(), *table, tablet, &increment, &incrementReply), -EINVAL);
  EXPECT_EQ(cluster->Count(Proc(kTableProgram, Proc::kAny)), 0u);
  const std::string lines = trace.Take();
  // The get and the put each word their own line, with the table's name. The increment leaves only
  // the general line with program and procedure number.
  for (const std::string& text :
       {"Get failed on table " + table->name() + ", no server found for cid 0 fid 0.1.1",
        "DBPutRPC failed on table " + table->name() + ", no server found for cid 0",
        std::string("Rpc failed, 35.4, no server found for cid 0")}) {
    EXPECT_NE(lines.find(text), std::string::npos) << text;
  }

  // This call takes its binding from the caller instead of looking up a container, so the lack of
  // a server shows as a null binding and has a code of its own, -ENOENT.
  MultiTabletGetRequest multiGet;
  MultiTabletGetResponse multiGetReply;
  IovArray parts;
  Arena arena;
  EXPECT_EQ(DBMultiTabletGetRPC(core(), *table, &multiGet, &multiGetReply, &parts, &arena, nullptr),
            -ENOENT);
}

TEST_F(DataCalls, AMultiTabletGetCutsItsBlockOrRefusesAReplyThatDoesNotMatchItsRequests) {
  Connect();
  const std::string cells(80, 'm');
  // Three requests are sent each time, so 3 responses match, while 2 are too few and 4 too many.
  for (const int numResponses : {3, 2, 4}) {
    SCOPED_TRACE(numResponses);
    MultiTabletGetResponse answer;
    answer.set_status(0);
    // Row lengths for each response. The second is empty to show that a request without data still
    // keeps its place, and the fourth is used only when there is one response too many.
    const std::vector<std::vector<uint32_t>> parts = {{20, 30}, {}, {30}, {}};
    for (int i = 0; i < numResponses; ++i) {
      GetResponse* part = answer.add_responses();
      *part = ReadRows({});
      // Offsets start again at 0 in each response: they count from the start of that response's
      // own piece, not of the whole block.
      uint32_t offset = 0;
      for (const uint32_t length : parts[i]) {
        GetResponse_Row* row = part->add_rows();
        row->set_offset(offset);
        row->add_values()->set_length(length);
        offset += length;
      }
    }
    // The block always has the length its responses describe: 20 + 30 + 30 = 80 bytes for three or
    // four of them, and 50 for two. The wrong number of responses is then the only reason left for
    // a refusal.
    cluster->On(kMultiGet).Once().AnswerBytes(
        [answer](const MiniCluster::ObservedCall&) { return answer.SerializePartialAsString(); },
        numResponses == 3 ? cells : cells.substr(0, numResponses == 2 ? 50 : 80));
    MultiTabletGetRequest request;
    for (int i = 0; i < 3; ++i) request.add_requests();
    MultiTabletGetResponse reply;
    IovArray cut;
    Arena arena;
    int serverId = 0;
    // The call wants a ready binding. The first pass finds none cached and looks the container up;
    // later passes can use what that left in the cache.
    RpcBinding* binding = core().GetCidCache().GetCachedBinding(tablet.cid, true, &serverId);
    if (binding == nullptr) {
      int err = 0;
      binding = core().GetCidCache().GetBinding(tablet.cid, true, &serverId, &err, false);
    }
    ASSERT_NE(binding, nullptr);
    const int err = DBMultiTabletGetRPC(core(), *table, &request, &reply, &cut, &arena, binding);
    if (numResponses != 3) {
      EXPECT_EQ(err, EBADMSG);
      // A refused reply must not leave some of its pieces behind in the caller's array.
      EXPECT_EQ(cut.niovs(), 0);
      continue;
    }
    ASSERT_EQ(err, 0);
    ASSERT_EQ(cut.niovs(), 3);
    // The first response's rows of 20 and 30 bytes form one piece. There is one entry per request,
    // so entry i belongs to request i, and the empty one is a null pointer with length 0.
    EXPECT_EQ(cut.iov(0)->iov_len, 50u);
    EXPECT_EQ(cut.iov(1)->iov_base, nullptr);
    EXPECT_EQ(cut.iov(1)->iov_len, 0u);
    EXPECT_EQ(cut.iov(2)->iov_len, 30u);
    // The third piece starts right where the first one's 50 bytes end, which shows that the pieces
    // point into one block and are not separate copies.
    EXPECT_EQ(static_cast<char*>(cut.iov(2)->iov_base) - static_cast<char*>(cut.iov(0)->iov_base),
              50);
  }
}

TEST_F(DataCalls, AScanGrowsItsBufferAndOpensSealedRowsIntoOneOfTheirSize) {
  Connect();
  const std::string key(32, 's');
  ScanResponse answer;
  answer.set_status(0);
  // Each row travels as its key followed by its values, so the lengths 3 + 100 and 4 + 100
  // describe the 207 bytes of `rows` below.
  for (const uint32_t keyLength : {3u, 4u}) {
    ScanRow* row = answer.add_rows();
    row->set_keylength(keyLength);
    row->add_values()->set_length(100);
  }
  const std::string rows = "key" + std::string(100, 'a') + "key2" + std::string(100, 'b');
  ScanBuffer buffer;
  // Ten bytes cannot hold the 207 that arrive, so the first pass has to replace the buffer. The
  // second pass starts with what the first one left.
  buffer.data.reset(new uint8_t[10]);
  buffer.capacity = 10;
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed);
    ScanResponse reply = answer;
    if (sealed) reply.mutable_scankey()->set_key(key);
    cluster->On(kScan).Once().AnswerBytes(
        [reply](const MiniCluster::ObservedCall&) { return reply.SerializePartialAsString(); },
        sealed ? Sealed(rows, key) : rows);
    ScanRequest request;
    ScanResponse got;
    ScanRowIndex index;
    ServerBindings bindings;
    ASSERT_EQ(DBScanRPC(core(), *table, tablet, &request, &got, &index, &buffer, &bindings), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data.get()), buffer.length), rows);
    // The rows were read into the index as the reply came, not into the message.
    EXPECT_EQ(got.rows_size(), 0);
    EXPECT_EQ(index.rows(), 2u);
    EXPECT_EQ(index.plainLength(), rows.size());
    EXPECT_EQ(got.has_scankey(), sealed);
    // Exactly 207 in both passes. The sealed form is longer, so a buffer sized for the bytes on
    // the wire would fail here in the second.
    EXPECT_EQ(buffer.capacity, rows.size());
    EXPECT_FALSE(bindings.empty());
  }

  // The same as a step, and with damage.
  cluster->On(kScan).Once().AnswerBytes(
      [answer](const MiniCluster::ObservedCall&) { return answer.SerializePartialAsString(); },
      rows + "!");
  ScanRequest request;
  ScanResponse got;
  ScanRowIndex index;
  // A marker: the two failing scans below must leave the caller's length as it was. The reply
  // carries 208 bytes where 207 are described.
  buffer.length = 5;
  EXPECT_EQ(DBScanAsync(core(), *table, tablet, &request, &got, &index, &buffer, nullptr).Wait(),
            EBADMSG);
  EXPECT_EQ(buffer.length, 5u);
  // A message cut inside its last row is refused as the generic parse refuses it, and the call
  // ends without the rows.
  cluster->On(kScan).Once().AnswerBytes(
      [answer](const MiniCluster::ObservedCall&) {
        const std::string whole = answer.SerializePartialAsString();
        return whole.substr(0, whole.size() - 1);
      },
      rows);
  EXPECT_NE(DBScanAsync(core(), *table, tablet, &request, &got, &index, &buffer, nullptr).Wait(),
            0);
  EXPECT_EQ(buffer.length, 5u);
  // The first row was whole when the message broke off, yet the index holds no rows, so a caller
  // cannot mistake a part for the result.
  EXPECT_EQ(index.rows(), 0u);
  cluster->On(kScan).Once().AnswerBytes(
      [answer](const MiniCluster::ObservedCall&) { return answer.SerializePartialAsString(); },
      rows);
  ServerBindings bindings;
  // Uses the same message, index and buffer that the failed scans were given, so a failure must
  // leave them fit for another call.
  ASSERT_EQ(DBScanAsync(core(), *table, tablet, &request, &got, &index, &buffer, &bindings).Wait(),
            0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data.get()), buffer.length), rows);
  EXPECT_FALSE(bindings.empty());
  // A missing reply has no status to read, and -1 stands for that.
  EXPECT_EQ(ScanRespStatus(nullptr), -1);
}

// The first put to a container seals under the session key of the binding that its try takes,
// here one that an earlier put to another container of the node has opened; a retry sends those
// very bytes under that key.
TEST_F(DataCalls, APutSealsItsRowsOnceUnderTheSessionKeyAndEveryTrySendsThem) {
  Connect({.secure = true});
  inode->encryptOnWire = true;
  const std::string rows(8192, 'r');
  const iovec data = {const_cast<char*>(rows.data()), rows.size()};
  const auto answer = [](const PutRequest&, PutResponse& reply) { reply.set_status(0); };
  PutRequest request;
  // Only the first row names a payload, but both count as rows, which gives the two per try in the
  // counter check further down.
  request.add_compressedrows()->set_payloadlength(rows.size());
  request.add_compressedrows();
  PutResponse reply;
  // Two answers: one for the put to the tablet's container and one for the put to the other
  // container on the same node.
  cluster->On(kPut).Times(2).Answer<PutRequest, PutResponse>(answer);
  ASSERT_EQ(DBPutRPC(core(), *table, tablet, &request, &reply, {&data, 1}), 0);
  const FidMsg other = cluster->CreateVolume("others", "/others");
  cluster->Place(other.cid(), {"tables"});
  int serverId = 0;
  // Makes sure that the second container has no binding yet, so the put that follows must take one
  // during its try and find the session key there.
  ASSERT_EQ(core().GetCidCache().GetCachedBinding(other.cid(), true, &serverId), nullptr);
  PutRequest toOther;
  toOther.add_compressedrows()->set_payloadlength(rows.size());
  ASSERT_EQ(DBPutRPC(core(), *table, Fid(other.cid(), 4242, 7), &toOther, &reply, {&data, 1}), 0);
  RpcBinding* binding = core().GetCidCache().GetCachedBinding(other.cid(), true, &serverId);
  // Both containers live on the "tables" node and share one binding, and with it one session key.
  ASSERT_EQ(binding, core().GetCidCache().GetCachedBinding(tablet.cid, true, &serverId));
  const std::string sessionKey = PayloadKeyFor(binding);
  EXPECT_EQ(sessionKey.size(), 32u);
  // Without a binding there is no session to share, and each call makes a different key.
  EXPECT_NE(PayloadKeyFor(nullptr), PayloadKeyFor(nullptr));
  const PutRequest once = cluster->Requests<PutRequest>(kPut).back();
  EXPECT_EQ(once.putkey().key(), sessionKey);
  // Sealing adds 32 bytes: 8192 becomes 8224.
  EXPECT_EQ(once.encryptedlength(), 8224u);
  EXPECT_EQ(toOther.putkey().key(), sessionKey);  // The caller's request, as it was sent.

  cluster->ClearCalls();
  // The first try gets no answer and the second succeeds, so the call sends twice. The request
  // still carries the fields that the earlier put wrote into it.
  cluster->On(kPut).Once().Cut();
  cluster->On(kPut).Once().Answer<PutRequest, PutResponse>(answer);
  // The counters outlast a single call, so only the difference counts.
  const uint64_t rowsBefore = ClientCounters().putnumrows;
  ASSERT_EQ(DBPutRPC(core(), *table, tablet, &request, &reply, {&data, 1}), 0);
  const auto sent = cluster->Calls(kPut);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(ClientCounters().putnumrows - rowsBefore, 4u);  // Two rows, each try.
  const PutRequest first = sent[0].As<PutRequest>();
  const PutRequest second = sent[1].As<PutRequest>();
  EXPECT_EQ(first.putkey().key().size(), 32u);
  EXPECT_EQ(second.putkey().key(), first.putkey().key());
  EXPECT_EQ(second.encryptedlength(), first.encryptedlength());
  EXPECT_EQ(sent[0].dataLength, 8224u);
  EXPECT_EQ(sent[1].data, sent[0].data);
  EXPECT_EQ(sent[0].request, sent[1].request);
  EXPECT_EQ(first.tablet().cinum(), tablet.cinum);
  // Two empty strings would also have compared equal above. This shows that the sealed bytes were
  // really recorded.
  ASSERT_EQ(sent[1].data.size(), 8224u);
}

// Rows too long to seal end the call at its first try, which sends nothing.
TEST_F(DataCalls, RowsTooLongToSealAreRefusedUnsent) {
  Connect({.secure = true});
  inode->encryptOnWire = true;
  std::string chunk(8 << 20, 'x');
  // All 33 entries point at the same 8 MiB chunk, so the call sees 264 MiB of rows while the test
  // holds only 8.
  const std::vector<iovec> rows(33, iovec{chunk.data(), chunk.size()});
  for (const bool update : {false, true}) {
    SCOPED_TRACE(update);
    int err = 0;
    if (update) {
      UpdateAndGetRequest request;
      UpdateAndGetResponse reply;
      err = DBUpdateAndGetRPC(core(), *table, tablet, &request, &reply, rows);
    } else {
      PutRequest request;
      PutResponse reply;
      err = DBPutRPC(core(), *table, tablet, &request, &reply, rows);
    }
    // The code is positive, unlike the negative ones for a call that finds no server, though
    // nothing is sent in either case.
    EXPECT_EQ(err, E2BIG);
  }
  EXPECT_EQ(cluster->Count(Proc(kTableProgram, Proc::kAny)), 0u);
}

TEST_F(DataCalls, APutOfIndexedRowsGoesToTheIndexServiceAndPlainRowsTravelAsTheyAre) {
  Connect();
  const std::string rows(100, 'p');
  const iovec data = {const_cast<char*>(rows.data()), rows.size()};
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed);
    cluster->On(indexed ? kIndexPut : kPut)
        .Once()
        .Answer<PutRequest, PutResponse>(
            [](const PutRequest&, PutResponse& reply) { reply.set_status(0); });
    PutRequest request;
    request.add_compressedrows();
    // The request then holds one plain row and one indexed row, and the single indexed one is
    // enough to send all of it to the index service. The row info is left empty, as its presence
    // alone decides.
    if (indexed) request.add_compressedrows()->mutable_zsirowinfo();
    PutResponse reply;
    cluster->ClearCalls();
    ASSERT_EQ(DBPutRPC(core(), *table, tablet, &request, &reply, {&data, 1}), 0);
    const auto sent = cluster->Calls(indexed ? kIndexPut : kPut);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].dataLength, rows.size());
    EXPECT_FALSE(sent[0].As<PutRequest>().has_putkey());
  }
}

// They end at a tablet change after one send, and at one that went unanswered: the server may have
// carried it out, and would carry it out again.
TEST_F(DataCalls, SingleRowUpdatesEndAtATabletChangeAndAtATryThatWentUnanswered) {
  Connect();
  cluster->On(kCheckAndPut).Once().Fail(ESTALE);
  CheckAndPutRequest checkAndPut;
  // One more than the real user, so the check below fails if the caller's value goes out
  // unchanged.
  checkAndPut.mutable_creds()->set_uid(getuid() + 1);  // The call's own user replaces it.
  CheckAndPutResponse checkAndPutReply;
  EXPECT_EQ(DBCheckAndPutRPC(core(), *table, tablet, &checkAndPut, &checkAndPutReply), ESTALE);
  ASSERT_EQ(cluster->Count(kCheckAndPut), 1u);
  EXPECT_EQ(cluster->Requests<CheckAndPutRequest>(kCheckAndPut)[0].creds().uid(), getuid());

  cluster->On(kAppend).Once().Fail(ERANGE);
  AppendRequest append;
  AppendResponse appendReply;
  EXPECT_EQ(DBAppendRPC(core(), *table, tablet, &append, &appendReply), ERANGE);
  EXPECT_EQ(cluster->Count(kAppend), 1u);

  cluster->On(kIncrement).Once().Cut();
  IncrementRequest increment;
  increment.set_key("counter");
  increment.add_amount(5);
  IncrementResponse incrementReply;
  const uint64_t before = ClientCounters().incrnumrows;
  // Which code a lost answer gives is left open. It must be positive, since a server was found and
  // the request did go out.
  EXPECT_GT(DBIncrementRPC(core(), *table, tablet, &increment, &incrementReply), 0);
  EXPECT_EQ(ClientCounters().incrnumrows - before, 1u);
  EXPECT_EQ(cluster->Count(kIncrement), 1u);
  EXPECT_EQ(increment.tablet().cinum(), tablet.cinum);  // The caller's request, as it was sent.
}

// Unlike the single-row updates, a tablet change goes through the reply policy, which tries a
// stale tablet once more.
TEST_F(DataCalls, AnUpdateAndGetLeavesTabletChangesToTheReplyPolicy) {
  Connect();
  const std::string rows(64, 'u');
  const iovec data = {const_cast<char*>(rows.data()), rows.size()};
  UpdateAndGetRequest request;
  request.add_rows()->add_mutations();
  request.mutable_rows(0)->add_mutations();
  UpdateAndGetResponse reply;
  // The stale tablet is answered twice: the first is retried, the second ends the call with
  // ESTALE.
  cluster->On(kUpdateAndGet).Times(2).Fail(ESTALE);
  const uint64_t rowsBefore = ClientCounters().putnumrows;
  EXPECT_EQ(DBUpdateAndGetRPC(core(), *table, tablet, &request, &reply, {&data, 1}), ESTALE);
  EXPECT_EQ(cluster->Count(kUpdateAndGet), 2u);
  EXPECT_EQ(ClientCounters().putnumrows - rowsBefore, 4u);  // The first row's two, each try.
  const auto sent = cluster->Calls(kUpdateAndGet);
  EXPECT_EQ(sent[1].dataLength, rows.size());
  EXPECT_EQ(sent[1].As<UpdateAndGetRequest>().creds().uid(), getuid());

  cluster->ClearCalls();
  // A server that lacks the procedure is not asked again, and the call ends with ENOSYS after one
  // send.
  cluster->On(kUpdateAndGet).Once().Reject();
  EXPECT_EQ(DBUpdateAndGetRPC(core(), *table, tablet, &request, &reply, {&data, 1}), ENOSYS);
  EXPECT_EQ(cluster->Count(kUpdateAndGet), 1u);
}

TEST_F(DataCalls, TheSyncCheckReturnsATabletChangeAfterOneSend) {
  Connect();
  cluster->On(kSyncState).Once().Fail(ERANGE);
  TabletBucketReplTimeRequest request;
  // The call has no tablet argument, so the caller must put the tablet into the request itself.
  // The same request then serves the second check.
  tablet.CopyTo(request.mutable_tabletfid());
  TabletBucketReplTimeResponse reply;
  EXPECT_EQ(DBCheckTabletSyncStateRPC(core(), *table, &request, &reply), ERANGE);
  EXPECT_EQ(cluster->Count(kSyncState), 1u);

  cluster->On(kSyncState)
      .Once()
      .Answer<TabletBucketReplTimeRequest, TabletBucketReplTimeResponse>(
          [](const auto&, auto& answer) {
            answer.set_status(0);
            answer.set_timestamp(1234);
            answer.set_replicacaughtup(true);
          });
  ASSERT_EQ(DBCheckTabletSyncStateRPC(core(), *table, &request, &reply), 0);
  EXPECT_EQ(reply.timestamp(), 1234);
  EXPECT_TRUE(reply.replicacaughtup());
}

}  // namespace
}  // namespace vekt::fs
