// How a partition buffer enters the subscription map and reaches the consumer's fetcher.
#include "stream/consumer/feed/feed_buffer.h"
#include "stream/consumer/listener.h"
#include "stream/consumer/subscription/feed_hooks.h"
#include "trace/trace.h"

namespace vekt::fs {

void ListenerImpl::AddFeedBufferToSubscriptionMap(FeedBuffer* buffer, const int64_t* startOffset) {
  // The caller enters only partitions that are not in the map.
  EnterAssigned(buffer->feedInfo_, buffer);
  buffer->IncRefCount();
  buffer->subscribed_ = true;
  // Every new buffer starts at the unbound fetcher, whatever served its partition before.
  buffer->bindings_ = nullptr;
  buffer->numBindings_ = 0;
  if (startOffset != nullptr) buffer->InitNewScanner();
  feed_hooks::HandToFetcher(*this, buffer);
  VEKT_TRACE(StreamsListener, Debug, "Added feed %p", static_cast<void*>(buffer));
}

}  // namespace vekt::fs
