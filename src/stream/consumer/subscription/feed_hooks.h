// What the subscription side asks of the message fetcher for the partitions it assigns and
// revokes. Until a fetcher is attached there is no buffer: a partition is assigned with a null
// one, its stream held open by the assignment, and the other calls do nothing with a null buffer.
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

// A buffer for a newly assigned partition, entered with its fetcher, which looks its start
// offset up. `feed` is the consumer's own copy and outlives the buffer; so does `stream`.
FeedBuffer* AddFeed(ListenerImpl& listener, RunnelTopicFeed& feed, RunnelStreamInfo& stream,
                    ListenerTopicEntry& topic);
// No more data of the partition is fetched, or fetching starts again.
void DisablePolling(ListenerImpl& listener, FeedBuffer* buffer);
void EnablePolling(ListenerImpl& listener, FeedBuffer* buffer);
// The buffer leaves its fetcher and is released.
void RemoveFeed(ListenerImpl& listener, FeedBuffer* buffer);

}  // namespace feed_hooks
}  // namespace vekt::fs
