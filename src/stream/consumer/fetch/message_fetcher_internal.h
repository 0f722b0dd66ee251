// What the pieces of MessageFetcher share: the check of a list invariant, the text of a fetcher's
// peer and the identity of a buffer, both for the log lines.
#pragma once

#include <cstdlib>

#include "rpc/binding/binding.h"
#include "stream/consumer/feed/feed_buffer.h"
#include "stream/topics/topic_feed.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs::fetch_internal {

inline constexpr int kFetcherPeerTextSize = 266;

// A broken list invariant: the links can no longer be trusted, so the process stops.
inline void Require(bool holds, const char* what) {
  if (holds) return;
  VEKT_TRACE(StreamsListener, Err, "assertion failed: %s", what);
  std::abort();
}

// The identity of a buffer for the log lines: normalized stream, topic, partition id.
#define VEKT_FEED_ARGS(fb)                                     \
  ::vekt::fs::Printable((fb)->feedInfo_->streamName().view()), \
      ::vekt::fs::Printable((fb)->feedInfo_->topicName().view()), (fb)->feedInfo_->topicFeedID()

inline RpcBinding* FirstBinding(RpcBinding* const* bindings, int numBindings) {
  return bindings != nullptr && numBindings > 0 ? bindings[0] : nullptr;
}

inline const char* FetcherPeerText(RpcBinding* binding, char (&text)[kFetcherPeerTextSize]) {
  text[0] = '\0';
  if (binding != nullptr && !binding->GetPeerSockAddr(text, sizeof text)) text[0] = '\0';
  return text;
}

}  // namespace vekt::fs::fetch_internal
