/*
 * Runs a producer from its creation to the close that deletes it. Send claims pool memory, finds
 * the partition's buffer through the record's topic handle or the topic table, and adds the record
 * to it. A topic missing from the table is read or created by FetchTopicMetadata, which also
 * settles races between senders. References keep entries and buffers alive once `topicHashMapMtx_`
 * is let go, and the counters under `countsMtx_` let Close wait for sends and completions still
 * running.
 */
#include "stream/producer/producer.h"

#include <jni.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/arena.h"
#include "base/clock.h"
#include "base/scope_exit.h"
#include "client/vek_client.h"
#include "cluster/identity/id_names.h"
#include "cluster/identity/thread_user.h"
#include "cluster/settings/java_vm.h"
#include "file/inode/inode.h"
#include "format/document/json_record.h"
#include "format/stream/keys.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelserver.pb.h"
#include "proto/security.pb.h"
#include "stream/client/stream_clusters.h"
#include "stream/client/stream_info.h"
#include "stream/config/runnel_config.h"
#include "stream/producer/names.h"
#include "stream/producer/partitioner.h"
#include "stream/producer/topic_entry.h"
#include "stream/topics/topic_feed.h"
#include "stream/topics/topic_lookup.h"
#include "stream/topics/topic_names.h"
#include "stream/topics/topic_rows.h"
#include "stream/topics/topic_writes.h"
#include "table/admin/table_admin.h"
#include "table/document/document_ops.h"
#include "table/ops/get_calls.h"
#include "table/ops/op_table.h"
#include "trace/error_text.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// "buffer.memory" of 4 GiB or more is as much as the pool can count.
uint32_t PoolSize(int64_t bytes) {
  if (bytes <= 0) return 0;
  // 5 GiB becomes 4294967295 here; a plain 32-bit cast would leave only 1 GiB of it.
  return bytes >= int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(bytes);
}

// The families of a changelog topic's tag: as read, and as the entry used holds them.
void TraceFamilies(const RunnelTopicMetaEntryTag& tag, bool read) {
  for (const ColumnFamily& family : tag.srccolumnfamilymap()) {
    if (read && family.has_jsonpath()) {
      VEKT_TRACE(StreamsClient, Debug, "meta entry family(%s) has jsonpath(%s)",
                 Printable(family.name()), Printable(family.jsonpath()));
    } else if (read) {
      VEKT_TRACE(StreamsClient, Debug, "meta entry family(%s) has no jsonpath",
                 Printable(family.name()));
    } else if (family.has_jsonpath()) {
      VEKT_TRACE(StreamsClient, Debug, "producer entry family(%s) has jsonpath(%s)",
                 Printable(family.name()), Printable(family.jsonpath()));
    } else {
      VEKT_TRACE(StreamsClient, Debug, "producer entry family(%s) has no jsonpath",
                 Printable(family.name()));
    }
  }
}

// The source table's uuid in its stored byte order, a short one padded with zero bytes.
std::string UuidText(const RunnelTopicMetaEntryTag& tag) {
  uint8_t b[16] = {};
  const std::string& uuid = tag.upstreamdesc().tableuuid();
  std::memcpy(b, uuid.data(), std::min<size_t>(uuid.size(), sizeof(b)));
  // The text takes 37 bytes: 32 hex digits, 4 hyphens and the terminator.
  char text[40];
  std::snprintf(text, sizeof(text),
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

// The largest record a row's 32-bit lengths hold, with room for its key and document.
constexpr uint64_t kMaxRecordBytes = INT32_MAX;

}  // namespace

RunnelProducer* RunnelProducer::GetProducer(const RunnelConfig* config, bool isChangelog,
                                            JNIEnv_* env) {
  return GetProducer(config, nullptr, env, nullptr, nullptr, isChangelog);
}

RunnelProducer* RunnelProducer::GetProducer(const RunnelConfig* config, _jobject* javaProducer,
                                            JNIEnv_* env, _jobject* userInfo,
                                            const CredentialsMsg* creds, bool isChangelog) {
  // The constructor cannot return a code, so it reports through `err`, which is read only after
  // the object exists.
  int err = 0;
  auto* producer =
      new RunnelProducer(config, &err, isChangelog, env, javaProducer, userInfo, creds);
  VekClient* vek = stream_clusters::GetDefaultVekClient();
  if (err == 0 && vek != nullptr) return producer;
  if (err != 0) VEKT_TRACE(StreamsProducer, Err, "RunnelProducer ctor returned %d", err);
  if (vek == nullptr) {
    VEKT_TRACE(StreamsProducer, Err, "producer->GetDefaultVekClient(env) returned NULL");
  }
  // The constructor may already have started threads and taken a Java reference, so a failed
  // producer goes through Close, which undoes these in order and deletes the object.
  producer->Close(env);
  return nullptr;
}

// The parameter `config` hides the member function of that name, hence the qualified
// RunnelClient::config() throughout. It reads the settings the base class holds, and the base is
// built before the members that need them.
RunnelProducer::RunnelProducer(const RunnelConfig* config, int* err, bool isChangelog, JNIEnv_* env,
                               _jobject* javaProducer, _jobject* userInfo,
                               const CredentialsMsg* creds)
    : RunnelClient(config, err, RunnelMagic::kProducer, env, userInfo, creds),
      isChangelog_(isChangelog),
      isIdempotent_(RunnelClient::config().isIdempotentProducer()),
      flushers_(&bufferPool_, RunnelClient::config().bufferMaxMillis()) {
  // Called for its effect alone, ahead of CheckAndStartBGThreads, whose threads may need the
  // names.
  ProducerNames();
  if (RunnelClient::config().clientId().empty()) UseUserNameAsClientId();
  VEKT_TRACE(StreamsProducer, Debug, "RunnelProducer (client id %s) starting",
             Printable(RunnelClient::config().clientId().view()));
  bufferPool_.SetMaxPoolSz(PoolSize(RunnelClient::config().bufferMaxSize()));
  // Size and listener are set before any thread starts or any record claims memory, so the flusher
  // does not miss the pool's first activation.
  bufferPool_.SetProducer(&flushers_);
  // A local reference ends when its native call returns; the global one keeps the Java object
  // reachable until Close deletes it.
  if (env != nullptr && javaProducer != nullptr) javaProducer_ = env->NewGlobalRef(javaProducer);
  // A thread that cannot start is tried again by the next send, which fails if it still cannot.
  (void)CheckAndStartBGThreads();
  VEKT_TRACE(StreamsProducer, Info, "RunnelProducer (client id %s) %lu created",
             Printable(RunnelClient::config().clientId().view()),
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
}

RunnelProducer::~RunnelProducer() = default;

// Gives a producer configured without a client id the name of the user it runs as. A failure is
// only logged: the id then stays empty and construction goes on.
void RunnelProducer::UseUserNameAsClientId() {
  VekClient* vek = stream_clusters::GetDefaultVekClient();
  if (vek == nullptr) {
    VEKT_TRACE(StreamsProducer, Err, "RunnelProducer: invalid vek client.");
    return;
  }
  CredentialsMsg creds;
  {
    const ClientUserScope user(*this);
    if (vek->AddCredentials(&creds) != 0) {
      VEKT_TRACE(StreamsProducer, Err, "RunnelProducer: get creds failed.");
      return;
    }
  }
  const std::string name = apiCommonGetUserName(creds.uid());
  mutableConfig().SetClientId(StringRef(name));
  VEKT_TRACE(StreamsProducer, Debug, "RunnelProducerInit: usrCreds username(%s) uid(%u)",
             Printable(name), creds.uid());
}

void RunnelProducer::RefreshTopicMetadataForTopic(StringRef topicFullName, StringRef) {
  QueueTopicRefresh(std::string(topicFullName.view()));
}

// Both starts are tried even when the first fails, and the flusher's error is the one returned if
// both do. The flag is set only when both succeed in one call, so after a partial failure the next
// send comes through here again. Its release store pairs with the acquire load, which lets later
// sends skip the starts.
int RunnelProducer::CheckAndStartBGThreads() {
  if (bgThreadsStarted_.load(std::memory_order_acquire)) return 0;
  const int flusher = flushers_.Start();
  if (flusher != 0) {
    VEKT_TRACE(StreamsProducer, Err, "RunnelProducer: the time-based flusher did not start (%d)",
               flusher);
  }
  const int refresher = StartRefresher();
  if (refresher != 0) {
    VEKT_TRACE(StreamsProducer, Err,
               "RunnelProducer: the topic-metadata refresher did not start (%d)", refresher);
  }
  if (flusher == 0 && refresher == 0) bgThreadsStarted_.store(true, std::memory_order_release);
  return flusher != 0 ? flusher : refresher;
}

void RunnelProducer::QueueTopicRefresh(std::string name) {
  // Called from a flush: the refresher reads the topic's row again, and so does its next send.
  QueueForRefresher(name);
  std::lock_guard lock(topicHashMapMtx_);
  // A topic not in the table needs no entry in the queue: its next send misses the table and reads
  // the row anyway.
  if (topicHashMap_.count(name) == 0) return;
  VEKT_TRACE(StreamsProducer, Debug, "topic %s queued for a metadata refresh", Printable(name));
  refreshQueue_.insert(std::move(name));
  // Mirrors the queue's size so that Send can test for waiting refreshes without taking
  // `topicHashMapMtx_`. It is stored under that lock, here and in LookupOrPopulateSendBuffer, so
  // it keeps step with the queue.
  refreshQueued_.store(static_cast<int>(refreshQueue_.size()));
}

// Releases buffers at once, except on a thread that is inside a send callback: there they are
// parked in `retired_` and the refresher is woken. The caller's list is cleared in that case, so
// that no buffer is released from both places.
void RunnelProducer::ReleaseLetGo(std::vector<PartitionSendBuffer*>& gone, JNIEnv_* env) {
  if (!gone.empty() && InSendCallback()) {
    std::lock_guard lock(refresherMtx_);
    retired_.insert(retired_.end(), gone.begin(), gone.end());
    gone.clear();
    refresherCv_.notify_all();
    return;
  }
  ProducerTopicEntry::Release(gone, env);
}

void RunnelProducer::ReleaseRetired() {
  std::vector<PartitionSendBuffer*> gone;
  {
    std::lock_guard lock(refresherMtx_);
    // The swap empties the list under the lock and leaves the releasing to run outside it, so a
    // callback that parks more buffers does not wait for it.
    gone.swap(retired_);
  }
  ProducerTopicEntry::Release(gone, nullptr);
}

void RunnelProducer::CompletionStarted() {
  std::lock_guard lock(countsMtx_);
  ++completionsRunning_;
}

void RunnelProducer::CompletionEnded() {
  std::lock_guard lock(countsMtx_);
  // Notified with the lock held: Close cannot see the zero, and go on to destroy the condition
  // variable, until notify_all has returned.
  if (--completionsRunning_ == 0) countsCv_.notify_all();
}

// Claims memory, finds the buffer and adds the record. On an error the claim is given back and the
// callback is left to the caller, which is why ExpireAllProducerIDs runs its own after a failed
// send.
int RunnelProducer::Send(ProducerRecordCommon* record, ProducerCallback cb, void* ctx, bool block,
                         JNIEnv_* env) {
  const bool expiry = record != nullptr && record->isProducerExpiryMsg();
  // Expiry records pass during shutdown because Close itself sends them. A null callback is
  // accepted only along with a JNI environment.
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
    // Close sets the flag under this same lock. A send therefore either sees it here and leaves,
    // or is counted before Close begins to wait; it cannot slip in between.
    if (shuttingDown_.load() && !expiry) return EINVAL;
    ++sendsInFlight_;
  }
  // Runs on every return below, so an early error cannot leave the count raised and Close waiting.
  const ScopeExit done([&] {
    std::lock_guard lock(countsMtx_);
    if (--sendsInFlight_ == 0) countsCv_.notify_all();
  });
  // Without its flusher a record would wait for an explicit flush, and without the refresher
  // its topic's changes would go unseen: the send is refused instead, and nothing is held.
  if (!expiry) {
    // Expiry records skip this, as Close has stopped the refresher by the time it sends them.
    if (const int err = CheckAndStartBGThreads()) return err;
  }
  const uint64_t keySz = record->keySz();
  const uint64_t valueSz = record->valueSz();
  const int32_t maxMessage = RunnelClient::config().maxMessageSize();
  // Applies to callers without a JNI environment, and to the value alone: with a limit of 1000, a
  // 1000-byte value passes whatever its key and a 1001-byte one is refused. A negative limit turns
  // the test off.
  if (env == nullptr && maxMessage >= 0 && valueSz > static_cast<uint64_t>(maxMessage)) {
    VEKT_TRACE(StreamsProducer, Err, "Send:  message size too big (%d), configued Max size (%d)",
               static_cast<int>(std::min<uint64_t>(valueSz, INT32_MAX)), maxMessage);
    return E2BIG;
  }
  // Both sizes were widened to 64 bits above, so the sum cannot wrap to a small number and pass.
  if (keySz + valueSz > kMaxRecordBytes) return E2BIG;
  BufferPoolClaim* claim = record->claim();
  // Memory is claimed before the topic is looked up, so a sender that waits for space does so
  // without holding a reference on a buffer.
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
    // A claim already at size 0 is skipped, as this may run after AddRecord has had the record.
    if (claim->GetClaimSz() != 0) bufferPool_.ReleaseClaim(claim);
  };
  RunnelTopicFeed* feed = record->topicFeed();
  PartitionSendBuffer* sbuf = nullptr;
  if (feed != nullptr) {
    feed->Normalize();
    auto* cached = static_cast<PartitionSendBuffer*>(feed->GetCachedSendBufferWithRefCount());
    // A handle may carry records to several producers, and caches the buffer of the last.
    if (cached != nullptr && cached->producer() == this && !cached->topicDeleted() &&
        refreshQueued_.load() == 0) {
      // The reference that came with the cached buffer becomes this send's own. A refresh queued
      // for any topic sends every handle through the table instead, since only the lookup there
      // can tell whose refresh it is and take it off the queue.
      sbuf = cached;
    } else if (cached != nullptr) {
      // The buffer belongs to another producer, its topic is gone, or a refresh is due: the
      // reference just obtained is given up and the table is asked.
      cached->DecRefCount(env);
    }
  }
  if (sbuf == nullptr) {
    if (const int err = LookupOrPopulateSendBuffer(record, &sbuf)) {
      release();
      return err;
    }
  }
  // Lets the handle's next send skip the table. This send keeps a reference of its own until its
  // end.
  if (feed != nullptr) feed->SetCachedSendBufferWithRefCount(sbuf, env);
  RecordCallbackCtx* cbCtx = record->cbCtx();
  cbCtx->record_ = record;
  cbCtx->cb_ = cb;
  cbCtx->ctx_ = ctx;
  // Batches chain their records through this field, so a context left from an earlier use must not
  // bring its old successor along.
  cbCtx->next_ = nullptr;
  int err = sbuf->AddRecord(cbCtx, block, env);
  // EINVAL alone could have other causes, so the loop also asks whether the buffer's topic was let
  // go. The shutdown test ends the retries once Close has begun.
  while (err == EINVAL && sbuf->topicDeleted() && !shuttingDown_.load()) {
    // Its topic let the buffer go as this send reached it: the topic is found again, as the next
    // send would.
    std::exchange(sbuf, nullptr)->DecRefCount(env);
    // A failed lookup leaves `sbuf` null, so the release at the end has nothing to drop.
    if ((err = LookupOrPopulateSendBuffer(record, &sbuf)) != 0) break;
    if (feed != nullptr) feed->SetCachedSendBufferWithRefCount(sbuf, env);
    err = sbuf->AddRecord(cbCtx, block, env);
  }
  if (err != 0) {
    VEKT_TRACE(StreamsProducer, Err, "AddRecord failed. %d", err);
    release();
  }
  if (sbuf != nullptr) sbuf->DecRefCount(env);
  return err;
}

// Gives back a buffer with a reference the caller must drop, or null along with an error. It goes
// round again only when the entry it found was closed before the buffer could be taken.
int RunnelProducer::LookupOrPopulateSendBuffer(ProducerRecordCommon* record,
                                               PartitionSendBuffer** out) {
  *out = nullptr;
  std::string name(record->topicFullName()->view());
  // A record with a topic handle had its name normalized in Send. A bare name is checked and
  // normalized here, as it becomes the table's key: two spellings that normalize alike must meet
  // in one entry.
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
  for (;;) {
    ProducerTopicEntry* entry = nullptr;
    bool refresh = false;
    {
      std::lock_guard lock(topicHashMapMtx_);
      // Only the send that takes the name off the queue reads the row again; others arriving
      // meanwhile go on using the entry in the table.
      refresh = refreshQueue_.erase(name) > 0;
      refreshQueued_.store(static_cast<int>(refreshQueue_.size()));
      const auto found = topicHashMap_.find(name);
      // A topic marked deleted is read again, and made again where its stream allows it.
      if (!refresh && found != topicHashMap_.end() && found->second->usable()) {
        entry = found->second;
        // Taken before the lock is let go, so that another thread dropping the entry from the
        // table cannot free it under this send.
        entry->IncRef();
        // Under the table's lock, which the prune cycle holds: an entry found now is not dropped
        // before this send reaches its buffer.
        entry->MarkActive();
      }
    }
    if (entry == nullptr) {
      VEKT_TRACE(StreamsProducer, Debug, "Send: sendbuffer for topic is either new or not cached");
      VEKT_TRACE(StreamsProducer, Debug, "Send: auto-creating topic %s", Printable(name));
      // Done without the table's lock, since it opens the stream and may create the topic; sends
      // to other topics go on meanwhile. It returns the entry with a reference, just as the branch
      // above does.
      if (const int err = FetchTopicMetadata(name, refresh, true, TopicSource{}, &entry)) {
        VEKT_TRACE(StreamsProducer, Err, "Send: fetch topic metadata and create failed, err %d",
                   err);
        return err;
      }
    }
    const int err = GetPartitionAndSendBufferWithRef(record, entry, out);
    // An entry closed since it was found (dropped, or replaced by a fresh read) has no partitions
    // left: the topic is found again, as the next send would.
    const bool closedMeanwhile = err != 0 && entry->closed() && !shuttingDown_.load();
    // The closed() test comes first because this may be the last reference, after which the entry
    // cannot be read.
    entry->DecRef();
    if (err != 0) {
      // Keeps the promise that an error comes with no buffer, even if one was handed out before
      // the failure.
      if (*out != nullptr) std::exchange(*out, nullptr)->DecRefCount(nullptr);
      if (closedMeanwhile) continue;
      VEKT_TRACE(StreamsProducer, Err, "Send: invalid partition id received.");
    }
    return err;
  }
}

// Only -1 leaves the choice to the producer, by key hash if there is a key and by the sticky
// counter if not. Any other number, -2 included, goes to the indexed lookup as the application's
// own choice.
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

// Reads or creates the topic's row, builds an entry from it with no table lock held, then merges
// that entry into the table. `replace` says that the row was read because a refresh was due, so an
// entry for another instance of the topic gives way. On success `out` carries a reference the
// caller must drop.
int RunnelProducer::FetchTopicMetadata(const std::string& name, bool replace, bool createTopic,
                                       const TopicSource& source, ProducerTopicEntry** out,
                                       uint32_t* topicUniq) {
  *out = nullptr;
  if (name.empty()) return EINVAL;
  uint32_t streamSz = 0;
  uint32_t topicSz = 0;
  if (CheckFullPathIsValid(StringRef(name), &streamSz, &topicSz) != 0) {
    VEKT_TRACE(StreamsClient, Err, "failed parsing stream/topic(%s) error(%d)", Printable(name),
               EINVAL);
    return EINVAL;
  }
  const StringRef stream(name.data(), streamSz);
  // The 1 steps over the separator: in a 15-byte name with an 8-byte stream path, the topic is the
  // 6 bytes from offset 9.
  const StringRef topic(name.data() + streamSz + 1, topicSz);
  RunnelStreamInfo* sinfo = nullptr;
  int err = OpenStream(stream, true, &sinfo);
  if (err != 0) {
    VEKT_TRACE(StreamsClient, Err,
               "FetchTopicMetadatAndPossiblyCreateTopic: error opening stream %s (%d)",
               Printable(stream.view()), err);
    return err;
  }
  RunnelTopicMetaEntry te;
  if (createTopic) {
    // The stream's defaults give the partitions and the timestamp type; its auto-create setting
    // decides whether a missing topic may be made.
    const ClientUserScope user(*this);
    err = MatchOrCreateTopicInternal(*this, stream, topic, 0, NoTimestampType, true, source, &te);
    if (err == EEXIST) {
      VEKT_TRACE(StreamsClient, Debug, "Adding a topic (%s) that already exists", Printable(name));
      // For an ordinary send an existing topic is the normal case, and its row in `te` is used
      // below. A caller that names an upstream table gets the error, since the existing topic
      // could not be reused for it.
      if (source.upstreamDesc == nullptr) {
        err = 0;
      } else {
        VEKT_TRACE(StreamsClient, Err,
                   "Adding a topic (%s) that already exists, and failed to reuse it. "
                   "useExistingTopic flag (%s)",
                   Printable(name), source.useExistingTopic ? "true" : "false");
      }
    } else if (err == EPERM) {
      VEKT_TRACE(StreamsClient, Err,
                 "Cannot send to a topic (%s) that doesn't exist. Can't create topic, "
                 "autoCreateTopics disabled.",
                 Printable(name));
      VEKT_TRACE(StreamsClient, Err,
                 "FetchTopicMetadatAndPossiblyCreateTopic: create topic failed %d", err);
    } else if (err != 0) {
      VEKT_TRACE(StreamsClient, Err, "Unexpected error while creating topic %s, err %s (%lld)",
                 Printable(name), STRERROR(err), static_cast<long long>(err));
      VEKT_TRACE(StreamsClient, Err,
                 "FetchTopicMetadatAndPossiblyCreateTopic: create topic failed %d", err);
    }
  } else {
    StringRef key = keyFormat().EncodeTopicMetaKey(topic, false);
    // The encoded key must last through the lookup and is released on leaving this branch,
    // whatever the lookup returned.
    const ScopeExit freeKey([&] { key.ReleaseMem(); });
    err = LookupTopicMetaEntry(*this, sinfo, true, key, topic, false, &te);
    if (err != 0) {
      VEKT_TRACE(StreamsClient, Err,
                 "FetchTopicMetadatAndPossiblyCreateTopic: fetch topic (%s) failed %d",
                 Printable(name), err);
    } else if (te.isdeleted()) {
      VEKT_TRACE(StreamsClient, Err, "fetch topic %s failed, it is deleted", Printable(name));
      // The lookup can succeed on a row that is marked deleted, so the error is made here.
      err = ENOENT;
    }
  }
  // These two come from the open stream and must be read before CloseStream gives it up.
  const Fid fid = sinfo->inode()->primaryFid();
  const bool countBytes = sinfo->vekClient()->tableAdmin().dbStreamsV6SupportEnabled();
  CloseStream(sinfo, err);
  if (err != 0) return err;
  if (topicUniq != nullptr) *topicUniq = te.topicuniq();

  TopicMetadata meta;
  meta.topicUniq = static_cast<int32_t>(te.topicuniq());
  meta.updateSeq = te.updateseq();
  meta.feedIds.assign(te.feedids().begin(), te.feedids().end());
  meta.timestampType = static_cast<int8_t>(te.timestamptype());
  if (te.has_tag()) {
    // The tag is copied out of the local row into shared, constant storage, so that readers can
    // keep it without holding the entry's lock.
    meta.tag = std::make_shared<const RunnelTopicMetaEntryTag>(te.tag());
    TraceFamilies(*meta.tag, true);
  }

  // Filled in completely before it goes into the table, so no other sender can find it half built.
  auto* fresh = new ProducerTopicEntry(StringRef(name), fid);
  const bool parallel = RunnelClient::config().parallelFlushersPerPartition();
  // A new entry has no buffers to let go of.
  std::vector<PartitionSendBuffer*> none = fresh->ApplyMetadata(meta, this, parallel, countBytes);
  ProducerTopicEntry::Release(none, nullptr);
  // Two senders may fetch one topic at once: the first entry in the table is the one used. The
  // later reader's row may still be newer: it is applied when it is the same instance of the topic
  // with a higher update sequence; another instance is left to the refresher, which reads the row
  // afresh, since the later read is not always the fresher one.
  ProducerTopicEntry* winner = fresh;
  ProducerTopicEntry* loser = nullptr;
  std::vector<PartitionSendBuffer*> gone;
  bool refresh = false;
  {
    std::lock_guard lock(topicHashMapMtx_);
    // An existing entry is not overwritten: `added` is false and `at` points to it, which leaves
    // the choice to the test below.
    auto [at, added] = topicHashMap_.try_emplace(name, fresh);
    // A topic read again for its send keeps its entry while it is the same instance in the same
    // table: the row is applied to it, so a grown topic keeps the records it holds.
    const bool keep =
        !added && at->second->usable() &&
        (!replace || (at->second->fid() == fid && at->second->topicUniq() == meta.topicUniq));
    // Three outcomes follow. A usable entry is kept and may take the new row; one that is closed,
    // deleted or of another instance on a refresh is replaced; and with no entry before, the fresh
    // one simply stays.
    if (keep) {
      VEKT_TRACE(StreamsClient, Debug, "Send: some other thread created the same topic");
      winner = at->second;
      loser = fresh;
      if (winner->fid() == fid) {
        if (winner->topicUniq() == meta.topicUniq) {
          // Judged again under the entry's lock: the refresher may apply a newer row meanwhile.
          gone = winner->ApplyMetadata(meta, this, parallel, countBytes, /*onlyNewer=*/true);
        } else {
          refresh = true;
        }
      }
    } else if (!added) {
      // Closed, deleted, or read again: the old entry's buffers are marked deleted, and the
      // handles that cache them find the new ones.
      loser = std::exchange(at->second, fresh);
    } else {
      VEKT_TRACE(StreamsClient, Info, "Creating sendbuffers for topic %s, topic entry %p",
                 Printable(name), static_cast<void*>(fresh));
    }
    // The caller's reference, taken while the table is still locked so that the winner cannot be
    // dropped first.
    winner->IncRef();
  }
  // Releasing waits until the table's lock is free, as does closing the loser below: a release may
  // do lengthy work, and other senders need the table.
  ReleaseLetGo(gone, nullptr);
  if (loser != nullptr) {
    gone = loser->Close();
    ReleaseLetGo(gone, nullptr);
    // Drops the reference the table held on a replaced entry, or the one a fresh entry was created
    // with when it was not needed.
    loser->DecRef();
  }
  // Must come after the locked block, because QueueTopicRefresh takes the same lock.
  if (refresh) QueueTopicRefresh(name);
  if (const std::shared_ptr<const RunnelTopicMetaEntryTag> tag = winner->tag()) {
    TraceFamilies(*tag, false);
  }
  *out = winner;
  return 0;
}

// Answers from the cached entry, or from the stream when `readFromDB` is set or nothing is cached.
// Both counts are zeroed first, so they have defined values after an error too.
int RunnelProducer::GetNumPartitionsTopicUniqAndTag(StringRef topicName, int* numPartitions,
                                                    uint32_t* topicUniq,
                                                    RunnelTopicMetaEntryTag* mtTag,
                                                    bool createTopic, bool readFromDB,
                                                    JNIEnv_* env) {
  *topicUniq = 0;
  *numPartitions = 0;
  if (topicName.empty()) {
    VEKT_TRACE(StreamsClient, Err, "Cannot get number of partitions for empty topic name");
    return EINVAL;
  }
  StringRef normalized;
  stream_clusters::GetNormalizedStreamName(topicName, &normalized);
  const std::string name(normalized.view());
  ProducerTopicEntry* entry = nullptr;
  ProducerTopicEntry* stale = nullptr;
  {
    std::lock_guard lock(topicHashMapMtx_);
    const auto found = topicHashMap_.find(name);
    if (found != topicHashMap_.end() && readFromDB) {
      stale = found->second;
      // The table's reference passes to `stale`, which closes the entry and drops that reference
      // once the lock is free.
      topicHashMap_.erase(found);
    } else if (found != topicHashMap_.end()) {
      entry = found->second;
      entry->IncRef();
    }
  }
  if (stale != nullptr) {
    // A sender that found this entry earlier sees it closed and looks the topic up again.
    std::vector<PartitionSendBuffer*> gone = stale->Close();
    ReleaseLetGo(gone, env);
    stale->DecRef();
    VEKT_TRACE(StreamsClient, Debug, "remove stale topic entry for %s", Printable(name));
  }
  if (entry == nullptr) {
    // The old entry is already gone, so no replacement is asked for: if another sender has put one
    // in meanwhile, that one is kept and brought up to date.
    if (const int err = FetchTopicMetadata(name, false, createTopic, TopicSource{}, &entry)) {
      VEKT_TRACE(StreamsClient, Err, "Cannot get number of partitions, err %d", err);
      return err;
    }
  }
  const int err = entry->GetInfo(numPartitions, topicUniq, mtTag);
  if (err == 0 && mtTag != nullptr) {
    VEKT_TRACE(StreamsClient, Debug, "no topic create, read upstream uuid %s numFeeds %d",
               UuidText(*mtTag).c_str(), *numPartitions);
  }
  entry->DecRef();
  return err;
}

// Asking for the count can create the topic, since `createTopic` is passed as true. A cached entry
// answers without reading the stream.
int RunnelProducer::GetNumPartitions(StringRef topicName, int* numPartitions, JNIEnv_* env) {
  uint32_t uniq = 0;
  return GetNumPartitionsTopicUniqAndTag(topicName, numPartitions, &uniq, nullptr, true, false,
                                         env);
}

int RunnelProducer::MatchAndPossiblyCreateTopic(StringRef topicFullPath, const ColumnFamily* cfList,
                                                int cfListSize,
                                                const TableUpstreamDesc* pUpstreamDesc,
                                                bool useExistingTopic, const CDCInfo* cdcInfo,
                                                JNIEnv_*, uint32_t* topicUniq) {
  TopicSource source;
  // A null list or a count of 0 or less leaves the families empty instead of forming a span from
  // them.
  if (cfList != nullptr && cfListSize > 0) {
    source.families = std::span<const ColumnFamily>(cfList, static_cast<size_t>(cfListSize));
  }
  source.upstreamDesc = pUpstreamDesc;
  source.useExistingTopic = useExistingTopic;
  source.cdcInfo = cdcInfo;
  ProducerTopicEntry* entry = nullptr;
  if (const int err = FetchTopicMetadata(std::string(topicFullPath.view()), false, true, source,
                                         &entry, topicUniq)) {
    return err;
  }
  // Only the topic and its table entry were wanted; the table keeps its own reference.
  entry->DecRef();
  return 0;
}

// Flushes the buffers of every topic in the table. What the single buffers meet with is not
// gathered: 0 means that each was flushed in turn, and the fate of a record reaches its own
// callback.
int RunnelProducer::Flush(JNIEnv_* env, bool flushProducerExpiryMsg) {
  if (shuttingDownNoMoreFlushes_.load() && !flushProducerExpiryMsg) {
    VEKT_TRACE(StreamsProducer, Err, "Flush:  shutting down producer, cannot flush anymore.");
    return EINVAL;
  }
  VEKT_TRACE(StreamsProducer, Debug, "Flush: starting to collect send buffers");
  std::vector<PartitionSendBuffer*> buffers;
  {
    std::lock_guard lock(topicHashMapMtx_);
    // The lock covers only the collecting. The references keep the buffers alive through flushes
    // that may take long, even if their topic leaves the table meanwhile.
    for (auto& [name, entry] : topicHashMap_) entry->GetSendBuffersWithRefCount(&buffers);
  }
  VEKT_TRACE(StreamsProducer, Debug,
             "Flush: got all the topics to flush, number of send buffers %lu",
             static_cast<unsigned long>(buffers.size()));
  if (shuttingDown_.load()) {
    // The close's time runs for every partition at once: each sends what it can now, so that one
    // whose runs are refused does not keep those after it from their tries.
    for (PartitionSendBuffer* sbuf : buffers) {
      // Repeats for as long as a call reports a positive result, and moves to the next partition
      // at the first that does not.
      while (sbuf->FlushNonBlocking(env) > 0) {
      }
    }
  }
  for (PartitionSendBuffer* sbuf : buffers) {
    sbuf->Flush(env);
    sbuf->DecRefCount(env);
  }
  VEKT_TRACE(StreamsProducer, Debug, "Flush: flushed send buffers");
  return 0;
}

// The caller must set `count` beforehand, as a producer shutting down returns without writing it.
// The walk stops at the first topic that makes it positive, so the result tells whether anything
// is buffered and is no total over all topics.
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

// Frees what ExpireAllProducerIDs allocated for one partition. The context is the topic handle the
// record was built on, so the record goes first.
void RunnelProducer::ExpirationDone(int32_t, ProducerRecordCommon* record, int, int64_t,
                                    void* ctx) {
  delete record;
  delete static_cast<RunnelTopicFeed*>(ctx);
}

void RunnelProducer::ExpireAllProducerIDs() {
  // The walk takes its topics and their partitions at once, then sends with no lock held.
  struct Partition {
    // Copies, since no reference is taken on the entries and they may not be relied on once the
    // lock is free.
    std::string stream;
    std::string topic;
    int feedId;
  };
  std::vector<Partition> partitions;
  {
    // Held for the walk only: Send takes this lock itself when it looks up a topic, so sending
    // from inside the loop would lock it twice.
    std::lock_guard lock(topicHashMapMtx_);
    for (auto& [name, entry] : topicHashMap_) {
      const int n = entry->numFeeds();
      for (int i = 0; i < n; ++i) {
        const int feed = entry->feedId(i);
        // The count and the ids come from separate calls; an index that yields no valid id is
        // passed over.
        if (feed < 0) continue;
        partitions.push_back({std::string(entry->streamName().view()),
                              std::string(entry->topicName().view()), feed});
      }
    }
  }
  for (const Partition& p : partitions) {
    auto* feed =
        new RunnelTopicFeed(StringRef(p.stream), StringRef(p.topic), p.feedId, true, false);
    // Carries neither key nor value. The last argument marks it as an expiry record, which Send
    // accepts after shutdown has begun.
    auto* record = new ProducerRecordC(feed, nullptr, 0, nullptr, 0, -1, true);
    // The callback is not run for a refused send, so it is called by hand to free the record and
    // its handle.
    if (Send(record, ExpirationDone, feed, true, nullptr) != 0)
      ExpirationDone(0, record, 0, -1, feed);
  }
}

// Stops new sends, flushes what is held, expires the idempotent ids, stops the threads and frees
// the producer. The order matters, as each step relies on the one before having ended its kind of
// work. The pointer must not be used after the call.
int RunnelProducer::Close(JNIEnv_* env) {
  {
    std::lock_guard lock(shutdownMtx_);
    // A second call returns at once and does not wait for the first to finish.
    if (shuttingDown_.load()) return 0;
    std::lock_guard counts(countsMtx_);
    // Set under the lock Send counts itself in, so the wait below covers every send that got past
    // the test.
    shuttingDown_.store(true);
    InvalidateMagic();
    // What the cluster is given to take the last flushes; none set, as for the connection, is the
    // default.
    int32_t graceMs = RunnelClient::config().rpcTimeoutMs();
    if (graceMs <= 0) graceMs = RunnelConfig().rpcTimeoutMs();
    // Widened before the multiplication: 30000 ms becomes 30000000 microseconds from now.
    giveUpAt_.store(MonotonicMicros() + static_cast<uint64_t>(graceMs) * 1000);
  }
  // Senders blocked for memory give up; the sends under way end before the first flush.
  bufferPool_.Shutdown();
  {
    std::unique_lock lock(countsMtx_);
    // Once this returns, only the expiry records sent below can still enter the buffers.
    countsCv_.wait(lock, [&] { return sendsInFlight_ == 0; });
  }
  // No topic is pruned or rebuilt from here on: the expiry records reach the partitions flushed.
  StopRefresher();
  // With the refresher stopped nobody else would take these, so buffers parked by callbacks are
  // released here.
  ReleaseRetired();
  if (javaProducer_ != nullptr) {
    // A caller without an environment borrows one from the JVM. The exchange clears the field, so
    // the reference is deleted once.
    JNIEnv* jenv = env != nullptr ? env : GetJniEnv();
    if (jenv != nullptr) jenv->DeleteGlobalRef(std::exchange(javaProducer_, nullptr));
  }
  // Comes before the flag on the next line, which makes any further plain Flush return EINVAL.
  Flush(env, false);
  shuttingDownNoMoreFlushes_.store(true);
  if (isIdempotent_) {
    VEKT_TRACE(StreamsProducer, Debug, "Close() %lu: expiring all idempotent producer ids",
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
    // Follows the first flush, so the expiry records are queued after the data. The second flush
    // passes true to get by the flag just set.
    ExpireAllProducerIDs();
    Flush(env, true);
  }
  VEKT_TRACE(StreamsProducer, Debug, "Close() %lu: waiting for time-based flusher",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
  // Stopped before the entries are closed, so the flusher thread is no longer walking the buffers
  // that are released next.
  flushers_.Stop();
  VEKT_TRACE(StreamsProducer, Debug, "Close() %lu: releasing send buffers",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
  std::unordered_map<std::string, ProducerTopicEntry*> topics;
  {
    std::lock_guard lock(topicHashMapMtx_);
    // Leaves an empty table behind and lets the entries be closed without the lock.
    topics.swap(topicHashMap_);
  }
  for (auto& [name, entry] : topics) {
    std::vector<PartitionSendBuffer*> gone = entry->Close();
    // Released directly and not through ReleaseLetGo, whose parked buffers wait for a refresher
    // that no longer runs.
    ProducerTopicEntry::Release(gone, env);
    entry->DecRef();
  }
  {
    std::unique_lock lock(countsMtx_);
    // A completion still running updates this object's counters when it ends, so the producer must
    // outlive the last one.
    countsCv_.wait(lock, [&] { return completionsRunning_ == 0 && sendsInFlight_ == 0; });
  }
  VEKT_TRACE(StreamsProducer, Debug, "Close() %lu: finished",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
  CloseClient(env);
  // Needs the producer to come from `new`, as in GetProducer. No lock of this object is held here;
  // the scopes above have ended.
  delete this;
  return 0;
}

}  // namespace vekt::fs
