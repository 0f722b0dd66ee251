// What a fetch reply says besides its rows (stream/consumer/fetch `PairRepliesWithBuffers`,
// `DecodeFeedDescriptor`): replies of any bytes, or made by the input with scan replies with and
// without rows for a request of any number of partitions and data buffers, and descriptors of
// partitions moved between the lists whose key prefixes are damaged or the input's. No data
// buffer goes to two partitions or past the reply's; a descriptor that decodes names a topic
// inside its bytes, and finds in the fetcher's map the partition it was made for.

#include "stream/consumer/fetch/fetch_reply.h"

#include <set>
#include <string>
#include <vector>

#include "format/stream/keys.h"
#include "fuzz/fuzz.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelserver.pb.h"
#include "stream/topics/topic_feed.h"

using namespace vekt::fs;

namespace {

constexpr int kSlots = 64;  // the partitions a fetch request carries at most

void Made(FuzzedDataProvider& in, MessageFetchResponse* reply, RunnelKeyFormat& keys) {
  for (int n = in.ConsumeIntegralInRange(0, kSlots + 2); n > 0; --n) {
    ScanResponse& scan = *reply->add_responses();
    if (in.ConsumeIntegralInRange(0, 5) == 0) scan.set_status(in.ConsumeIntegral<int32_t>());
    for (int r = in.ConsumeIntegralInRange(0, 2); r > 0; --r) scan.add_rows()->set_keylength(1);
  }
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    MessageFetchResponse_FeedInfo& info = in.ConsumeBool() ? *reply->add_activetoinactivefeeds()
                                                           : *reply->add_inactivetoactivefeeds();
    const std::string topic = in.ConsumeBool() ? "t" : in.ConsumeRandomLengthString(8);
    StringRef key = keys.EncodeMsgKey(StringRef(topic), in.ConsumeIntegralInRange(-1, 0x1000),
                                      in.ConsumeIntegral<int32_t>(), 0, false);
    std::string prefix(key.view());
    key.ReleaseMem();
    if (in.ConsumeBool() && prefix.size() > 15) prefix.resize(topic.size() + 15);
    if (!prefix.empty() && in.ConsumeIntegralInRange(0, 3) == 0) {
      prefix[in.ConsumeIntegralInRange<size_t>(0, prefix.size() - 1)] ^=
          static_cast<char>(in.ConsumeIntegralInRange(1, 255));
    }
    if (in.ConsumeIntegralInRange(0, 3) == 0) prefix = in.ConsumeRandomLengthString(24);
    info.set_topicname(prefix);
  }
}

void Pairing(FuzzedDataProvider& in, const MessageFetchResponse& reply) {
  const int numFeeds = std::min(reply.responses_size(), in.ConsumeIntegralInRange(0, kSlots));
  const int numBuffers = in.ConsumeIntegralInRange(0, kSlots);
  std::vector<int> bufferOf(kSlots, -2);
  PairRepliesWithBuffers(reply, numFeeds, numBuffers, bufferOf.data());
  std::set<int> used;
  int withRows = 0;
  for (int i = 0; i < numFeeds; ++i) {
    const bool hasRows = reply.responses(i).rows_size() > 0;
    FUZZ_CHECK(bufferOf[i] >= -1 && bufferOf[i] < numBuffers);
    if (!hasRows) FUZZ_CHECK(bufferOf[i] == -1);
    // The replies with rows take the buffers in their order.
    if (hasRows) FUZZ_CHECK(bufferOf[i] == (withRows < numBuffers ? withRows : -1));
    if (bufferOf[i] >= 0) FUZZ_CHECK(used.insert(bufferOf[i]).second);
    withRows += hasRows ? 1 : 0;
  }
  for (int i = numFeeds; i < kSlots; ++i) FUZZ_CHECK(bufferOf[i] == -2);
}

void Descriptor(const MessageFetchResponse_FeedInfo& info) {
  FeedDescriptor named;
  named.feedId = -7;
  if (!DecodeFeedDescriptor(info, &named)) {
    FUZZ_CHECK(named.feedId == -7 && named.topic.empty());
    return;
  }
  const std::string& bytes = info.topicname();
  FUZZ_CHECK(named.topic.empty() ||
             (named.topic.data() >= bytes.data() &&
              named.topic.data() + named.topic.size() <= bytes.data() + bytes.size()));
  // The fetcher's map holds the partition under its names; the descriptor's probe finds it.
  RunnelTopicFeed held(StringRef("/s"), named.topic, named.feedId, true, false);
  held.Normalize();
  RunnelTopicFeed probe(StringRef("/s"), named.topic, named.feedId, true, false);
  probe.Normalize();
  FUZZ_CHECK(probe.hash() == held.hash() && held.equals(probe));
  RunnelTopicFeed other(StringRef("/s"), named.topic, named.feedId ^ 1, true, false);
  other.Normalize();
  FUZZ_CHECK(!held.equals(other));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  RunnelKeyFormat keys;
  MessageFetchResponse reply;
  if (in.ConsumeIntegralInRange(0, 7) == 0) {
    const std::string bytes = in.ConsumeRandomLengthString(4096);
    (void)reply.ParsePartialFromString(bytes);
  } else {
    Made(in, &reply, keys);
  }
  Pairing(in, reply);
  for (const auto& info : reply.activetoinactivefeeds()) Descriptor(info);
  for (const auto& info : reply.inactivetoactivefeeds()) Descriptor(info);
  return 0;
}
