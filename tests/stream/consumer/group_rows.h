// The rows a consumer reads from a stream's table, written as a producer or another member of a
// group would: a topic's metadata row, a group's cursor of a partition, and message rows. Also a
// commit callback that records what it was told.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/arena.h"
#include "client/vek_client.h"
#include "format/document/doc_value.h"
#include "format/document/document.h"
#include "format/document/json_record.h"
#include "format/in_arena.h"
#include "format/stream/keys.h"
#include "minicluster/fixture/mini_cluster.h"
#include "minicluster/model/cells.h"
#include "proto/runnelcommon.pb.h"
#include "proto/runnelserver.pb.h"
#include "stream/client/runnel_client.h"
#include "stream/client/stream_info.h"
#include "stream/consumer/commit/commit_callback.h"
#include "stream/consumer/listener.h"
#include "stream/topics/topic_feed.h"
#include "stream/topics/topic_rows.h"
#include "table/document/document_ops.h"
#include "table/ops/op_table.h"
#include "tests/format/support.h"

namespace vekt::fs::group_rows {

// The stream "/s" with the families a consumer group needs; its table.
inline FidMsg CreateGroupStream(MiniCluster& cluster) {
  RunnelTableAttr defaults;
  return cluster
      .CreateTable("/s", {.families = {{1, "default"}, {2, "topicMeta"}, {3, "cursors"}},
                          .stream = true,
                          .streamDefaults = defaults.SerializeAsString(),
                          .paths = {{2, "topicMeta"}, {3, "cursors"}}})[0]
      .table();
}

inline void PutJson(RunnelClient& client, JsonRecord* rec, Arena& arena) {
  RunnelStreamInfo* sinfo = nullptr;
  ASSERT_EQ(client.OpenStream("/s", false, &sinfo), 0);
  OpTable table = sinfo->vekClient()->OpTableOf(*sinfo->inode());
  int* errs = nullptr;
  bool* done = nullptr;
  EXPECT_EQ(jsonCheckAndPut(table, &arena, nullptr, &rec, 1, &errs, &done, false), 0);
  client.CloseStream(sinfo, 0);
}

inline void WriteTopic(RunnelClient& client, const char* topic, int uniq,
                       const std::vector<int>& feeds, bool deleted = false) {
  RunnelTopicMetaEntry te;
  te.set_topicuniq(uniq);
  te.set_updateseq(1);
  te.set_isdeleted(deleted);
  for (int f : feeds) te.add_feedids(f);
  te.set_timestamptype(CreateTime);
  Arena arena;
  RunnelKeyFormat keys;
  StringRef key = keys.EncodeTopicMetaKey(StringRef(topic), false);
  PutJson(client, TopicMetaEntryToJsonRec(key, te, &arena), arena);
  key.ReleaseMem();
}

// The cursor of a group on partition `feedId` of topic "t", instance 7.
inline void WriteCursor(RunnelClient& client, int feedId, int64_t offset, const char* md,
                        int64_t assignSeq = -1, const char* group = "g") {
  Arena arena;
  RunnelKeyFormat keys;
  StringRef key = keys.EncodeListenerCommitOffsetKey("t", 7, feedId, group);
  auto* root = NewInArena<JsonRecord>(&arena, key.data(), key.size(), &arena, true, false, true);
  auto* cursor = NewInArena<JsonRecord>(&arena, nullptr, 0, &arena, false, false, true);
  cursor->set("c", offset);
  if (md != nullptr) cursor->set("md", StringRef(md));
  if (assignSeq != -1) cursor->set("aS", assignSeq);
  root->set("cursors", cursor);
  PutJson(client, root, arena);
  key.ReleaseMem();
}

// A row of partition `feed` of topic "t", instance 7, holding `count` messages from `seq` on.
inline void PutMessages(MiniCluster& cluster, const FidMsg& table, int feed, int64_t seq,
                        int count) {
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
  RunnelKeyFormat keys;
  StringRef key = keys.EncodeMsgKey("t", feed, 7, seq, false);
  minicluster::RowRecord row;
  row.set_key(std::string(key.view()));
  key.ReleaseMem();
  row.set_puttime(1000);
  minicluster::FamilyCells cells;
  cells.columns.push_back({"", {{.time = 0, .payload = Serialize(doc)}}});
  minicluster::StoredFamily& family = *row.add_families();
  family.set_id(1);
  family.set_cells(minicluster::WriteCells(cells));
  cluster.PutRow(table, row);
}

// Every completion of a commit callback, in order, and the callbacks deleted.
struct CommitLog {
  struct Completion {
    int err = 0;
    bool allowCb = false;
    std::map<int32_t, int64_t> committed;  // partition id to offset
  };

  // Waits for completion `n` (from 0) and returns it.
  Completion At(size_t n) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(60), [&] { return done.size() > n; })) {
      ADD_FAILURE() << "no completion " << n;
      return {-1, false, {}};
    }
    return done[n];
  }
  size_t Count() {
    const std::lock_guard lock(mutex);
    return done.size();
  }
  int Deleted() {
    const std::lock_guard lock(mutex);
    return deleted;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Completion> done;
  int deleted = 0;
};

class RecordingCommitCallback final : public ListenerCommitCallback {
 public:
  RecordingCommitCallback(CommitLog* log, bool deleteMe)
      : ListenerCommitCallback(nullptr, nullptr, nullptr, 0, deleteMe), log_(log) {}
  ~RecordingCommitCallback() override {
    const std::lock_guard lock(log_->mutex);
    ++log_->deleted;
  }
  void OnCommitCompletion(JNIEnv_*, int error, bool allowCb) override {
    CommitLog::Completion completion{error, allowCb, {}};
    for (uint32_t i = 0; i < numFeeds(); ++i) {
      EXPECT_EQ(feeds()[i]->topicFullName(), StringRef("/s:t"));
      completion.committed[feeds()[i]->topicFeedID()] = offsets()[i];
    }
    {
      const std::lock_guard lock(log_->mutex);
      log_->done.push_back(completion);
      log_->changed.notify_all();
    }
    if (then) then();
  }
  void CleanUp(JNIEnv_*, bool) override { ReleaseFeedsAndOffsets(); }

  // What the application does next, inside the callback.
  std::function<void()> then;

 private:
  CommitLog* log_;
};

// Returns once the fetchers have looked up where each of the partitions (assigned or not)
// starts: from then on they read no cursor of their own and leave the start offset alone.
inline void WaitForStartOffsets(ListenerImpl& consumer,
                                const std::vector<RunnelTopicFeed*>& feeds) {
  for (;;) {
    {
      const std::lock_guard lock(consumer.listenerMtx());
      bool all = true;
      for (RunnelTopicFeed* feed : feeds) {
        FeedBuffer* buffer = consumer.FindAssigned(feed);
        all = all && (buffer == nullptr || buffer->startOffsetValid_);
      }
      if (all) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace vekt::fs::group_rows
