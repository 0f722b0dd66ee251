// What the subscription side asks of the message fetcher for the partitions it assigns and
// revokes. The buffer is created here and its polling switched on and off; the fetcher's lists
// and feed map take it from there once a fetcher serves it.
//
// Called with the consumer's listener lock held.
#pragma once

#include <cstdint>

namespace vekt::fs {

class FeedBuffer;
class ListenerImpl;
class ListenerTopicEntry;
class RunnelStreamInfo;
class RunnelTopicFeed;

namespace feed_hooks {

// The buffer of a newly assigned partition, subscribed, with one reference for the subscription
// map; its start offset is looked up later. It takes `feed` (the consumer's own copy) and the
// caller's reference on `stream`, and holds `topic` as long as it lives.
FeedBuffer* AddFeed(ListenerImpl& listener, RunnelTopicFeed* feed, RunnelStreamInfo* stream,
                    ListenerTopicEntry* topic);
// A buffer entered in the subscription map goes to the consumer's unbound fetcher, which
// activates it when its start offset is known and looks that up otherwise.
void HandToFetcher(ListenerImpl& listener, FeedBuffer* buffer);
// No more data of the partition is fetched, or fetching starts again.
void DisablePolling(ListenerImpl& listener, FeedBuffer* buffer);
void EnablePolling(ListenerImpl& listener, FeedBuffer* buffer);
// The buffer leaves its fetcher: it is no longer subscribed, and only its holders keep it.
void RemoveFeed(ListenerImpl& listener, FeedBuffer* buffer);

}  // namespace feed_hooks
}  // namespace vekt::fs
