// Seeded random puts of several users on many threads, with every kind of flush, a small memory
// threshold and tablets that split under the writers, against a model of what the table must hold:
// every write of a key, each once, and the last one newest. Each write of a key has a time of its
// own, so the stand-in keeps each as a version and a resend cannot hide among them. A key belongs
// to one user, and a thread acts for each key's user in turn, so the buffers and request messages
// that a thread keeps from one put to its next pass from user to user: every request must carry
// the user of each of its rows.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "cluster/identity/thread_user.h"
#include "cluster/settings/settings.h"
#include "table/putbuf/client_put_buffers.h"
#include "tests/table/putbuf/put_rig.h"

namespace vekt::fs {
namespace {

// A row of one cell whose version is the write's number for its key.
class VersionedPut : public TestPut {
 public:
  VersionedPut(std::string key, std::string value, int64_t version, uint8_t type, Completions* done)
      : TestPut(std::move(key), "", type, done), cells_(TableClient::Cells("c", value, version)) {}
  int getNumCells() override { return 1; }
  int getNumFamilies() override { return 1; }
  int getRowSize() override { return static_cast<int>(key().size() + cells_.size()); }
  int encodeRow(CompressedRow* crow, BulkLoadRow*, RowColEncoder* encoder, size_t, size_t*,
                bool) override {
    FamilyValueIndex* family = crow->add_families();
    family->set_id(1);
    family->set_length(static_cast<uint32_t>(cells_.size()));
    return encoder->CopyEncodedBuffer(cells_.data(), static_cast<uint32_t>(cells_.size()));
  }

 private:
  const std::string cells_;
};

struct Written {
  int versions = 0;
  std::string last;
};

constexpr int kThreads = 8;
constexpr int kUsers = 4;
constexpr int kOpsPerThread = 120;

// The user of the keys "<letter>-<thread>-<slot>".
uint32_t UserOfSlot(uint32_t slot) { return 1000 + slot % kUsers; }

TEST(PutModel, EveryAcknowledgedWriteIsStoredOnceWhileTabletsSplit) {
  const uint32_t seed = std::random_device()();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::cout << "seed " << seed << std::endl;

  PutRig rig({"h", "q"});
  struct Threshold {
    Threshold() : saved(g_settings.putBufferMemoryThreshold) {
      g_settings.putBufferMemoryThreshold = 400'000;
    }
    ~Threshold() { g_settings.putBufferMemoryThreshold = saved; }
    uint64_t saved;
  } threshold;
  // The replies say how many rows were stored.
  std::atomic<int64_t> stored = 0, moved = 0, refused = 0;
  rig.cluster().On(PutProc).EditReply<PutResponse>([&](PutResponse& reply) {
    for (const int status : reply.row_status()) {
      stored += status == 0;
      moved += status == ERANGE;
      refused += status == ENODEV;
    }
  });

  std::vector<std::map<std::string, Written>> models(kThreads);
  Completions async;
  std::atomic<int> asyncWrites = 0;
  std::atomic<int> writing = kThreads;  // Writers that may still put a refused row.
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      // Also when an assertion ends the thread early.
      const std::unique_ptr<std::atomic<int>, void (*)(std::atomic<int>*)> done(
          &writing, [](std::atomic<int>* count) { --*count; });
      std::mt19937 random(seed + t);
      const uint32_t gid = 1000;
      std::map<std::string, Written>& model = models[t];
      DbClntPutBufferWaiter waiter;
      std::vector<DbClntPutBuffer*> pbufs, unwaited, here;
      // A buffer in these lists is held until it is flushed, and the rig's end waits for every
      // buffer: an assertion that ends the thread early flushes them first.
      const auto flushHeld = [&](void*) {
        (void)rig.puts->FlushSpecificPutBuffers(&here, nullptr, false, /*sendHere=*/true);
        (void)rig.puts->FlushSpecificPutBuffers(&unwaited, nullptr, false);
        (void)rig.puts->FlushSpecificPutBuffers(&pbufs, &waiter, true);
      };
      const std::unique_ptr<void, decltype(flushHeld)> held(&waiter, flushHeld);
      const auto value = [&] {
        const uint32_t pick = random() % 100;
        const size_t size = pick < 90   ? 1 + random() % 2000
                            : pick < 98 ? random() % 60'000
                                        : 100'000 + random() % 200'000;
        return std::string(size, static_cast<char>('a' + random() % 26));
      };
      const auto write = [&](const std::string& key) {
        Written& written = model[key];
        written.last = value();
        return std::pair(++written.versions, written.last);
      };
      for (int op = 0; op < kOpsPerThread; ++op) {
        // Keys of this thread only, spread over the tablets.
        const uint32_t slot = random() % 12;
        const std::string key = std::string(1, static_cast<char>('a' + random() % 26)) + "-" +
                                std::to_string(t) + "-" + std::to_string(slot);
        ThreadUser::Set(UserOfSlot(slot), {&gid, 1});
        const uint32_t kind = random() % 100;
        if (kind < 8) {
          // An unbuffered row that this thread sends itself, in a buffer of its own when it may,
          // as a pool worker sends a mutation.
          const auto [version, bytes] = write(key);
          auto* put = new VersionedPut(key, bytes, version, TYPE_PUT_ROW_ASYNC, &async);
          ++asyncWrites;
          bool sent = false;
          ASSERT_EQ(rig.puts->SendRowHere(put, put->size(), &sent), 0);
          if (!sent) {
            ASSERT_EQ(rig.puts->PutRow(put, put->size(), false, nullptr, &here, true), 0);
            ASSERT_EQ(rig.puts->FlushSpecificPutBuffers(&here, nullptr, false, /*sendHere=*/true),
                      0);
          }
        } else if (kind < 45) {
          const auto [version, bytes] = write(key);
          auto* put = new VersionedPut(key, bytes, version, TYPE_PUT_ROW, nullptr);
          ASSERT_EQ(rig.puts->PutRow(put, put->size(), false, nullptr, nullptr, true), 0);
        } else if (kind < 70) {
          const auto [version, bytes] = write(key);
          auto* put = new VersionedPut(key, bytes, version, TYPE_PUT_ROW, nullptr);
          // A batch that its caller waits for, or one that it only sends off.
          if (random() % 2 == 0) {
            ASSERT_EQ(rig.puts->PutRow(put, put->size(), false, &waiter, &pbufs, true), 0);
            if (random() % 4 == 0) {
              ASSERT_EQ(rig.puts->FlushSpecificPutBuffers(&pbufs, &waiter, true), 0);
            }
          } else {
            ASSERT_EQ(rig.puts->PutRow(put, put->size(), false, nullptr, &unwaited, true), 0);
            if (random() % 4 == 0) {
              ASSERT_EQ(rig.puts->FlushSpecificPutBuffers(&unwaited, nullptr, false), 0);
            }
          }
        } else if (kind < 82) {
          const auto [version, bytes] = write(key);
          auto* put =
              new VersionedPut(key, bytes, version,
                               random() % 2 ? TYPE_PUT_ROW_ASYNC : TYPE_PUT_ROW_BUFFERED, &async);
          ++asyncWrites;
          ASSERT_EQ(rig.puts->PutRow(put, put->size(), false, nullptr, nullptr, true), 0);
        } else if (kind < 90) {
          std::deque<ApiCommonPut*> mutations;
          std::deque<int> sizes;
          int total = 0;
          for (int m = 0; m < 3; ++m) {
            const auto [version, bytes] = write(key);
            auto* put = new VersionedPut(key, bytes, version, TYPE_PUT_ROW, nullptr);
            mutations.push_back(put);
            sizes.push_back(static_cast<int>(put->size()));
            total += sizes.back();
          }
          ASSERT_EQ(rig.puts->PutRowMut(key, mutations, sizes, nullptr, nullptr, total), 0);
        } else if (kind < 95) {
          ASSERT_EQ(rig.puts->FlushRange(key), 0);
        } else {
          ASSERT_EQ(rig.puts->FlushPutBuffers(true), 0);
        }
      }
      ASSERT_EQ(rig.puts->FlushSpecificPutBuffers(&unwaited, nullptr, false), 0);
      ASSERT_EQ(rig.puts->FlushPutBuffers(true), 0);
      ASSERT_EQ(rig.puts->FlushSpecificPutBuffers(&pbufs, &waiter, true), 0);
      ThreadUser::Clear();
    });
  }

  // Meanwhile some rows are refused for a while, as by a server that lost their container; the
  // tablets split; and passes of the periodic flusher, on a clock ten seconds ahead, take
  // whatever they find.
  const auto refuse = [&](bool on) {
    for (const minicluster::TabletRecord& tablet : rig.cluster().Tablets(rig.table)) {
      rig.cluster().EditTablet(tablet.fid(), [&](minicluster::TabletRecord& record) {
        record.clear_enodevkeys();
        if (!on) return;
        for (int t = 0; t < kThreads; ++t) {
          record.add_enodevkeys("c-" + std::to_string(t) + "-3");
          record.add_enodevkeys("s-" + std::to_string(t) + "-7");
        }
      });
    }
  };
  std::mt19937 random(seed);
  for (int split = 0; split < 8; ++split) {
    const std::string at = std::string(1, static_cast<char>('a' + random() % 26)) + "-" +
                           std::to_string(random() % kThreads);
    for (const minicluster::TabletRecord& tablet : rig.cluster().Tablets(rig.table)) {
      if (tablet.startkey() < at && (tablet.endkey().empty() || at < tablet.endkey())) {
        rig.cluster().Split(tablet.fid(), at);
        break;
      }
    }
    rig.clientPuts->FlushOldBuffers(MonotonicMicros() / 1'000'000 + 10, 3);
  }
  // Refused rows are sent again until they are taken: lift the refusal once some were refused,
  // or when there is nothing left to refuse.
  refuse(true);
  while (refused == 0 && writing > 0) std::this_thread::yield();
  refuse(false);
  for (std::thread& writer : writers) writer.join();
  ASSERT_EQ(rig.puts->FlushPutBuffers(true), 0);

  int64_t writes = 0;
  for (const std::map<std::string, Written>& model : models) {
    for (const auto& [key, written] : model) {
      SCOPED_TRACE(key);
      writes += written.versions;
      const std::optional<minicluster::RowRecord> row = rig.cluster().Row(rig.table, key);
      ASSERT_TRUE(row.has_value());
      ASSERT_EQ(row->families_size(), 1);
      ASSERT_EQ(row->families(0).columns_size(), 1);
      const minicluster::StoredColumn& column = row->families(0).columns(0);
      ASSERT_EQ(column.cells_size(), written.versions);
      EXPECT_EQ(column.cells(0).time(), written.versions);
      EXPECT_EQ(column.cells(0).payload(), written.last);
    }
  }
  EXPECT_EQ(stored.load(), writes);
  std::cout << writes << " writes; rows sent again: " << moved << " after a split, " << refused
            << " refused for a while" << std::endl;
  std::set<uint32_t> users;  // Each buffer is one user's, and its requests go as that user.
  for (const MiniCluster::ObservedCall& call : rig.cluster().Calls(PutProc)) {
    const PutRequest request = call.As<PutRequest>();
    users.insert(request.creds().uid());
    size_t offset = 0;
    for (const CompressedRow& row : request.compressedrows()) {
      const std::string key = call.data.substr(offset, row.compressedkeylength());
      offset += row.payloadlength();
      const uint32_t slot = std::stoul(key.substr(key.rfind('-') + 1));
      EXPECT_EQ(request.creds().uid(), UserOfSlot(slot)) << key;
    }
  }
  EXPECT_EQ(users, (std::set<uint32_t>{1000, 1001, 1002, 1003}));
  EXPECT_EQ(async.calls.load(), asyncWrites.load());
  EXPECT_EQ(async.lastStatus.load(), asyncWrites > 0 ? 0 : -1);
  EXPECT_EQ(rig.clientPuts->numOpenBuffers(), 0);
}

}  // namespace
}  // namespace vekt::fs
