// The topic watches of a consumer: the registrations, and the refresher thread that re-reads the
// watched topics once per "metadata.max.age.ms" and reports them. A watch has its own tables of
// topic entries, which nothing else of the consumer sees; an entry's unknown-list flag says here
// only that the last cycle did not find the topic.
#include "stream/consumer/subscription/topic_refresher.h"

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/arena.h"
#include "cluster/settings/java_vm.h"
#include "format/stream/keys.h"
#include "proto/runnelserver.pb.h"
#include "stream/client/stream_clusters.h"
#include "stream/config/runnel_config.h"
#include "stream/consumer/listener.h"
#include "stream/consumer/subscription/regex_subscription.h"
#include "stream/consumer/subscription/stream_rows.h"
#include "stream/consumer/subscription/topic_entry.h"
#include "stream/topics/topic_feed.h"
#include "stream/topics/topic_names.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// The status is dropped here, so a caller that needs a valid name has to check the result itself,
// as both registrations do.
StringRef Normalized(const char* name) {
  StringRef out;
  (void)stream_clusters::GetNormalizedStreamName(StringRef(name), &out);
  return out;
}

// The topics one report carries, owned until the callback has returned.
class Report {
 public:
  // The feed is built with copyMem set, so it does not depend on the entry once the listener lock
  // is released for the callback. `numPartitions` travels in the feed id field; the pattern watch
  // passes 0.
  void Add(const ListenerTopicEntry& topic, int32_t numPartitions) {
    auto feed = std::make_unique<RunnelTopicFeed>(
        topic.streamTopicName(), static_cast<uint32_t>(topic.streamName().size()),
        static_cast<uint32_t>(topic.topicName().size()), 0, 1, /*copyMem=*/true,
        /*cacheSendBuffer=*/false);
    feed->Normalize();
    feed->SetTopicFeedID(numPartitions);
    // Both vectors grow together: one owns the feeds, the other is the plain pointer array the
    // callback takes. The pointers stay good when feeds_ reallocates, as the feeds themselves do
    // not move.
    pointers_.push_back(feed.get());
    feeds_.push_back(std::move(feed));
  }
  RunnelTopicFeed** feeds() { return pointers_.data(); }
  uint32_t size() const { return static_cast<uint32_t>(pointers_.size()); }

 private:
  std::vector<std::unique_ptr<RunnelTopicFeed>> feeds_;
  std::vector<RunnelTopicFeed*> pointers_;
};

// Calls back with `lock` released; the watch's own lock keeps the callback alive meanwhile.
template <typename Callback>
void Deliver(JNIEnv_* env, Callback* callback, Report& report, std::unique_lock<std::mutex>& lock) {
  if (callback == nullptr) return;
  // An empty report is delivered too, with a count of 0, which is how a client learns that nothing
  // matches any more.
  Unlocked(lock, [&] { callback->DoUpdateTopicsCallback(env, report.feeds(), report.size()); });
}

template <typename Callback>
void Replace(JNIEnv_* env, Callback** slot, Callback* callback) {
  // The new reference is taken before the old one is dropped, so registering the same callback
  // again cannot bring its count to zero in between.
  if (callback != nullptr) callback->IncRefCount();
  if (*slot != nullptr) (*slot)->DecRefCount(env);
  *slot = callback;
}

}  // namespace

// Replaces the pattern watch as a whole. A null `regexTopic` removes the pattern but still
// installs `callback` and asks for a report: the next cycle then finds no topics and calls back
// with 0 feeds.
int ListenerImpl::TopicRefresherRegex(JNIEnv_* env, const char* regexTopic,
                                      const char* topicBlacklist,
                                      TopicRefresherRegexCallback* callback) {
  // The watch's lock is taken before the listener lock, here and in the other methods that take
  // both. The refresher holds it through a whole cycle, callback included, so a registration waits
  // for a running cycle to end.
  std::unique_lock subscription(subscriptionMtxPA_);
  std::unique_lock lock(listenerMtx_);
  if (closed_) {
    VEKT_TRACE(StreamsListener, Err, "subscribe failed as ListenerImpl is marked for close");
    return EINVAL;
  }
  if (const int err = StartTopicRefresherPA(); err != 0) return err;
  if (regexTopic == nullptr) {
    RemoveRegexPatternsPA();
  } else {
    auto pattern = std::make_unique<RegexSubscription>(Normalized(regexTopic));
    std::unique_ptr<RegexSubscription> blacklist;
    if (topicBlacklist != nullptr) {
      blacklist = std::make_unique<RegexSubscription>(Normalized(topicBlacklist));
    }
    // The new pattern is validated before the old one is removed, so a bad pattern returns its
    // error and leaves the current watch and callback in place.
    if (const int err = pattern->ParseAndValidate(keyFormat()); err != 0) return err;
    RemoveRegexPatternsPA();
    VEKT_TRACE(StreamsListener, Debug, "Added regex subscription for %s", regexTopic);
    hasRegexSubscrPA_ = true;
    regexTopicSubscriptionPA_ = std::move(pattern);
    // A blacklist that does not validate is left out, and the pattern takes effect without it.
    if (blacklist != nullptr && blacklist->ParseAndValidate(keyFormat()) == 0) {
      VEKT_TRACE(StreamsListener, Debug, "Added regex blacklist subscription for %s",
                 topicBlacklist);
      regexTopicBlacklistPA_ = std::move(blacklist);
    }
  }
  Replace(env, &refreshRegexCallbackPA_, callback);
  // Marks a registration as pending, which makes the next cycle report even if the set of topics
  // is the same as before.
  doRegexCallbackPA_ = true;
  SignalTopicRefresherPA();
  return 0;
}

// Replaces the list watch; the new names are not merged with the old ones. Names that cannot be
// watched are skipped one by one, and the call still returns 0 for the rest.
int ListenerImpl::TopicRefresherList(JNIEnv_* env, const char* const* streamTopics,
                                     uint32_t nTopics, TopicRefresherListCallback* callback) {
  std::unique_lock subscription(subscriptionMtxPA_);
  std::unique_lock lock(listenerMtx_);
  if (closed_) {
    VEKT_TRACE(StreamsListener, Err, "Subscribe failed as ListenerImpl is marked for close");
    return EINVAL;
  }
  if (const int err = StartTopicRefresherPA(); err != 0) return err;
  RemoveSubscriptionsPA(topicListSubscriptionsPA_);
  hasListSubscrPA_ = false;
  const TopicSubscriptionType type =
      isGroupMember() ? LG_TOPIC_SUBSCRIPTION : NONE_LG_TOPIC_SUBSCRIPTION;
  for (uint32_t i = 0; i < nTopics; ++i) {
    const char* name = streamTopics[i];
    VEKT_TRACE(StreamsListener, Debug, "subscribing to topic %s (%d/%d)",
               name != nullptr ? name : "(nil)", i, nTopics);
    if (name == nullptr) continue;
    const StringRef normalized = Normalized(name);
    bool isRegex = false;
    // A name that the check fails on and a name that is a pattern are both refused, since this
    // watch looks topics up by exact name.
    if (IsRegexTopicName(normalized, &isRegex) != 0 || isRegex) {
      VEKT_TRACE(StreamsListener, Err, "Invalid stream/topic name %s, unable to subscribe", name);
      continue;
    }
    // The comparison is on normalized names, so two spellings that normalize alike give one entry.
    if (topicListSubscriptionsPA_.contains(normalized.view())) continue;
    auto* topic = new ListenerTopicEntry(normalized, type);
    // This reference belongs to the table and is given back by RemoveSubscriptionsPA. The key
    // below views the entry's own name, so it lives as long as the entry does.
    topic->AcquireTopic();
    topicListSubscriptionsPA_.emplace(topic->streamTopicName().view(), topic);
  }
  if (nTopics != 0) hasListSubscrPA_ = true;
  Replace(env, &refreshListCallbackPA_, callback);
  doListCallbackPA_ = true;
  SignalTopicRefresherPA();
  return 0;
}

// Starts the thread on the first registration; later ones find the flag set. A failed start leaves
// the flag clear, so the next registration tries again. The callers hold both locks, which keeps
// the new thread from its first cycle until the registration is complete.
int ListenerImpl::StartTopicRefresherPA() {
  if (topicRefresherEnabledPA_) return 0;
  const int err =
      topicRefresherPA_.Start("TopicRefresher", [this] { refreshTopicSubscriptionsPA(this); });
  if (err != 0) {
    VEKT_TRACE(StreamsListener, Err, "Could not start topic refresher thread, err:%lld",
               static_cast<long long>(err));
    return err;
  }
  topicRefresherEnabledPA_ = true;
  return 0;
}

void ListenerImpl::SignalTopicRefresherPA() {
  // The caller holds listenerMtx_; the count is what ConditionalWaitMS wakes on.
  ++wakeups_;
  doCallbackCvPA_.notify_all();
}

void ListenerImpl::RemoveRegexPatternsPA() {
  regexTopicSubscriptionPA_.reset();
  regexTopicBlacklistPA_.reset();
  hasRegexSubscrPA_ = false;
}

void ListenerImpl::RemoveSubscriptionsPA(TopicMap& subscriptionMap) {
  // The keys are the entries' own names: the table is emptied before they go.
  TopicMap entries = std::move(subscriptionMap);
  // A moved-from container need not be empty, hence the explicit clear.
  subscriptionMap.clear();
  for (const auto& [name, topic] : entries) topic->ReleaseTopic();
}

// Drops both watches, their topic tables and the references on the callbacks. Taking the watch's
// lock first means that no callback is running when its reference goes.
void ListenerImpl::CloseTopicRefreshersPA(JNIEnv_* env) {
  std::unique_lock subscription(subscriptionMtxPA_);
  std::unique_lock lock(listenerMtx_);
  RemoveRegexPatternsPA();
  RemoveSubscriptionsPA(topicRegexSubscriptionsActivePA_);
  RemoveSubscriptionsPA(topicRegexSubscriptionsTempPA_);
  RemoveSubscriptionsPA(topicListSubscriptionsPA_);
  hasListSubscrPA_ = false;
  Replace<TopicRefresherRegexCallback>(env, &refreshRegexCallbackPA_, nullptr);
  Replace<TopicRefresherListCallback>(env, &refreshListCallbackPA_, nullptr);
  SignalTopicRefresherPA();
}

// `closed_` must be set before this call: the refresher's loop ends on nothing else, and the join
// would wait for good.
void ListenerImpl::StopTopicRefresherPA() {
  {
    // The lock is released before the join because the thread needs it to test `closed_`.
    std::lock_guard lock(listenerMtx_);
    SignalTopicRefresherPA();
  }
  // The thread sees closed_ at the latest after its cycle, and waits no more.
  topicRefresherPA_.Join();
  CloseTopicRefreshersPA(nullptr);
}

// Body of the refresher thread. The first cycle runs at once, and each later one after the period
// or an earlier signal.
void ListenerImpl::refreshTopicSubscriptionsPA(void* ctx) {
  auto* self = static_cast<ListenerImpl*>(ctx);
  JNIEnv_* env = GetJniEnv();
  const auto period = static_cast<uint64_t>(self->config().maxMetadataAgeMillis());
  for (;;) {
    {
      std::unique_lock subscription(self->subscriptionMtxPA_);
      std::unique_lock lock(self->listenerMtx_);
      // Leaves by `break` and not by a return, so that DetachThread still runs.
      if (self->closed_) break;
      self->RefreshTopicSubscriptionsPA(env, nullptr, lock);
    }
    // The wait starts after both locks are released, which lets registrations in between cycles.
    self->ConditionalWaitMS(period, self->doCallbackCvPA_);
  }
  DetachThread();
}

void ListenerImpl::RefreshTopicSubscriptionsPA(JNIEnv_* env, const StringRef* streamName,
                                               std::unique_lock<std::mutex>& lock) {
  // A registration pending runs its own watch and reports whatever it finds; with none, both
  // watches run and report only what changed.
  doBothCallbacksPA_ = !doRegexCallbackPA_ && !doListCallbackPA_;
  // If just a list registration is pending, the pattern watch is skipped this time; if both are
  // pending, both run and both report. Registrations need the watch's lock, so the flags cannot be
  // raised during the cycle.
  if (doBothCallbacksPA_ || doRegexCallbackPA_) {
    UpdateRegexTopicSubscriptionsPA(env, streamName, lock);
  }
  if (doBothCallbacksPA_ || doListCallbackPA_)
    UpdateListTopicSubscriptionsPA(env, streamName, lock);
  doBothCallbacksPA_ = false;
}

// Collects the matching topics into the temporary table and compares it with the active one, which
// holds what was found before.
void ListenerImpl::UpdateRegexTopicSubscriptionsPA(JNIEnv_* env, const StringRef*,
                                                   std::unique_lock<std::mutex>& lock) {
  RemoveSubscriptionsPA(topicRegexSubscriptionsTempPA_);
  VEKT_TRACE(StreamsListener, Debug, "UpdateRegexTopicSubscriptions: try regex %d",
             hasRegexSubscrPA_);
  if (hasRegexSubscrPA_ && regexTopicSubscriptionPA_ != nullptr) {
    FetchTopicsForRegexAndSubscribe(*regexTopicSubscriptionPA_, regexTopicBlacklistPA_.get(), false,
                                    lock);
  }
  // Only the names count: a matching topic's partitions or instance do not.
  bool changed = topicRegexSubscriptionsActivePA_.size() != topicRegexSubscriptionsTempPA_.size();
  for (auto it = topicRegexSubscriptionsActivePA_.begin();
       !changed && it != topicRegexSubscriptionsActivePA_.end(); ++it) {
    // With equal sizes, finding every active name in the new table proves the sets equal. Going
    // from {a, b} to {a, c} keeps the size at 2, and the missing b shows the change.
    changed = !topicRegexSubscriptionsTempPA_.contains(it->first);
  }
  // The superseded entries now sit in the temporary table, and the next cycle releases them before
  // it collects again.
  if (changed) std::swap(topicRegexSubscriptionsActivePA_, topicRegexSubscriptionsTempPA_);
  if (!doRegexCallbackPA_ && !(changed && doBothCallbacksPA_)) return;
  VEKT_TRACE(StreamsListener, Debug, "UpdateRegexTopicSubscriptions: iterate topicnames");
  Report report;
  for (const auto& [name, topic] : topicRegexSubscriptionsActivePA_) {
    VEKT_TRACE(StreamsListener, Debug, "UpdateRegexTopicSubscriptions: topic refresh %s",
               Printable(topic->streamTopicName()));
    report.Add(*topic, 0);
  }
  Deliver(env, refreshRegexCallbackPA_, report, lock);
  // Cleared after delivery; a registration made meanwhile is still waiting for the watch's lock,
  // so its request is not wiped out here.
  doRegexCallbackPA_ = false;
}

// Adds one scanned row to the temporary table. A row with no topic record or with a deleted topic
// is skipped and returns 0; EIO is the one error handed back.
int ListenerImpl::CollectRegexTopicPA(RunnelStreamInfo* sinfo, const ScannedRow& row,
                                      StringRef fullName) {
  Arena arena;
  RunnelTopicMetaEntry entry;
  const int err = DecodeScannedTopicMeta(*this, sinfo, row, &arena, &entry);
  if (err == EIO) return EIO;
  if (err != 0 || entry.isdeleted()) return 0;
  auto* topic = new ListenerTopicEntry(
      fullName, isGroupMember() ? LG_TOPIC_SUBSCRIPTION : NONE_LG_TOPIC_SUBSCRIPTION);
  topic->AcquireTopic();
  // For a name already in the table the insertion fails and the new entry's reference is given
  // back, leaving the first entry in place.
  if (!topicRegexSubscriptionsTempPA_.emplace(topic->streamTopicName().view(), topic).second) {
    topic->ReleaseTopic();
  }
  return 0;
}

// Groups the listed topics by stream so that each stream's rows are read in one call. A null
// `streamName` takes in all streams.
void ListenerImpl::UpdateListTopicSubscriptionsPA(JNIEnv_* env, const StringRef* streamName,
                                                  std::unique_lock<std::mutex>& lock) {
  TopicListMap grouped;
  for (const auto& [name, topic] : topicListSubscriptionsPA_) {
    VEKT_TRACE(StreamsListener, Debug, "UpdateListTopicSubscriptions: topic refresh %s",
               Printable(topic->streamTopicName()));
    if (streamName != nullptr && topic->streamName().view() != streamName->view()) continue;
    auto& list = grouped[topic->streamName().view()];
    if (list == nullptr) list = new std::vector<ListenerTopicEntry*>;
    // This extra reference keeps the topic alive while the read may release the listener lock.
    // RefreshMetadataFromServerPA gives it back and deletes the lists.
    topic->AcquireTopic();
    list->push_back(topic);
  }
  RefreshMetadataFromServerPA(env, &grouped, lock);
  if (!topicListSubscriptionsPA_.empty()) hasListSubscrPA_ = true;
}

// Reads the grouped topics and updates their entries, noting whether anything changed. The report
// lists all topics found this cycle, not just the changed ones.
void ListenerImpl::RefreshMetadataFromServerPA(JNIEnv_* env, TopicListMap* subscrMap,
                                               std::unique_lock<std::mutex>& lock) {
  const bool populateMaxSeqNum = config().autoOffsetReset() == RESET_LATEST_OFFSET;
  bool changed = false;
  Report report;
  const auto apply = [&](ListenerTopicEntry* topic, int status, const RunnelTopicMetaEntry& row) {
    // Taken before RestoreTopic can run, so the comparison below uses the id known before this
    // cycle.
    const int32_t oldUniq = topic->topicUniq();
    // A watch only reports: a topic that cannot be read this cycle is as good as gone.
    if (status != 0 || row.isdeleted()) {
      // A topic counts as lost once: while it stays on the unknown list, later cycles that miss it
      // are no change.
      if (!topic->isOnUnknownList()) changed = true;
      topic->RestoreTopic();
      topic->setOnUnknownList(true);
      if (status != 0) return;
    }
    // A different id means that the topic was deleted and created anew under the same name, so the
    // old state is dropped before the row is applied.
    if (static_cast<int32_t>(row.topicuniq()) != oldUniq) topic->RestoreTopic();
    const uint32_t before = topic->nFeeds();
    topic->UpdateTopic(&row, 0);
    // Growth counts as a change: 4 partitions becoming 6 is reported, while 4 staying 4 is not.
    if (topic->nFeeds() > before) changed = true;
    if (row.isdeleted()) return;
    topic->setOnUnknownList(false);
    report.Add(*topic, static_cast<int32_t>(topic->nFeeds()));
  };
  for (auto& [streamView, list] : *subscrMap) {
    ReadTopicRows(*this, StringRef(streamView), *list, populateMaxSeqNum, lock, apply);
    for (ListenerTopicEntry* topic : *list) topic->ReleaseTopic();
    delete list;
    list = nullptr;
  }
  subscrMap->clear();
  // A pending registration is answered even when nothing changed or no topic exists; otherwise a
  // change is needed.
  if (doListCallbackPA_ || (changed && doBothCallbacksPA_)) {
    Deliver(env, refreshListCallbackPA_, report, lock);
    doListCallbackPA_ = false;
  }
}

}  // namespace vekt::fs
