// What a fetch reply says besides its rows, read apart from the fetcher that sent the request:
// which of the reply's data buffers holds each partition's rows, and which partition a descriptor
// of the partitions moved between the active and inactive lists names. Reads nothing but the
// reply. Reentrant.
#pragma once

#include "base/string_ref.h"

namespace vekt::fs {

class MessageFetchResponse;
class MessageFetchResponse_FeedInfo;

// Slot i of `bufferOf` (which holds `numFeeds` slots, at most the reply's scan replies) gets the
// data buffer of scan reply i: the replies with rows take the `numBuffers` buffers in order, and a
// reply without rows, or one past the last buffer, gets -1. No buffer goes to two replies.
void PairRepliesWithBuffers(const MessageFetchResponse& reply, int numFeeds, int numBuffers,
                            int* bufferOf);

// A partition as a descriptor names it: its topic (inside the descriptor's bytes), id and the
// topic instance the server read.
struct FeedDescriptor {
  StringRef topic;
  int feedId = 0;
  int topicUniq = 0;
};

// False, leaving `out` as it was, for a descriptor whose bytes are no partition's key prefix.
[[nodiscard]] bool DecodeFeedDescriptor(const MessageFetchResponse_FeedInfo& info,
                                        FeedDescriptor* out);

}  // namespace vekt::fs
