// The requests of the stream service (program 37) that the streams client sends from the calling
// thread: partition statistics and message fetches. Statistics go to the master of a tablet's
// container through the client's call loop, which looks for a live copy when the container belongs
// to a snapshot or a mirror; a reply of ESTALE or ERANGE ends a try at once, for the caller to look
// the tablet up again. A fetch goes once to the server the fetcher chose.
//
// Any number of threads may use one service at once.
#pragma once

#include <cstdint>

#include "base/string_ref.h"

namespace vekt::fs {

class Inode;
class IovArray;
class MessageFetchRequest;
class MessageFetchResponse;
class RpcBinding;
class TopicFeedStatInfo;
class TopicFeedStatResponse;
class VekClient;
struct Fid;

class StreamService {
 public:
  // Passes on a key the same tablet keeps answering ERANGE for before the walk gives up.
  static constexpr int kMaxRangePasses = 10;

  explicit StreamService(VekClient& client) : client_(client) {}

  // Statistics of one partition over the row keys [startKey, endKey): the sizes summed over the
  // tablets that hold the range, the lowest sequence from the first tablet that has any, the
  // highest from the last, the union of their time ranges, and the last tablet's fid and servers.
  // `*statp` is cleared first; after a failure it holds what the tablets before it gave. A reply
  // whose next key does not lie beyond the key it was asked for is EPROTO.
  [[nodiscard]] int RunnelTopicFeedStat(Inode& table, StringRef startKey, StringRef endKey,
                                        TopicFeedStatInfo* statp, bool isPriviligedOp);

  // Statistics of every partition that one tablet holds, into the caller's reply.
  [[nodiscard]] int RunnelStatFeedsOnTablet(Inode& table, const Fid& tabletFid,
                                            TopicFeedStatResponse* resp);

  // One fetch on `binding`. The rows of each scan response that has any land in a buffer of their
  // own, appended to `iovArray` (empty on entry, owned by the caller), opened first when the server
  // sealed them. Sizes that the reply declares but its data does not match are EPROTO, and the
  // buffers are then not to be read. EINVAL for a null binding.
  [[nodiscard]] static int RunnelMessageFetchRPC(RpcBinding* binding, MessageFetchRequest* req,
                                                 MessageFetchResponse* resp, IovArray* iovArray);

 private:
  VekClient& client_;
};

}  // namespace vekt::fs
