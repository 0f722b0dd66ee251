// The stream consumer: what it reads (topics, a topic pattern or explicit partitions), the topic
// entries and partitions that choice gives, and the per-stream work that keeps a group consumer's
// partitions in step with its group.
//
// Locks, in this order: subscriptionMtx_ serialises subscription changes and listings and is held
// for the whole of each; listenerMtx_ guards every other member below unless said otherwise, and
// every condition wait of the consumer uses it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/string_ref.h"
#include "base/thread.h"
#include "stream/client/runnel_client.h"
#include "stream/consumer/budget/buffer_budget.h"
#include "stream/consumer/feed/feed_buffer.h"
#include "stream/consumer/fetch/fetcher_map.h"
#include "stream/consumer/fetch/message_fetcher.h"
#include "stream/consumer/group/heartbeat.h"
#include "stream/consumer/group/join_heartbeat.h"
#include "stream/consumer/subscription/work_queue.h"

struct JNIEnv_;
class _jobject;

namespace vekt::fs {

class AsyncReqBuffer;
class CredentialsMsg;
class FeedBuffer;
class JoinGroupDesc;
class JoinGroupResponse;
class ListenerCommitCallback;
class ListenerResultSet;
class ListenerResultSetFeed;
class ListenerRebalanceCallback;
class ListenerTopicEntry;
class RegexSubscription;
class RunnelConfig;
class RunnelTopicFeed;
class RunnelTopicMetaEntry;
class TopicRefresherListCallback;
class TopicRefresherRegexCallback;
struct ScannedRow;

// Partitions compare by normalized stream, topic and partition id.
struct FeedHash {
  size_t operator()(RunnelTopicFeed* feed) const;
};
struct FeedEqual {
  bool operator()(RunnelTopicFeed* a, RunnelTopicFeed* b) const;
};

// The consumer is its partition buffers' and its fetchers' owner: their mutex is listenerMtx_, and
// they reach the consumer's counts, budget, topic entries and polling lists through it.
class ListenerImpl : public RunnelClient, public MessageFetcherOwner {
 public:
  enum AssignMode { REPLACE = 0, INCREMENTAL = 1 };
  // Why fetching of partitions stops or starts again.
  enum EditPollContext { EPC_UNSUBSCRIBE = 0, EPC_PAUSE = 1, EPC_RESUME = 2 };

  // Topic entries keyed by their own normalized full name; per-stream lists of entries, each
  // holding one reference.
  using TopicMap = std::unordered_map<std::string_view, ListenerTopicEntry*>;
  using TopicListMap = std::unordered_map<std::string_view, std::vector<ListenerTopicEntry*>*>;

  // `*errOut` as for RunnelClient. Starts no thread: a handle's consumer comes from GetListener.
  ListenerImpl(const RunnelConfig* config, int* errOut, JNIEnv_* env = nullptr,
               _jobject* userInfo = nullptr, const CredentialsMsg* userCreds = nullptr);
  ~ListenerImpl() override;

  // Each returns 0 or an errno value; EINVAL once the consumer is closed or for a subscription
  // kind that conflicts with the current one. A failed subscribe takes no reference on `callback`.
  //
  // Replaces the topic subscription. Invalid names and patterns are traced and skipped. With
  // `fromRegexSubscription` the caller holds both locks and the pattern's refresh adds the topic.
  [[nodiscard]] int SubscribeTopics(JNIEnv_* env, const char* const* streamTopics, uint32_t nTopics,
                                    ListenerRebalanceCallback* callback,
                                    bool fromRegexSubscription = false);
  // Every topic of one stream matching `regexTopic` and not `topicBlacklist` (which may be null;
  // an invalid one is ignored). The pattern's validation error is returned.
  [[nodiscard]] int SubscribeRegex(JNIEnv_* env, const char* regexTopic, const char* topicBlacklist,
                                   ListenerRebalanceCallback* callback);
  [[nodiscard]] int SubscribeFeeds(JNIEnv_* env, RunnelTopicFeed* const* feeds, uint32_t nFeeds,
                                   AssignMode mode);
  // Drops every subscription; the rebalance callback stays installed.
  [[nodiscard]] int Unsubscribe(JNIEnv_* env);
  // The subscribed topics' names, in new[] arrays that the caller owns; `topicNameSizes` may be
  // null. EINVAL without a topic or pattern subscription.
  [[nodiscard]] int GetSubscriptionList(JNIEnv_* env, char*** topicNames, int** topicNameSizes,
                                        uint32_t* topicNamesSz);
  // New partitions, one per assigned partition, in a new[] array that the caller owns. May be
  // called from inside this consumer's rebalance callback.
  [[nodiscard]] int GetAssignmentList(JNIEnv_* env, RunnelTopicFeed*** topicFeed, uint32_t* nFeeds);

  // Revokes explicit partitions one at a time, each with its own revoke callback; partitions of
  // topics the consumer does not read are skipped.
  void UnsubscribeFeeds(RunnelTopicFeed* const* feeds, uint32_t nFeeds);

  // Caller holds listenerMtx_. Fetching of the listed assigned partitions stops or starts again;
  // a pause marks them paused, a resume clears that. Partitions detached from their fetcher are
  // left alone.
  void DisablePolling(const std::vector<RunnelTopicFeed*>& feeds, EditPollContext context);
  void EnablePolling(const std::vector<RunnelTopicFeed*>& feeds, EditPollContext context);
  // Detaches partitions about to be revoked from their fetchers; they stay assigned until then.
  void MarkFeedForUnsubscribe(const std::vector<RunnelTopicFeed*>& feeds);
  // The committed offset of an assigned partition: its group's cursor row, or without a group
  // what was committed in memory. ENOMSG when nothing was committed, EINVAL for a cursor without
  // an offset. Called without listenerMtx_.
  [[nodiscard]] int FetchCursor(RunnelTopicFeed* feed, int32_t topicUniq, int64_t* offset,
                                std::string* metadata);
  // Where an assigned partition starts: the committed offset, else where "auto.offset.reset"
  // says; a committed one is also kept on the buffer. A cursor that cannot be read for another
  // reason than its absence is that error, for the partition to be tried again. EINVAL when the
  // buffer is detached, before or during the reads; ENOENT under "none". Caller holds
  // listenerMtx_ in `lock`, which is released during the reads; the buffer is held meanwhile.
  [[nodiscard]] int GetStartOffset(FeedBuffer* buffer, std::unique_lock<std::mutex>& lock,
                                   int64_t* offset);
  // The last offset written to a partition of the topic instance, -1 when nothing was. ENOENT for
  // instance 0. Called without listenerMtx_.
  [[nodiscard]] int FindLastSeqNum(RunnelTopicFeed* feed, int32_t topicUniq,
                                   int64_t* seqNum) override;
  // Whether `offset` lies past the end of a partition of the topic instance, the end being the
  // offset the next message written gets, which goes to `*end`. Offsets up to `known`, which the
  // partition is known to reach, are within it without a look-up. 0, or the look-up's error.
  // Called without listenerMtx_.
  [[nodiscard]] int PastTheEnd(RunnelTopicFeed* feed, int32_t topicUniq, int64_t offset,
                               int64_t known, bool* past, int64_t* end);
  // Of partitions about to be committed or moved: where each assigned one is known to reach, and
  // its topic instance, without a look-up; -1 and 0 for one not assigned. Caller holds
  // listenerMtx_.
  void KnownEnds(RunnelTopicFeed* const* feeds, uint32_t numFeeds, std::vector<int64_t>* known,
                 std::vector<int32_t>* topicUniqs);

  // Commits, for each partition assigned here, the offset its group reads next (as passed) with
  // its metadata (`metadatas` may be null: none). Without a group in the partition buffers only,
  // complete on return whatever `sync` says; with one as a cursor row per partition, one
  // conditional put per stream: a group consumer writes only while the row's assignment is not
  // newer than its own. Partitions not assigned here are skipped. 0 once every row was written;
  // else the put's error, or the first row's, ECANCELED for a row whose partition went to another
  // member. EINVAL once closed. An asynchronous server commit returns 0 once queued; its rows are
  // written on a queue flusher, which then completes `callback` (see CompleteCommitCallback). A
  // synchronous one completes `callback` before it returns, and so does every refusal. The
  // metadata array must stay valid until the callback's completion.
  [[nodiscard]] int CommitFeeds(JNIEnv_* env, RunnelTopicFeed* const* feeds, const int64_t* offsets,
                                const StringRef* metadatas, uint32_t numFeeds, bool sync = true,
                                ListenerCommitCallback* callback = nullptr);

  // EINVAL when a cursor lies past its assigned partition's end (the offset the next message
  // gets), which would make the group's next reader skip every message written before the
  // partition reached it; else 0, or the error of an end's look-up. Partitions not assigned are
  // left to the commit, which skips them. Called without listenerMtx_.
  [[nodiscard]] int CheckCursorsWithinEnds(RunnelTopicFeed* const* feeds, const int64_t* offsets,
                                           uint32_t numFeeds);

  // Whether the calling thread runs this consumer's rebalance callback, and so holds its
  // subscription lock: a call that takes that lock would wait for itself.
  bool RunsRebalanceCallbackHere() const { return tInRebalanceCallback == this; }

  // The partition's buffer, or null when it is not assigned. Caller holds listenerMtx_.
  FeedBuffer* FindAssigned(RunnelTopicFeed* feed) const override;

  // What the partition buffers and result sets ask of their consumer (see FeedBufferOwner).
  std::mutex& ListenerMutex() override { return listenerMtx_; }
  const RunnelConfig& config() const override { return RunnelClient::config(); }
  void FeedBufferAllocated() override { ++nFeedBuffers_; }
  void FeedBufferFreed() override { --nFeedBuffers_; }
  void CloseStream(RunnelStreamInfo* sinfo, int err) override {
    RunnelClient::CloseStream(sinfo, err);
  }
  void ReleaseBufferMemClaim(int32_t claim, bool updateSizeOnly) override;
  void SetThreadUserLocal(VekClient* client) override;
  size_t FeedWithErrorListSize() const override { return feedsWithError_.size(); }
  void AddTopicFeedToFeedWithErrorList(RunnelTopicFeed* feed, int err) override;
  void ResultSetCreated() override { ++nResultSets_; }
  void ResultSetReleased() override;
  void AcquireTopic(ListenerTopicEntry* topic) override;
  void ReleaseTopic(ListenerTopicEntry* topic) override;
  int64_t TopicUpdateSeqNum(ListenerTopicEntry* topic) override;
  int32_t TopicUniq(ListenerTopicEntry* topic) override;
  bool NeedCDCDecoder(ListenerTopicEntry* topic, CdcFeedView* view) override;

  // The buffer memory of fetched rows, and the batches poll used up; under listenerMtx_.
  BufferMemBudget& memBudget() { return memBudget_; }
  FreedBatches& freedBuffers() { return freedBuffers_; }

  // Under listenerMtx_: the consumer's partition buffers still alive, and its live result sets.
  int32_t numFeedBuffers() const { return nFeedBuffers_; }
  int32_t numResultSets() const { return nResultSets_; }

  // ---- The consumer of a handle: its threads, commits of every position, positions and seek.

  // A consumer with its background threads: the auto-committer (with "enable.auto.commit"), the
  // metadata and unknown-topic refreshers, and the heartbeat thread (with a group). A thread that
  // cannot start is traced and the consumer runs without it. Null when the default cluster cannot
  // be reached; the consumer is then closed. Takes over `autoCommitCb` (which may be null) either
  // way: it hears of every automatic commit and of the final commit at close.
  static ListenerImpl* GetListener(const RunnelConfig* config, JNIEnv_* env = nullptr,
                                   _jobject* consumerObj = nullptr, _jobject* userInfo = nullptr,
                                   const CredentialsMsg* userCreds = nullptr,
                                   ListenerCommitCallback* autoCommitCb = nullptr);
  // The Java consumer that owns the handle, read before Close.
  _jobject* javaObj() const { return javaObj_; }

  // Commits the position of every assigned partition: the offset after the last message poll
  // delivered, or on the server a partition's start offset when nothing was delivered. Partitions
  // already committed there are skipped; so are, on the server, snapshot streams. `callback` as
  // for CommitFeeds, with the partitions committed installed in it.
  [[nodiscard]] int CommitAll(JNIEnv_* env, bool sync, ListenerCommitCallback* callback);

  // Partitions of a topic by its full name: -1 for an invalid name, a negated error when the
  // stream or its topic row cannot be read.
  [[nodiscard]] int FeedCount(StringRef fullName);
  // The topic's instance id (and its update sequence, if asked) from its row, once the partition
  // is known to exist: ENOENT for a deleted topic, EINVAL for a partition it does not have.
  [[nodiscard]] int FetchTopicUniq(RunnelTopicFeed* feed, int32_t* topicUniq,
                                   int64_t* updateSeq = nullptr);
  // The group's committed offset: what this consumer committed, else the cursor row. A metadata
  // text from memory is a new[] copy (null when empty) for the caller to free.
  [[nodiscard]] int QueryCommitted(RunnelTopicFeed* feed, int64_t* offset, StringRef* metadata);
  // The offset the next poll of an assigned partition would read: the position, else the
  // committed offset, the latest offset under "latest", or 0. ENOENT when not assigned.
  [[nodiscard]] int QueryPosition(RunnelTopicFeed* feed, int64_t* offset);
  // Gives assigned partitions new buffers that start at the offsets: -1 is the first stored
  // message, INT64_MAX the end, rewritten in `offsets` to the last offset + 1. An offset past the
  // end goes where "auto.offset.reset" says (the end, the first stored message), or under "none"
  // leaves its partition where it was and gives EINVAL. ENOENT, moving nothing, when one is not
  // assigned; a failed end lookup leaves its partition where it was and is returned.
  [[nodiscard]] int Seek(RunnelTopicFeed* const* feeds, int64_t* offsets, uint32_t numFeeds);

  // The client id at the end of a listener id "...:client": a new[] text for the caller, or -1
  // and null when no colon past the first character has one.
  static int ExtractClientIdFromListener(const char* listenerId, int length, char** clientId);

  // Enters a new buffer in the subscription map and hands it to the fetcher; with a start offset
  // (already in the buffer) its scanner is opened first. Caller holds listenerMtx_.
  void AddFeedBufferToSubscriptionMap(FeedBuffer* buffer, const int64_t* startOffset);

  // Under listenerMtx_: commits queued or running (asynchronous ones, an auto-commit cycle).
  int32_t outstandingAsyncCommits() const { return outstandingAsyncCommits_; }
  // Whether each background thread runs.
  bool autoCommitThreadEnabled() const { return autoCommitter_.joinable(); }
  bool refreshTopicMetaEnabled() const { return refreshMeta_.joinable(); }
  bool heartbeaterEnabled() const { return heartbeater_.joinable(); }
  bool unknownTopicRefresherEnabled() const { return unknownTopicRefresher_.joinable(); }

  // Marks the consumer closed and drops its subscriptions; the subscribe calls refuse from then
  // on. Queued unsubscribe work still runs.
  void Close(JNIEnv_* env);
  // The close of a consumer handle: the handle invalidated, the auto-committer stopped, with
  // auto-commit one final commit of every position (gathered before the partitions are dropped,
  // its failure traced and told to the callback), Close, then the consumer deletes itself on a
  // queue flusher, once the last result set of its polls is destroyed (at once when none is
  // alive). A group member then leaves its groups: after the final commit has ended, the
  // unsubscriptions Close queued are sent, so that the group hands the partitions on at once and
  // the next member starts at the final commit. The caller never uses the consumer again;
  // `timeoutMs` bounds the wait for that work and the commits still in flight, which the
  // deletion waits out. Only the first call does anything.
  void Close(JNIEnv_* env, int64_t timeoutMs);
  // Consumers alive in the process: Close with a timeout has not deleted them yet. The wait
  // returns once at most `n` are left.
  static int LiveConsumers();
  static void WaitForLiveConsumersAtMost(int n);

  // Sleeps up to `milliSeconds` on `condvar`, or until it is signalled through WakeWaiters or
  // the consumer closes. The caller holds listenerMtx_ in `lock`.
  void ConditionalWaitMSLockHeld(std::unique_lock<std::mutex>& lock, uint64_t milliSeconds,
                                 std::condition_variable& condvar);
  void ConditionalWaitMS(uint64_t milliSeconds, std::condition_variable& condvar);
  void WakeWaiters(std::condition_variable& condvar);

  // Caller holds listenerMtx_.
  ListenerTopicEntry* LookupTopic(const StringRef& streamTopicName) const;
  void AddToSubscriptionHashMap(ListenerTopicEntry* topic);
  void RemoveFromSubscriptionHashMap(ListenerTopicEntry* topic);

  // The work queue's side of the consumer. Callers hold both locks for the enqueue.
  // listenerMtx_ is held in `lock`, released while the meta tablet of a stream without a queue is
  // looked up.
  void EnqueueSubscriptionWorkItem(SubscriptionWorkItemType type, TopicListMap* topicListMap,
                                   std::unique_lock<std::mutex>& lock);
  // In synchronous mode a polling thread moves the waiting work into its own queues and runs it,
  // with no lock held. 0, EINTR for a pending wakeup, EINVAL once closed.
  [[nodiscard]] int snapshotPerSubscrWorkQMap();
  // Moves the live queues' waiting items behind the snapshot queues' own. Caller holds both
  // locks, or is the closed consumer's one runner of subscription work.
  void MoveWaitingWorkItemsLockHeld();
  // The result of the last item run (0 when none ran); a wakeup stops the run at the item it
  // reached, which stays queued, and is returned.
  int runSubscriptionWorkItems(JNIEnv_* env);
  // Returns once every queued work item has been freed: the work of an asynchronous consumer
  // has run.
  void WaitForSubscriptionWork();
  // Queues one period's heartbeats, one per meta server; the heartbeat thread calls it once a
  // second, and RunHeartbeats is that thread's body, which returns once the consumer closes.
  void Heartbeat();
  void RunHeartbeats();
  // Joins a group through the coordinator of the consumer's default stream (`desc` without a
  // group names the configured one). The outcome is `resp`'s join status; with STATUS_OK the
  // member id becomes the consumer's id, `callback` (which may be null) hears of the group from
  // then on, and the join heartbeat starts.
  void Join(JNIEnv_* env, const JoinGroupDesc& desc, RunnelJoinCallback* callback,
            JoinGroupResponse* resp);
  uint64_t groupGenerationID() const;

  // Looks every unknown topic up again: a consumer without a group subscribes the partitions of
  // those whose rows now exist, a group consumer asks their stream's meta server for them. Takes
  // both locks.
  void ScanUnknownTopics(JNIEnv_* env);
  // The bodies of the two refresher threads, which return once the consumer closes. The first
  // runs a full refresh of all streams at once and then once per "metadata.max.age.ms"; the
  // second scans the unknown topics once per scan interval, the first time one interval in.
  void RunMetadataRefresher(JNIEnv_* env);
  void RunUnknownTopicRefresher(JNIEnv_* env);

  // Returns once no heartbeat is queued or running.
  void WaitForHeartbeats();
  // A full rediscovery of one stream's topics, or of all: what the periodic refresh asks for,
  // and what a failed request or heartbeat falls back to. Takes both locks.
  void RefreshTopicSubscriptions(JNIEnv_* env, const StringRef* streamName);
  // Waiting heartbeats of the meta server of a stream, for tests: the item's failure count, or
  // -1 when no item carries the stream.
  int32_t MissedHeartbeats(StringRef streamName) const;
  // Runs `arrived` (empty for nothing) as each reply of a subscription heartbeat comes in, before
  // it is taken, on the heartbeat's thread with the listener lock held: for a benchmark that
  // times what a reply sets going.
  void SetHeartbeatArrivalHook(std::function<void()> arrived);

  // A wakeup for the poll: the next snapshot or synchronous work item stops there.
  void Wakeup();
  // Caller holds listenerMtx_: EINTR when a wakeup was pending, which it clears.
  [[nodiscard]] int CheckAndResetWakeup();

  std::mutex& listenerMtx() { return listenerMtx_; }
  std::mutex& subscriptionMtx() { return subscriptionMtx_; }
  bool asyncSubscriptionCallbackEnabled() const { return asyncSubscriptionCallbackEnabled_; }
  bool isGroupMember() const;

  // Under listenerMtx_, for the poll and for tests.
  const TopicMap& topicSubscriptions() const { return topicSubscriptions_; }
  bool hasTopicSubscr() const { return hasTopicSubscr_; }
  bool hasFeedSubscr() const { return hasFeedSubscr_; }
  bool hasRegexSubscr() const { return hasRegexSubscr_; }
  const RegexSubscription* regexTopicSubscription() const { return regexTopicSubscription_.get(); }
  const RegexSubscription* regexTopicBlacklist() const { return regexTopicBlacklist_.get(); }
  ListenerRebalanceCallback* rebalanceCallback() const { return rebalanceCallback_; }
  int nSubscrWorkItems() const { return nSubscrWorkItems_; }
  bool firstPollPending() const { return firstPollPending_; }
  bool subscribePending() const { return subscribePending_; }
  bool closed() const { return closed_; }
  std::string listenerId() const;
  bool IsOnUnknownList(StringRef streamTopicName) const;
  // Waiting items of a stream's live queue, and of its snapshot queue.
  size_t WaitingWorkItems(StringRef streamName, bool snapshot) const;

 private:
  friend class SubscrWorkQueue;
  friend class SubscriberHBWorkItem;
  friend class JoinerHBWorkItem;
  friend struct SubscrWorkItem;

  // The assignment a partition's cursor row is written under: the sequence its condition and
  // document carry, and the topic instance its key names.
  struct CommitUnder {
    int64_t assignSeq = 0;
    int32_t topicUniq = 0;
    uint64_t ticket = 0;  // the slot's place among its partition's puts, taken when asked for
  };
  // The server commit of `numFeeds` buffer slots, each null or holding one reference, which the
  // commit takes over (the slots are left null). Caller holds listenerMtx_ in `lock`, released
  // during the puts. After close only the one final commit is admitted, else EINVAL.
  // Asynchronous: queued with the slots' references and `callback`, 0. `finalCommit`: the
  // queued commit is the close's, admitted once after close.
  //
  // Each row goes out under the assignment its partition had when the commit was asked for: in
  // `under`, one a slot, for a queued commit now carried out, else the topic entry's now. A group
  // update may adopt a new one before a queued commit runs, and the partition may be another
  // member's under it, or belong to an instance of the topic created since.
  [[nodiscard]] int Commit(FeedBuffer** slots, const int64_t* offsets, const StringRef* metadatas,
                           uint32_t numFeeds, std::unique_lock<std::mutex>& lock, bool sync = true,
                           ListenerCommitCallback* callback = nullptr, bool finalCommit = false,
                           const CommitUnder* under = nullptr);

  // ---- Life cycle, commits and positions.
  struct AsyncCommitWI;
  // The client id from the caller's user name when none is configured; the constructor's.
  void SetUpClientId();
  // Starts the handle's background threads; any that cannot start is tried again by each poll
  // (StartMissingThreads). GetListener's, once.
  void StartThreads();
  // Caller holds listenerMtx_. Each poll's: the background threads and fetcher threads that have
  // not started yet, unless the handle is closing. 0, or the error of the first that still fails.
  [[nodiscard]] int StartMissingThreads();
  [[nodiscard]] int StartBackgroundThreadsLockHeld();
  // Ends the background threads and waits out the commits in flight; the destructor's.
  void EndBackgroundWork();
  void AutoCommitThreadImpl();
  [[nodiscard]] int CommitFeedsToMemory(JNIEnv_* env, RunnelTopicFeed* const* feeds,
                                        const int64_t* offsets, const StringRef* metadatas,
                                        uint32_t numFeeds, ListenerCommitCallback* callback);
  [[nodiscard]] int CommitFeedsToServer(JNIEnv_* env, RunnelTopicFeed* const* feeds,
                                        const int64_t* offsets, const StringRef* metadatas,
                                        uint32_t numFeeds, bool sync,
                                        ListenerCommitCallback* callback);
  [[nodiscard]] int CommitAllToMemory(JNIEnv_* env, ListenerCommitCallback* callback);
  [[nodiscard]] int CommitAllToServer(JNIEnv_* env, bool sync, ListenerCommitCallback* callback,
                                      bool finalCommit = false);
  // Caller holds listenerMtx_.
  void QueueAsyncCommit(FeedBuffer** slots, const int64_t* offsets, const StringRef* metadatas,
                        uint32_t numFeeds, ListenerCommitCallback* callback, bool finalCommit);
  void ProcessAsynCommitRequests(JNIEnv_* env, AsyncCommitWI* wi);
  void CarryOutAsyncCommit(JNIEnv_* env, AsyncCommitWI* wi);
  // Queues the parked final commit, or a leave of its own without one, with the leave after it.
  // Caller holds listenerMtx_.
  void QueueFinalCommitAndLeave();
  static void processAsynRequest(JNIEnv_* env, void* arg, int err);
  // A closed group member's leave: the subscription work held since the close started is let go,
  // run here in synchronous mode (as a poll would), or started on the queue's flushers. No lock
  // held.
  void RunLeave(JNIEnv_* env);
  // A buffer for an assigned partition at `startOffset`, holding one reference on its stream.
  // Caller holds listenerMtx_.
  [[nodiscard]] int CreateNewFeedBuffer(RunnelTopicFeed* feed, ListenerTopicEntry* topic,
                                        int64_t startOffset, FeedBuffer** buffer);

  // Queues the deletion on the write queue; with listenerMtx_ held, which the deletion takes
  // before it frees anything.
  void ScheduleDeletionLockHeld();
  static void DeleteListenerImplCB(JNIEnv_* env, void* arg, int err);
  static void CountLive(int delta);

  // Drops the pattern objects of a pattern subscription. Caller holds both locks.
  void UnsubscribeInternal();
  // Without a type: gives up every topic entry and its partitions, telling each stream's meta
  // server about the group topics it drops. With one: runs a pattern subscription's scan again,
  // then resolves the subscribed topics, for one stream or, without a name, all: a group consumer
  // queues the work for each stream's meta server, any other reads the topics' rows itself.
  // Callers hold both locks, listenerMtx_ in `lock`, which is released during the reads.
  void RefreshStreamTopicSubscriptions(JNIEnv_* env, SubscriptionWorkItemType type,
                                       const StringRef* streamName,
                                       std::unique_lock<std::mutex>& lock);
  void RefreshStreamTopicSubscriptions(JNIEnv_* env, std::unique_lock<std::mutex>& lock);
  // A group with a topic or pattern subscription chooses the consumer's partitions.
  bool isGroupManaged() const;
  // Reads the metadata rows of the topics of `subscrMap`, a stream at a time in gets of at most
  // 100 rows, and applies each; takes over the map's lists and their references.
  void RefreshMetadataFromServer(JNIEnv_* env, TopicListMap* subscrMap,
                                 std::unique_lock<std::mutex>& lock);
  // A row applied to a topic whose instance it is: the partitions it adds are subscribed, and
  // the topic leaves the unknown list. A failed subscribe leaves the topic as new.
  void ApplyTopicRow(JNIEnv_* env, ListenerTopicEntry* topic, const RunnelTopicMetaEntry& row,
                     std::unique_lock<std::mutex>& lock);
  // Revokes the topic's partitions and takes it back to unresolved.
  void DropTopicPartitions(JNIEnv_* env, ListenerTopicEntry* topic,
                           std::unique_lock<std::mutex>& lock);
  // Scans the pattern's stream for the topic rows that match it and not `blacklist`, subscribing
  // each topic found, or without `enqueueSubscribeWI` collecting the live ones for the pattern
  // watch. Caller holds listenerMtx_ in `lock`, released around each row read.
  void FetchTopicsForRegexAndSubscribe(const RegexSubscription& regex,
                                       const RegexSubscription* blacklist, bool enqueueSubscribeWI,
                                       std::unique_lock<std::mutex>& lock);
  void ReplaceCallback(JNIEnv_* env, ListenerRebalanceCallback* callback);
  // EINVAL, traced, once the consumer is closed: the pattern and partition subscribes.
  [[nodiscard]] int RefuseWhenClosed() const;
  static void FreeTopicListMap(TopicListMap* map);

  // Steps of a work item, run with no lock held: the request to the stream's meta server, which
  // parks each topic's assignment on its entry, then the application of the parked assignments
  // and their acknowledgement.
  [[nodiscard]] int ProcessSubscriptionRequest(SubscrWorkItem* wi, JNIEnv_* env);
  void ProcessUpdateWorkItems(SubscrWorkItem* wi, JNIEnv_* env);
  // Applies one topic's parked assignment. Caller holds both locks, listenerMtx_ in `lock`.
  void ApplyTopicUpdate(JNIEnv_* env, ListenerTopicEntry* topic,
                        std::unique_lock<std::mutex>& lock);

  // Partitions given to and taken from the consumer, each told to the rebalance callback, which
  // runs with listenerMtx_ released. Callers hold both locks, listenerMtx_ in `lock`. EINVAL on
  // a closed consumer; the first stream that cannot be opened ends SubscribeLockHeld with its
  // error, before the callback, leaving the partitions before it assigned.
  [[nodiscard]] int SubscribeLockHeld(JNIEnv_* env, const std::vector<RunnelTopicFeed*>& added,
                                      ListenerTopicEntry* topic,
                                      ListenerRebalanceCallback* callback,
                                      std::unique_lock<std::mutex>& lock);
  [[nodiscard]] int UnsubscribeLockHeld(JNIEnv_* env, const std::vector<RunnelTopicFeed*>& dropped,
                                        ListenerRebalanceCallback* callback,
                                        std::unique_lock<std::mutex>& lock);
  // Takes one partition out, detached from its fetcher first. Caller holds listenerMtx_.
  void RemoveFeedFromSubcriptionMap(RunnelTopicFeed* feed);
  void RemoveFeedFromMessageFetcherMap(FeedBuffer* buffer);
  // Every assigned partition of a topic.
  std::vector<RunnelTopicFeed*> AssignedFeedsOf(const ListenerTopicEntry& topic) const;
  // Enters a buffer in the subscription map under its own partition, and takes one out.
  void EnterAssigned(RunnelTopicFeed* key, FeedBuffer* buffer);
  void EraseAssigned(
      std::unordered_map<RunnelTopicFeed*, FeedBuffer*, FeedHash, FeedEqual>::iterator assigned);
  void RunRebalanceCallback(JNIEnv_* env, ListenerRebalanceCallback* callback, bool assign,
                            const std::vector<RunnelTopicFeed*>& feeds,
                            std::unique_lock<std::mutex>& lock);
  // Points the join heartbeat at the coordinator of the default stream, creating it the first
  // time; looked up with `lock` released. Nothing changes when the lookup fails.
  void InitJoinerHBWorkItem(std::unique_lock<std::mutex>& lock);
  // Tells the join callback, with `lock` released around it.
  void InvokeJoinCallback(JNIEnv_* env, const JoinGroupInfo& info, bool notifyJoin,
                          std::unique_lock<std::mutex>& lock);

  // Moves a stream into the heartbeat item of its current meta server; false when its meta server
  // or the stream could not be looked up, which leaves it as it was. Caller holds both locks,
  // listenerMtx_ in `lock`, which is released for the look-ups.
  bool UpdateStreamHeartbeatWI(SubscrWorkQueue* workQ, std::unique_lock<std::mutex>& lock);

  // The unknown topics hold one reference each.
  void AddToUnknownSubscriptionList(ListenerTopicEntry* topic);
  void RemoveFromUnknownSubscriptionList(ListenerTopicEntry* topic);

  static thread_local const ListenerImpl* tInRebalanceCallback;

  ListenerRebalanceCallback* rebalanceCallback_ = nullptr;  // holds one reference
  std::mutex subscriptionMtx_;
  mutable std::mutex listenerMtx_;
  std::condition_variable genericCV_;
  std::condition_variable listenerFetchDataCv_;
  // Raised by every broadcast of listenerFetchDataCv_ (SignalPolls): the word a poll watches,
  // with the mutex let go, before it sleeps (listener_poll.cc).
  std::atomic<uint64_t> pollSignals_ = 0;
  // Polls asleep on listenerFetchDataCv_ that would watch for rows once woken ahead of them,
  // counted under listenerMtx_ and read without it by WakePollsAhead.
  std::atomic<int> pollsAsleep_ = 0;
  // A poll left a drained partition on the has-data list for rows still to be taken up: the next
  // fetch's end wakes the polls even without rows (TakePollWaitingOnAFetch). Sound only while the
  // fetch calls are the only holders of a consumer scanner's fetch lock without listenerMtx_, and
  // let it go before their end looks at this flag: anything else that holds it so (a read-ahead
  // for consumer scanners, a position query reading a scanner) must wake the polls when it lets
  // it go, or a poll that found the scanner held sleeps to its timeout with rows ready.
  bool pollWaitsOnAFetch_ = false;
  std::condition_variable listenerGrpCV_;
  std::condition_variable waitForSubscribeCv_;
  uint64_t wakeups_ = 0;
  std::string listenerId_;  // a generated id, or the member id a join gave
  std::unique_ptr<JoinerHBWorkItem> joinerHBWorkItem_;
  RunnelJoinCallback* joinCallback_ = nullptr;  // holds one reference
  uint64_t groupGenerationID_ = 0;
  const int32_t pid_;  // counts WakeWaiters, so that a waiter sees a signal it slept through

  // Every assigned partition's buffer, keyed by the buffer's own copy of the partition; the map
  // holds one reference on each buffer.
  std::unordered_map<RunnelTopicFeed*, FeedBuffer*, FeedHash, FeedEqual> subscrToFeedBufferMap_;
  // The same keys by their stream and topic (AssignedTopicKey), in the order they came, so that
  // a topic's partitions are found without a walk over every partition of the consumer.
  std::unordered_map<std::string, std::vector<RunnelTopicFeed*>> assignedByTopic_;
  BufferMemBudget memBudget_;
  FreedBatches freedBuffers_;
  AsyncReqBuffer* rbuf_ = nullptr;  // the queued deletion
  bool handleClosed_ = false;
  bool allowFinalCommit_ = false;  // one commit is still admitted after close
  bool deletePending_ = false;  // the handle is closed: the last result set schedules the deletion
  int32_t nFeedBuffers_ = 0;
  int32_t nResultSets_ = 0;
  // Partition errors for the next poll to report, at most 100.
  std::vector<std::pair<std::unique_ptr<RunnelTopicFeed>, int>> feedsWithError_;
  TopicMap unknownTopics_;
  TopicMap topicSubscriptions_;  // each entry holds one reference
  std::unique_ptr<RegexSubscription> regexTopicSubscription_;
  std::unique_ptr<RegexSubscription> regexTopicBlacklist_;

  // The polling thread's snapshot queues and the live ones, each keyed by its own stream name.
  std::unordered_map<std::string_view, std::unique_ptr<SubscrWorkQueue>> perStreamSubscrWorkQMap_;
  std::unordered_map<std::string_view, std::unique_ptr<SubscrWorkQueue>>
      perStreamSubscrWorkQMapSave_;
  int nSubscrWorkItems_ = 0;
  // One subscription heartbeat per meta server and file client; the items register themselves.
  std::map<RpcBindingAndVekClient, SubscriberHBWorkItem*> perServerHBWorkItemMap_;
  std::function<void()> heartbeatArrived_;

  bool hasTopicSubscr_ = false;
  bool hasFeedSubscr_ = false;
  bool hasRegexSubscr_ = false;
  const bool asyncSubscriptionCallbackEnabled_;
  bool closed_ = false;
  bool wakeup_ = false;
  bool firstPollPending_ = true;
  bool subscribePending_ = false;
  bool syncSubscrWorkRunInProgress_ = false;

  // Before a poll's wait after one that a signal ended: lets go of `lock`, watches pollSignals_
  // briefly while the thread's guard allows, and takes `lock` again. True when it watched: the
  // caller then looks for rows again rather than sleep.
  bool WatchForSignal(std::unique_lock<std::mutex>& lock);

  // Fetching and polling (fetch/fetcher_threads.cc, listener_poll.cc).
 public:
  // Waits at most `timeoutMs` for fetched messages and moves them, with the partitions' errors
  // and end-of-partition records, into `resultSet`. Runs the pending subscription work first
  // when subscription callbacks are synchronous. 0, EINTR when a wakeup came, EINVAL once closed,
  // or the error of the subscription work.
  [[nodiscard]] int32_t Poll(ListenerResultSet* resultSet, uint64_t timeoutMs);
  // Fetching of the given assigned partitions stops or starts again; others are skipped. 0.
  int Pause(RunnelTopicFeed* const* feeds, uint32_t numFeeds);
  int Resume(RunnelTopicFeed* const* feeds, uint32_t numFeeds);
  // Appends a new normalized identity, owned by the caller, for each paused partition. EINVAL
  // once closed.
  [[nodiscard]] int Paused(JNIEnv_* env, std::vector<RunnelTopicFeed*>* pausedFeeds);

  // What the fetchers ask of their consumer (see MessageFetcherOwner).
  RunnelClient& StreamsClient() override { return *this; }
  StringRef ListenerId() override { return StringRef(listenerId_.data(), listenerId_.size()); }
  void AddFeedToHasDataList(FeedBuffer* feed) override;
  void RemoveFeedFromHasDataList(FeedBuffer* feed) override;
  void ScheduleMessageFetcherHelper(MessageFetcher* fetcher) override;
  void FetchedNewData() override { SignalPolls(); }
  bool TakePollWaitingOnAFetch() override { return std::exchange(pollWaitsOnAFetch_, false); }
  void RetryFeedsAndMoveToCorrectFetcher(FetcherWorkItem* wi, FeedBuffer* list) override;
  int GetStartOffset(FeedBuffer* feed, int64_t* startOffset) override;

  // Caller holds listenerMtx_. The fetcher of a key, created with its thread on first use. A
  // thread that cannot start leaves the fetcher in place without one: the next poll tries again.
  MessageFetcher* LookupAndCreate(RpcBinding* const* bindings, int numBindings,
                                  VekClient* vekclient);
  // The fetcher of the buffer's key, null when it has none.
  MessageFetcher* FetcherOf(const FeedBuffer* buffer) const override;
  // Schedules one work item within the memory budget: true when it goes out (a helper queued on
  // the write queue, or the main item for its thread to send, with or without partitions). A
  // helper that must wait for memory is left queued and granted later; the main item waits here.
  bool CheckAndScheduleFetcherWI(FetcherWorkItem* wi, bool updateSizeOnly);
  size_t numFetchers() const { return fetchers_.size(); }
  FeedBuffer* hasDataHead() const { return hasDataHead_; }

  // Wakes the polls waiting for rows; any thread, with or without listenerMtx_. A poll so woken
  // looks again, and waits again if it finds nothing.
  void SignalPolls() {
    pollSignals_.fetch_add(1, std::memory_order_release);
    listenerFetchDataCv_.notify_all();
  }
  // Wakes a sleeping poll ahead of rows that a fetch just sent will bring, so that its wake-up
  // overlaps the fetch's round trip and the poll is watching when they come. `self` is the
  // consumer; called by its fetcher thread without listenerMtx_.
  static void WakePollsAhead(void* self);

 private:
  friend class FetcherWorkItemWaiter;
  void FetcherThread(MessageFetcher* fetcher);
  // The fetcher thread's loop; returns once the consumer is closed and no helper is out.
  void FetchData(MessageFetcher* fetcher);
  bool ScheduleHelper(MessageFetcher* fetcher);
  FetcherWorkItemWaiter* WaiterOf(FetcherWorkItem* wi);
  // Caller holds listenerMtx_, with closed_ set: returns waiting helpers to their idle lists and
  // wakes every fetcher thread, so that each sees the close.
  void CloseFetchersLockHeld();
  // Caller holds listenerMtx_: starts the thread of each fetcher that has none, unless closed.
  // 0, or the error of the first that still cannot start.
  [[nodiscard]] int StartMissingFetcherThreads();
  [[nodiscard]] int StartFetcherThread(FetcherSlot& slot);
  // Closes the fetchers and joins their threads; without any lock.
  void StopFetcherThreads();
  void PollLockHeld(ListenerResultSet* resultSet);
  [[nodiscard]] int AddScannedRow(ListenerResultSet* resultSet, ListenerResultSetFeed* resultFeed,
                                  FeedBuffer* feed, ScannedRow* srow, bool* exceededMaxBufSizep,
                                  bool* partialRowAddedp);
  // Moves the queued errors and end-of-partition records into the result set while it takes
  // them; true when it is full.
  bool ReportErrorFeeds(ListenerResultSet* resultSet);

  FetcherMap fetchers_;
  // Fetchers in fetchers_ whose thread did not start; guarded by listenerMtx_.
  int fetchersWithoutThread_ = 0;
  // Buffers with rows or an error for poll, in FIFO order through hdnext_ and hdprev_.
  FeedBuffer* hasDataHead_ = nullptr;
  FeedBuffer* hasDataTail_ = nullptr;
  // Topic watches and stream listings, which assign nothing and leave the subscriptions alone.
 public:
  // Registers the pattern watch (`regexTopic` null clears it; `topicBlacklist` may be null and is
  // dropped when invalid) or the list watch of full topic names (invalid ones skipped), replacing
  // the previous watch of that kind and its callback, which may be null. The first registration
  // starts the topic refresher thread; its start error is returned. The next cycle reports to the
  // callback, and later ones only on change. EINVAL once closed, or the pattern's own error, which
  // leaves the previous pattern watch in place.
  [[nodiscard]] int TopicRefresherRegex(JNIEnv_* env, const char* regexTopic,
                                        const char* topicBlacklist,
                                        TopicRefresherRegexCallback* callback);
  [[nodiscard]] int TopicRefresherList(JNIEnv_* env, const char* const* streamTopics,
                                       uint32_t nTopics, TopicRefresherListCallback* callback);
  // The watches' side of Close, and of the destructor, which also joins their thread.
  void CloseTopicRefreshersPA(JNIEnv_* env);
  void StopTopicRefresherPA();

  // The topics of a stream, or of those of its topics matching the expression after its ':', with
  // their partition counts, in new[] arrays and strings that the caller owns (`topicsSizes` may be
  // null). A name without a leading '/' is a topic expression of the default stream. The outputs
  // are null and 0 after a failure; EIO for a topic row that does not decode.
  [[nodiscard]] int GetTopicsFromStream(JNIEnv_* env, const char* streamNameInput, char*** topics,
                                        int32_t** topicsSizes, int32_t** numPartitions,
                                        uint32_t* numTopics);
  // The consumer-group assignments recorded in a stream, one AssignInfo per (topic, group) row,
  // of one group or (`groupName` null) all: `*assignVector` is a new std::vector<AssignInfo*>
  // that the caller owns with its records. Reads rows while less than `timeoutMs` has passed
  // since the call began (0: none; negative: all). A record whose assignment document cannot be
  // read carries EIO. The outputs are set once the scan has begun, also with its error.
  [[nodiscard]] int GetConsumerGroupListFromStream(JNIEnv_* env, const char* streamNameInput,
                                                   const char* groupName, int32_t timeoutMs,
                                                   uint32_t* numGroups, uint32_t* assignmentSize,
                                                   void** assignVector);

 private:
  static void refreshTopicSubscriptionsPA(void* ctx);
  [[nodiscard]] int StartTopicRefresherPA();
  void SignalTopicRefresherPA();
  void RemoveRegexPatternsPA();
  static void RemoveSubscriptionsPA(TopicMap& subscriptionMap);
  // One cycle, and its two halves. Callers hold subscriptionMtxPA_ and listenerMtx_ in `lock`,
  // which is released around the reads and the callbacks.
  void RefreshTopicSubscriptionsPA(JNIEnv_* env, const StringRef* streamName,
                                   std::unique_lock<std::mutex>& lock);
  void UpdateRegexTopicSubscriptionsPA(JNIEnv_* env, const StringRef* streamName,
                                       std::unique_lock<std::mutex>& lock);
  void UpdateListTopicSubscriptionsPA(JNIEnv_* env, const StringRef* streamName,
                                      std::unique_lock<std::mutex>& lock);
  void RefreshMetadataFromServerPA(JNIEnv_* env, TopicListMap* subscrMap,
                                   std::unique_lock<std::mutex>& lock);
  // The pattern scan's collecting mode: a matching topic row, put into the scratch table unless
  // it is deleted or no topic record. EIO for a row that does not decode.
  [[nodiscard]] int CollectRegexTopicPA(RunnelStreamInfo* sinfo, const ScannedRow& row,
                                        StringRef fullName);

  // Under subscriptionMtxPA_, which is taken before listenerMtx_; the tables also under the
  // latter. Each table holds one reference on each of its entries.
  std::mutex subscriptionMtxPA_;
  std::condition_variable doCallbackCvPA_;  // the refresher's wait; with listenerMtx_
  TopicRefresherRegexCallback* refreshRegexCallbackPA_ = nullptr;  // holds one reference
  TopicRefresherListCallback* refreshListCallbackPA_ = nullptr;    // holds one reference
  TopicMap topicRegexSubscriptionsActivePA_;                       // as last reported
  TopicMap topicRegexSubscriptionsTempPA_;  // this cycle's scan, or the set before a change
  TopicMap topicListSubscriptionsPA_;
  std::unique_ptr<RegexSubscription> regexTopicSubscriptionPA_;
  std::unique_ptr<RegexSubscription> regexTopicBlacklistPA_;
  bool doRegexCallbackPA_ = false;  // a registration waits for its report
  bool doListCallbackPA_ = false;
  bool doBothCallbacksPA_ = false;  // a periodic cycle: report only changes
  bool hasRegexSubscrPA_ = false;
  bool hasListSubscrPA_ = false;
  bool topicRefresherEnabledPA_ = false;
  Thread topicRefresherPA_;  // last, so that it is joined before the rest goes

  // ---- Life cycle and commits; under listenerMtx_ unless set once.
  _jobject* javaObj_ = nullptr;                     // set once
  ListenerCommitCallback* autoCommitCb_ = nullptr;  // set once; owned
  // Started under listenerMtx_ until the handle closes; joined by the close and the deletion.
  Thread autoCommitter_;
  Thread refreshMeta_;
  Thread heartbeater_;
  Thread unknownTopicRefresher_;
  // Some of the four above should run and do not; guarded by listenerMtx_.
  bool backgroundThreadsMissing_ = false;
  // Commits in flight, and their end: the auto-committer's sleep, close and the deletion wait on
  // it. `commitsEnded_` counts the returns of the count to 0.
  std::condition_variable commitCV_;
  int32_t outstandingAsyncCommits_ = 0;
  // The consumer whose counted commit the thread is completing: a close from inside its callback
  // does not wait for that commit.
  static thread_local const ListenerImpl* tCountedCommitOf;
  uint64_t commitsEnded_ = 0;
  bool stopAutoCommit_ = false;
  // The close's final commit of a group member, gathered and counted, queued by the close once
  // it has queued the unsubscriptions that follow it.
  AsyncCommitWI* finalCommitWI_ = nullptr;
  // A closing group member's subscription work waits for the final commit to end: none of it is
  // started on the queue meanwhile.
  bool leaveHeld_ = false;
};

}  // namespace vekt::fs
