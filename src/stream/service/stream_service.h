// The requests of the stream service (program 37) that the streams client sends from the calling
// thread: partition statistics, message fetches, the consumers' requests to a stream's meta server,
// producer ids and log-compaction events; and the file server's key-value multi-operation.
// Statistics go to the master of a tablet's container through the client's call loop, which looks
// for a live copy when the container belongs to a snapshot or a mirror; a reply of ESTALE or ERANGE
// ends a try at once, for the caller to look the tablet up again. A fetch and a heartbeat go once
// to the server the caller chose. Producer ids and multi-operations go to a master found live
// before each try; a reply of ESTALE or ERANGE is then like any other.
//
// A snapshot's or mirror's container without a master is asked of a live copy; with none either,
// the call fails with the container cache's error and the reply is not to be read.
//
// Any number of threads may use one service at once.
#pragma once

#include <cstdint>

#include "base/string_ref.h"
#include "vekt/export.h"

namespace vekt::fs {

enum CompactionConfig : int;

class FidMsg;
class HeartbeatRequest;
class HeartbeatResponse;
class InitPIDRequest;
class InitPIDResponse;
class Inode;
class IovArray;
class JoinGroupRequest;
class JoinGroupResponse;
class KvStoreMultiOpDBRequest;
class KvStoreMultiOpDBResponse;
class MessageFetchRequest;
class MessageFetchResponse;
class RpcBinding;
class SubscriptionRequest;
class SubscriptionResponse;
class SubscriptionUpdateAck;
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
  // whose next key does not lie beyond the key it was asked for, or that gives a maximum sequence
  // no message can have, is EPROTO (`CheckFeedStatReply`).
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

  // The consumers' requests to the master of the tablet that holds `rowKey` (the empty key: the
  // stream's meta server). The tablet's fid goes into the request. ESTALE and ERANGE come back
  // after one request, the tablet dropped from the cache so that the next call looks it up again.
  [[nodiscard]] int RunnelSubscription(Inode& table, StringRef rowKey, SubscriptionRequest* req,
                                       SubscriptionResponse* resp);
  [[nodiscard]] int RunnelSubscriptionAck(Inode& table, StringRef rowKey,
                                          SubscriptionUpdateAck* req);
  [[nodiscard]] int RunnelJoinGroup(Inode& table, StringRef rowKey, JoinGroupRequest* req,
                                    JoinGroupResponse* resp);

  // One heartbeat on `binding`; a reply without a status succeeds. EINVAL for a null binding.
  [[nodiscard]] int RunnelHeartbeat(RpcBinding* binding, HeartbeatRequest* req,
                                    HeartbeatResponse* resp);

  // The binding of the live master of `fid`'s container, which belongs to the container cache.
  // EAGAIN when the master is down; `*outBinding` is set only on success.
  [[nodiscard]] int GetMasterServerId(const FidMsg& fid, RpcBinding** outBinding);

  // A producer id for the tablet the request names.
  [[nodiscard]] int InitProducerID(Inode& table, InitPIDRequest* req, InitPIDResponse* resp);

  // A key-value multi-operation on stores of `fid`'s container, sent to a master found live before
  // each try. The caller builds the request, bar its credentials, and reads the reply, which also
  // holds what the server said when it refused.
  [[nodiscard]] VEKT_EXPORT int SendKVStoreMultiOpDBRequest(const FidMsg& fid,
                                                            KvStoreMultiOpDBRequest* req,
                                                            KvStoreMultiOpDBResponse* resp);

  // Whether `table` lies in a snapshot's or a mirror's container. Sends nothing.
  [[nodiscard]] bool VerifySnapshotInode(Inode& table);

  // Records that compaction of the stream `fid` (or of one of its topics, when `topicName` is not
  // null) is switched as `config` says. ENOSYS when the servers cannot compact.
  [[nodiscard]] int AddLogCompactionEvent(const FidMsg& fid, CompactionConfig config,
                                          const StringRef* topicName, int32_t topicUniq);

 private:
  VekClient& client_;
};

// One tablet's statistics reply to a walk that asked from `key`: EPROTO for a next key that does
// not lie beyond it, or for a maximum sequence below -1 or at the largest number, which leaves no
// end offset; else 0. Reads nothing but the reply.
[[nodiscard]] int CheckFeedStatReply(const TopicFeedStatResponse& reply, StringRef key);

}  // namespace vekt::fs
