#include "stream/producer/producer.h"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/arena.h"
#include "base/scope_exit.h"
#include "client/vek_client.h"
#include "cluster/identity/thread_user.h"
#include "file/inode/inode.h"
#include "format/document/json_record.h"
#include "format/stream/keys.h"
#include "proto/runnelserver.pb.h"
#include "stream/client/stream_clusters.h"
#include "stream/client/stream_info.h"
#include "stream/config/runnel_config.h"
#include "stream/producer/names.h"
#include "stream/producer/partitioner.h"
#include "stream/producer/topic_entry.h"
#include "stream/topics/topic_feed.h"
#include "stream/topics/topic_names.h"
#include "stream/topics/topic_rows.h"
#include "table/document/document_ops.h"
#include "table/ops/get_calls.h"
#include "table/ops/op_table.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// "buffer.memory" of 4 GiB or more is as much as the pool can count.
uint32_t PoolSize(int64_t bytes) {
  if (bytes <= 0) return 0;
  return bytes >= int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(bytes);
}

// The largest record a row's 32-bit lengths hold, with room for its key and document.
constexpr uint64_t kMaxRecordBytes = INT32_MAX;

}  // namespace

RunnelProducer* RunnelProducer::GetProducer(const RunnelConfig* config, bool isChangelog,
                                            JNIEnv_* env) {
  int err = 0;
  auto* producer = new RunnelProducer(config, &err, isChangelog, env);
  VekClient* vek = stream_clusters::GetDefaultVekClient();
  if (err == 0 && vek != nullptr) return producer;
  if (err != 0) VEKT_TRACE(StreamsProducer, Err, "RunnelProducer ctor returned %d", err);
  if (vek == nullptr) {
    VEKT_TRACE(StreamsProducer, Err, "producer->GetDefaultVekClient(env) returned NULL");
  }
  producer->Close(env);
  return nullptr;
}

RunnelProducer::RunnelProducer(const RunnelConfig* config, int* err, bool isChangelog, JNIEnv_* env)
    : RunnelClient(config, err, RunnelMagic::kProducer, env),
      isChangelog_(isChangelog),
      isIdempotent_(RunnelClient::config().isIdempotentProducer()),
      flushers_(&bufferPool_, RunnelClient::config().bufferMaxMillis()) {
  ProducerNames();
  bufferPool_.SetMaxPoolSz(PoolSize(RunnelClient::config().bufferMaxSize()));
  bufferPool_.SetProducer(&flushers_);
  // A flusher that cannot start leaves idle buffers to Flush and to memory pressure.
  if (flushers_.Start() != 0) {
    VEKT_TRACE(StreamsProducer, Err, "RunnelProducer: the time-based flusher did not start");
  }
  VEKT_TRACE(StreamsProducer, Info, "RunnelProducer (client id %s) %lu created",
             Printable(RunnelClient::config().clientId().view()),
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
}

RunnelProducer::~RunnelProducer() = default;

void RunnelProducer::RefreshTopicMetadataForTopic(StringRef topicFullName, StringRef) {
  // Called from a flush: the next send to the topic reads its row again.
  std::lock_guard lock(topicHashMapMtx_);
  std::string name(topicFullName.view());
  if (topicHashMap_.count(name) == 0) return;
  refreshQueue_.insert(std::move(name));
  refreshQueued_.store(static_cast<int>(refreshQueue_.size()));
  VEKT_TRACE(StreamsProducer, Debug, "topic %s queued for a metadata refresh",
             Printable(topicFullName.view()));
}

void RunnelProducer::CompletionStarted() {
  std::lock_guard lock(countsMtx_);
  ++completionsRunning_;
}

void RunnelProducer::CompletionEnded() {
  std::lock_guard lock(countsMtx_);
  if (--completionsRunning_ == 0) countsCv_.notify_all();
}

int RunnelProducer::Send(ProducerRecordCommon* record, ProducerCallback cb, void* ctx, bool block,
                         JNIEnv_* env) {
  const bool expiry = record != nullptr && record->isProducerExpiryMsg();
  if (record == nullptr || (cb == nullptr && env == nullptr) || (shuttingDown_.load() && !expiry)) {
    VEKT_TRACE(StreamsProducer, Err,
               "Send:  invalid inputs record (%lu), cb (%lu), env (%lu), shuttingDown_ (%lu)",
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(record)),
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(cb)),
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(env)),
               static_cast<unsigned long>(shuttingDown_.load()));
    return EINVAL;
  }
  {
    // Counted before the shutdown test that Close cannot pass by.
    std::lock_guard lock(countsMtx_);
    if (shuttingDown_.load() && !expiry) return EINVAL;
    ++sendsInFlight_;
  }
  const ScopeExit done([&] {
    std::lock_guard lock(countsMtx_);
    if (--sendsInFlight_ == 0) countsCv_.notify_all();
  });
  const uint64_t keySz = record->keySz();
  const uint64_t valueSz = record->valueSz();
  const int32_t maxMessage = RunnelClient::config().maxMessageSize();
  if (env == nullptr && maxMessage >= 0 && valueSz > static_cast<uint64_t>(maxMessage)) {
    VEKT_TRACE(StreamsProducer, Err, "Send:  message size too big (%d), configued Max size (%d)",
               static_cast<int>(std::min<uint64_t>(valueSz, INT32_MAX)), maxMessage);
    return E2BIG;
  }
  if (keySz + valueSz > kMaxRecordBytes) return E2BIG;
  BufferPoolClaim* claim = record->claim();
  if (const int err = bufferPool_.GetClaimForRecord(record->size(), claim, block)) {
    VEKT_TRACE(StreamsProducer, Err,
               "Send failed: Error %d, Message too large: keySz %lu, valueSz %lu or            "
               "producer buffer is full. Buffer memory %lu",
               err, static_cast<unsigned long>(keySz), static_cast<unsigned long>(valueSz),
               static_cast<unsigned long>(bufferPool_.MaxPoolSz()));
    bufferPool_.ReleaseClaim(claim);
    return err;
  }
  // Every failure from here on gives the claim back.
  const auto release = [&] {
    if (claim->GetClaimSz() != 0) bufferPool_.ReleaseClaim(claim);
  };
  RunnelTopicFeed* feed = record->topicFeed();
  PartitionSendBuffer* sbuf = nullptr;
  if (feed != nullptr) {
    feed->Normalize();
    auto* cached = static_cast<PartitionSendBuffer*>(feed->GetCachedSendBufferWithRefCount());
    if (cached != nullptr && !cached->topicDeleted() && refreshQueued_.load() == 0) {
      sbuf = cached;
    } else if (cached != nullptr) {
      cached->DecRefCount(env);
    }
  }
  if (sbuf == nullptr) {
    if (const int err = LookupOrPopulateSendBuffer(record, &sbuf)) {
      release();
      return err;
    }
  }
  if (feed != nullptr) feed->SetCachedSendBufferWithRefCount(sbuf, env);
  RecordCallbackCtx* cbCtx = record->cbCtx();
  cbCtx->record_ = record;
  cbCtx->cb_ = cb;
  cbCtx->ctx_ = ctx;
  cbCtx->next_ = nullptr;
  const int err = sbuf->AddRecord(cbCtx, env);
  if (err != 0) {
    VEKT_TRACE(StreamsProducer, Err, "AddRecord failed. %d", err);
    release();
  }
  sbuf->DecRefCount(env);
  return err;
}

int RunnelProducer::LookupOrPopulateSendBuffer(ProducerRecordCommon* record,
                                               PartitionSendBuffer** out) {
  *out = nullptr;
  std::string name(record->topicFullName()->view());
  if (record->topicFeed() == nullptr) {
    uint32_t streamSz = 0;
    uint32_t topicSz = 0;
    if (CheckFullPathIsValid(StringRef(name), &streamSz, &topicSz) != 0) {
      VEKT_TRACE(StreamsProducer, Err, "Send: invalid topic %s, err %d", Printable(name), EINVAL);
      return EINVAL;
    }
    StringRef normalized;
    stream_clusters::GetNormalizedStreamName(StringRef(name), &normalized);
    name = std::string(normalized.view());
  }
  ProducerTopicEntry* entry = nullptr;
  bool refresh = false;
  {
    std::lock_guard lock(topicHashMapMtx_);
    refresh = refreshQueue_.erase(name) > 0;
    refreshQueued_.store(static_cast<int>(refreshQueue_.size()));
    const auto found = topicHashMap_.find(name);
    if (!refresh && found != topicHashMap_.end() && !found->second->closed()) {
      entry = found->second;
      entry->IncRef();
    }
  }
  if (entry == nullptr) {
    if (const int err = FetchTopicMetadata(name, refresh, &entry)) {
      VEKT_TRACE(StreamsProducer, Err, "Send: fetch topic metadata and create failed, err %d", err);
      return err;
    }
  }
  const int err = GetPartitionAndSendBufferWithRef(record, entry, out);
  entry->DecRef();
  if (err != 0) {
    VEKT_TRACE(StreamsProducer, Err, "Send: invalid partition id received.");
    if (*out != nullptr) std::exchange(*out, nullptr)->DecRefCount(nullptr);
  }
  return err;
}

int RunnelProducer::GetPartitionAndSendBufferWithRef(ProducerRecordCommon* record,
                                                     ProducerTopicEntry* entry,
                                                     PartitionSendBuffer** out) {
  const int p = record->topicFeedID();
  int err = 0;
  if (p == -1 && record->keySz() != 0) {
    const int32_t h = CalculateTopicFeedHashFromKey(record->key(), record->keySz());
    err = entry->GetSendBufferForKeyWithRef(h, record->topicFeed(), out);
    VEKT_TRACE(StreamsProducer, Debug,
               "GetPartitionAndSendBuffer: key-hash based partition %d, err %d", h, err);
  } else if (p == -1) {
    err = entry->GetSendBufferForStickyRRWithRef(out);
    VEKT_TRACE(StreamsProducer, Debug,
               "GetPartitionAndSendBuffer: roundrobin sticky partition %d, err %d", -1, err);
  } else {
    err = entry->GetSendBufferAtIndexWithRef(p, true, record->topicFeed(), out);
    VEKT_TRACE(StreamsProducer, Debug, "GetPartitionAndSendBuffer: partition %d, err %d", p, err);
  }
  if (err == 0) entry->MarkActive();
  return err;
}

int RunnelProducer::FetchTopicMetadata(const std::string& name, bool replace,
                                       ProducerTopicEntry** out) {
  uint32_t streamSz = 0;
  uint32_t topicSz = 0;
  if (CheckFullPathIsValid(StringRef(name), &streamSz, &topicSz) != 0) return EINVAL;
  const StringRef stream(name.data(), streamSz);
  const StringRef topic(name.data() + streamSz + 1, topicSz);
  RunnelStreamInfo* sinfo = nullptr;
  int err = OpenStream(stream, true, &sinfo);
  if (err != 0) return err;
  TopicMetadata meta;
  {
    std::optional<ScopedUser> user;
    if (ClientUser().has_value()) user.emplace(ClientUser());
    VekClient& vek = *sinfo->vekClient();
    OpTable table = vek.OpTableOf(*sinfo->inode());
    Arena arena;
    RunnelKeyFormat keys;
    StringRef key = keys.EncodeTopicMetaKey(topic, false);
    int* errs = nullptr;
    JsonRecord* rec = nullptr;
    err = jsonGet(table, &arena, &key, 1, &errs, &rec);
    RunnelTopicMetaEntry te;
    if (err == 0 && rec == nullptr) err = ENOENT;  // auto-creation is not built yet
    if (err == 0) {
      // The names of the row's fields come from the message library's defaults, which it builds
      // on first use; fetches are rare, so they decode one at a time.
      static std::mutex decodeMtx;
      std::lock_guard decode(decodeMtx);
      if (!JsonRecToTopicMeta(*this, sinfo, topic, rec, &arena, &te, false)) err = EINVAL;
    }
    if (err == 0 && te.isdeleted()) err = ENOENT;
    key.ReleaseMem();
    apiCommonFreeArenas(arena.getNext());
    meta.topicUniq = te.topicuniq();
    meta.updateSeq = te.updateseq();
    meta.feedIds.assign(te.feedids().begin(), te.feedids().end());
    meta.timestampType = static_cast<int8_t>(te.timestamptype());
  }
  const Fid fid = sinfo->inode()->primaryFid();
  CloseStream(sinfo, err);
  if (err != 0) return err;

  auto* fresh = new ProducerTopicEntry(StringRef(name), fid);
  // A new entry has no buffers to let go of.
  std::vector<PartitionSendBuffer*> none =
      fresh->ApplyMetadata(meta, this, RunnelClient::config().parallelFlushersPerPartition());
  ProducerTopicEntry::Release(none, nullptr);
  // Two senders may fetch one topic at once: the first entry in the table is the one used.
  ProducerTopicEntry* winner = fresh;
  ProducerTopicEntry* loser = nullptr;
  {
    std::lock_guard lock(topicHashMapMtx_);
    auto [at, added] = topicHashMap_.try_emplace(name, fresh);
    if (!added && !at->second->closed() && !replace) {
      winner = at->second;
      loser = fresh;
    } else if (!added) {
      // Closed, or read again: the old entry's buffers are marked deleted, and the handles that
      // cache them find the new ones.
      loser = std::exchange(at->second, fresh);
    }
    winner->IncRef();
  }
  if (loser != nullptr) {
    std::vector<PartitionSendBuffer*> gone = loser->Close();
    ProducerTopicEntry::Release(gone, nullptr);
    loser->DecRef();
  }
  *out = winner;
  return 0;
}

int RunnelProducer::Flush(JNIEnv_* env, bool flushProducerExpiryMsg) {
  if (shuttingDownNoMoreFlushes_.load() && !flushProducerExpiryMsg) {
    VEKT_TRACE(StreamsProducer, Err, "Flush:  shutting down producer, cannot flush anymore.");
    return EINVAL;
  }
  VEKT_TRACE(StreamsProducer, Debug, "Flush: starting to collect send buffers");
  std::vector<PartitionSendBuffer*> buffers;
  {
    std::lock_guard lock(topicHashMapMtx_);
    for (auto& [name, entry] : topicHashMap_) entry->GetSendBuffersWithRefCount(&buffers);
  }
  VEKT_TRACE(StreamsProducer, Debug,
             "Flush: got all the topics to flush, number of send buffers %lu",
             static_cast<unsigned long>(buffers.size()));
  for (PartitionSendBuffer* sbuf : buffers) {
    sbuf->Flush(env);
    sbuf->DecRefCount(env);
  }
  VEKT_TRACE(StreamsProducer, Debug, "Flush: flushed send buffers");
  return 0;
}

void RunnelProducer::GetSendBuffersSize(int* count, JNIEnv_*) {
  if (shuttingDown_.load()) {
    VEKT_TRACE(StreamsProducer, Debug, "GetSendBufferCount: shutting down producer.");
    return;
  }
  std::lock_guard lock(topicHashMapMtx_);
  for (auto& [name, entry] : topicHashMap_) {
    entry->GetSendBuffersSize(count);
    if (*count > 0) break;
  }
  VEKT_TRACE(StreamsProducer, Debug, "GetSendBuffersSize: send buffer count: %d", *count);
}

void RunnelProducer::ExpirationDone(int32_t, ProducerRecordCommon* record, int, int64_t,
                                    void* ctx) {
  delete record;
  delete static_cast<RunnelTopicFeed*>(ctx);
}

void RunnelProducer::ExpireAllProducerIDs() {
  // The walk takes its topics and their partitions at once, then sends with no lock held.
  struct Partition {
    std::string stream;
    std::string topic;
    int feedId;
  };
  std::vector<Partition> partitions;
  {
    std::lock_guard lock(topicHashMapMtx_);
    for (auto& [name, entry] : topicHashMap_) {
      const int n = entry->numFeeds();
      for (int i = 0; i < n; ++i) {
        const int feed = entry->feedId(i);
        if (feed < 0) continue;
        partitions.push_back({std::string(entry->streamName().view()),
                              std::string(entry->topicName().view()), feed});
      }
    }
  }
  for (const Partition& p : partitions) {
    auto* feed =
        new RunnelTopicFeed(StringRef(p.stream), StringRef(p.topic), p.feedId, true, false);
    auto* record = new ProducerRecordC(feed, nullptr, 0, nullptr, 0, -1, true);
    if (Send(record, ExpirationDone, feed, true, nullptr) != 0)
      ExpirationDone(0, record, 0, -1, feed);
  }
}

int RunnelProducer::Close(JNIEnv_* env) {
  {
    std::lock_guard lock(shutdownMtx_);
    if (shuttingDown_.load()) return 0;
    std::lock_guard counts(countsMtx_);
    shuttingDown_.store(true);
    InvalidateMagic();
  }
  // Senders blocked for memory give up; the sends under way end before the first flush.
  bufferPool_.Shutdown();
  {
    std::unique_lock lock(countsMtx_);
    countsCv_.wait(lock, [&] { return sendsInFlight_ == 0; });
  }
  Flush(env, false);
  shuttingDownNoMoreFlushes_.store(true);
  if (isIdempotent_) {
    VEKT_TRACE(StreamsProducer, Debug, "Close() %lu: expiring all idempotent producer ids",
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
    ExpireAllProducerIDs();
    Flush(env, true);
  }
  flushers_.Stop();
  std::unordered_map<std::string, ProducerTopicEntry*> topics;
  {
    std::lock_guard lock(topicHashMapMtx_);
    topics.swap(topicHashMap_);
  }
  for (auto& [name, entry] : topics) {
    std::vector<PartitionSendBuffer*> gone = entry->Close();
    ProducerTopicEntry::Release(gone, env);
    entry->DecRef();
  }
  {
    std::unique_lock lock(countsMtx_);
    countsCv_.wait(lock, [&] { return completionsRunning_ == 0 && sendsInFlight_ == 0; });
  }
  CloseClient(env);
  delete this;
  return 0;
}

}  // namespace vekt::fs
