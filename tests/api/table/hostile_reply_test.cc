// Get and scan replies whose lengths, offsets or family ids do not fit their bytes, edited on the
// way back from the mini cluster: the caller gets an error and no row, and nothing is read outside
// the reply (the address sanitizer watches the reads). Bounds that the cut of a reply into rows
// already sees fail there, with EBADMSG; what only decoding the row shows fails with -22. And a
// put answered with a status that no errno has.
#include <gmock/gmock.h>
#include <vekt/table.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <future>
#include <string>

#include "proto/dbserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "tests/api/table/request_rig.h"

namespace vekt::fs {
namespace {

MiniCluster::Proc Db(DBProg procedure) { return {ProgramId::DBServer, procedure}; }

template <typename Reply>
void EditOnce(MiniCluster& cluster, DBProg procedure,
              std::function<void(Reply&, std::string&)> edit) {
  cluster.On(Db(procedure)).Once().EditBytes([edit](std::string& message, std::string& data) {
    Reply reply;
    reply.ParsePartialFromString(message);
    edit(reply, data);
    message = reply.SerializePartialAsString();
  });
}

class HostileReplies : public Requests {
 protected:
  void SetUp() override {
    Requests::SetUp();
    vdb_put_t put = Put("a");
    ASSERT_EQ(vdb_put_add_ts_column(put, B("cf"), 2, B("q"), 1, B("value-of-a"), 10, 7), 0);
    ASSERT_EQ(vdb_put_add_ts_column(put, B("cf2"), 3, B("r"), 1, B("other"), 5, 7), 0);
    ASSERT_EQ(Apply(put).err, 0);
    Flush();
  }
};

TEST_F(HostileReplies, AGetRowThatDoesNotFitItsReplyIsRefused) {
  using Edit = std::function<void(GetResponse&, std::string&)>;
  const struct {
    const char* name;
    Edit edit;
    int err;
  } kCases[] = {
      {"offset past the data",
       [](GetResponse& r, std::string& d) {
         r.mutable_rows(0)->set_offset(static_cast<uint32_t>(d.size() + 1));
       },
       EBADMSG},
      {"a family longer than the data",
       [](GetResponse& r, std::string&) {
         auto* f = r.mutable_rows(0)->mutable_values(0);
         f->set_length(f->length() + 64);
       },
       EBADMSG},
      {"a length that wraps past the offset",
       [](GetResponse& r, std::string&) {
         r.mutable_rows(0)->mutable_values(1)->set_length(UINT32_MAX);
       },
       EBADMSG},
      {"family id 0",
       [](GetResponse& r, std::string&) { r.mutable_rows(0)->mutable_values(1)->set_id(0); },
       -EINVAL},
      {"a stream cut short",
       [](GetResponse& r, std::string& d) {
         auto* f = r.mutable_rows(0)->mutable_values(1);
         f->set_length(f->length() - 3);
         d.resize(d.size() - 3);
       },
       -EINVAL},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EditOnce<GetResponse>(cluster, GetProc, c.edit);
    vdb_get_t get = nullptr;
    ASSERT_EQ(vdb_get_create(B("a"), 1, &get), 0);
    ASSERT_EQ(vdb_get_set_table(get, kTable, 2), 0);
    const Outcome o = Send(get);
    EXPECT_EQ(o.err, c.err);
    EXPECT_FALSE(o.gotResult);
    EXPECT_EQ(vdb_get_destroy(get), 0);
    cluster.ClearRules();
  }
  // The same get, unedited, reads the row.
  EXPECT_EQ(Read("a"),
            (std::vector<CellTuple>{{"cf", "q", "value-of-a", 7}, {"cf2", "r", "other", 7}}));
}

// A reply's message that does not parse fails its try as the RPC layer fails it, whichever thread
// parses it: a short reply is kept as it came and parsed by the finishing worker, one whose block
// is too long to keep is parsed where it arrives. The retry that follows reads the row.
TEST_F(HostileReplies, AGetReplyThatDoesNotParseFailsItsTryAlike) {
  const std::string longValue(3000, 'v');
  vdb_put_t put = Put("long");
  ASSERT_EQ(
      vdb_put_add_ts_column(put, B("cf"), 2, B("q"), 1, B(longValue.c_str()), longValue.size(), 7),
      0);
  ASSERT_EQ(Apply(put).err, 0);
  Flush();
  const std::vector<CellTuple> rowA = {{"cf", "q", "value-of-a", 7}, {"cf2", "r", "other", 7}};
  // A field whose length runs past the end of the message.
  const std::string cutShort("\x0a\x7f", 2);
  const struct {
    const char* name;
    const char* key;
    std::string message;
    std::vector<CellTuple> row;
  } kCases[] = {
      {"kept, then parsed", "a", cutShort, rowA},
      {"kept empty, without its required fields", "a", "", rowA},
      {"its block too long to keep", "long", cutShort, {{"cf", "q", longValue, 7}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    cluster.ClearCalls();
    cluster.On(Db(GetProc)).Once().EditBytes([&c](std::string& message, std::string&) {
      message = c.message;
    });
    vdb_get_t get = nullptr;
    ASSERT_EQ(vdb_get_create(B(c.key), std::strlen(c.key), &get), 0);
    ASSERT_EQ(vdb_get_set_table(get, kTable, 2), 0);
    const Outcome o = Send(get);
    EXPECT_EQ(o.err, 0);
    ASSERT_EQ(o.rows.size(), 1u);
    EXPECT_EQ(o.rows[0], c.row);
    EXPECT_EQ(cluster.Count(Db(GetProc)), 2u);
    EXPECT_EQ(vdb_get_destroy(get), 0);
    cluster.ClearRules();
  }
}

TEST_F(HostileReplies, AScannedRowThatDoesNotFitItsBlockIsRefused) {
  using Edit = std::function<void(ScanResponse&, std::string&)>;
  const struct {
    const char* name;
    Edit edit;
    int err;
  } kCases[] = {
      {"a key longer than the block",
       [](ScanResponse& r, std::string& d) {
         r.mutable_rows(0)->set_keylength(static_cast<uint32_t>(d.size() + 1));
       },
       EBADMSG},
      {"a family longer than the block",
       [](ScanResponse& r, std::string&) {
         auto* f = r.mutable_rows(0)->mutable_values(0);
         f->set_length(f->length() + 64);
       },
       EBADMSG},
      {"family id 0",
       [](ScanResponse& r, std::string&) { r.mutable_rows(0)->mutable_values(0)->set_id(0); },
       -EINVAL},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EditOnce<ScanResponse>(cluster, ScanProc, c.edit);
    vdb_scanner_t scanner = nullptr;
    ASSERT_EQ(vdb_scanner_create(client, &scanner), 0);
    ASSERT_EQ(vdb_scanner_set_table(scanner, kTable, 2), 0);
    Awaited batch;
    ASSERT_EQ(vdb_scanner_next(scanner, Awaited::Batch, &batch), 0);
    const Outcome o = batch.Wait();
    EXPECT_EQ(o.err, c.err);
    EXPECT_TRUE(o.rows.empty());
    Awaited gone;
    ASSERT_EQ(vdb_scanner_destroy(scanner, Awaited::Gone, &gone), 0);
    EXPECT_EQ(gone.Wait().err, 0);
    cluster.ClearRules();
  }
}

// A put reply whose status is the lowest 32-bit value, which has no errno's magnitude, fails as an
// unknown status, buffered or not: the callback gets EINVAL, on a pool worker, and no result.
TEST_F(HostileReplies, APutAnsweredWithTheLowestStatusFails) {
  for (const bool buffered : {true, false}) {
    SCOPED_TRACE(buffered ? "buffered" : "unbuffered");
    cluster.On(Db(PutProc)).Once().Fail(INT_MIN);
    vdb_put_t put = Put("lowest");
    ASSERT_EQ(vdb_put_add_column(put, "cf", 2, B("q"), 1, B("v"), 1), 0);
    ASSERT_EQ(vdb_mutation_set_bufferable(put, buffered), 0);
    Awaited awaited;
    ASSERT_EQ(vdb_mutation_send(client, put, Awaited::Mutation, &awaited), 0);
    if (buffered) {
      std::promise<Called> flushed;
      ASSERT_EQ(vdb_client_flush(client, Fulfil, &flushed), 0);
      flushed.get_future().wait();
    }
    const Outcome o = awaited.Wait();
    EXPECT_EQ(o.err, EINVAL);
    EXPECT_FALSE(o.gotResult);
    EXPECT_THAT(o.threadName, testing::StartsWith("DBClntPool"));
    EXPECT_EQ(vdb_mutation_destroy(put), 0);
    EXPECT_THAT(Read("lowest"), testing::IsEmpty());
    cluster.ClearRules();
  }
}

}  // namespace
}  // namespace vekt::fs
