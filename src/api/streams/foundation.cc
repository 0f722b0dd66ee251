// Configurations, partitions, the build version, the full-path check, and the offsets of
// partitions, which take either kind of client.
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "api/streams/partitions.h"
#include "api/streams/refuse.h"
#include "stream/client/runnel_client.h"
#include "stream/config/runnel_config.h"
#include "stream/topics/end_offsets.h"
#include "stream/topics/offsets_for_times.h"
#include "stream/topics/topic_feed.h"
#include "stream/topics/topic_names.h"
#include "vekt/streams.h"
#include "vekt/version.h"

namespace vekt::fs::streams_api {

// Checks partition handles for the whole C interface and implements the calls that belong to no
// single kind of client. A configuration or partition is made with new, handed out as a handle,
// looked up again by its kind on later calls, and deleted by its destroy function. The offset
// queries accept a consumer or a producer through AsClient and run their partitions through
// CheckAndNormalize first. That check stops at the first bad partition, appends borrowed pointers
// in the caller's order, and leaves the partitions before the bad one normalized; a null
// `negativeId` lets negative ids pass.
int CheckAndNormalize(const streams_topic_partition_t* tps, uint32_t count, const char* negativeId,
                      std::vector<RunnelTopicFeed*>* feeds) {
  feeds->reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    auto* feed = AsHandle<RunnelTopicFeed>(tps[i], RunnelMagic::kTopicPartition);
    if (feed == nullptr) return Refuse("Invalid streams_topic_partition_t\n");
    if (negativeId != nullptr && feed->topicFeedID() < 0) return Refuse(negativeId);
    feed->Normalize();
    feeds->push_back(feed);
  }
  return 0;
}

RunnelClient* AsClient(const void* handle) {
  // Starts as a kind that the test below turns down, so the handle is refused unless the lookup
  // reports a consumer or a producer.
  int32_t kind = RunnelMagic::kAdmin;
  RunnelMagic* object = RunnelMagic::Behind(handle, &kind);
  if (kind != RunnelMagic::kConsumer && kind != RunnelMagic::kProducer) return nullptr;
  // Valid only because of the test above: the two accepted kinds are clients, and a static_cast
  // checks nothing at run time.
  return static_cast<RunnelClient*>(object);
}

}  // namespace vekt::fs::streams_api

using namespace vekt::fs;               // NOLINT(google-build-using-namespace)
using namespace vekt::fs::streams_api;  // NOLINT(google-build-using-namespace)

namespace {

RunnelConfig* AsConfig(const void* handle) {
  return AsHandle<RunnelConfig>(handle, RunnelMagic::kConfig);
}

RunnelTopicFeed* AsFeed(const void* handle) {
  return AsHandle<RunnelTopicFeed>(handle, RunnelMagic::kTopicPartition);
}

}  // namespace

extern "C" {

int32_t streams_config_create(streams_config_t* config) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (config == nullptr) return Refuse("Config is NULL\n");
    auto* made = new (std::nothrow) RunnelConfig();
    if (made == nullptr) return ENOMEM;
    *config = made->Handle();
    // Without a handle nobody could reach the object again, so it is deleted here. The caller
    // finds NULL in `*config`, along with ENOMEM.
    if (*config == nullptr) {
      delete made;
      return ENOMEM;
    }
    return 0;
  });
}

int32_t streams_config_set(const streams_config_t c, const char* param_name, const char* value) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (c == nullptr) return Refuse("Streams config is NULL\n");
    if (param_name == nullptr) return Refuse("Param name is NULL\n");
    if (value == nullptr) return Refuse("Param value is NULL\n");
    RunnelConfig* config = AsConfig(c);
    if (config == nullptr) return Refuse("Invalid streams_config_t\n");
    // The name and value are judged by the configuration itself; its result becomes that of the
    // call.
    return config->SetConfigParam(param_name, value);
  });
}

int32_t streams_config_print(const streams_config_t config) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (config == nullptr) return Refuse("Streams config is NULL\n");
    RunnelConfig* c = AsConfig(config);
    if (c == nullptr) return Refuse("Invalid streams_config_t\n");
    c->Print();
    return 0;
  });
}

int32_t streams_config_destroy(streams_config_t config) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (config == nullptr) return Refuse("Streams config is NULL\n");
    RunnelConfig* c = AsConfig(config);
    if (c == nullptr) return Refuse("Invalid streams_config_t\n");
    // Done while the object still exists, so that the handle stops standing for a configuration
    // before the memory goes. Nothing may touch the object after the delete.
    c->InvalidateMagic();
    delete c;
    return 0;
  });
}

int32_t streams_topic_partition_create(const char* topic_name, int partition_id,
                                       streams_topic_partition_t* tp) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (topic_name == nullptr) return Refuse("Topic name is NULL\n");
    if (topic_name[0] == '\0') return Refuse("Topic name has length zero\n");
    // Lets -1 through and refuses -2 and below. A partition made with -1 is turned away later by
    // the calls that hand CheckAndNormalize a message for negative ids.
    if (partition_id < -1) return Refuse("Partition id can not be negative\n");
    if (tp == nullptr) return Refuse("Partition is NULL\n");
    const StringRef name(topic_name, std::strlen(topic_name));
    uint32_t streamSz = 0;
    uint32_t topicSz = 0;
    // Does two jobs: it refuses a malformed path, and it fills in the sizes of the stream and
    // topic parts, which the constructor below needs. The object must therefore be made after it.
    if (vekt::fs::CheckFullPathIsValid(name, &streamSz, &topicSz) != 0) {
      return Refuse("Topic name is not valid\n");
    }
    // copyMem is true, so the caller's string may go as soon as the call returns.
    auto* feed = new (std::nothrow) RunnelTopicFeed(name, streamSz, topicSz, partition_id,
                                                    /*copyMem=*/true, /*cacheSendBuffer=*/true);
    if (feed == nullptr) return ENOMEM;
    *tp = feed->Handle();
    if (*tp == nullptr) {
      delete feed;
      return ENOMEM;
    }
    return 0;
  });
}

int32_t streams_topic_partition_destroy(streams_topic_partition_t tp) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (tp == nullptr) return Refuse("Topic partition is NULL\n");
    RunnelTopicFeed* feed = AsFeed(tp);
    if (feed == nullptr) return Refuse("Invalid streams_topic_partition_t\n");
    // The partition was made with cacheSendBuffer set, so it may hold such a buffer; it is
    // released while the object is still whole, before the magic and the memory go.
    feed->ReleaseCachedSendBuffer(nullptr);
    feed->InvalidateMagic();
    delete feed;
    return 0;
  });
}

int32_t streams_topic_partition_get_topic_name(const streams_topic_partition_t tp,
                                               char** topic_name) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (tp == nullptr) return Refuse("Topic partition is NULL\n");
    if (topic_name == nullptr) return Refuse("Topic name is NULL\n");
    RunnelTopicFeed* feed = AsFeed(tp);
    if (feed == nullptr) return Refuse("Invalid streams_topic_partition_t\n");
    // Both names the feed keeps end in a NUL of their own.
    const StringRef name = feed->topicFullName();
    *topic_name = name.empty() ? nullptr : const_cast<char*>(name.data());
    return 0;
  });
}

int32_t streams_topic_partition_get_partition_id(const streams_topic_partition_t tp,
                                                 int* partition_id) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (tp == nullptr) return Refuse("Topic partition is NULL\n");
    if (partition_id == nullptr) return Refuse("Partition id is NULL\n");
    RunnelTopicFeed* feed = AsFeed(tp);
    if (feed == nullptr) return Refuse("Invalid streams_topic_partition_t\n");
    *partition_id = feed->topicFeedID();
    return 0;
  });
}

int32_t streams_vekt_build_version_get(char** version) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (version == nullptr) return Refuse("Version is NULL\n");
    const std::string_view text = getVektBuildVersion();
    // One byte more than the text, as a string_view carries no closing NUL: a version of 5
    // characters takes 6 bytes. It comes from new[], so it has to go back through
    // streams_vekt_build_version_destroy and not through free.
    auto* copy = new (std::nothrow) char[text.size() + 1];
    if (copy == nullptr) return ENOMEM;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    *version = copy;
    return 0;
  });
}

void streams_vekt_build_version_destroy(char* version) { delete[] version; }

bool streams_is_full_path_valid(const char* fullPath, bool* isRegex) {
  return kStreamsApi.Run([&]() -> bool {
    // Set first, so that a null path also leaves a defined answer. The pointer itself is optional
    // and is passed on as it is.
    if (isRegex != nullptr) *isRegex = false;
    if (fullPath == nullptr) return false;
    uint32_t streamSz = 0;
    uint32_t topicSz = 0;
    return vekt::fs::CheckFullPathIsValid(StringRef(fullPath, std::strlen(fullPath)), &streamSz,
                                          &topicSz, isRegex) == 0;
  });
}

int32_t streams_get_end_offsets(const streams_client_t client, const streams_topic_partition_t* tps,
                                uint32_t tps_size, int64_t* out_offsets, int timeout_ms) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (tps == nullptr) return Refuse("topic partition array is NULL\n");
    if (out_offsets == nullptr) return Refuse("output offsets array is NULL\n");
    RunnelClient* c = AsClient(client);
    if (c == nullptr) return Refuse("Invalid streams_client_t\n");
    std::vector<RunnelTopicFeed*> feeds;
    if (const int err = CheckAndNormalize(tps, tps_size, "Invalid topic partition Id\n", &feeds)) {
      return err;
    }
    // There is no array of errors here, in contrast to streams_get_begin_offsets, so one return
    // value speaks for all the partitions.
    return vekt::fs::EndOffsetsSync(*c, feeds.data(), tps_size, out_offsets, timeout_ms);
  });
}

int32_t streams_get_begin_offsets(const streams_client_t client,
                                  const streams_topic_partition_t* tps, uint32_t tps_size,
                                  int64_t* out_offsets, int* out_errors, int timeout_ms) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (tps == nullptr) return Refuse("topic partition array is NULL\n");
    if (out_offsets == nullptr) return Refuse("output offsets array is NULL\n");
    if (out_errors == nullptr) return Refuse("output errors array is NULL\n");
    RunnelClient* c = AsClient(client);
    if (c == nullptr) return Refuse("Invalid streams_client_t\n");
    std::vector<RunnelTopicFeed*> feeds;
    if (const int err = CheckAndNormalize(tps, tps_size, "Invalid topic partition Id\n", &feeds)) {
      return err;
    }
    // The begin of a partition is the offset found for time 0.
    const std::vector<int64_t> times(tps_size, 0);
    // Cleared before the query, so that an entry it does not write reads as no error and not as
    // whatever the caller's memory held. Refusals above this point leave the array untouched.
    for (uint32_t i = 0; i < tps_size; ++i) out_errors[i] = 0;
    return vekt::fs::OffsetsForTimes(*c, feeds.data(), tps_size, timeout_ms, times.data(),
                                     out_offsets, nullptr, out_errors);
  });
}

}  // extern "C"
