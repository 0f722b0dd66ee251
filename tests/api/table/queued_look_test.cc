// A sending thread's last look at a table's mutations queued for the pool, which it keeps for its
// next rows of that table: once that table's queue drains, its rows go into the table's buffers
// again, though mutations of another table still wait in the pool's queue.
#include <gmock/gmock.h>
#include <vekt/table.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "proto/dbserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "tests/api/table/request_rig.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs {
namespace {

using testing::ElementsAre;
using testing::FieldsAre;
using testing::IsEmpty;

// Two workers and room for two handles more; the client keeps as many tables open, so both of the
// test's stay open and the pool's queue holds only what the test sends.
class QueuedLook : public Requests {
 protected:
  void SetUp() override {
    std::ofstream(test::HomeDir() + "/conf/dbclient.conf", std::ios::app)
        << "fs.vekt.pool.threads=2\nfs.vekt.pool.queue.max_size=2\nfs.vekt.pool.batch.size=1\n";
    Requests::SetUp();
  }

  // An unbuffered put, whose worker waits for its reply; the mutation stays queued till then.
  vdb_put_t Unbuffered(const std::string& key, const char* tableName) {
    vdb_put_t put = Put(key, tableName);
    EXPECT_EQ(vdb_put_add_column(put, "cf", 2, B("q"), 1, B("v"), 1), 0);
    EXPECT_EQ(vdb_mutation_set_bufferable(put, false), 0);
    return put;
  }
  vdb_put_t Buffered(const std::string& key) {
    vdb_put_t put = Put(key);
    EXPECT_EQ(vdb_put_add_column(put, "cf", 2, B("q"), 1, B("w"), 1), 0);
    return put;
  }
};

// A buffered row sent while mutations of its table are queued goes to the pool behind them, and
// is refused at the full queue; the thread keeps that look. Once the table's last queued mutation
// is taken up, the thread's next row of it is buffered at once, while the pool's queue is full
// with another table's mutations: a look kept past the drain would send it to the pool, and have
// it refused again.
TEST_F(QueuedLook, ATablesRowsAreBufferedAgainOnceItsQueueDrainsThoughAnotherTablesWait) {
  constexpr char kOther[] = "/t2";
  cluster.CreateTable(kOther, {.families = {{1, "cf"}}});
  const MiniCluster::Gate gate = cluster.On({ProgramId::DBServer, PutProc}).Hold();
  std::vector<vdb_put_t> puts;
  std::deque<Awaited> unbuffered;
  const auto send = [&](vdb_put_t put) {
    puts.push_back(put);
    ASSERT_EQ(vdb_mutation_send(client, put, Awaited::Mutation, &unbuffered.emplace_back()), 0);
  };
  // Each worker waits for a reply, one with the table's put, one with the other table's; the
  // queue is full with puts of the other table.
  send(Unbuffered("u0", kTable));
  gate.WaitFor(1);
  send(Unbuffered("v0", kOther));
  gate.WaitFor(2);
  send(Unbuffered("v1", kOther));
  send(Unbuffered("v2", kOther));

  Awaited behind;
  puts.push_back(Buffered("b"));
  ASSERT_EQ(vdb_mutation_send(client, puts.back(), Awaited::Mutation, &behind), 0);
  const Outcome refused = behind.Wait();
  EXPECT_EQ(refused.err, ENOBUFS);
  EXPECT_EQ(refused.thread, std::this_thread::get_id());

  // The table's put is answered: its worker takes up the other table's queued put, which waits
  // for its reply in turn, and another of the other table fills the queue again.
  gate.Release(0);
  gate.WaitFor(3);
  send(Unbuffered("v3", kOther));

  Awaited buffered;
  puts.push_back(Buffered("c"));
  ASSERT_EQ(vdb_mutation_send(client, puts.back(), Awaited::Mutation, &buffered), 0);
  // A refusal would have called back on this thread, inside the send.
  EXPECT_EQ(buffered.WaitFor(std::chrono::milliseconds(0)), std::future_status::timeout);
  gate.Open();
  for (size_t i = 0; i < unbuffered.size(); ++i) EXPECT_EQ(unbuffered[i].Wait().err, 0) << i;
  Flush();
  EXPECT_EQ(buffered.Wait().err, 0);
  EXPECT_THAT(Read("c"), ElementsAre(FieldsAre("cf", "q", "w", testing::_)));
  EXPECT_THAT(Read("b"), IsEmpty());
  for (vdb_put_t put : puts) EXPECT_EQ(vdb_mutation_destroy(put), 0);
}

}  // namespace
}  // namespace vekt::fs
