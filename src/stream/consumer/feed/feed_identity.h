// A partition identity of its own for whoever keeps one past the buffer it came from: a result
// set's end-of-partition record, a callback's report, a listing of paused partitions. Normalized
// like the consumer's, so that it hashes, compares and names its stream as the buffer's does.
#pragma once

namespace vekt::fs {

class RunnelTopicFeed;

RunnelTopicFeed* CopyFeedIdentity(RunnelTopicFeed& feed);

}  // namespace vekt::fs
