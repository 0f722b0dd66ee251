// What the stream soak sent and what became of it: every record with the answer of its delivery
// callback, what each consumer group was handed, and the judgement of both against the messages
// that a reader without a group finds stored once the cluster is healthy.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vekt::soak {

// One record as a producer sent it. Its value starts with its tag, "w<worker>.<n>:", so that a
// message read back names the record it came from.
struct StreamRecord {
  std::string tag;
  std::string value;
  int asked = -1;         // The partition the record named; -1 leaves it to the producer.
  uint64_t producer = 0;  // The producer that sent it, numbered across the run.
  uint64_t order = 0;     // Its place among that producer's sends.
  bool idempotent = false;
  // What the delivery callback said, once it has been called.
  int callbacks = 0;
  int err = -1;
  int partition = -1;
  int64_t offset = -1;
};

// A message as a reader found it.
struct StoredMessage {
  int64_t offset = -1;
  std::string value;
};

using StoredPartitions = std::map<int, std::vector<StoredMessage>>;  // By partition id.

// The tag at the start of a message's value; empty if it has none.
std::string TagOf(const std::string& value);

// Every record sent. Thread-safe; the records stay where they are until the model goes.
class StreamModel {
 public:
  StreamRecord& Add(StreamRecord record);
  // The delivery callback of a record: counted, and its first answer kept.
  void Delivered(StreamRecord& record, int err, int partition, int64_t offset);

  // Judges what is stored: each partition's messages from its first offset on, which must be 0
  // and rise by one; every record whose callback reported success at the partition and offset that
  // it named, with its value; no message that nobody sent; no record of an idempotent producer
  // twice; and each producer's records of a partition in the order that it sent them, whatever
  // its flushers (every producer keeps that order). An empty message is the mark by which a closing
  // idempotent producer gives up its id, one in each partition, at most `idempotentProducers` of
  // them. Returns the failures, and counts what a plain producer stored again and what failed but
  // was stored.
  std::vector<std::string> Judge(const StoredPartitions& stored, uint64_t idempotentProducers);

  // The record with the tag, as it stands.
  std::optional<StreamRecord> Find(const std::string& tag);

  // The highest offset that a callback has reported stored in the partition; -1 for none.
  int64_t Highest(int partition);

  uint64_t sent();
  uint64_t succeeded();
  uint64_t storedAgain();      // Copies of a plain producer's records beyond the first.
  uint64_t failedButStored();  // Records whose callback reported an error, found stored.
  uint64_t expiries();         // The empty messages of closing idempotent producers.

 private:
  std::mutex mutex_;  // Guards the rest.
  std::deque<StreamRecord> records_;
  std::map<std::string, StreamRecord*> byTag_;
  std::map<int, int64_t> highest_;
  uint64_t succeeded_ = 0, storedAgain_ = 0, failedButStored_ = 0, expiries_ = 0;
};

// What one consumer group was handed, by its members, numbered across the run. Thread-safe.
class GroupModel {
 public:
  using Clock = std::chrono::steady_clock;

  // A member hears of a rebalance with its next heartbeat, so a heartbeat interval after the
  // group's last join, leave or assignment no two members read one partition. Under faults a
  // heartbeat may not come back: two members reading one partition then fail the run when the
  // older holder is one that the servers have heard `kHeardBeats` heartbeats of since, or one
  // they have never heard although it joined `kDeaf` before.
  static constexpr Clock::duration kHeartbeatInterval = std::chrono::seconds(1);
  static constexpr int kHeardBeats = 3;
  static constexpr Clock::duration kDeaf = 4 * kHeartbeatInterval;

  explicit GroupModel(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }

  // A member has joined: its subscription is on its way to the group.
  void Joined(uint64_t member, Clock::time_point now = Clock::now());
  // A heartbeat of the member has reached the servers.
  void Heard(uint64_t member);
  // The partitions that a member's rebalance callbacks gave it or took from it.
  void Assigned(uint64_t member, const std::vector<int>& partitions);
  void Revoked(uint64_t member, const std::vector<int>& partitions);
  // The member is gone: it holds nothing any more.
  void Left(uint64_t member);
  // A commit of the partitions begins, and ends with `offsets` committed, or with an error; a
  // commit of every position names no offsets for the partitions of which nothing was read. The
  // last commit to end holds, unless two of a partition were under way at once, or one failed:
  // then nobody knows which offset is stored until the next. A commit of every position sends
  // nothing for a partition whose position is the offset that its member last committed: it
  // leaves the cursor as it finds it, which may be another member's since. After a failed commit
  // the member may remember either offset, and such a commit may send its offset or nothing.
  void CommitStarted(const std::vector<int>& partitions);
  void CommitEnded(uint64_t member, const std::vector<int>& partitions,
                   const std::vector<int64_t>& offsets, bool stored, bool offsetsKnown = true,
                   bool everyPosition = false);
  // Where a member that joins now may start: the offsets that the group reads on from, where
  // commits leave them known and nobody holds the partition (a member that still holds one may yet
  // commit an offset below another's, as an old holder does that has not heard of the new one),
  // and how many commits had ended by then.
  struct Floor {
    std::map<int, int64_t> settled;  // By partition.
    uint64_t commitsEnded = 0;
  };
  Floor FloorAtJoin();

  // A message handed to a member, with the floor of when it joined, at `now`. Returns what is wrong
  // with it: an offset before one committed, a partition that the member does not hold, or one
  // that another member read last and still holds once the group has settled (see
  // kHeartbeatInterval). An offset below
  // the floor is excused where a commit that ended after the join may have moved the cursor back
  // to it or below: the member's cursor is read after it joins, and the group hands a partition
  // on before its old holder has heard, so the old holder's commit of a lower offset, or the next
  // holder's, may land first. One that another member read last and still holds is counted
  // while the group settles: during a rebalance the old holder may hand out what it fetched
  // before it hears of the new one.
  std::string Handed(uint64_t member, int partition, int64_t offset, const std::string& value,
                     const Floor& floor, Clock::time_point now = Clock::now());

  // Whether every partition of `partitions` has exactly one holder among the members.
  bool Settled(int partitions);
  // The partitions with their holders and how much of each was handed, for messages.
  std::string Holders();

  // Every stored message was handed to the group at least once, and each as it is stored.
  std::vector<std::string> Judge(const StoredPartitions& stored);
  // Whether the group was handed every stored message of the partitions, to their ends.
  bool HandedAll(const std::map<int, int64_t>& ends);

  uint64_t handed();
  uint64_t overlaps();
  uint64_t excused();  // Offsets handed below the floor that a later commit may have left.

 private:
  void ChangedLocked(Clock::time_point now = Clock::now());
  std::string HoldersLocked();
  // Why `member`, which holds `partition` with `other`, should have heard that it does; empty if
  // it may not have.
  std::string ShouldHaveHeardLocked(uint64_t member, uint64_t other, int partition,
                                    Clock::time_point now);

  const std::string name_;
  std::mutex mutex_;             // Guards the rest.
  Clock::time_point changed_{};  // The last join, leave or assignment.
  std::map<uint64_t, Clock::time_point> joined_;
  std::map<uint64_t, int> heardSinceChange_;  // Heartbeats by member since `changed_`.
  std::set<uint64_t> heard_;                  // Members whose heartbeats the servers have had.
  std::map<std::pair<uint64_t, int>, Clock::time_point> holding_;  // By member and partition.
  std::map<int, std::set<uint64_t>> holders_;  // By partition: the members that hold it.
  std::map<int, uint64_t> lastReader_;         // By partition.
  std::map<int, int64_t> committed_;
  // By member and partition, since the partition came to it: the offsets that the member may
  // remember as its last commit, the one of its last commit that returned 0 and those of the
  // failed ones since, any of which may have been stored.
  struct OwnCommits {
    std::set<int64_t> offsets;
    bool sure = false;  // one offset, of a commit that returned 0
  };
  std::map<std::pair<uint64_t, int>, OwnCommits> ownCommits_;
  std::map<int, int> committing_;  // Commits under way, by partition.
  std::set<int> unsure_;           // Partitions whose commits under way crossed, or one failed.
  std::map<int, std::deque<std::string>> commits_;  // By partition: the last few, for messages.
  // By partition, the commits that ended, with their place among all that ended (from 1) and the
  // offset that they may have stored; none where that is not known.
  std::map<int, std::vector<std::pair<uint64_t, std::optional<int64_t>>>> ended_;
  uint64_t commitsEnded_ = 0;
  std::map<int, std::map<int64_t, std::string>> handed_;  // By partition and offset: the value.
  uint64_t count_ = 0, overlaps_ = 0, excused_ = 0;
};

}  // namespace vekt::soak
