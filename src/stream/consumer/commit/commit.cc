// Committing given partitions: in the consumer's partition buffers without a group, else as
// cursor rows in each stream's table, one conditional put per stream.
#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/arena.h"
#include "client/vek_client.h"
#include "cluster/identity/thread_user.h"
#include "file/inode/inode.h"
#include "format/document/json_record.h"
#include "format/in_arena.h"
#include "format/stream/keys.h"
#include "proto/dbfilters.pb.h"
#include "proto/runnelserver.pb.h"
#include "stream/client/stream_info.h"
#include "stream/config/runnel_config.h"
#include "stream/consumer/commit/commit_callback.h"
#include "stream/consumer/feed/feed_buffer.h"
#include "stream/consumer/listener.h"
#include "stream/topics/topic_feed.h"
#include "stream/topics/topic_filters.h"
#include "table/document/document_ops.h"
#include "table/ops/op_table.h"
#include "table/ops/table_admin_ops.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

const RunnelInternalDefaults& Names() { return RunnelInternalDefaults::default_instance(); }

// One partition's row: the slot's reference on the buffer passes to it.
struct CommitCtx {
  StringRef key;  // owned
  FeedBuffer* feedBuffer = nullptr;
  int64_t offset = 0;
  StringRef metadata;  // the caller's
  std::unique_ptr<FilterMsg> filter;
  uint64_t ticket = 0;    // its place among the partition's puts (CommitOrder)
  int64_t assignSeq = 0;  // the assignment the row is written under
};

// The rows of one stream. `feedBufToRelease` holds one more reference on the stream's first
// buffer, which keeps the stream open while the put runs.
struct CommitBatch {
  std::vector<std::unique_ptr<CommitCtx>> ctxs;
  std::vector<JsonRecord*> records;
  std::vector<FilterMsg*> filters;
  RunnelStreamInfo* sinfo = nullptr;
  FeedBuffer* feedBufToRelease = nullptr;
  int familyId = 0;
};

}  // namespace

int ListenerImpl::CheckCursorsWithinEnds(RunnelTopicFeed* const* feeds, const int64_t* offsets,
                                         uint32_t numFeeds) {
  std::vector<int64_t> known;
  std::vector<int32_t> topicUniqs;
  {
    const std::lock_guard lock(listenerMtx_);
    KnownEnds(feeds, numFeeds, &known, &topicUniqs);
  }
  for (uint32_t i = 0; i < numFeeds; ++i) {
    if (known[i] < 0) continue;  // not assigned here: skipped by the commit
    bool past = false;
    int64_t end = 0;
    int err = PastTheEnd(feeds[i], topicUniqs[i], offsets[i], known[i], &past, &end);
    if (err == 0 && past) {
      VEKT_TRACE(StreamsListener, Err, "Commit of offset %ld refused: past the end %ld of %s",
                 static_cast<long>(offsets[i]), static_cast<long>(end),
                 Printable(feeds[i]->topicName()));
      err = EINVAL;
    }
    if (err != 0) return err;
  }
  return 0;
}

int ListenerImpl::CommitFeeds(JNIEnv_* env, RunnelTopicFeed* const* feeds, const int64_t* offsets,
                              const StringRef* metadatas, uint32_t numFeeds, bool sync,
                              ListenerCommitCallback* callback) {
  if (!isGroupMember())
    return CommitFeedsToMemory(env, feeds, offsets, metadatas, numFeeds, callback);
  return CommitFeedsToServer(env, feeds, offsets, metadatas, numFeeds, sync, callback);
}

int ListenerImpl::CommitFeedsToMemory(JNIEnv_* env, RunnelTopicFeed* const* feeds,
                                      const int64_t* offsets, const StringRef* metadatas,
                                      uint32_t numFeeds, ListenerCommitCallback* callback) {
  int err = 0;
  bool allowCb = false;
  {
    const std::lock_guard lock(listenerMtx_);
    if (closed_) {
      VEKT_TRACE(StreamsListener, Debug, "Commit failed as ListenerImpl is marked for close");
      err = EINVAL;
    } else {
      // Partitions not assigned here are skipped.
      for (uint32_t i = 0; i < numFeeds; ++i) {
        FeedBuffer* buffer = FindAssigned(feeds[i]);
        if (buffer == nullptr) continue;
        buffer->setCommitOff(offsets[i]);
        if (metadatas != nullptr) buffer->updateCommitMetadata(metadatas[i]);
      }
      allowCb = true;
    }
  }
  if (callback != nullptr) CompleteCommitCallback(env, callback, err, allowCb);
  return err;
}

int ListenerImpl::CommitFeedsToServer(JNIEnv_* env, RunnelTopicFeed* const* feeds,
                                      const int64_t* offsets, const StringRef* metadatas,
                                      uint32_t numFeeds, bool sync,
                                      ListenerCommitCallback* callback) {
  std::vector<FeedBuffer*> slots(numFeeds, nullptr);
  int err = 0;
  bool allowCb = false;
  {
    std::unique_lock lock(listenerMtx_);
    if (closed_) {
      // Not even as the final commit: that one commits positions, not given offsets.
      VEKT_TRACE(StreamsListener, Debug, "Commit failed as ListenerImpl is marked for close");
      err = EINVAL;
    } else {
      for (uint32_t i = 0; i < numFeeds; ++i) {
        slots[i] = FindAssigned(feeds[i]);
        if (slots[i] != nullptr) slots[i]->IncRefCount();
      }
      err = Commit(slots.data(), offsets, metadatas, numFeeds, lock, sync, callback);
      allowCb = !closed_;
    }
  }
  // A queued commit's callback travels with it; a refused one is completed here.
  if (callback != nullptr && (sync || err != 0)) {
    CompleteCommitCallback(env, callback, err, sync && allowCb);
  }
  return err;
}

int ListenerImpl::Commit(FeedBuffer** slots, const int64_t* offsets, const StringRef* metadatas,
                         uint32_t numFeeds, std::unique_lock<std::mutex>& lock, bool sync,
                         ListenerCommitCallback* callback, bool finalCommit,
                         const CommitUnder* under) {
  if (closed_ && !allowFinalCommit_) {
    for (uint32_t i = 0; i < numFeeds; ++i) {
      FeedBuffer* buffer = std::exchange(slots[i], nullptr);
      if (buffer == nullptr) continue;
      // A place taken when the commit was asked for ends in its turn, or the puts after it
      // would wait for ever.
      if (under != nullptr && under[i].ticket != 0) {
        CommitOrder& order = *buffer->commitOrder_;
        const uint64_t ticket = under[i].ticket;
        commitCV_.wait(lock, [&] { return order.ended + 1 >= ticket; });
        order.ended = std::max(order.ended, ticket);
        commitCV_.notify_all();
      }
      buffer->DecRefCount();
    }
    return EINVAL;
  }
  allowFinalCommit_ = false;  // the one admission after close is used up
  if (!sync) {
    QueueAsyncCommit(slots, offsets, metadatas, numFeeds, callback, finalCommit);
    return 0;
  }
  Arena arena;
  RunnelKeyFormat keys;
  std::map<std::string_view, CommitBatch> batches;
  std::map<const CommitOrder*, uint64_t> firstTickets;
  for (uint32_t i = 0; i < numFeeds; ++i) {
    FeedBuffer* buffer = slots[i];
    if (buffer == nullptr) continue;
    slots[i] = nullptr;
    if (buffer->snapshotFeed_) {
      // A stream in a snapshot or mirror volume is never committed.
      buffer->DecRefCount();
      continue;
    }
    RunnelTopicFeed* feed = buffer->feedInfo_;
    auto [it, added] = batches.try_emplace(feed->streamName().view());
    CommitBatch& batch = it->second;
    if (added) {
      batch.sinfo = buffer->sinfo_;
      buffer->IncRefCount();
      batch.feedBufToRelease = buffer;
      OpTable table = buffer->vekClnt_->OpTableOf(*buffer->inode_);
      const std::string& family = Names().cfcursors();
      if (apiCommonGetFamilyId(table, family.data(), family.size(), &batch.familyId) != 0) {
        batch.familyId = 0;
      }
    }
    auto ctx = std::make_unique<CommitCtx>();
    ctx->feedBuffer = buffer;
    ctx->offset = offsets[i];
    if (metadatas != nullptr) ctx->metadata = metadatas[i];
    ctx->ticket = under != nullptr && under[i].ticket != 0 ? under[i].ticket
                                                           : ++buffer->commitOrder_->started;
    // A partition named twice in one commit waits only for the puts begun before the commit.
    firstTickets.try_emplace(buffer->commitOrder_.get(), ctx->ticket);
    const int64_t assignSeq = under != nullptr ? under[i].assignSeq : buffer->assignSeqNum();
    const int32_t topicUniq =
        under != nullptr ? under[i].topicUniq : TopicUniq(buffer->parentTopic_);
    ctx->assignSeq = assignSeq;
    if (!hasFeedSubscr_) {
      // Only the member the partition is assigned to may move its cursor: the row's assignment
      // sequence may not be newer than ours, or, before anything was committed, no row yet.
      ctx->filter = std::make_unique<FilterMsg>();
      if (buffer->commitOff_ == -1) {
        FilterMsg noDoc;
        FilterMsg notNewer;
        BuildFilterForDocExistence(&noDoc, false, batch.familyId);
        BuildFilterForLongValueMatch(&notNewer, LESS_OR_EQUAL, batch.familyId,
                                     StringRef(Names().fassignseqnumwithv()), assignSeq, &arena);
        BuildFilterUnion(ctx->filter.get(), noDoc, notNewer);
      } else {
        BuildFilterForLongValueMatch(ctx->filter.get(), LESS_OR_EQUAL, batch.familyId,
                                     StringRef(Names().fassignseqnumwithv()), assignSeq, &arena);
      }
    }
    ctx->key = keys.EncodeListenerCommitOffsetKey(feed->topicName(), topicUniq, feed->topicFeedID(),
                                                  config().groupId());
    auto* cursor = NewInArena<JsonRecord>(&arena, nullptr, 0, &arena, false, false, true);
    cursor->set(StringRef(Names().fcursor()), ctx->offset);
    cursor->set(StringRef(Names().ftimestamp()), buffer->lastReadOffTS_);
    cursor->set(StringRef(Names().fassignseqnum()), assignSeq);
    if (metadatas != nullptr) cursor->set(StringRef(Names().fmetadata()), ctx->metadata);
    auto* rec =
        NewInArena<JsonRecord>(&arena, ctx->key.data(), ctx->key.size(), &arena, true, false, true);
    VEKT_TRACE(StreamsListener, Info,
               "Committing offset for %s as %ld lastReadOff %ld commitOff %ld",
               Printable(feed->topicName()), static_cast<long>(assignSeq),
               static_cast<long>(buffer->lastReadOff_), static_cast<long>(ctx->offset));
    rec->set(StringRef(Names().cfcursors()), cursor);
    batch.records.push_back(rec);
    batch.filters.push_back(ctx->filter.get());
    batch.ctxs.push_back(std::move(ctx));
  }

  // Puts of a partition begun before this commit reach the row first.
  commitCV_.wait(lock, [&] {
    for (const auto& [order, first] : firstTickets) {
      if (order->ended + 1 < first) return false;
    }
    return true;
  });
  // The first failure is the commit's: the put's own, else the first row's.
  int result = 0;
  lock.unlock();
  for (auto& [stream, batch] : batches) {
    OpTable table = batch.sinfo->vekClient()->OpTableOf(*batch.sinfo->inode());
    int* putErrs = nullptr;
    bool* executed = nullptr;
    const uint32_t rows = static_cast<uint32_t>(batch.records.size());
    int err = 0;
    {
      // The put acts for the consumer's user; the caller's thread keeps its own.
      const ClientUserScope user(*this);
      err = jsonCheckAndPut(table, &arena, batch.filters.data(), batch.records.data(), rows,
                            &putErrs, &executed, false);
    }
    lock.lock();
    for (uint32_t j = 0; j < rows; ++j) {
      CommitCtx& ctx = *batch.ctxs[j];
      FeedBuffer* buffer = ctx.feedBuffer;
      int rowErr = err;
      if (rowErr == 0 && putErrs == nullptr) rowErr = EIO;
      if (rowErr == 0) rowErr = putErrs[j];
      if (rowErr == 0 && !executed[j]) {
        const Fid& fid = batch.sinfo->inode()->primaryFid();
        VEKT_TRACE(StreamsListener, Err,
                   "Cursor updates failed due to checkAndPut condition for key %s on fid "
                   "%llu.%llu.%llu assignSeq %ld prevCommitOffset %ld curCommitOff %ld",
                   Printable(ctx.key), static_cast<unsigned long long>(fid.cid),
                   static_cast<unsigned long long>(fid.cinum),
                   static_cast<unsigned long long>(fid.uniq), static_cast<long>(ctx.assignSeq),
                   static_cast<long>(buffer->commitOff_), static_cast<long>(ctx.offset));
        // The partition went to another member: refused, never reported as written.
        rowErr = ECANCELED;
      }
      buffer->commitOrder_->ended = std::max(buffer->commitOrder_->ended, ctx.ticket);
      if (rowErr == 0) {
        // The partition's latest put so far: every later one waits for it.
        buffer->setCommitOff(ctx.offset);
        buffer->updateCommitMetadata(ctx.metadata);
        // A seek gave the partition a new buffer while this commit of the old one ran: the
        // cursor it wrote is the partition's now, and a commit of every position must not
        // take it for the newer one the new buffer remembers.
        FeedBuffer* current = FindAssigned(buffer->feedInfo_);
        if (current != nullptr && current != buffer) {
          current->setCommitOff(ctx.offset);
          current->updateCommitMetadata(ctx.metadata);
        }
      } else if (result == 0) {
        result = rowErr;
      }
      ctx.key.ReleaseMem();
      buffer->DecRefCount();
    }
    if (err != 0) VEKT_TRACE(StreamsListener, Err, "Cursor updates failed with err %d", err);
    batch.feedBufToRelease->DecRefCount();
    commitCV_.notify_all();
    lock.unlock();
  }
  lock.lock();
  return result;
}

}  // namespace vekt::fs
