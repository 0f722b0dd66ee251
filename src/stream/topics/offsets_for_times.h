// Offsets for times: for each partition and a time, the offset of the partition's first message
// whose timestamp is at or after the time, with that timestamp. The stream service's time index
// finds the first message row put at or after the time; the rows are read one at a time from
// there until one holds such a message. A partition with none is answered with its end, if the
// client buffers the partition, else with -1.
//
// A pass settles what it can and leaves the entries worth asking again: a stream that does not
// open, a topic or partition not there yet. The public form repeats passes with growing pauses
// within the caller's budget. Reentrant; blocking.
#pragma once

#include <cstdint>
#include <vector>

namespace vekt::fs {

class RunnelClient;
class RunnelTopicFeed;
struct MessageRowFields;

// One partition's question and where its answers go, all in the caller's storage.
struct FeedOffset {
  FeedOffset(RunnelTopicFeed* feed, const int64_t* time, int64_t* outOffset, int64_t* outTime,
             int* outErr)
      : feed_(feed), time_(time), outOffset_(outOffset), outTime_(outTime), outErr_(outErr) {}

  RunnelTopicFeed* feed_;
  const int64_t* time_;
  int64_t* outOffset_;
  int64_t* outTime_;  // may be null
  int* outErr_;
};

// What one decoded message row of the time index says of the question at `time`: the offset and
// timestamp of its first message at or after the time; that the next row must be read; or, for a
// row put before the time, that the server's index did not honour the time. Reads nothing but
// the row.
struct TimeAnswer {
  enum Kind { kFound, kNextRow, kRowTooOld } kind;
  int64_t offset = -1;
  int64_t time = -1;
};
TimeAnswer AnswerFromRow(const MessageRowFields& row, int64_t time);

// One pass: writes each entry's status (and answers) and erases the entries it settled.
void OffsetsForTimes(RunnelClient& client, std::vector<FeedOffset>& feedOffsets);

// Partition i asked at `times[i]`, answered in slot i of the outputs (`outTimes` may be null).
// ETIME when the budget of `timeoutMs` ran out with partitions pending, each holding the status of
// its last pass; else the first status that is not 0, or 0. The first pass always runs.
[[nodiscard]] int OffsetsForTimes(RunnelClient& client, RunnelTopicFeed** feeds, uint32_t numFeeds,
                                  int timeoutMs, const int64_t* times, int64_t* outOffsets,
                                  int64_t* outTimes, int* outErrors);

}  // namespace vekt::fs
