// The administration client of streams: creates streams, and creates, edits, deletes, compacts and
// inspects their topics. A stream is a table, pre-split by partition, with four column families
// (messages, topic metadata, cursors, partition assignments); a topic is one metadata row in it,
// named by its full name "stream path:topic".
//
// Every operation runs on the caller's thread and blocks it; the client has no lock of its own, so
// any number of threads may use one client at once (its stream cache is the base's). Results are 0
// or a positive errno, or the code of a service below.
#pragma once

#include <cstdint>

#include "base/string_ref.h"
#include "stream/client/runnel_client.h"

namespace vekt::fs {

enum RunnelTimestampType : int;
class ApiCommonUserInfo;
class FidMsg;
class RunnelConfig;
class RunnelStreamDescriptor;
class RunnelTopicMetaEntry;
class TopicFeedStatInfo;
class TopicFeedStatResponse;

class RunnelAdmin : public RunnelClient {
 public:
  // A new client, or null when it could not be set up (the half-made one is closed). With `env` and
  // `userInfo` the client acts as that Java user where its operations take the client's user. The
  // caller deletes the client.
  static RunnelAdmin* GetAdmin(const RunnelConfig* config, JNIEnv_* env, _jobject* userInfo);

  RunnelAdmin(const RunnelConfig* config, int* errOut, JNIEnv_* env, _jobject* userInfo);
  // Closes the client with the calling thread's Java environment, if the process has a VM.
  ~RunnelAdmin() override;

  // Creates the stream at `streamPath` (its bytes followed by a NUL) as `userInfo` (null: the
  // thread's current user), who owns its table. The table is made unlinked, gets its families and
  // access expressions, and is linked into its directory last, so a stream is visible only once
  // complete; after a failure nothing made is undone and the table stays unlinked. EEXIST when
  // anything is at the path; EINVAL for a path without "/", a ":" in its last component or a
  // descriptor refused; EACCES when the caller's identity may not be taken. The identity taken
  // stays on the calling thread afterwards, as the table faces leave it.
  [[nodiscard]] int CreateStream(StringRef streamPath, const RunnelStreamDescriptor* desc,
                                 ApiCommonUserInfo* userInfo);

  // Creates a topic with `numFeeds` partitions (below 1: EINVAL), or with the stream's default
  // count. `ttype` NoTimestampType takes the stream's default type; outside the three types it is
  // EINVAL before anything is sent. EEXIST for a live topic of that name.
  [[nodiscard]] int32_t CreateTopic(StringRef topicFullName, int numFeeds,
                                    const RunnelTimestampType& ttype);
  [[nodiscard]] int32_t CreateTopic(StringRef topicFullName, const RunnelTimestampType& ttype);

  // Raises the topic's partition count to `numFeeds` (0: unchanged; the count never shrinks, and
  // new partitions get ids above every id the topic has) and/or sets its timestamp type
  // (NoTimestampType: unchanged). With `setUser` the row is read as the client's user. ENOENT for
  // a missing or deleted topic; EINVAL for a count above the limit or below the current one, or a
  // type outside the three.
  [[nodiscard]] int32_t EditTopic(StringRef topicFullName, bool setUser, int numFeeds,
                                  RunnelTimestampType ttype);
  // Marks the topic deleted; its rows stay. ENOENT for a missing or already deleted topic.
  [[nodiscard]] int32_t DeleteTopic(StringRef topicFullName);

  // Asks the stream service to compact the topic's log; 0 once the request was accepted. EINVAL
  // when the stream does not allow compaction, ENOENT for a missing or deleted topic, ENOSYS from
  // servers that cannot compact streams.
  [[nodiscard]] int32_t CompactTopic(StringRef topicFullName);

  // The topic's metadata row with its compaction statistics, also of a deleted topic.
  [[nodiscard]] int GetTopicMetaEntry(StringRef topicFullName, RunnelTopicMetaEntry* tentry);
  // The statistics of every partition that the tablet `fid` of the stream holds.
  [[nodiscard]] int StatFeedsOnTablet(StringRef streamName, const FidMsg& fid,
                                      TopicFeedStatResponse* tresp);
  // The statistics of one partition of a live topic; with `headOnly` only of its last sequence.
  // On success `fstat`'s partition id is `feedId`. EINVAL for a partition id that no message key
  // can hold.
  [[nodiscard]] int StatTopicFeed(StringRef topicFullName, int feedId, bool headOnly,
                                  TopicFeedStatInfo* fstat);
};

}  // namespace vekt::fs
