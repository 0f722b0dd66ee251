// What the subscription side asks of the message fetcher for the partitions it assigns and
// revokes. Until a fetcher is attached there is no buffer: a partition is assigned with a null
// one, and the other calls do nothing with a null buffer.
//
// Called with the consumer's listener lock held.
#pragma once

namespace vekt::fs {

class FeedBuffer;
class ListenerImpl;
class ListenerTopicEntry;
class RunnelTopicFeed;

namespace feed_hooks {

// A buffer for a newly assigned partition, handed to its fetcher; `feed` is the consumer's own
// copy, which outlives the buffer.
FeedBuffer* AddFeed(ListenerImpl& listener, RunnelTopicFeed& feed, ListenerTopicEntry& topic);
// No more data of the partition is fetched.
void DisablePolling(ListenerImpl& listener, FeedBuffer* buffer);
// The partition is revoked: its buffer leaves its fetcher and is released.
void RemoveFeed(ListenerImpl& listener, FeedBuffer* buffer);

}  // namespace feed_hooks
}  // namespace vekt::fs
