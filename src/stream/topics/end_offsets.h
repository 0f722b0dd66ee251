// End offsets of partitions: each partition's highest message sequence plus one, the offset its
// next message gets. The partitions are grouped by stream and topic, and the topic rows of a
// stream still pending are read in one get, each partition's maximum asked of its tablets. A
// topic or partition not there yet, or whose maxima the tablets did not give, is asked again after
// a pause, until the caller's budget is spent. Reentrant; blocking.
#pragma once

#include <cstdint>

namespace vekt::fs {

class RunnelClient;
class RunnelTopicFeed;

// `feeds` are normalized; slot i of `outOffsets` gets partition i's end offset, and keeps what it
// held while the partition has none. 0 once every partition is answered; ETIME when the budget of
// `timeoutMs` from the call's start ran out first; the error of a stream that does not open.
[[nodiscard]] int EndOffsetsSync(RunnelClient& client, RunnelTopicFeed** feeds, uint32_t numFeeds,
                                 int64_t* outOffsets, int timeoutMs);

}  // namespace vekt::fs
