// Stream tables: the topic feed of a message row, the part of a tablet that a feed's buffer
// covers, and the registry of the flush controllers that keep each feed's buffers in order.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cluster/fid.h"

namespace vekt::fs {

class DbClntPutBuffer;

// The index of the first ':' of the key; 0 when there is none (or it comes first).
size_t GetRunnelTopicFeedSize(std::string_view key);

// The part of the tablet [tabletStart, tabletEnd) that holds the feed of `rowKey`, which has
// one: from the feed and its ':' (or the tablet's start, if later) up to the feed and ';' (or
// the tablet's end, if earlier).
void GetRunnelStartAndEndKeyForPutBuffer(std::string_view tabletStart, std::string_view tabletEnd,
                                         std::string_view rowKey, std::string* startKey,
                                         std::string* endKey);

// Whether a buffer of [start, end) may take `rowKey`, which it holds: a message row only into a
// buffer of its own feed, so that it goes in that feed's turn; any other row into any buffer.
bool RangeTakesRow(std::string_view start, std::string_view end, std::string_view rowKey);

// Whether a stream table's tablet ends at or below "p000", where the metadata lives.
bool IsRunnelMetadataTablet(std::string_view endKey);

// The flush order of the buffers of one topic feed of one table. The stream side supplies it;
// the put buffers only ask and tell. Thread-safe: registration comes with the registry's mutex
// held, GetFlushPermission under the buffer's table and buffer locks, the other two with no lock
// of the put buffers held.
class PutBufferController {
 public:
  virtual ~PutBufferController() = default;
  virtual void RegisterWithController(DbClntPutBuffer* pbuf) = 0;
  virtual void UnregisterWithController(DbClntPutBuffer* pbuf) = 0;
  // Whether the buffer may be flushed now.
  virtual bool GetFlushPermission(DbClntPutBuffer* pbuf) = 0;
  // Returns once it may.
  virtual void GetFlushPermissionBlock(DbClntPutBuffer* pbuf) = 0;
  // Its flush has ended.
  virtual void ReturnFlushPermission(DbClntPutBuffer* pbuf) = 0;
  // No buffer is registered: the registry drops it.
  virtual bool Empty() const = 0;
};

// Makes the controller of a feed (its prefix, ':' included) of a table.
using PutBufferControllerFactory =
    std::function<std::unique_ptr<PutBufferController>(const Fid& table, std::string_view feed)>;

// Replaces the controllers of feeds made from now on; null restores those that keep each feed's
// buffers flushing in creation order (feed_controller.h).
void SetPutBufferControllerFactory(PutBufferControllerFactory factory);

// Registers a new stream buffer, whose range starts at `startKey`, with the controller of its
// feed, made on first use. Null when the key has no feed, or the factory makes no controller.
PutBufferController* JoinPutBufferController(DbClntPutBuffer* pbuf, const Fid& table,
                                             std::string_view startKey);
// Takes the buffer off its controller, and drops the controller when it has no buffer left.
void LeavePutBufferController(PutBufferController* controller, DbClntPutBuffer* pbuf);
// Controllers alive, for tests.
size_t NumPutBufferControllers();

}  // namespace vekt::fs
