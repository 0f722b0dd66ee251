/*
 * Matches a fetch reply's data buffers to its partitions by position, and parses the key prefix
 * that names a moved partition.
 */
#include "stream/consumer/fetch/fetch_reply.h"

#include "format/stream/keys.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelserver.pb.h"

namespace vekt::fs {

void PairRepliesWithBuffers(const MessageFetchResponse& reply, int numFeeds, int numBuffers,
                            int* bufferOf) {
  int next = 0;
  for (int i = 0; i < numFeeds && i < reply.responses_size(); ++i) {
    bufferOf[i] = -1;
    // Row counts 3, 0, 2 with two buffers give 0, -1, 1: an empty reply uses up no buffer.
    if (reply.responses(i).rows_size() == 0) continue;
    if (next < numBuffers) bufferOf[i] = next;
    ++next;
  }
}

bool DecodeFeedDescriptor(const MessageFetchResponse_FeedInfo& info, FeedDescriptor* out) {
  const StringRef prefix(info.topicname().data(), info.topicname().size());
  // Decoded aside, so that a parse failing midway cannot leave `out` half written.
  FeedDescriptor decoded;
  StringRef seqPrefix;
  if (!RunnelKeyFormat::DecodeSeqPrefix(prefix, &decoded.topic, &decoded.feedId, &decoded.topicUniq,
                                        &seqPrefix)) {
    return false;
  }
  *out = decoded;
  return true;
}

}  // namespace vekt::fs
