// The producer's topic-metadata refresher: one thread that drops the topics nobody sends to any
// more and keeps the metadata of the others in step with their rows.
//
// A cycle prunes at most once every 5 s: a topic without a send in 60 consecutive prune cycles
// (2 once the producer holds more than 1000 topics) is removed and closed, and its next send reads
// it again; one whose buffers still hold records, queued or in flight, waits for the first cycle
// after they are sent. It then re-reads the rows of every topic once per "metadata.max.age.ms",
// else only of the topics queued since the last cycle, a stream at a time in gets of at most 100
// rows. A topic whose stream is no longer the table its entry was built for (the stream was deleted
// and made again) is removed and closed the same way; any other row that cannot be read leaves its
// entry as it is, since that may pass. The thread waits for the earlier of the two next deadlines,
// at least a second, or until a topic is queued or the producer closes.
//
// A producer made for Java hears of both through its handleJniTopicMetadata: the names of the
// topics read again, concatenated, with their lengths and the partition counts the producer held
// before, one call per get; and the topics dropped as idle, with counts of 0. The thread attaches
// itself to the VM for that, and detaches when it ends.
#include <jni.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/scope_exit.h"
#include "client/vek_client.h"
#include "cluster/settings/java_upcall.h"
#include "cluster/settings/java_vm.h"
#include "file/inode/inode.h"
#include "format/stream/keys.h"
#include "proto/runnelserver.pb.h"
#include "stream/client/stream_info.h"
#include "stream/config/runnel_config.h"
#include "stream/producer/producer.h"
#include "stream/producer/topic_entry.h"
#include "stream/topics/topic_lookup.h"
#include "table/admin/table_admin.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr uint64_t kPrunePeriodMillis = 5000;
constexpr uint64_t kShortestWaitMillis = 1000;
constexpr size_t kTopicsPerLookup = 100;
constexpr size_t kManyTopics = 1000;
constexpr int kIdleCycles = 60;
constexpr int kIdleCyclesWhenMany = 2;

TopicMetadata MetadataOf(const RunnelTopicMetaEntry& te) {
  TopicMetadata meta;
  meta.topicUniq = static_cast<int32_t>(te.topicuniq());
  meta.isDeleted = te.isdeleted();
  meta.updateSeq = te.updateseq();
  meta.feedIds.assign(te.feedids().begin(), te.feedids().end());
  meta.timestampType = static_cast<int8_t>(te.timestamptype());
  if (te.has_tag()) meta.tag = std::make_shared<const RunnelTopicMetaEntryTag>(te.tag());
  return meta;
}

}  // namespace

// The Java producer's handler of topic changes, on the refresher's thread.
struct RunnelProducer::JavaTopicReport {
  JNIEnv* env;
  jobject producer;
  jmethodID method;
  std::string names;  // concatenated, as Java cuts them by the lengths
  std::vector<jint> sizes;
  std::vector<jint> counts;

  void Add(StringRef name, int count) {
    names.append(name.data(), name.size());
    sizes.push_back(static_cast<jint>(name.size()));
    counts.push_back(count);
  }

  // Reports what was added since the last call, if anything.
  void Send() {
    const auto clear = ScopeExit([&] {
      names.clear();
      sizes.clear();
      counts.clear();
    });
    if (counts.empty()) return;
    constexpr const char* kWhat = "handleJniTopicMetadata";
    const JavaUpcallFrame frame(env, 4, kWhat);
    if (!frame.ok()) return;
    const auto n = static_cast<jsize>(counts.size());
    jstring text = env->NewStringUTF(names.c_str());
    jintArray jsizes = text != nullptr ? env->NewIntArray(n) : nullptr;
    jintArray jcounts = jsizes != nullptr ? env->NewIntArray(n) : nullptr;
    if (jcounts == nullptr) {
      (void)TakeException(env, kWhat);
      return;
    }
    env->SetIntArrayRegion(jsizes, 0, n, sizes.data());
    env->SetIntArrayRegion(jcounts, 0, n, counts.data());
    env->CallVoidMethod(producer, method, text, jsizes, jcounts, n);
    (void)TakeException(env, kWhat);
  }
};

int RunnelProducer::StartRefresher() {
  std::lock_guard lock(refresherMtx_);
  if (refresherStarted_ || refresherStopping_) return 0;
  const int err = refresher_.Start("StreamsRefresher", [this] { TopicMetadataRefresher(); });
  refresherStarted_ = err == 0;
  return err;
}

void RunnelProducer::StopRefresher() {
  {
    std::lock_guard lock(refresherMtx_);
    refresherStopping_ = true;
    refresherCv_.notify_all();
  }
  VEKT_TRACE(StreamsProducer, Debug, "Close() %lu: waiting for topic-metadata refresher",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
  refresher_.Join();
}

void RunnelProducer::QueueForRefresher(std::string name) {
  std::lock_guard lock(refresherMtx_);
  if (std::find(refreshList_.begin(), refreshList_.end(), name) != refreshList_.end()) return;
  refreshList_.push_back(std::move(name));
  refresherCv_.notify_all();
}

void RunnelProducer::TopicMetadataRefresher() {
  std::optional<JavaTopicReport> report;
  if (javaProducer_ != nullptr) {
    if (JNIEnv* env = GetJniEnv()) {
      jclass cls = env->GetObjectClass(javaProducer_);
      jmethodID method = cls != nullptr ? env->GetMethodID(cls, "handleJniTopicMetadata",
                                                           "(Ljava/lang/String;[I[II)V")
                                        : nullptr;
      if (env->ExceptionCheck()) env->ExceptionClear();
      if (cls != nullptr) env->DeleteLocalRef(cls);
      if (method != nullptr) {
        report.emplace(JavaTopicReport{env, javaProducer_, method, {}, {}, {}});
      } else {
        VEKT_TRACE(StreamsClient, Err,
                   "TopicMetadataRefresher: the Java producer has no handleJniTopicMetadata");
      }
    }
  }
  // Also a thread that some flush it waited for attached.
  const auto detach = ScopeExit([] {
    if (GlobalJVM() != nullptr) DetachThread();
  });
  JavaTopicReport* const reportTo = report ? &*report : nullptr;
  const auto interval =
      static_cast<uint64_t>(std::max<int64_t>(RunnelClient::config().maxMetadataAgeMillis(), 0));
  uint64_t lastPrunedAt = 0;
  uint64_t lastRefreshedAt = 0;
  bool first = true;
  for (;;) {
    {
      std::lock_guard lock(refresherMtx_);
      if (refresherStopping_) return;
    }
    ReleaseRetired();
    const uint64_t now = MonotonicMillis();
    if (first || now - lastPrunedAt >= kPrunePeriodMillis) {
      VEKT_TRACE(StreamsClient, Debug, "TopicMetadatRefresher: pruning idle topics");
      lastPrunedAt = now;
      PruneIdleTopics(reportTo);
    }
    bool refreshAll = false;
    if (first || now - lastRefreshedAt >= interval) {
      VEKT_TRACE(StreamsClient, Debug, "TopicMetadatRefresher: refreshing all topics");
      lastRefreshedAt = now;
      refreshAll = true;
    }
    first = false;
    RefreshTopics(refreshAll, reportTo);
    refresherCycles_.fetch_add(1);
    std::unique_lock lock(refresherMtx_);
    const uint64_t deadline =
        std::min(lastRefreshedAt + interval, lastPrunedAt + kPrunePeriodMillis);
    const uint64_t wake = std::max(MonotonicMillis() + kShortestWaitMillis, deadline);
    WaitUntil(refresherCv_, lock, wake,
              [&] { return refresherStopping_ || !refreshList_.empty() || !retired_.empty(); });
  }
}

namespace {

bool HoldsRecords(ProducerTopicEntry& entry) {
  int holding = 0;
  entry.GetSendBuffersSize(&holding);
  return holding > 0;
}

}  // namespace

void RunnelProducer::PruneIdleTopics(JavaTopicReport* report) {
  std::vector<ProducerTopicEntry*> idle;
  int maxInactive = kIdleCycles;
  {
    std::lock_guard lock(topicHashMapMtx_);
    if (topicHashMap_.size() > kManyTopics) maxInactive = kIdleCyclesWhenMany;
    for (auto at = topicHashMap_.begin(); at != topicHashMap_.end();) {
      // An entry whose buffers still hold records is kept until they are sent: dropping it would
      // fail them ENOENT, and hide them from the producer's flush, though the topic is there.
      if (at->second->CountIdleCycle() >= maxInactive && !HoldsRecords(*at->second)) {
        VEKT_TRACE(StreamsClient, Debug,
                   "Deleting idle topic (been inactive for %d sec or more): %s", maxInactive * 5,
                   Printable(at->first));
        idle.push_back(at->second);
        at = topicHashMap_.erase(at);
      } else {
        ++at;
      }
    }
  }
  if (report != nullptr) {
    for (ProducerTopicEntry* entry : idle) report->Add(entry->topicFullName(), 0);
    report->Send();
  }
  // The last references on the buffers flush and wait: only with no producer lock held.
  for (ProducerTopicEntry* entry : idle) {
    std::vector<PartitionSendBuffer*> gone = entry->Close();
    ProducerTopicEntry::Release(gone, nullptr);
    entry->DecRef();
  }
}

void RunnelProducer::RefreshTopics(bool refreshAll, JavaTopicReport* report) {
  // One reference on each entry collected, by stream.
  std::map<std::string, std::vector<ProducerTopicEntry*>, std::less<>> byStream;
  size_t numTopics = 0;
  const auto file = [&](ProducerTopicEntry* entry) {
    std::vector<ProducerTopicEntry*>& list = byStream[std::string(entry->streamName().view())];
    if (std::find(list.begin(), list.end(), entry) != list.end()) return false;
    list.push_back(entry);
    ++numTopics;
    return true;
  };
  std::vector<std::string> queued;
  {
    std::lock_guard lock(refresherMtx_);
    queued.swap(refreshList_);
  }
  if (refreshAll) {
    std::lock_guard lock(topicHashMapMtx_);
    for (auto& [name, entry] : topicHashMap_) {
      entry->IncRef();
      file(entry);
    }
  } else {
    for (const std::string& name : queued) {
      ProducerTopicEntry* entry = nullptr;
      {
        std::lock_guard lock(topicHashMapMtx_);
        const auto found = topicHashMap_.find(name);
        if (found != topicHashMap_.end()) {
          entry = found->second;
          entry->IncRef();
        }
      }
      if (entry == nullptr) {
        VEKT_TRACE(StreamsClient, Err, "TopicEntry not found for requested refresh topic %s",
                   Printable(name));
      } else if (!file(entry)) {
        entry->DecRef();
      }
    }
  }
  VEKT_TRACE(StreamsClient, Debug,
             "TopicMetadataRefresher: collected %d streams %d topics, refreshAll %d",
             static_cast<int>(byStream.size()), static_cast<int>(numTopics), refreshAll ? 1 : 0);
  const bool parallel = RunnelClient::config().parallelFlushersPerPartition();
  for (auto& [stream, list] : byStream) {
    VEKT_TRACE(StreamsClient, Debug, "Start refresh topic meta entry for stream %s, numtopics %d",
               Printable(stream), static_cast<int>(list.size()));
    RunnelStreamInfo* sinfo = nullptr;
    if (const int err = OpenStream(StringRef(stream), true, &sinfo)) {
      VEKT_TRACE(StreamsClient, Err, "TopicMetadataRefresher: error opening stream %s (%d)",
                 Printable(stream), err);
      continue;
    }
    const Fid fid = sinfo->inode()->primaryFid();
    const bool countBytes = sinfo->vekClient()->tableAdmin().dbStreamsV6SupportEnabled();
    int err = 0;
    for (size_t sent = 0; sent < list.size(); sent += kTopicsPerLookup) {
      const size_t n = std::min(kTopicsPerLookup, list.size() - sent);
      std::vector<StringRef> keys(n);
      std::vector<StringRef> names(n);
      std::vector<RunnelTopicMetaEntry> metas(n);
      std::vector<int> errs(n, 0);
      for (size_t i = 0; i < n; ++i) {
        names[i] = list[sent + i]->topicName();
        keys[i] = keyFormat().EncodeTopicMetaKey(names[i], false);
      }
      err = LookupTopicMetaEntries(*this, sinfo, true, keys.data(), names.data(),
                                   static_cast<int>(n), false, metas.data(), errs.data());
      for (StringRef& key : keys) key.ReleaseMem();
      VEKT_TRACE(StreamsClient, Debug,
                 "Updating topic meta entry for stream %s, numtopics %d, numTopicsSentSoFar %d, "
                 "numTopicsJustSent %d err %d",
                 Printable(stream), static_cast<int>(list.size()), static_cast<int>(sent),
                 static_cast<int>(n), err);
      for (size_t i = 0; i < n; ++i) {
        ProducerTopicEntry*& entry = list[sent + i];
        // A stream deleted and made again: the entry's buffers write to a table that is gone.
        if (!(entry->fid() == fid)) errs[i] = ESTALE;
        if (errs[i] == ESTALE) {
          VEKT_TRACE(StreamsClient, Err, "LookupTopicMetaEntries for topic %s hit error %d",
                     Printable(entry->topicFullName().view()), errs[i]);
          bool owned = false;
          {
            std::lock_guard lock(topicHashMapMtx_);
            const auto found = topicHashMap_.find(std::string(entry->topicFullName().view()));
            if (found != topicHashMap_.end() && found->second == entry) {
              topicHashMap_.erase(found);
              owned = true;
            }
          }
          std::vector<PartitionSendBuffer*> gone = entry->Close();
          ProducerTopicEntry::Release(gone, nullptr);
          if (owned) entry->DecRef();
          std::exchange(entry, nullptr)->DecRef();
          continue;
        }
        if (errs[i] != 0) continue;
        if (report != nullptr) report->Add(entry->topicFullName(), entry->numFeeds());
        std::vector<PartitionSendBuffer*> gone =
            entry->ApplyMetadata(MetadataOf(metas[i]), this, parallel, countBytes);
        ProducerTopicEntry::Release(gone, nullptr);
      }
      if (report != nullptr) report->Send();
    }
    CloseStream(sinfo, err);
  }
  for (auto& [stream, list] : byStream) {
    for (ProducerTopicEntry* entry : list) {
      if (entry != nullptr) entry->DecRef();
    }
  }
}

}  // namespace vekt::fs
