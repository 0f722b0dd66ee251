// The consumer: creation and close, subscriptions and assignments, commits, flow control. Each
// function checks its arguments in a fixed order and calls one method of the consumer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "api/streams/callbacks.h"
#include "api/streams/partitions.h"
#include "api/streams/refuse.h"
#include "stream/config/runnel_config.h"
#include "stream/consumer/commit/commit_callback.h"
#include "stream/consumer/listener.h"
#include "stream/consumer/results/result_set.h"
#include "stream/topics/offsets_for_times.h"
#include "stream/topics/topic_feed.h"
#include "trace/trace.h"
#include "vekt/streams.h"

using namespace vekt::fs;               // NOLINT(google-build-using-namespace)
using namespace vekt::fs::streams_api;  // NOLINT(google-build-using-namespace)

namespace {

// Turns C calls on opaque handles into calls on ListenerImpl. The work runs inside
// kStreamsApi.Run: the helpers in the unnamed namespaces resolve handles to objects and refuse bad
// arguments, and only then is the consumer asked to do anything. Calls that need the subscription
// lock also give EDEADLK on the thread that is running the rebalance callback. The caller's
// function pointers travel in heap-made adapters, whose owner depends on the call. Lists of
// partitions and topics come from the consumer in new[] arrays and leave here in malloc arrays,
// which a C caller can free.
constexpr int64_t kWaitForever = std::numeric_limits<int64_t>::max();

// Null when no consumer stands behind the handle. Callers test for a null handle before they come
// here, so that the two mistakes get different messages.
ListenerImpl* AsConsumer(const void* handle) {
  return AsHandle<ListenerImpl>(handle, RunnelMagic::kConsumer);
}

// The one check of a partition handle given alone: its kind, then its id with `negativeId`; it is
// normalized once it passes.
int CheckPartition(const void* tp, const char* negativeId, RunnelTopicFeed** out) {
  std::vector<RunnelTopicFeed*> feeds;
  // An array of one, so that the array check can be used for a single handle. The cast only drops
  // the const that the handle type does not carry; on success `feeds` has exactly one element,
  // which makes feeds[0] valid.
  const streams_topic_partition_t handles[] = {const_cast<void*>(tp)};
  if (const int err = CheckAndNormalize(handles, 1, negativeId, &feeds)) return err;
  *out = feeds[0];
  return 0;
}

// The checks of the functions that take an array of partitions besides the consumer: the
// consumer, the array, the consumer's kind, then each partition in order.
int CheckConsumerAndPartitions(const void* consumer, const streams_topic_partition_t* tps,
                               uint32_t count, const char* negativeId, ListenerImpl** out,
                               std::vector<RunnelTopicFeed*>* feeds) {
  if (consumer == nullptr) return Refuse("consumer handle is NULL\n");
  // A null array is refused only if it should hold something: with count 0 the call goes on, and
  // the partition loop runs zero times.
  if (tps == nullptr && count != 0) return Refuse("topic partition array is NULL\n");
  *out = AsConsumer(consumer);
  if (*out == nullptr) return Refuse("Invalid streams_consumer_t\n");
  // On success `feeds` has `count` entries in the caller's order, which lets callers pass
  // feeds.data() together with their own size. The entries point to the caller's partitions;
  // nothing is copied.
  return CheckAndNormalize(tps, count, negativeId, feeds);
}

// The two checks of a function that takes only the consumer.
int CheckConsumer(const void* consumer, ListenerImpl** out) {
  if (consumer == nullptr) return Refuse("consumer handle is NULL\n");
  *out = AsConsumer(consumer);
  if (*out == nullptr) return Refuse("Invalid streams_consumer_t\n");
  return 0;
}

// The calls that change or read the consumer's subscription take its subscription lock, which
// the thread running its rebalance callback holds: refused there, as they would wait for
// themselves.
int RefuseInRebalanceCallback(const ListenerImpl& c) {
  return c.RunsRebalanceCallbackHere() ? EDEADLK : 0;
}

// Serves both assignment calls, which differ only in `mode`. A size of 0 passes the checks and
// reaches SubscribeFeeds as an empty list.
int32_t Assign(streams_consumer_t consumer, const streams_topic_partition_t* tps, uint32_t tps_size,
               ListenerImpl::AssignMode mode) {
  ListenerImpl* c = nullptr;
  std::vector<RunnelTopicFeed*> feeds;
  if (const int err = CheckConsumerAndPartitions(consumer, tps, tps_size,
                                                 "Invalid topic partition id\n", &c, &feeds)) {
    return err;
  }
  // Can only come after the argument checks, because it needs the resolved consumer. By now the
  // partitions are already normalized, but the assignment is untouched.
  if (const int err = RefuseInRebalanceCallback(*c)) return err;
  return c->SubscribeFeeds(nullptr, feeds.data(), tps_size, mode);
}

// Fetching of the assigned ones among the partitions stops (pause) or starts again.
int32_t Pause(streams_consumer_t consumer, const streams_topic_partition_t* tps, uint32_t tps_size,
              bool pause) {
  ListenerImpl* c = nullptr;
  std::vector<RunnelTopicFeed*> feeds;
  // No test for the rebalance callback follows here, unlike in Assign, so pausing and resuming are
  // not refused on that thread.
  if (const int err = CheckConsumerAndPartitions(consumer, tps, tps_size,
                                                 "Partition id is negative\n", &c, &feeds)) {
    return err;
  }
  return pause ? c->Pause(feeds.data(), tps_size) : c->Resume(feeds.data(), tps_size);
}

// The checks of both partition commits. A commit of nothing looks at no array.
int CheckCommit(const void* consumer, const streams_topic_partition_t* tps, const int64_t* cursors,
                uint32_t count, ListenerImpl** out, std::vector<RunnelTopicFeed*>* feeds) {
  if (consumer == nullptr) return Refuse("consumer handle is NULL\n");
  // With nothing to commit only the consumer itself is checked. Both arrays may then be null, and
  // `feeds` stays empty.
  if (count == 0) {
    *out = AsConsumer(consumer);
    return *out == nullptr ? Refuse("Invalid streams_consumer_t\n") : 0;
  }
  if (tps == nullptr) return Refuse("topic partition array is NULL\n");
  if (cursors == nullptr) return Refuse("cursor array is NULL\n");
  *out = AsConsumer(consumer);
  if (*out == nullptr) return Refuse("Invalid streams_consumer_t\n");
  // Partition and cursor are checked pair by pair, so the first bad pair decides the message. With
  // cursors {-5, 3} and a negative id in the second partition, the cursor of pair 0 is reported
  // and the second partition is never looked at.
  for (uint32_t i = 0; i < count; ++i) {
    // Each call appends one entry to `feeds`, so after i rounds it holds i partitions and stays in
    // step with `cursors`.
    if (const int err = CheckAndNormalize(&tps[i], 1, "Partition id is negative\n", feeds)) {
      return err;
    }
    if (cursors[i] < 0) return Refuse("cursor value is negative\n");
  }
  return 0;
}

// Frees `n` texts and their array, made by the consumer with new[].
void DeleteTexts(char** texts, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) delete[] texts[i];
  delete[] texts;
}

// A copy that the caller can free: the array and each text from malloc. Null when `n` is 0, or
// when memory ran out, which frees what was made.
char** MallocCopy(char* const* texts, uint32_t n) {
  if (n == 0) return nullptr;
  // calloc checks the product of count and size for overflow, and leaves the entries null until a
  // text is stored in them.
  auto** copies = static_cast<char**>(std::calloc(n, sizeof(char*)));
  if (copies == nullptr) return nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    copies[i] = strdup(texts[i]);
    if (copies[i] != nullptr) continue;
    // Only the texts before `i` exist: if the copy at index 2 fails, those at 0 and 1 are freed,
    // then the array. The caller therefore gets a full copy or none.
    for (uint32_t j = 0; j < i; ++j) std::free(copies[j]);
    std::free(copies);
    return nullptr;
  }
  return copies;
}

}  // namespace

extern "C" {

int32_t streams_consumer_create(const streams_config_t config, streams_consumer_t* consumer) {
  // Run is entered again inside the called function, so it has to allow nesting on one thread. The
  // null callback means that no commit adapter is made.
  return kStreamsApi.Run(
      [&]() -> int32_t { return streams_consumer_create_v10(config, nullptr, nullptr, consumer); });
}

int32_t streams_consumer_create_v10(const streams_config_t config,
                                    const streams_commit_cb commit_cb, void* cb_ctx,
                                    streams_consumer_t* consumer) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (consumer == nullptr) return Refuse("consumer is NULL\n");
    const RunnelConfig* c = nullptr;
    // A null config is allowed and goes to GetListener as null; only a handle that is given but is
    // not a configuration is refused. In both refusals above the creation, the caller's
    // `*consumer` is left as it was.
    if (config != nullptr) {
      c = AsHandle<RunnelConfig>(config, RunnelMagic::kConfig);
      if (c == nullptr) return Refuse("Invalid streams_config_t\n");
    }
    // The consumer takes the adapter over whatever becomes of it.
    auto* autoCommit = commit_cb == nullptr
                           ? nullptr
                           : new ListenerCommitCallbackC(commit_cb, cb_ctx, nullptr, nullptr, 0,
                                                         /*deleteMe=*/false);
    ListenerImpl* made =
        ListenerImpl::GetListener(c, nullptr, nullptr, nullptr, nullptr, autoCommit);
    *consumer = made == nullptr ? nullptr : made->Handle();
    // Told as the producer's create tells it; callers that test the handle see it NULL.
    if (made == nullptr) return Refuse("ListenerImpl::GetListener returned NULL\n");
    // The consumer exists but got no handle, so the caller could never destroy it. It is closed
    // here, and the caller sees ENOMEM with `*consumer` already NULL.
    if (*consumer == nullptr) {
      made->Close(nullptr, kWaitForever);
      return ENOMEM;
    }
    return 0;
  });
}

int32_t streams_consumer_destroy(streams_consumer_t consumer) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (consumer == nullptr) return Refuse("consumer is NULL\n");
    ListenerImpl* c = AsConsumer(consumer);
    if (c == nullptr) return Refuse("Invalid streams_consumer_t\n");
    // Refused before Close, so the consumer is still open afterwards and the handle still has to
    // be destroyed from another thread or after the callback has returned.
    if (const int err = RefuseInRebalanceCallback(*c)) return err;
    // The longest timeout there is. Whatever Close does, its outcome is not told: past the checks
    // the function returns 0.
    c->Close(nullptr, kWaitForever);
    return 0;
  });
}

int32_t streams_consumer_subscribe_topics(streams_consumer_t consumer, const char** topics,
                                          uint32_t topics_size,
                                          const streams_rebalance_cb assign_cb,
                                          const streams_rebalance_cb revoke_cb, void* cb_ctx) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (consumer == nullptr) return Refuse("consumer handle is NULL\n");
    if (topics == nullptr && topics_size != 0) return Refuse("topic array is NULL\n");
    ListenerImpl* c = AsConsumer(consumer);
    if (c == nullptr) return Refuse("Invalid streams_consumer_t\n");
    // All names are checked before the adapter is made and the consumer is called, so one null
    // name in the middle leaves the subscription as it was. An empty list passes.
    for (uint32_t i = 0; i < topics_size; ++i) {
      if (topics[i] == nullptr) return Refuse("topic name is NULL\n");
    }
    if (const int err = RefuseInRebalanceCallback(*c)) return err;
    // Made after the last check, so that the refusals above have nothing to free. An adapter is
    // made even if both functions are null; it then ignores the events.
    auto* adapter = new ListenerRebalanceCallbackC(assign_cb, revoke_cb, cb_ctx);
    const int err = c->SubscribeTopics(nullptr, topics, topics_size, adapter, false);
    // Ownership hangs on the result: after 0 the consumer holds the adapter and deletes it with
    // its last reference, and after an error it is still ours. Deleting it in both cases would
    // leave the consumer with a dangling callback, and in neither would leak it.
    if (err != 0) delete adapter;
    return err;
  });
}

int32_t streams_consumer_subscribe_regex(streams_consumer_t consumer, const char* regex,
                                         const char* topic_blacklist,
                                         const streams_rebalance_cb assign_cb,
                                         const streams_rebalance_cb revoke_cb, void* cb_ctx) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (consumer == nullptr) return Refuse("consumer handle is NULL\n");
    if (regex == nullptr) return Refuse("topic regex is NULL\n");
    ListenerImpl* c = AsConsumer(consumer);
    if (c == nullptr) return Refuse("Invalid streams_consumer_t\n");
    if (const int err = RefuseInRebalanceCallback(*c)) return err;
    // The same ownership as in streams_consumer_subscribe_topics: the consumer keeps the adapter
    // only if SubscribeRegex returns 0. The blacklist is passed on as given, without a check of
    // its own, while a null regex has been refused above.
    auto* adapter = new ListenerRebalanceCallbackC(assign_cb, revoke_cb, cb_ctx);
    const int err = c->SubscribeRegex(nullptr, regex, topic_blacklist, adapter);
    if (err != 0) delete adapter;
    return err;
  });
}

int32_t streams_consumer_unsubscribe(streams_consumer_t consumer) {
  return kStreamsApi.Run([&]() -> int32_t {
    ListenerImpl* c = nullptr;
    if (const int err = CheckConsumer(consumer, &c)) return err;
    if (const int err = RefuseInRebalanceCallback(*c)) return err;
    return c->Unsubscribe(nullptr);
  });
}

int32_t streams_consumer_assign_partitions(streams_consumer_t consumer,
                                           const streams_topic_partition_t* tps,
                                           uint32_t tps_size) {
  return kStreamsApi.Run(
      [&]() -> int32_t { return Assign(consumer, tps, tps_size, ListenerImpl::REPLACE); });
}

int32_t streams_consumer_assign_more_partitions(streams_consumer_t consumer,
                                                const streams_topic_partition_t* tps,
                                                uint32_t tps_size) {
  return kStreamsApi.Run(
      [&]() -> int32_t { return Assign(consumer, tps, tps_size, ListenerImpl::INCREMENTAL); });
}

int32_t streams_consumer_unassign_partitions(streams_consumer_t consumer,
                                             const streams_topic_partition_t* tps,
                                             uint32_t tps_size) {
  return kStreamsApi.Run([&]() -> int32_t {
    ListenerImpl* c = nullptr;
    std::vector<RunnelTopicFeed*> feeds;
    if (const int err = CheckConsumerAndPartitions(consumer, tps, tps_size,
                                                   "Invalid topic partition id\n", &c, &feeds)) {
      return err;
    }
    if (const int err = RefuseInRebalanceCallback(*c)) return err;
    // Gives no result to pass on, so 0 means only that the arguments were accepted.
    c->UnsubscribeFeeds(feeds.data(), tps_size);
    return 0;
  });
}

int32_t streams_consumer_get_assignment(streams_consumer_t consumer,
                                        streams_topic_partition_t** tps, uint32_t* tps_size) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (consumer == nullptr) return Refuse("consumer handle is NULL\n");
    if (tps == nullptr) return Refuse("NULL input variable\n");
    if (tps_size == nullptr) return Refuse("NULL input variable\n");
    ListenerImpl* c = AsConsumer(consumer);
    if (c == nullptr) return Refuse("Invalid streams_consumer_t\n");
    // Both start out empty so that the clean-up below also works if the call fails before setting
    // them: no loop rounds, and delete[] of null does nothing.
    RunnelTopicFeed** feeds = nullptr;
    uint32_t n = 0;
    *tps = nullptr;
    *tps_size = 0;
    const int err = c->GetAssignmentList(nullptr, &feeds, &n);
    // Two endings share this path: a failure, and a consumer with no assignment, for which `err`
    // is 0. In both the caller keeps the NULL and 0 set above, so an empty assignment is a success
    // without an array to free.
    if (err != 0 || n == 0) {
      for (uint32_t i = 0; i < n; ++i) delete feeds[i];
      delete[] feeds;
      return err;
    }
    // The caller can only free: the array becomes one of malloc's.
    auto* handles = static_cast<streams_topic_partition_t*>(std::malloc(n * sizeof(void*)));
    if (handles == nullptr) {
      for (uint32_t i = 0; i < n; ++i) delete feeds[i];
      delete[] feeds;
      return ENOMEM;
    }
    for (uint32_t i = 0; i < n; ++i) handles[i] = feeds[i]->Handle();
    // Only the array goes. The partitions live on behind the handles and now belong to the caller,
    // who gives each back with streams_topic_partition_destroy and frees the array itself.
    delete[] feeds;
    *tps = handles;
    *tps_size = n;
    return 0;
  });
}

int32_t streams_consumer_get_subscription(streams_consumer_t consumer, char*** topic_names,
                                          uint32_t* topic_size) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (consumer == nullptr) return Refuse("consumer handle is NULL\n");
    if (topic_names == nullptr) return Refuse("NULL input variable\n");
    if (topic_size == nullptr) return Refuse("NULL input variable\n");
    ListenerImpl* c = AsConsumer(consumer);
    if (c == nullptr) return Refuse("Invalid streams_consumer_t\n");
    char** names = nullptr;
    uint32_t n = 0;
    *topic_names = nullptr;
    *topic_size = 0;
    // Comes after the outputs are cleared, so a caller refused with EDEADLK finds NULL and 0
    // there. Refusals of arguments further up leave the outputs untouched.
    if (const int err = RefuseInRebalanceCallback(*c)) return err;
    const int err = c->GetSubscriptionList(nullptr, &names, nullptr, &n);
    // The caller can only free: each text and the array are copied into malloc's.
    char** copies = err == 0 ? MallocCopy(names, n) : nullptr;
    // Runs on failure as well, and only after the copies are made, since MallocCopy reads these
    // texts.
    DeleteTexts(names, n);
    if (err != 0) return err;
    // A null copy means lack of memory only if there was something to copy; for an empty
    // subscription it is the normal result, and the call succeeds with NULL and 0.
    if (copies == nullptr && n != 0) return ENOMEM;
    *topic_names = copies;
    *topic_size = n;
    return 0;
  });
}

int32_t streams_consumer_commit_sync(streams_consumer_t consumer,
                                     const streams_topic_partition_t* tps, const int64_t* cursors,
                                     uint32_t tps_size) {
  return kStreamsApi.Run([&]() -> int32_t {
    ListenerImpl* c = nullptr;
    std::vector<RunnelTopicFeed*> feeds;
    if (const int err = CheckCommit(consumer, tps, cursors, tps_size, &c, &feeds)) return err;
    // Comes before the commit and covers the whole list, so one cursor that is turned down here
    // keeps all the partitions of the call from being committed.
    if (const int err = c->CheckCursorsWithinEnds(feeds.data(), cursors, tps_size)) return err;
    return c->CommitFeeds(nullptr, feeds.data(), cursors, nullptr, tps_size);
  });
}

int32_t streams_consumer_commit_async(streams_consumer_t consumer,
                                      const streams_topic_partition_t* tp, const int64_t* cursors,
                                      uint32_t tp_size, const streams_commit_cb commit_cb,
                                      void* cb_ctx) {
  return kStreamsApi.Run([&]() -> int32_t {
    ListenerImpl* c = nullptr;
    std::vector<RunnelTopicFeed*> feeds;
    // Kept instead of returned at once, because a missing callback takes precedence. With a
    // negative cursor and a null callback both messages are told, and the result is that of the
    // callback's refusal.
    const int checked = CheckCommit(consumer, tp, cursors, tp_size, &c, &feeds);
    // Told even after the check's own line.
    if (commit_cb == nullptr) return Refuse("consumer commit callback is NULL\n");
    if (checked != 0) return checked;
    // Refused before anything is queued: the callback is not called.
    if (const int err = c->CheckCursorsWithinEnds(feeds.data(), cursors, tp_size)) return err;
    // The callback gets copies, so the caller's partitions and cursors may go at once.
    RunnelTopicFeed** copies = nullptr;
    int64_t* offsets = nullptr;
    // For an empty commit both arrays stay null, which the adapter accepts together with a count
    // of 0.
    if (tp_size != 0) {
      // The parentheses set the entries to null until they are filled. The adapter owns the array
      // and what it points to, so both must come from new, as must the offsets array.
      copies = new RunnelTopicFeed*[tp_size]();
      offsets = new int64_t[tp_size];
      for (uint32_t i = 0; i < tp_size; ++i) {
        // A separate object for each partition, not the caller's pointer: the callback may run
        // after this function has returned, when the caller may have destroyed the partition, and
        // the adapter deletes what it holds.
        copies[i] = vekt::fs::CopyFeedIdentity(*feeds[i]);
        offsets[i] = cursors[i];
      }
    }
    auto* callback =
        new ListenerCommitCallbackC(commit_cb, cb_ctx, copies, offsets, tp_size, /*deleteMe=*/true);
    // The consumer completes the callback, also when it refuses.
    return c->CommitFeeds(nullptr, feeds.data(), cursors, nullptr, tp_size, false, callback);
  });
}

int32_t streams_consumer_commit_all_sync(streams_consumer_t consumer) {
  return kStreamsApi.Run([&]() -> int32_t {
    ListenerImpl* c = nullptr;
    if (const int err = CheckConsumer(consumer, &c)) return err;
    // The second argument is what parts this call from the asynchronous one, which passes false
    // there. No adapter is needed, as the outcome is the return value.
    return c->CommitAll(nullptr, true, nullptr);
  });
}

int32_t streams_consumer_commit_all_async(streams_consumer_t consumer,
                                          const streams_commit_cb commit_cb, void* cb_ctx) {
  return kStreamsApi.Run([&]() -> int32_t {
    ListenerImpl* c = nullptr;
    if (const int err = CheckConsumer(consumer, &c)) return err;
    // The commit installs what it covered.
    auto* callback = commit_cb == nullptr
                         ? nullptr
                         : new ListenerCommitCallbackC(commit_cb, cb_ctx, nullptr, nullptr, 0,
                                                       /*deleteMe=*/true);
    // Unlike streams_consumer_commit_async, a null callback is accepted here: no adapter is made,
    // and the outcome of the commit is then told to nobody. An adapter that is made belongs to the
    // commit from this call on, so it is not deleted here whatever is returned.
    return c->CommitAll(nullptr, false, callback);
  });
}

int32_t streams_consumer_seek(streams_consumer_t consumer,
                              const streams_topic_partition_t partition, int64_t offset) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (consumer == nullptr) return Refuse("consumer handle is NULL\n");
    if (partition == nullptr) return Refuse("topic partition is NULL\n");
    // Keeps the caller from reaching the special value -1 that SeekAll uses for the beginning. It
    // is tested before the handle is resolved, so a negative offset is reported even if the
    // consumer handle is invalid too.
    if (offset < 0) return Refuse("offset is negative\n");
    ListenerImpl* c = AsConsumer(consumer);
    if (c == nullptr) return Refuse("Invalid streams_consumer_t\n");
    RunnelTopicFeed* feed = nullptr;
    if (const int err = CheckPartition(partition, "Partition id is negative\n", &feed)) return err;
    // Seek takes two parallel arrays; the addresses of the single partition and offset serve as
    // arrays of length 1.
    return c->Seek(&feed, &offset, 1);
  });
}

}  // extern "C"

namespace {

// Every partition to the same end: -1 for the first message, INT64_MAX for after the last.
int32_t SeekAll(streams_consumer_t consumer, const streams_topic_partition_t* tp, uint32_t tp_size,
                int64_t where) {
  ListenerImpl* c = nullptr;
  std::vector<RunnelTopicFeed*> feeds;
  if (const int err = CheckConsumerAndPartitions(consumer, tp, tp_size,
                                                 "Invalid topic partition Id\n", &c, &feeds)) {
    return err;
  }
  // Seek wants one offset per partition, so the same mark is repeated: three partitions sent to
  // the beginning give {-1, -1, -1}. The mark passes no sign check here, in contrast to
  // streams_consumer_seek. With no partitions both lists are empty.
  std::vector<int64_t> offsets(tp_size, where);
  return c->Seek(feeds.data(), offsets.data(), tp_size);
}

// The checks of the two questions about one partition.
int CheckPartitionQuestion(const void* consumer, const void* tp, const int64_t* offset,
                           ListenerImpl** c, RunnelTopicFeed** feed) {
  if (consumer == nullptr) return Refuse("consumer handle is NULL\n");
  if (tp == nullptr) return Refuse("topic partition is NULL\n");
  if (offset == nullptr) return Refuse("offset is NULL\n");
  *c = AsConsumer(consumer);
  if (*c == nullptr) return Refuse("Invalid streams_consumer_t\n");
  // Last, as it changes something: a partition that passes is normalized. A negative id is
  // refused, since both questions are about one definite partition.
  return CheckPartition(tp, "Invalid topic partition Id\n", feed);
}

}  // namespace

extern "C" {

int32_t streams_consumer_seek_to_beginning(streams_consumer_t consumer,
                                           const streams_topic_partition_t* tp, uint32_t tp_size) {
  return kStreamsApi.Run([&]() -> int32_t { return SeekAll(consumer, tp, tp_size, -1); });
}

int32_t streams_consumer_seek_to_end(streams_consumer_t consumer,
                                     const streams_topic_partition_t* tp, uint32_t tp_size) {
  return kStreamsApi.Run([&]() -> int32_t {
    return SeekAll(consumer, tp, tp_size, std::numeric_limits<int64_t>::max());
  });
}

int32_t streams_consumer_committed(streams_consumer_t consumer, const streams_topic_partition_t tp,
                                   int64_t* offset) {
  return kStreamsApi.Run([&]() -> int32_t {
    ListenerImpl* c = nullptr;
    RunnelTopicFeed* feed = nullptr;
    if (const int err = CheckPartitionQuestion(consumer, tp, offset, &c, &feed)) return err;
    // The answer is written straight into the caller's variable. On a refusal above it keeps its
    // old value.
    return c->QueryCommitted(feed, offset, nullptr);
  });
}

int32_t streams_consumer_position(streams_consumer_t consumer, const streams_topic_partition_t tp,
                                  int64_t* offset) {
  return kStreamsApi.Run([&]() -> int32_t {
    ListenerImpl* c = nullptr;
    RunnelTopicFeed* feed = nullptr;
    if (const int err = CheckPartitionQuestion(consumer, tp, offset, &c, &feed)) return err;
    return c->QueryPosition(feed, offset);
  });
}

int32_t streams_consumer_get_offsets_for_times(streams_consumer_t consumer,
                                               const streams_topic_partition_t* tps,
                                               uint32_t tps_size, int timeout_ms, int64_t* times,
                                               int64_t* out_offsets, int64_t* out_times,
                                               int* out_errors) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (consumer == nullptr) return Refuse("consumer handle is NULL\n");
    // Stricter than the other partition lists: a null array is refused even if the size is 0,
    // while `times` may be null in that case. `out_times` is not checked, because it is optional;
    // streams_get_begin_offsets passes null for it to the same function.
    if (tps == nullptr) return Refuse("topic partition array is NULL\n");
    if (out_offsets == nullptr) return Refuse("output offsets array is NULL\n");
    if (out_errors == nullptr) return Refuse("output errors array is NULL\n");
    if (times == nullptr && tps_size != 0) return Refuse("times is NULL\n");
    ListenerImpl* c = AsConsumer(consumer);
    if (c == nullptr) return Refuse("Invalid streams_consumer_t\n");
    std::vector<RunnelTopicFeed*> feeds;
    if (const int err = CheckAndNormalize(tps, tps_size, "Invalid topic partition Id\n", &feeds)) {
      return err;
    }
    return vekt::fs::OffsetsForTimes(*c, feeds.data(), tps_size, timeout_ms, times, out_offsets,
                                     out_times, out_errors);
  });
}

int32_t streams_consumer_get_num_partitions(streams_consumer_t consumer, const char* topic_name,
                                            uint32_t* num_partitions) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (topic_name == nullptr) return Refuse("topic name is NULL\n");
    if (num_partitions == nullptr) return Refuse("num_partitions is NULL\n");
    if (consumer == nullptr) return Refuse("consumer handle is NULL\n");
    *num_partitions = 0;
    ListenerImpl* c = AsConsumer(consumer);
    if (c == nullptr) return Refuse("Invalid streams_consumer_t\n");
    // One number carries two meanings: 0 or more is the count of partitions, and below 0 is an
    // error code with its sign turned. A result of 3 gives `*num_partitions` 3 and a return of 0;
    // a result of -2 leaves the count at 0 and returns 2.
    const int count = c->FeedCount(StringRef(topic_name, std::strlen(topic_name)));
    if (count >= 0) {
      *num_partitions = static_cast<uint32_t>(count);
      return 0;
    }
    const int err = -count;
    VEKT_TRACE(StreamsListener, Err, "fetching topic %s metadata failed (err %d)", topic_name, err);
    return err;
  });
}

int32_t streams_consumer_poll(streams_consumer_t consumer, uint64_t timeout,
                              streams_consumer_record_t** rec_array, uint32_t* records_size) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (consumer == nullptr) return Refuse("consumer handle is NULL\n");
    if (rec_array == nullptr) return Refuse("Record array is NULL\n");
    if (records_size == nullptr) return Refuse("records_size is NULL\n");
    ListenerImpl* c = AsConsumer(consumer);
    if (c == nullptr) return Refuse("Invalid streams_consumer_t\n");
    *rec_array = nullptr;
    *records_size = 0;
    // Without this a poll made from inside the rebalance callback would wait for the lock that its
    // own thread holds. The outputs are already cleared, so the caller sees no records.
    if (const int err = RefuseInRebalanceCallback(*c)) return err;
    // Held by a unique_ptr at first, so that a poll that yields nothing, or an exception on the
    // way, also deletes the set.
    std::unique_ptr<OneMessageListenerResultSet> set(new OneMessageListenerResultSet(c));
    // Not returned at once: the set may hold a record even though an error came back. What is in
    // the set decides whether a record is handed out, and `err` is returned with it either way, so
    // a caller has to look at both.
    const int err = c->Poll(set.get(), timeout);
    ListenerResultSetFeed** records = nullptr;
    uint32_t n = 0;
    set->EncodeCResultSet(&records, &n);
    if (n == 0) return err;
    // The record keeps the set alive from here, and the set the array of its handle.
    OneMessageListenerResultSet* kept = set.release();
    void** handles = kept->cHandles();
    // One slot is enough, as this kind of set holds one message. The array belongs to the set, so
    // unlike the lists above it must not be freed by the caller.
    handles[0] = records[0]->Handle();
    if (handles[0] == nullptr) {
      // The set has left the unique_ptr and is counted by references from here on, so it is given
      // up by dropping one and not by delete. The outputs still say NULL and 0.
      kept->DecRefCount();
      return ENOMEM;
    }
    *rec_array = handles;
    *records_size = n;
    return err;
  });
}

int32_t streams_consumer_pause(streams_consumer_t consumer, const streams_topic_partition_t* tps,
                               uint32_t tps_size) {
  return kStreamsApi.Run([&]() -> int32_t { return Pause(consumer, tps, tps_size, true); });
}

int32_t streams_consumer_resume(streams_consumer_t consumer, const streams_topic_partition_t* tps,
                                uint32_t tps_size) {
  return kStreamsApi.Run([&]() -> int32_t { return Pause(consumer, tps, tps_size, false); });
}

int32_t streams_consumer_wakeup(streams_consumer_t consumer) {
  return kStreamsApi.Run([&]() -> int32_t {
    ListenerImpl* c = nullptr;
    if (const int err = CheckConsumer(consumer, &c)) return err;
    // Has no result to pass on, and there is no test for the rebalance callback before it, so the
    // call is not refused on that thread.
    c->Wakeup();
    return 0;
  });
}

int32_t streams_consumer_is_part_of_consumer_group(streams_consumer_t consumer,
                                                   bool* is_part_of_group) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (consumer == nullptr) return Refuse("consumer handle is NULL\n");
    if (is_part_of_group == nullptr) return Refuse("is_part_of_group is NULL\n");
    ListenerImpl* c = AsConsumer(consumer);
    if (c == nullptr) return Refuse("Invalid streams_consumer_t\n");
    *is_part_of_group = c->isGroupMember();
    return 0;
  });
}

int32_t streams_consumer_list_topics(streams_consumer_t consumer, const char* stream_name,
                                     char*** topic_names, int32_t** num_partitions,
                                     uint32_t* num_topics) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (topic_names == nullptr) return Refuse("topic_names is NULL\n");
    if (num_partitions == nullptr) return Refuse("num_partitions is NULL\n");
    if (num_topics == nullptr) return Refuse("num_topics is NULL\n");
    if (consumer == nullptr) return Refuse("consumer handle is NULL\n");
    *num_topics = 0;
    ListenerImpl* c = AsConsumer(consumer);
    if (c == nullptr) return Refuse("Invalid streams_consumer_t\n");
    *topic_names = nullptr;
    *num_partitions = nullptr;
    char** names = nullptr;
    int32_t* counts = nullptr;
    uint32_t n = 0;
    // The null after `names` asks for nothing, as `counts` does for the partition counts. `names`
    // and `counts` are parallel: entry i of both speaks of the same topic.
    const int err = c->GetTopicsFromStream(nullptr, stream_name, &names, nullptr, &counts, &n);
    // The caller can only free: the texts and both arrays are copied into malloc's.
    char** nameCopies = err == 0 ? MallocCopy(names, n) : nullptr;
    int32_t* countCopies = nullptr;
    // Sized only for a list that has something in it, because malloc(0) may return null, which
    // would look like lack of memory.
    if (err == 0 && n != 0) {
      countCopies = static_cast<int32_t*>(std::malloc(n * sizeof(int32_t)));
      if (countCopies != nullptr) std::memcpy(countCopies, counts, n * sizeof(int32_t));
    }
    DeleteTexts(names, n);
    delete[] counts;
    if (err != 0) return err;
    // The two copies are made independently, so either may be missing while the other exists. The
    // caller gets both or neither; for an empty list two null pointers are a success.
    if (n != 0 && (nameCopies == nullptr || countCopies == nullptr)) {
      // The null test stands in the loop's condition, so a missing array is never indexed. If it
      // is there, MallocCopy has filled all `n` entries. Freeing a null pointer does nothing,
      // which covers the copy that failed.
      for (uint32_t i = 0; nameCopies != nullptr && i < n; ++i) std::free(nameCopies[i]);
      std::free(nameCopies);
      std::free(countCopies);
      return ENOMEM;
    }
    *topic_names = nameCopies;
    *num_partitions = countCopies;
    *num_topics = n;
    return 0;
  });
}

int32_t streams_consumer_list_groups(streams_consumer_t consumer, const char* stream_name,
                                     const char* group_name, int timeout_ms, uint32_t* num_groups,
                                     uint32_t* assignmentSize,
                                     streams_assign_list_t* assignVector) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (consumer == nullptr) return Refuse("consumer handle is NULL\n");
    if (num_groups == nullptr) return Refuse("num_groups is NULL\n");
    if (assignmentSize == nullptr) return Refuse("assignmentSize is NULL\n");
    if (assignVector == nullptr) return Refuse("assignVector is NULL\n");
    ListenerImpl* c = AsConsumer(consumer);
    if (c == nullptr) return Refuse("Invalid streams_consumer_t\n");
    *num_groups = 0;
    *assignmentSize = 0;
    *assignVector = nullptr;
    // The outputs were cleared above, so they read as empty if this fails before writing them. The
    // results go to the caller as they come, without the copying into malloc memory done for the
    // topic lists.
    return c->GetConsumerGroupListFromStream(nullptr, stream_name, group_name, timeout_ms,
                                             num_groups, assignmentSize, assignVector);
  });
}

}  // extern "C"
