// The natives of com.vekt.fs.jni.RunnelJniListener that open, feed and close a consumer: its open
// and close, subscriptions by topic list and pattern, explicit assignments, the assignment,
// subscription and paused lists, polls and their wakeup, pauses and resumes, a stream's topics,
// topic watches and group joins; listener_jni.h has what every native of the consumer promises.
// The consumer holds a global reference to its Java object, which the close deletes.

#include <jni.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/common/entry.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/id_cache.h"
#include "api/jni/streams/commit_callback_jni.h"
#include "api/jni/streams/java_users.h"
#include "api/jni/streams/join_callback_jni.h"
#include "api/jni/streams/listener_jni.h"
#include "api/jni/streams/native_data.h"
#include "api/jni/streams/rebalance_callback_jni.h"
#include "api/jni/streams/topic_watch_jni.h"
#include "cluster/settings/java_upcall.h"
#include "cluster/settings/java_vm.h"
#include "proto/runnelserver.pb.h"
#include "stream/config/runnel_config.h"
#include "stream/consumer/listener.h"
#include "stream/consumer/results/result_set.h"
#include "stream/topics/end_offsets.h"
#include "stream/topics/offsets_for_times.h"
#include "stream/topics/topic_feed.h"
#include "stream/topics/topic_names.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

using listener_jni::Clear;
using listener_jni::Holds;
using listener_jni::kBadHandle;
using listener_jni::kEntry;
using listener_jni::ListenerInUse;
using listener_jni::Partitions;
using listener_jni::Refuse;

// The modified UTF-8 characters of every element, which must all be strings.
class StringElements {
 public:
  // Stops at the first null or unreadable element, whose index is then `failedAt()`.
  StringElements(JNIEnv* env, jobjectArray array) : env_(env) {
    // A null array reads as an empty one, with failedAt() left at -1; TopicNames refuses a null
    // array before it gets here.
    const jsize n = array != nullptr ? env->GetArrayLength(array) : 0;
    strings_.reserve(static_cast<size_t>(n));
    for (jsize i = 0; i < n; ++i) {
      auto text = static_cast<jstring>(env->GetObjectArrayElement(array, i));
      // The next JNI call may not be made with an exception pending, so each read is followed by a
      // clear, and the null result alone tells of the failure.
      Clear(env);
      const char* chars = text != nullptr ? env->GetStringUTFChars(text, nullptr) : nullptr;
      Clear(env);
      if (chars == nullptr) {
        if (text != nullptr) env->DeleteLocalRef(text);
        // The elements read so far stay held until the destructor. For {"a", null, "b"} this
        // records 1, and chars() has the one entry "a".
        failedAt_ = static_cast<int>(i);
        return;
      }
      // A global reference keeps the element for its characters beyond the local frame's room.
      jstring kept = static_cast<jstring>(env->NewGlobalRef(text));
      // Dropped in each round, so that a long array does not pile up local references.
      env->DeleteLocalRef(text);
      strings_.push_back({kept, chars});
      // The same pointers once more, on their own, because the consumer takes a plain array of
      // character pointers and strings_ holds pairs.
      pointers_.push_back(chars);
    }
  }
  // A copy would release the same characters and references a second time.
  StringElements(const StringElements&) = delete;
  StringElements& operator=(const StringElements&) = delete;
  // The characters go back before the reference is deleted, since the release still names the
  // string. It runs with the constructor's env_, so the object must die on the thread that made
  // it.
  ~StringElements() {
    for (const auto& [text, chars] : strings_) {
      env_->ReleaseStringUTFChars(text, chars);
      env_->DeleteGlobalRef(text);
    }
  }

  // The index of the element that stopped the reading, or -1 when all were read.
  int failedAt() const { return failedAt_; }
  // The pointers are good only while this object lives.
  const std::vector<const char*>& chars() const { return pointers_; }

 private:
  JNIEnv* const env_;
  std::vector<std::pair<jstring, const char*>> strings_;
  std::vector<const char*> pointers_;
  int failedAt_ = -1;
};

// Builds a configuration from the arguments, opens a consumer with it and enters that consumer
// among the Java handles. The result is the handle, or 0 when the consumer could not be opened or
// entered; what was made up to that point is then undone.
jlong OpenListener(JNIEnv* env, jobject self, jstring clientId, jstring groupId, jint rpcTimeoutMs,
                   jboolean hardMount, jboolean autoCommitEnabled, jlong autoCommitIntervalMillis,
                   jobject autoCommitCb, jlong metadataMaxAgeMillis,
                   jint fetchMsgMaxBytesPerPartition, jint fetchMsgMaxBytes, jint fetchMinBytes,
                   jint fetchMaxWaitMs, jstring autoResetEarliest, jstring defaultStream,
                   jlong bufferMaxSize, jboolean negativeOffsetOnEof, jobject userInfo,
                   jint cdcOFType, jint maxPollRecords) {
  InitGlobalJVM(env);
  // Must come before GetListener, which is given the Java user-info object to resolve.
  UseJavaUsers();
  RunnelConfig config;
  {
    // The characters are given back to Java at the end of this block, before the consumer is
    // opened, so these pointers must not be used past it.
    const UtfChars id(env, clientId);
    Clear(env);
    // A null or unreadable string is no error here: the setting stays as a new RunnelConfig has
    // it. The group and the stream below are treated alike.
    if (id.get() != nullptr) config.SetClientId(StringRef(id.get()));
    const UtfChars group(env, groupId);
    Clear(env);
    if (group.get() != nullptr) config.SetGroupId(StringRef(group.get()));
    const UtfChars stream(env, defaultStream);
    Clear(env);
    if (stream.get() != nullptr) config.SetConsumerStream(StringRef(stream.get()));
    // Only the three words, byte for byte; anything else, or none, keeps latest.
    const UtfChars reset(env, autoResetEarliest);
    Clear(env);
    for (const char* word : {"latest", "earliest", "none"}) {
      // The comparison is exact, so "Earliest" matches no word and sets nothing.
      if (reset.get() != nullptr && std::strcmp(reset.get(), word) == 0) {
        (void)config.SetAutoOffsetReset(word);
      }
    }
  }
  // From here on the values pass as Java gave them, with no range check in this function.
  config.SetRpcTimeoutMs(rpcTimeoutMs);
  // A jboolean is a byte, so each flag is compared with JNI_FALSE to become a bool.
  config.SetHardMount(hardMount != JNI_FALSE);
  config.SetAutoCommitEnabled(autoCommitEnabled != JNI_FALSE);
  config.SetAutoCommitIntervalMillis(autoCommitIntervalMillis);
  config.SetMetadataMaxAgeMillis(metadataMaxAgeMillis);
  config.SetFetchMsgMaxBytesPerPartition(fetchMsgMaxBytesPerPartition);
  config.SetFetchMsgMaxBytes(fetchMsgMaxBytes);
  config.SetFetchMsgMinBytes(fetchMinBytes);
  config.SetFetchMaxWaitMs(fetchMaxWaitMs);
  config.SetBufferMaxSize(bufferMaxSize);
  config.SetNegativeOffsetOnEof(negativeOffsetOnEof != JNI_FALSE);
  config.SetCDCOpenFormatType(cdcOFType);
  config.SetMaxPollRecords(maxPollRecords);
  // `self` is a local reference that ends with this native call, while the consumer needs its Java
  // object for as long as it is open.
  jobject consumerObj = env->NewGlobalRef(self);
  // It serves every automatic commit, and goes with the consumer.
  ListenerCommitCallback* autoCommit =
      autoCommitCb != nullptr
          ? new ListenerCommitCallbackJNI(env, autoCommitCb, nullptr, nullptr, nullptr, nullptr, 0,
                                          /*deleteMe=*/false)
          : nullptr;
  ListenerImpl* consumer =
      ListenerImpl::GetListener(&config, env, consumerObj, userInfo, nullptr, autoCommit);
  if (consumer == nullptr) {
    // The consumer closed itself, and its automatic commits' adapter with it.
    if (consumerObj != nullptr) env->DeleteGlobalRef(consumerObj);
    // No open consumer has the handle 0, so Java can take it as the failure.
    return 0;
  }
  const jlong handle = AddJavaHandle(consumer, JavaHandleKind::kListener);
  if (handle == 0) {
    // Without a handle Java could never close this consumer, so it is closed here, with a time-out
    // of 0. The reference goes after the close, in the order that CloseListener keeps too.
    consumer->Close(env, 0);
    if (consumerObj != nullptr) env->DeleteGlobalRef(consumerObj);
  }
  return handle;
}

// Hands the consumer a new adapter of the Java callback, which a refusal discards.
template <typename Adapter, typename Take>
int WithAdapter(JNIEnv* env, jobject callbackObj, Take take) {
  // Made even when callbackObj is null, so the consumer's call gets an adapter in every case.
  auto* adapter = new Adapter(env, callbackObj);
  const int err = take(adapter);
  // On 0 the adapter is the consumer's and must not be touched here again. A `take` that returns
  // an error must therefore not have kept it, or it would be used after this discard.
  if (err != 0) adapter->Discard(env);
  return err;
}

// The names of a topic-list native; null, traced, for a null array or a null element.
std::unique_ptr<StringElements> TopicNames(JNIEnv* env, jobjectArray array) {
  // A null array is refused, but an empty one is not: it yields a list of no names.
  if (array == nullptr) {
    (void)Refuse("StreamTopicNames array is invalid");
    return nullptr;
  }
  auto names = std::make_unique<StringElements>(env, array);
  // A negative index means that every element was read.
  if (names->failedAt() < 0) return names;
  // The index counts from 0 and is followed by the array's length: a null second name among three
  // is traced as 1/3.
  VEKT_TRACE(StreamsListener, Err, "Received null string for topic subscription %d/%d",
             names->failedAt(), static_cast<int>(env->GetArrayLength(array)));
  // Returning null destroys `names`, which releases the strings read before the bad one.
  return nullptr;
}

// A topic list given to the consumer with an adapter of the Java callback: a subscription with a
// rebalance adapter, or a list watch with a watch adapter.
template <typename Adapter>
jint WithTopicNames(JNIEnv* env, jlong clntPtr, jobjectArray streamTopicNames,
                    jobject callbackObj) {
  // Declared first, so it is destroyed last: the names are released while the consumer is still
  // held.
  const ListenerInUse use(clntPtr);
  ListenerImpl* const consumer = use.get();
  if (consumer == nullptr) return Refuse(kBadHandle);
  const std::unique_ptr<StringElements> names = TopicNames(env, streamTopicNames);
  // TopicNames has already traced the reason, so the code is returned without another line.
  if (names == nullptr) return EINVAL;
  // For an empty array n is 0, and the consumer is still called; what an empty list means is left
  // to it.
  const auto n = static_cast<uint32_t>(names->chars().size());
  const int err = WithAdapter<Adapter>(env, callbackObj, [&](Adapter* adapter) {
    // Decided at compile time. Only the chosen call is compiled, which it must be, as each of the
    // two is given its own type of adapter.
    if constexpr (std::is_same_v<Adapter, ListenerRebalanceCallbackJNI>) {
      return consumer->SubscribeTopics(env, names->chars().data(), n, adapter, false);
    } else {
      return consumer->TopicRefresherList(env, names->chars().data(), n, adapter);
    }
  });
  // WithAdapter has discarded the adapter by now; what is left is to trace the code and hand it to
  // Java unchanged.
  if (err != 0) {
    VEKT_TRACE(StreamsListener, Err, "TopicSubscription failed with error: %lld",
               static_cast<long long>(err));
  }
  return err;
}

// A subscription by pattern. Unlike the pattern watch of TopicRefresherRegex, it refuses a null
// pattern, and does so before an adapter is made.
jint SubscribeRegex(JNIEnv* env, jlong clntPtr, jstring regex, jobject callbackObj) {
  const ListenerInUse use(clntPtr);
  ListenerImpl* const consumer = use.get();
  if (consumer == nullptr) return Refuse(kBadHandle);
  const UtfChars pattern(env, regex);
  Clear(env);
  if (pattern.get() == nullptr) return Refuse("Regex topic name is invalid");
  const int err = WithAdapter<ListenerRebalanceCallbackJNI>(
      env, callbackObj, [&](ListenerRebalanceCallbackJNI* adapter) {
        // `pattern` is declared outside the lambda, so its characters outlast the consumer's call.
        return consumer->SubscribeRegex(env, pattern.get(), nullptr, adapter);
      });
  if (err != 0) {
    VEKT_TRACE(StreamsListener, Err, "RegexSubscription failed with error: %lld",
               static_cast<long long>(err));
  }
  return err;
}

// Replaces the consumer's explicit assignment with the partitions that two parallel arrays name:
// element i of streamTopicNames goes with element i of feedIds.
jint AssignFeeds(JNIEnv* env, jlong clntPtr, jobjectArray streamTopicNames, jintArray feedIds) {
  const ListenerInUse use(clntPtr);
  ListenerImpl* const consumer = use.get();
  if (consumer == nullptr) return Refuse(kBadHandle);
  OwnedFeeds feeds;
  // Partitions traces what it refuses, so its code is passed on as it is. Nothing has reached the
  // consumer by then, so a bad element leaves the assignment alone.
  if (const int err =
          Partitions(env, streamTopicNames, feedIds, "Error readin Java data", &feeds)) {
    return err;
  }
  // These pointers are taken from `feeds`, which must therefore stay in scope until the consumer's
  // call has returned.
  const std::vector<RunnelTopicFeed*> p = Pointers(feeds);
  const int err = consumer->SubscribeFeeds(env, p.data(), static_cast<uint32_t>(p.size()),
                                           ListenerImpl::REPLACE);
  if (err != 0) VEKT_TRACE(StreamsListener, Err, "TopicFeedSubscription failed with error %d", err);
  return err;
}

// Fills the Java holder with the consumer's assigned partitions. The consumer allocates the array
// and the partitions in it, and this function frees both.
jint AssignmentList(JNIEnv* env, jlong clntPtr, jobject result) {
  const ListenerInUse use(clntPtr);
  ListenerImpl* const consumer = use.get();
  if (consumer == nullptr) return Refuse(kBadHandle);
  if (result == nullptr) return Refuse("NativeData result is invalid");
  // Starting from null and 0 makes the clean-up below harmless when a failed call sets neither.
  RunnelTopicFeed** feeds = nullptr;
  uint32_t n = 0;
  const int err = consumer->GetAssignmentList(env, &feeds, &n);
  // On a failure the holder is left as Java passed it, and the code alone tells.
  if (err == 0) FeedToNativeResult(env, feeds, n, result);
  // Runs whatever the code was, and after the copy into the holder, which reads these partitions.
  for (uint32_t i = 0; i < n; ++i) delete feeds[i];
  delete[] feeds;
  return err;
}

// Like AssignmentList, but the consumer fills a vector, so only the partitions need deleting here,
// not the array.
jint Paused(JNIEnv* env, jlong clntPtr, jobject result) {
  const ListenerInUse use(clntPtr);
  ListenerImpl* const consumer = use.get();
  if (consumer == nullptr) return Refuse(kBadHandle);
  if (result == nullptr) return Refuse("NativeData result is invalid");
  std::vector<RunnelTopicFeed*> paused;
  const int err = consumer->Paused(env, &paused);
  if (err == 0)
    FeedToNativeResult(env, paused.data(), static_cast<uint32_t>(paused.size()), result);
  // The vector holds bare pointers and would not free the partitions itself.
  for (RunnelTopicFeed* feed : paused) delete feed;
  return err;
}

// Hands Java the names the consumer is subscribed to. Names and sizes come as parallel new[]
// arrays, each name an array of its own, and all of them are freed here.
jint SubscriptionList(JNIEnv* env, jlong clntPtr, jobject result) {
  const ListenerInUse use(clntPtr);
  ListenerImpl* const consumer = use.get();
  if (consumer == nullptr) return Refuse(kBadHandle);
  // Checked before the consumer is asked, so a refusal has nothing to free.
  if (!TakesTopics(env, result)) return Refuse("Topic list result is invalid");
  char** names = nullptr;
  int* sizes = nullptr;
  uint32_t n = 0;
  const int err = consumer->GetSubscriptionList(env, &names, &sizes, &n);
  // The null stands where GetTopicsFromStream passes its partition counts; a subscription list
  // comes without any.
  if (err == 0) TopicsToRunnelStringArrayWrapper(env, names, sizes, nullptr, n, result);
  // The null check covers a call that set a count but no array.
  for (uint32_t i = 0; names != nullptr && i < n; ++i) delete[] names[i];
  delete[] names;
  delete[] sizes;
  return err;
}

// Polls the consumer into a fresh result set and packs that set into the Java holder. Java can get
// both data and a code other than 0 from the same call.
jint Poll(JNIEnv* env, jlong clntPtr, jlong timeout, jobject nativeresult) {
  const ListenerInUse use(clntPtr);
  ListenerImpl* const consumer = use.get();
  if (consumer == nullptr) return Refuse("Listener passed is invalid");
  if (nativeresult == nullptr) return Refuse("NativeResult to be used for resultset is not valid");
  // The cast to unsigned below would turn -1 into 18446744073709551615, an all but endless wait,
  // so negative values stop here. A timeout of 0 is accepted.
  if (timeout < 0) return Refuse("Timout for Listener::Poll cannot be -ve");
  const RunnelConfig& config = consumer->config();
  // The set's limits come from the consumer's own configuration, as fixed when it was opened, and
  // not from the call.
  ListenerResultSet set(static_cast<uint32_t>(config.fetchMinBytes()),
                        static_cast<uint32_t>(config.fetchMsgMaxBytesPerPartition()),
                        static_cast<uint32_t>(config.fetchMsgMaxBytes()), config.maxPollRecords(),
                        consumer);
  const int err = consumer->Poll(&set, static_cast<uint64_t>(timeout));
  // Also after a failed poll: what the set holds goes to Java.
  const PackedResult packed = set.EncodeJniResultSet();
  // The packed set goes over as two blocks, an array of longs and a run of bytes, each with its
  // length.
  setListenerNativeData(env, nativeresult, packed.longs.data(),
                        static_cast<uint32_t>(packed.longs.size()),
                        reinterpret_cast<const uint8_t*>(packed.bytes), packed.numBytes);
  return err;
}

// Pause and Resume: the partitions of two parallel arrays, which must be assigned to take effect.
template <typename Edit>
jint EditFetching(JNIEnv* env, jlong clntPtr, jobjectArray topics, jintArray feedids, Edit edit) {
  // Held until `edit` has returned, so a close cannot free the consumer in the middle of a pause
  // or resume.
  const ListenerInUse use(clntPtr);
  ListenerImpl* const consumer = use.get();
  if (consumer == nullptr) return Refuse("Client cannot be null");
  OwnedFeeds feeds;
  // All partitions are read before any is edited, so a bad element refuses the whole call.
  if (const int err = Partitions(env, topics, feedids, "Error readin Java data", &feeds)) {
    return err;
  }
  const std::vector<RunnelTopicFeed*> p = Pointers(feeds);
  // The consumer's code is returned as it is; this function traces only its own refusals.
  return edit(*consumer, p);
}

// Sets the consumer's watch on topics that match a pattern, with an adapter of the Java callback
// to report to.
jint TopicRefresherRegex(JNIEnv* env, jlong clntPtr, jstring regex, jobject callbackObj) {
  const ListenerInUse use(clntPtr);
  ListenerImpl* const consumer = use.get();
  if (consumer == nullptr) return Refuse(kBadHandle);
  // A null pattern clears the pattern watch.
  const UtfChars pattern(env, regex);
  Clear(env);
  // The adapter is made for a null pattern too, and the consumer's code alone decides whether it
  // is discarded.
  const int err = WithAdapter<TopicRefresherRegexCallbackJNI>(
      env, callbackObj, [&](TopicRefresherRegexCallbackJNI* adapter) {
        return consumer->TopicRefresherRegex(env, pattern.get(), nullptr, adapter);
      });
  if (err != 0) {
    VEKT_TRACE(StreamsListener, Err, "RegexSubscription failed with error: %lld",
               static_cast<long long>(err));
  }
  return err;
}

// Lists a stream's topics with their partition counts. Entry i of the three arrays belongs to the
// same topic, and the names and arrays are freed here once they have been copied to the holder.
jint GetTopicsFromStream(JNIEnv* env, jlong clntPtr, jstring streamName, jobject result) {
  const ListenerInUse use(clntPtr);
  ListenerImpl* const consumer = use.get();
  if (consumer == nullptr) return Refuse("Client cannot be null");
  // As in SubscriptionList, a holder that cannot take topics is refused before anything is
  // allocated.
  if (!TakesTopics(env, result)) return Refuse("Topic list result is invalid");
  const UtfChars name(env, streamName);
  Clear(env);
  char** topics = nullptr;
  int32_t* sizes = nullptr;
  int32_t* partitions = nullptr;
  uint32_t n = 0;
  // A null stream name is not refused here: the consumer is given the null.
  const int err = consumer->GetTopicsFromStream(env, name.get(), &topics, &sizes, &partitions, &n);
  if (err == 0) TopicsToRunnelStringArrayWrapper(env, topics, sizes, partitions, n, result);
  // Each name is a new[] array, hence delete[] for the elements as well as for the arrays. Arrays
  // that were never set are still null, which delete[] ignores.
  for (uint32_t i = 0; topics != nullptr && i < n; ++i) delete[] topics[i];
  delete[] topics;
  delete[] sizes;
  delete[] partitions;
  return err;
}

// Every outcome is a reply: the natives' own refusals are ARGUMENTS_INVALID.
jbyteArray Join(JNIEnv* env, jlong clntPtr, jbyteArray serialDesc, jobject callbackObj) {
  // Made before any check, because every path below ends by encoding it.
  JoinGroupResponse reply;
  const ListenerInUse use(clntPtr);
  ListenerImpl* const consumer = use.get();
  if (consumer == nullptr) {
    VEKT_TRACE(StreamsListener, Err, "listener cannot be null");
    reply.set_joinstatus(ARGUMENTS_INVALID);
  } else {
    // JNI_ABORT because the bytes are only read: nothing has to be written back to the Java array.
    const ByteElements bytes(env, serialDesc, JNI_ABORT);
    Clear(env);
    JoinGroupDesc desc;
    if (!bytes.ok()) {
      VEKT_TRACE(StreamsListener, Err, "Could not get JoinGroupDesc");
      reply.set_joinstatus(ARGUMENTS_INVALID);
    } else if (!desc.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      // Tells bytes that are no JoinGroupDesc from an array that could not be read; Java sees the
      // same status for both, and only the trace differs.
      VEKT_TRACE(StreamsListener, Err, "Could not parse JoinGroupDesc byte array");
      reply.set_joinstatus(ARGUMENTS_INVALID);
    } else {
      // Held across the join: the consumer keeps its own reference only when it keeps the
      // adapter, and this release frees one that it did not keep.
      auto* adapter = new RunnelJoinCallbackJNI(env, callbackObj);
      adapter->IncRefCount();
      // There is no code to check: the outcome is whatever the consumer puts in `reply`.
      consumer->Join(env, desc, adapter, &reply);
      adapter->DecRefCount(env);
    }
  }
  const std::string encoded = reply.SerializeAsString();
  jbyteArray array =
      NewByteArray(env, {reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size()});
  // When no array can be made, Java gets a null result and no pending exception.
  Clear(env);
  return array;
}

}  // namespace

extern "C" {

// Java finds these functions by name, so the package, class and method in the name, and the
// parameters' order and types, must match the Java declaration. Each one runs its work through
// kEntry and leaves the logic to the functions above.
JNIEXPORT jlong JNICALL Java_com_vekt_fs_jni_RunnelJniListener_OpenListener(
    JNIEnv* env, jobject self, jstring clientId, jstring groupId, jint rpcTimeoutMs,
    jboolean hardMount, jboolean autoCommitEnabled, jlong autoCommitIntervalMillis,
    jobject autoCommitCb, jlong metadataMaxAgeMillis, jint fetchMsgMaxBytesPerPartition,
    jint fetchMsgMaxBytes, jint fetchMinBytes, jint fetchMaxWaitMs, jstring autoResetEarliest,
    jstring defaultStream, jlong bufferMaxSize, jboolean negativeOffsetOnEof, jobject userInfo,
    jint cdcOFType, jint maxPollRecords) {
  return kEntry.Run([&]() -> jlong {
    return OpenListener(env, self, clientId, groupId, rpcTimeoutMs, hardMount, autoCommitEnabled,
                        autoCommitIntervalMillis, autoCommitCb, metadataMaxAgeMillis,
                        fetchMsgMaxBytesPerPartition, fetchMsgMaxBytes, fetchMinBytes,
                        fetchMaxWaitMs, autoResetEarliest, defaultStream, bufferMaxSize,
                        negativeOffsetOnEof, userInfo, cdcOFType, maxPollRecords);
  });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RunnelJniListener_SubscribeTopics(
    JNIEnv* env, jobject, jlong clntPtr, jobjectArray streamTopicNames, jobject callbackObj) {
  // Declared outside the entry's Run, so it spans the whole call and ends after it. The natives
  // below that open with this line do so in the same order.
  const JavaCallerFrame caller(env);
  return kEntry.Run([&] {
    // The adapter type picks the consumer's call: this one subscribes, while
    // TopicRefresherListCallbackJNI below sets a list watch.
    return WithTopicNames<ListenerRebalanceCallbackJNI>(env, clntPtr, streamTopicNames,
                                                        callbackObj);
  });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RunnelJniListener_SubscribeRegex(JNIEnv* env, jobject,
                                                                             jlong clntPtr,
                                                                             jstring regex,
                                                                             jobject callbackObj) {
  const JavaCallerFrame caller(env);
  return kEntry.Run([&] { return SubscribeRegex(env, clntPtr, regex, callbackObj); });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RunnelJniListener_AssignFeeds(
    JNIEnv* env, jobject, jlong clntPtr, jobjectArray streamTopicNames, jintArray feedIds) {
  const JavaCallerFrame caller(env);
  return kEntry.Run([&] { return AssignFeeds(env, clntPtr, streamTopicNames, feedIds); });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RunnelJniListener_Unsubscribe(JNIEnv* env, jobject,
                                                                          jlong clntPtr) {
  const JavaCallerFrame caller(env);
  // The return type is spelled out so that the refusal and the consumer's code share one type.
  return kEntry.Run([&]() -> jint {
    const ListenerInUse use(clntPtr);
    ListenerImpl* const consumer = use.get();
    if (consumer == nullptr) return Refuse(kBadHandle);
    return consumer->Unsubscribe(env);
  });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RunnelJniListener_AssignmentList(JNIEnv* env, jobject,
                                                                             jlong clntPtr,
                                                                             jobject result) {
  return kEntry.Run([&] { return AssignmentList(env, clntPtr, result); });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RunnelJniListener_Paused(JNIEnv* env, jobject,
                                                                     jlong clntPtr,
                                                                     jobject result) {
  return kEntry.Run([&] { return Paused(env, clntPtr, result); });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RunnelJniListener_SubscriptionList(JNIEnv* env, jobject,
                                                                               jlong clntPtr,
                                                                               jobject result) {
  return kEntry.Run([&] { return SubscriptionList(env, clntPtr, result); });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RunnelJniListener_Poll(JNIEnv* env, jobject,
                                                                   jlong clntPtr, jlong timeout,
                                                                   jobject nativeresult) {
  // Rebalance callbacks run in the poll, on this thread.
  const JavaCallerFrame caller(env);
  return kEntry.Run([&] { return Poll(env, clntPtr, timeout, nativeresult); });
}

JNIEXPORT void JNICALL Java_com_vekt_fs_jni_RunnelJniListener_Wakeup(JNIEnv*, jobject,
                                                                     jlong clntPtr) {
  kEntry.Run([&] {
    // `use` lives to the end of the whole if statement, so the consumer stays held while it is
    // woken, even against a close on another thread.
    if (const ListenerInUse use(clntPtr); use.get() != nullptr) {
      use.get()->Wakeup();
    } else {
      (void)Refuse("Listener passed is invalid");
    }
  });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RunnelJniListener_Pause(JNIEnv* env, jobject,
                                                                    jlong clntPtr,
                                                                    jobjectArray topics,
                                                                    jintArray feedids) {
  return kEntry.Run([&] {
    return EditFetching(env, clntPtr, topics, feedids,
                        [](ListenerImpl& consumer, const std::vector<RunnelTopicFeed*>& feeds) {
                          // Two empty arrays pass the checks and arrive here as a count of 0.
                          return consumer.Pause(feeds.data(), static_cast<uint32_t>(feeds.size()));
                        });
  });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RunnelJniListener_Resume(JNIEnv* env, jobject,
                                                                     jlong clntPtr,
                                                                     jobjectArray topics,
                                                                     jintArray feedids) {
  return kEntry.Run([&] {
    return EditFetching(env, clntPtr, topics, feedids,
                        [](ListenerImpl& consumer, const std::vector<RunnelTopicFeed*>& feeds) {
                          return consumer.Resume(feeds.data(), static_cast<uint32_t>(feeds.size()));
                        });
  });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RunnelJniListener_TopicRefresherRegex(
    JNIEnv* env, jobject, jlong clntPtr, jstring regex, jobject callbackObj) {
  return kEntry.Run([&] { return TopicRefresherRegex(env, clntPtr, regex, callbackObj); });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RunnelJniListener_TopicRefresherList(
    JNIEnv* env, jobject, jlong clntPtr, jobjectArray streamTopicNames, jobject callbackObj) {
  return kEntry.Run([&] {
    // Shares its checks and its trace with SubscribeTopics, and differs in the adapter and in the
    // call that this selects.
    return WithTopicNames<TopicRefresherListCallbackJNI>(env, clntPtr, streamTopicNames,
                                                         callbackObj);
  });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RunnelJniListener_GetTopicsFromStream(
    JNIEnv* env, jobject, jlong clntPtr, jstring streamName, jobject result) {
  return kEntry.Run([&] { return GetTopicsFromStream(env, clntPtr, streamName, result); });
}

JNIEXPORT jbyteArray JNICALL Java_com_vekt_fs_jni_RunnelJniListener_Join(JNIEnv* env, jobject,
                                                                         jlong clntPtr,
                                                                         jbyteArray serialDesc,
                                                                         jobject callbackObj) {
  // The result is a reply and not a code, so Java reads a refusal from the join status inside it.
  return kEntry.Run([&] { return Join(env, clntPtr, serialDesc, callbackObj); });
}

JNIEXPORT void JNICALL Java_com_vekt_fs_jni_RunnelJniListener_CloseListener(JNIEnv* env, jobject,
                                                                            jlong clntPtr,
                                                                            jlong timeout) {
  const JavaCallerFrame caller(env);
  // Nothing is returned to Java, so closing a handle that is no longer open looks the same as a
  // close that succeeded.
  kEntry.Run([&] {
    // Of closes that race, one ends the handle and wakes a poll under way, so that the close need
    // not wait out its timeout; the consumer is closed once the calls under way have ended.
    (void)CloseJavaHandle<ListenerImpl>(
        clntPtr, JavaHandleKind::kListener, [](ListenerImpl* consumer) { consumer->Wakeup(); },
        [env, timeout](ListenerImpl* consumer) {
          jobject consumerObj = consumer->javaObj();  // the consumer is gone once closed
          consumer->Close(env, timeout);
          // Deleted last, since the consumer may still use its Java object while it closes.
          if (consumerObj != nullptr) env->DeleteGlobalRef(consumerObj);
        });
  });
}

}  // extern "C"

}  // namespace vekt::fs
