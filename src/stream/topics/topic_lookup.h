// Reads of a stream's topic rows by key: any number in one get of the stream's table, projected to
// the topic document, each decoded into an entry with a status of its own; and the read of a
// topic's compaction row. Every read works in an arena of its own, released before it returns.
// Reentrant; blocking.
#pragma once

#include <vector>

#include "base/string_ref.h"

namespace vekt::fs {

class RunnelClient;
class RunnelStreamInfo;
class RunnelTopicMetaEntry;

// Reads the rows of `topicKeys` (`nTopics` of them) into `topicEntries`, `topicNames` being their
// topics' names in the same order (needed with `populateMaxSeqNum`; else may be null). With
// `setUser` the get acts as the client's user when it has one. The result is the get's as a whole:
// when it fails, every status is that error and no entry changes. Else `retErrs[i]` is 0 for an
// entry filled, the get's error for the row, ENOENT for no row, or EIO for a row that holds no
// topic document; such entries are left as they were. With `populateMaxSeqNum`, `unsettled` (if
// given) receives per key the positions of the partitions whose maxima the tablets did not give.
[[nodiscard]] int LookupTopicMetaEntries(RunnelClient& client, RunnelStreamInfo* sinfo,
                                         bool setUser, const StringRef* topicKeys,
                                         const StringRef* topicNames, int nTopics,
                                         bool populateMaxSeqNum, RunnelTopicMetaEntry* topicEntries,
                                         int* retErrs,
                                         std::vector<std::vector<int>>* unsettled = nullptr);

// One row: its status, which is the whole get's error when that failed. `topicName` may be empty.
[[nodiscard]] int LookupTopicMetaEntry(RunnelClient& client, RunnelStreamInfo* sinfo, bool setUser,
                                       StringRef topicKey, StringRef topicName,
                                       bool populateMaxSeqNum, RunnelTopicMetaEntry* topicEntry);

// LookupTopicMetaEntries as the client's user, tracing a failure of the whole get.
[[nodiscard]] int GetTopicMetaEntries(RunnelClient& client, RunnelStreamInfo* sinfo,
                                      const StringRef* topicKeyArray, const StringRef* topicNames,
                                      int nTopics, bool populateMaxSeqNum,
                                      RunnelTopicMetaEntry* entries, int* errList,
                                      std::vector<std::vector<int>>* unsettled = nullptr);

// Fills the compaction progress of `topicEntry`, whose partitions are known, from the topic's
// compaction row under `topicKey`: one status per partition, with what the row says of it. Only a
// failed get is an error; a missing row, or statistics missing or unreadable, leave the statuses
// with their partition ids alone.
[[nodiscard]] int LookupLcStats(RunnelClient& client, RunnelStreamInfo* sinfo, StringRef topicKey,
                                StringRef topicName, RunnelTopicMetaEntry* topicEntry);

}  // namespace vekt::fs
