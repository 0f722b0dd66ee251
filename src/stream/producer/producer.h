// A streams producer: it takes records from the application, charges them to its buffer memory,
// finds their topic and partition and hands them to that partition's send buffer; its flushers
// send them; every record accepted gets its callback once.
//
// A topic the producer does not know yet is found, or made with its stream's defaults where the
// stream allows it, the first time a record names it. Sends may come from any number of threads
// at once.
//
// A refresher thread prunes idle topics and keeps the others' metadata in step with their rows
// (topic_refresher.cc).
//
// Close, once: it refuses new records, wakes senders blocked for memory with EINVAL, waits for the
// sends under way, stops the refresher, flushes everything, expires an idempotent producer's ids,
// stops the flusher, closes every topic, waits for completions still running and deletes the
// producer. It gives the cluster its own "streams.rpc.timeout.ms" from its start to take what it
// flushes: after that a run that fails is not tried again, nor is a run that has not been tried,
// and their records fail ETIMEDOUT (an idempotent producer's id then expires for their partition).
// A call under way is waited for, under the connection's time-out and mount; on a hard mount one
// that finds no server waits for one. A record failed so may have been stored (README.md).
//
// Locks, in this order: the topic table's, a topic entry's, a send buffer's, the bucket lock; the
// pool's before the flusher's. Buffers that a topic lets go of are released with no lock held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/thread.h"
#include "stream/client/runnel_client.h"
#include "stream/producer/buffer_pool.h"
#include "stream/producer/flushers.h"
#include "stream/producer/producer_record.h"
#include "stream/producer/send_buffer.h"

namespace vekt::fs {

class CDCInfo;
class ColumnFamily;
class ProducerTopicEntry;
class RunnelTopicMetaEntryTag;
class TableUpstreamDesc;
struct TopicSource;

class RunnelProducer final : public RunnelClient, public SendBufferOwner {
 public:
  // Null when the client cannot be set up; nothing is left behind then.
  static RunnelProducer* GetProducer(const RunnelConfig* config, bool isChangelog = false,
                                     JNIEnv_* env = nullptr);
  // A producer for Java: its requests act for `userInfo` (or for `creds`, when given), and its
  // refresher reports to `javaProducer`, through its method handleJniTopicMetadata, the topics it
  // read again (with the partition counts the producer held before) and those it dropped (with
  // 0). The producer holds a global reference to `javaProducer` until it is closed.
  static RunnelProducer* GetProducer(const RunnelConfig* config, _jobject* javaProducer,
                                     JNIEnv_* env, _jobject* userInfo, const CredentialsMsg* creds,
                                     bool isChangelog);

  // 0, or: EINVAL for no record, no callback, or a producer closing; E2BIG for a value past
  // "message.max.bytes" or a record past a row's lengths; ENOMEM without `block` when memory is
  // short, the producer's or its partition's (which holds about 1 MiB before a send waits for its
  // flushes); the topic's or partition's error. A refused record keeps no claim and is not held.
  int Send(ProducerRecordCommon* record, ProducerCallback cb, void* ctx, bool block, JNIEnv_* env);
  // Writes everything accepted so far and waits. 0; EINVAL once Close has flushed for good.
  int Flush(JNIEnv_* env, bool flushProducerExpiryMsg = false);
  // Senders blocked for memory give up with EINVAL, and later ones are refused so, as Close does
  // first: for an owner that ends its handle before waiting for the sends under way to close.
  void WakeBlockedSenders() { bufferPool_.Shutdown(); }
  // The producer is gone when it returns. 0.
  int Close(JNIEnv_* env);
  // The topic's partition count and instance id and, when `mtTag` is given, its tag: from the
  // entry the producer holds, else read (and with `createTopic` made if missing) first; with
  // `readFromDB` the entry held is dropped and read again. The outputs are 0 unless the result is:
  // EINVAL for an empty name, ENOENT for a topic deleted, or the fetch's error.
  int GetNumPartitionsTopicUniqAndTag(StringRef topicName, int* numPartitions, uint32_t* topicUniq,
                                      RunnelTopicMetaEntryTag* mtTag, bool createTopic,
                                      bool readFromDB, JNIEnv_* env);
  // With creation allowed: a missing topic is made where its stream allows it.
  int GetNumPartitions(StringRef topicName, int* numPartitions, JNIEnv_* env);
  // A changelog's topic, made for its source table or matched with an existing one, entered in the
  // producer's table; EEXIST when a topic of that name cannot be taken over.
  int MatchAndPossiblyCreateTopic(StringRef topicFullPath, const ColumnFamily* cfList,
                                  int cfListSize, const TableUpstreamDesc* pUpstreamDesc,
                                  bool useExistingTopic, const CDCInfo* cdcInfo, JNIEnv_* env,
                                  uint32_t* topicUniq);
  // Adds the number of send buffers holding data, stopping at the first topic that has any.
  void GetSendBuffersSize(int* count, JNIEnv_* env);

  BufferPool& bufferPool() { return bufferPool_; }
  // The refresher's cycles completed so far.
  int64_t refresherCycles() const { return refresherCycles_.load(); }

  // What the send buffers need.
  RunnelClient& streams() override { return *this; }
  bool isChangelog() const override { return isChangelog_; }
  bool isIdempotent() const override { return isIdempotent_; }
  bool AddSizeAndAdjustBucket(PartitionSendBuffer* sbuf, int sizeDelta) override {
    return flushers_.AddSizeAndAdjustBucket(sbuf, sizeDelta);
  }
  void LeaveBuckets(PartitionSendBuffer* sbuf) override { flushers_.LeaveBuckets(sbuf); }
  void CheckAndForceFlush(JNIEnv_* env) override { flushers_.CheckAndForceFlush(env); }
  void PokeIdleThreadForForceFlush() override { flushers_.PokeIdleThreadForForceFlush(); }
  void RefreshTopicMetadataForTopic(StringRef topicFullName, StringRef rowKey) override;
  void CompletionStarted() override;
  void CompletionEnded() override;
  uint64_t giveUpAtMicros() const override { return giveUpAt_.load(std::memory_order_relaxed); }

 private:
  RunnelProducer(const RunnelConfig* config, int* err, bool isChangelog, JNIEnv_* env,
                 _jobject* javaProducer, _jobject* userInfo, const CredentialsMsg* creds);
  ~RunnelProducer() override;

  // An empty "client.id" becomes the name of the producer's user.
  void UseUserNameAsClientId();
  int LookupOrPopulateSendBuffer(ProducerRecordCommon* record, PartitionSendBuffer** out);
  int GetPartitionAndSendBufferWithRef(ProducerRecordCommon* record, ProducerTopicEntry* entry,
                                       PartitionSendBuffer** out);
  // The topic's entry with a reference for the caller; with `replace`, in place of the entry the
  // table holds. With `createTopic` the topic is made, or matched, as the stream's defaults and
  // `source` say (EEXIST is success for a plain topic, EPERM where the stream makes none); else it
  // is read from its metadata row (ENOENT for no row or a deleted topic).
  int FetchTopicMetadata(const std::string& name, bool replace, bool createTopic,
                         const TopicSource& source, ProducerTopicEntry** out,
                         uint32_t* topicUniq = nullptr);
  void QueueTopicRefresh(std::string name);
  // Shuts down and drops the buffers an entry let go of (ProducerTopicEntry::Release). On a thread
  // running send callbacks that is left to the refresher, or to the close: one of the buffers may
  // be the one whose flush runs the callback, and shutting it down waits for that flush.
  void ReleaseLetGo(std::vector<PartitionSendBuffer*>& gone, JNIEnv_* env);
  // Those left so far.
  void ReleaseRetired();
  // Starts the background threads that are not running yet: the constructor tries, and each send
  // again while one could not start. 0, or the error of the first that still cannot.
  [[nodiscard]] int CheckAndStartBGThreads();

  // The topic-metadata refresher (topic_refresher.cc).
  int StartRefresher();
  void StopRefresher();
  void QueueForRefresher(std::string name);
  void TopicMetadataRefresher();
  // Each tells the Java producer, through `report` (null for none), what it changed.
  struct JavaTopicReport;
  void PruneIdleTopics(JavaTopicReport* report);
  void RefreshTopics(bool refreshAll, JavaTopicReport* report);
  void ExpireAllProducerIDs();
  static void ExpirationDone(int32_t err, ProducerRecordCommon* record, int partition,
                             int64_t offset, void* ctx);

  const bool isChangelog_;
  const bool isIdempotent_;
  BufferPool bufferPool_;
  ProducerFlushers flushers_;

  std::mutex shutdownMtx_;
  std::atomic<bool> shuttingDown_{false};
  // Set as Close begins: "streams.rpc.timeout.ms" later, what has not been sent fails.
  std::atomic<uint64_t> giveUpAt_{0};
  std::atomic<bool> shuttingDownNoMoreFlushes_{false};

  std::mutex topicHashMapMtx_;
  std::unordered_map<std::string, ProducerTopicEntry*> topicHashMap_;  // one reference each
  // Topics whose next send reads their metadata row again, as a flush that found the stream made
  // anew asked; the count lets a send through a caching handle see that without the lock.
  std::set<std::string> refreshQueue_;
  std::atomic<int> refreshQueued_{0};

  // Guards the refresher's start and stop and its queue of topics to read again, each once.
  std::mutex refresherMtx_;
  std::condition_variable refresherCv_;
  std::vector<std::string> refreshList_;
  // Buffers let go of on a thread running send callbacks, one reference each (ReleaseLetGo).
  std::vector<PartitionSendBuffer*> retired_;
  bool refresherStarted_ = false;
  bool refresherStopping_ = false;
  Thread refresher_;
  // A global reference to the Java producer that the refresher reports to, or null; deleted by
  // Close once the refresher has ended.
  _jobject* javaProducer_ = nullptr;
  std::atomic<int64_t> refresherCycles_{0};
  std::atomic<bool> bgThreadsStarted_{false};

  // Sends past their first check, and completions running: Close waits for both.
  std::mutex countsMtx_;
  std::condition_variable countsCv_;
  int sendsInFlight_ = 0;
  int completionsRunning_ = 0;
};

}  // namespace vekt::fs
