// A seeded random run of one group's consumer against a model of its partitions: rows arrive,
// and the consumer polls (both result forms), commits given partitions and every position,
// synchronously and not, seeks, pauses, resumes, is woken and is closed and opened again. Per
// partition every message comes once, in offset order, with no gap, except where a seek or a
// restart moves the position; a restart resumes at the cursor the table holds, read here from
// the stored row itself.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/arena.h"
#include "base/clock.h"
#include "format/document/document.h"
#include "format/stream/keys.h"
#include "minicluster/fixture/mini_cluster.h"
#include "minicluster/model/cells.h"
#include "minicluster/model/documents.h"
#include "stream/config/runnel_config.h"
#include "stream/consumer/listener.h"
#include "stream/consumer/results/result_set.h"
#include "stream/topics/topic_feed.h"
#include "tests/format/support.h"
#include "tests/stream/consumer/group_rows.h"
#include "tests/support/threads.h"

namespace vekt::fs {
namespace {

using group_rows::CommitLog;
using group_rows::RecordingCommitCallback;

constexpr int kPartitions = 8;
constexpr int32_t kTopicUniq = 7;
constexpr int kCursorFamily = 3;
constexpr int64_t kEnd = INT64_MAX;

class ConsumerModel : public testing::Test {
 protected:
  ConsumerModel() {
    table_ = group_rows::CreateGroupStream(cluster_);
    if (err_ != 0) throw std::runtime_error("no streams client");
    std::vector<int> ids;
    for (int p = 0; p < kPartitions; ++p) ids.push_back(p);
    group_rows::WriteTopic(admin_, "t", kTopicUniq, ids);
    for (int p = 0; p < kPartitions; ++p) {
      feeds_[p] = std::make_unique<RunnelTopicFeed>("/s", "t", p, true, false);
      feeds_[p]->Normalize();
    }
  }
  ~ConsumerModel() override { admin_.CloseClient(nullptr); }

  // A row of `count` messages at the end of partition `p`, each valued "p:offset".
  void Append(int p, int count) {
    const int64_t seq = stored_[p];
    Arena arena;
    Document* doc = Document::Alloc(&arena, true, false);
    std::vector<DocValue*> messages;
    std::vector<std::string> values;  // the setters keep the caller's bytes
    values.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      Document* message = Document::Alloc(&arena, false, false);
      const std::string& value = values.emplace_back(Value(p, seq + i));
      message->set("v", reinterpret_cast<const uint8_t*>(value.data()),
                   static_cast<uint32_t>(value.size()));
      message->set("d", int64_t{0});
      messages.push_back(message->AsDocValue());
    }
    doc->setArray("m", messages.data(), static_cast<int>(messages.size()));
    doc->set("c", static_cast<int64_t>(count));
    doc->set("t", int8_t{2});
    doc->SetRowTs(TimeAndUniq{1000, 0});
    RunnelKeyFormat keys;
    StringRef key = keys.EncodeMsgKey("t", p, kTopicUniq, seq, false);
    minicluster::RowRecord row;
    row.set_key(std::string(key.view()));
    key.ReleaseMem();
    row.set_puttime(1000);
    minicluster::FamilyCells cells;
    cells.columns.push_back({"", {{.time = 0, .payload = Serialize(doc)}}});
    minicluster::StoredFamily& family = *row.add_families();
    family.set_id(1);
    family.set_cells(minicluster::WriteCells(cells));
    cluster_.PutRow(table_, row);
    stored_[p] += count;
  }
  static std::string Value(int p, int64_t offset) {
    return std::to_string(p) + ":" + std::to_string(offset);
  }

  // The group's cursor of partition `p` as the table stores it, without the consumer's code.
  std::optional<int64_t> StoredCursor(int p) {
    RunnelKeyFormat keys;
    StringRef key = keys.EncodeListenerCommitOffsetKey("t", kTopicUniq, p, "g");
    const std::optional<minicluster::RowRecord> row = cluster_.Row(table_, key.view());
    key.ReleaseMem();
    if (!row.has_value()) return std::nullopt;
    for (const minicluster::StoredFamily& family : row->families()) {
      if (family.id() != kCursorFamily) continue;
      const std::optional<minicluster::FamilyCells> cells =
          minicluster::ReadCells(family.cells(), 0);
      if (!cells.has_value() || cells->columns.empty() || cells->columns[0].cells.empty()) break;
      const std::optional<minicluster::DocumentValue> doc =
          minicluster::ReadDocument(cells->columns[0].cells.back().payload);
      if (!doc.has_value()) break;
      const minicluster::DocumentValue* c = minicluster::ValueAt(*doc, "v.c");
      if (c == nullptr || c->type != minicluster::DocumentValue::kInt64) break;
      return c->number;
    }
    ADD_FAILURE() << "partition " << p << ": a cursor row without a cursor";
    return std::nullopt;
  }

  std::unique_ptr<ListenerImpl> Open() {
    RunnelConfig config;
    config.SetGroupId("g");
    config.SetConsumerStream("/s");
    config.SetFetchMaxWaitMs(5);
    EXPECT_EQ(config.SetAutoOffsetReset("earliest"), 0);
    int made = -1;
    auto consumer = std::make_unique<ListenerImpl>(&config, &made);
    if (made != 0) throw std::runtime_error("no consumer");
    std::vector<RunnelTopicFeed*> all;
    for (auto& feed : feeds_) all.push_back(feed.get());
    EXPECT_EQ(consumer->SubscribeFeeds(nullptr, all.data(), kPartitions, ListenerImpl::REPLACE), 0);
    return consumer;
  }

  // One poll; every message must be the next one of a partition that is not paused.
  int Poll(ListenerImpl& consumer, bool oneMessage, uint64_t timeoutMs, int32_t maxRecords) {
    ListenerResultSet* set =
        oneMessage ? new OneMessageListenerResultSet(&consumer)
                   : new ListenerResultSet(1, 1 << 20, 1 << 20, maxRecords, &consumer);
    const int err = consumer.Poll(set, timeoutMs);
    ListenerResultSetFeed** records = nullptr;
    uint32_t n = 0;
    set->EncodeCResultSet(&records, &n);
    if (n == 0) delete set;
    size_t delivered = 0;
    for (uint32_t r = 0; r < n; ++r) {
      ListenerResultSetFeed& record = *records[r];
      const int p = record.topicFeed()->topicFeedID();
      EXPECT_EQ(record.error(), 0) << "partition " << p;
      EXPECT_EQ(paused_.count(p), 0u) << "partition " << p << " delivered while paused";
      for (uint32_t m = 0; m < record.getMessageCount(); ++m) {
        int64_t offset = 0;
        record.GetMsgOffset(m, &offset);
        const char* value = nullptr;
        uint32_t size = 0;
        record.GetMsgValue(m, &value, &size);
        EXPECT_EQ(offset, next_[p]) << "partition " << p;
        EXPECT_EQ(std::string(value, size), Value(p, offset));
        next_[p] = offset + 1;
        readHere_[p] = true;
        ++delivered;
      }
    }
    for (uint32_t r = 0; r < n; ++r) records[r]->parentResultSet()->DecRefCount();
    if (err == EINTR) {
      EXPECT_EQ(delivered, 0u);
    }
    if (oneMessage) {
      EXPECT_LE(delivered, 1u);
    }
    if (maxRecords > 0) {
      EXPECT_LE(delivered, static_cast<size_t>(maxRecords));
    }
    return err;
  }

  // Some of the partitions, each with probability one half; never none.
  std::vector<int> SomePartitions(std::mt19937_64& random, bool unpausedOnly) {
    std::vector<int> out;
    for (int p = 0; p < kPartitions; ++p) {
      if (unpausedOnly && paused_.count(p) != 0) continue;
      if (random() % 2 == 0) out.push_back(p);
    }
    return out;
  }
  std::vector<RunnelTopicFeed*> FeedsOf(const std::vector<int>& ps) {
    std::vector<RunnelTopicFeed*> out;
    for (int p : ps) out.push_back(feeds_[p].get());
    return out;
  }

  MiniCluster cluster_;
  FidMsg table_;
  int err_ = -1;
  RunnelClient admin_{nullptr, &err_, RunnelMagic::kAdmin};
  std::unique_ptr<RunnelTopicFeed> feeds_[kPartitions];

  // The model: what each partition stores, the next offset the consumer must deliver, whether
  // the current buffer delivered anything, what may be the cursor, and the paused partitions.
  int64_t stored_[kPartitions] = {};
  int64_t next_[kPartitions] = {};
  bool readHere_[kPartitions] = {};
  std::set<int64_t> committed_[kPartitions];
  bool surelyCommitted_[kPartitions] = {};
  std::set<int> paused_;
};

TEST_F(ConsumerModel, ASeededRunDeliversEveryMessageOnceInOrder) {
  const uint64_t seed = testing::UnitTest::GetInstance()->random_seed();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 random(seed);
  for (int p = 0; p < kPartitions; ++p) Append(p, 1 + static_cast<int>(random() % 10));

  CommitLog log;
  size_t asyncIssued = 0;
  const auto newCallback = [&] {
    ++asyncIssued;
    return new RecordingCommitCallback(&log, /*deleteMe=*/true);
  };
  std::unique_ptr<ListenerImpl> consumer = Open();
  for (int step = 0; step < 400 && !HasFailure(); ++step) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    switch (random() % 12) {
      case 0:
      case 1:
        Append(static_cast<int>(random() % kPartitions), 1 + static_cast<int>(random() % 20));
        break;
      case 2:
      case 3:
      case 4: {
        const int32_t maxRecords = random() % 3 == 0 ? -1 : 1 + static_cast<int32_t>(random() % 30);
        EXPECT_EQ(Poll(*consumer, false, random() % 20, maxRecords), 0);
        break;
      }
      case 5:
        EXPECT_EQ(Poll(*consumer, true, random() % 20, -1), 0);
        break;
      case 6: {
        const std::vector<int> ps = SomePartitions(random, false);
        std::vector<int64_t> offsets;
        for (int p : ps) offsets.push_back(next_[p]);
        const bool sync = random() % 2 == 0;
        ListenerCommitCallback* callback = sync ? nullptr : newCallback();
        EXPECT_EQ(consumer->CommitFeeds(nullptr, FeedsOf(ps).data(), offsets.data(), nullptr,
                                        static_cast<uint32_t>(ps.size()), sync, callback),
                  0);
        for (int p : ps) {
          committed_[p].insert(next_[p]);
          surelyCommitted_[p] = true;
        }
        break;
      }
      case 7: {
        const bool sync = random() % 2 == 0;
        EXPECT_EQ(consumer->CommitAll(nullptr, sync, sync ? nullptr : newCallback()), 0);
        for (int p = 0; p < kPartitions; ++p) {
          committed_[p].insert(next_[p]);
          // A partition that delivered has its row now, from this commit or an earlier one.
          surelyCommitted_[p] = surelyCommitted_[p] || (sync && readHere_[p]);
        }
        break;
      }
      case 8: {
        const std::vector<int> ps = SomePartitions(random, true);
        std::vector<int64_t> offsets;
        for (int p : ps) {
          const int kind = static_cast<int>(random() % 4);
          offsets.push_back(kind == 0   ? -1
                            : kind == 1 ? kEnd
                                        : static_cast<int64_t>(random() % (stored_[p] + 1)));
        }
        EXPECT_EQ(
            consumer->Seek(FeedsOf(ps).data(), offsets.data(), static_cast<uint32_t>(ps.size())),
            0);
        for (size_t i = 0; i < ps.size(); ++i) {
          const int p = ps[i];
          // The end is rewritten in place to the offset after the last message.
          if (offsets[i] != -1) {
            EXPECT_LE(offsets[i], stored_[p]);
          }
          next_[p] = offsets[i] == -1 ? 0 : offsets[i];
          readHere_[p] = false;
        }
        break;
      }
      case 9: {
        const std::vector<int> ps = SomePartitions(random, false);
        if (random() % 2 == 0) {
          EXPECT_EQ(consumer->Pause(FeedsOf(ps).data(), static_cast<uint32_t>(ps.size())), 0);
          paused_.insert(ps.begin(), ps.end());
        } else {
          EXPECT_EQ(consumer->Resume(FeedsOf(ps).data(), static_cast<uint32_t>(ps.size())), 0);
          for (int p : ps) paused_.erase(p);
        }
        break;
      }
      case 10:
        consumer->Wakeup();
        EXPECT_EQ(Poll(*consumer, random() % 2 == 0, 60000, -1), EINTR);
        break;
      case 11: {
        // Closed and opened again, perhaps after a last synchronous commit of every position
        // once the commits in flight have ended: the cursors are then where reading stopped.
        if (asyncIssued != 0) (void)log.At(asyncIssued - 1);
        const bool commitAll = random() % 2 == 0;
        if (commitAll) {
          int64_t offsets[kPartitions];
          std::vector<int> all;
          for (int p = 0; p < kPartitions; ++p) {
            all.push_back(p);
            offsets[p] = next_[p];
          }
          EXPECT_EQ(consumer->CommitFeeds(nullptr, FeedsOf(all).data(), offsets, nullptr,
                                          kPartitions, true, nullptr),
                    0);
        }
        consumer->Close(nullptr);
        consumer.reset();
        for (int p = 0; p < kPartitions; ++p) {
          SCOPED_TRACE(testing::Message() << "partition " << p);
          const std::optional<int64_t> cursor = StoredCursor(p);
          if (commitAll) {
            EXPECT_EQ(cursor, next_[p]);
          } else if (cursor.has_value()) {
            // Seeking to the beginning may leave -1, the start of the partition.
            EXPECT_TRUE(committed_[p].count(*cursor) != 0 || *cursor == -1) << *cursor;
          } else {
            // Commits of every position skip a partition whose start is not settled yet.
            EXPECT_FALSE(surelyCommitted_[p]);
          }
          next_[p] = cursor.has_value() && *cursor > 0 ? *cursor : 0;
          committed_[p].clear();
          if (cursor.has_value()) committed_[p].insert(*cursor);
          surelyCommitted_[p] = cursor.has_value();
          readHere_[p] = false;
        }
        paused_.clear();
        consumer = Open();
        break;
      }
    }
  }
  // Everything left comes through once every partition is resumed.
  std::vector<int> all;
  for (int p = 0; p < kPartitions; ++p) all.push_back(p);
  EXPECT_EQ(consumer->Resume(FeedsOf(all).data(), kPartitions), 0);
  paused_.clear();
  const uint64_t deadline = MonotonicMillis() + 60000;
  const auto caughtUp = [&] {
    for (int p = 0; p < kPartitions; ++p) {
      if (next_[p] < stored_[p]) return false;
    }
    return true;
  };
  while (!caughtUp() && !HasFailure() && MonotonicMillis() < deadline) {
    ASSERT_EQ(Poll(*consumer, false, 50, -1), 0);
  }
  for (int p = 0; p < kPartitions; ++p) EXPECT_EQ(next_[p], stored_[p]) << "partition " << p;
  ASSERT_EQ(Poll(*consumer, false, 20, -1), 0);
  if (asyncIssued != 0) (void)log.At(asyncIssued - 1);
  for (size_t i = 0; i < asyncIssued; ++i) {
    EXPECT_EQ(log.At(i).err, 0) << "commit " << i;
  }
  consumer->Close(nullptr);
  consumer.reset();
  EXPECT_EQ(log.Deleted(), static_cast<int>(asyncIssued));
  // Nothing of the consumers is left running.
  EXPECT_TRUE(vekt::test::ThreadNames("vekt-fetcher").empty());
}

}  // namespace
}  // namespace vekt::fs
