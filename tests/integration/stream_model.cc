/*
 * Records what producers sent and what consumer groups were handed, and turns each breach of the
 * expected order, count or placement into a line of text. A record enters through Add and gets its
 * answer through Delivered; StreamModel::Judge then compares all of them with the stored messages.
 * GroupModel follows joins, assignments, heartbeats and commits as they are reported, so that
 * Handed can judge each message at once, while its Judge looks for gaps at the end. Each model has
 * one mutex that its public methods take; methods ending in Locked expect it held, since it is not
 * recursive.
 */
#include "tests/integration/stream_model.h"

#include <algorithm>

namespace vekt::soak {
namespace {

std::string Where(int partition, int64_t offset) {
  return "partition " + std::to_string(partition) + " offset " + std::to_string(offset);
}

std::string Short(const std::string& value) {
  const std::string tag = TagOf(value);
  return tag.empty() ? "a message without a tag" : "the message of " + tag;
}

}  // namespace

// The tag excludes the colon: "w3.17:abc" gives "w3.17", while "x3:abc" and ":abc" give an empty
// string. The search for the colon comes first, so value[0] is read only when the value has a
// character.
std::string TagOf(const std::string& value) {
  const size_t colon = value.find(':');
  if (colon == std::string::npos || colon == 0 || value[0] != 'w') return {};
  return value.substr(0, colon);
}

// The reference handed out and the pointer in byTag_ both outlive later calls, because a deque
// does not move its elements when it grows at the end. A vector would leave them dangling. If a
// tag is added twice, byTag_ names the later record.
StreamRecord& StreamModel::Add(StreamRecord record) {
  const std::lock_guard lock(mutex_);
  StreamRecord& added = records_.emplace_back(std::move(record));
  byTag_[added.tag] = &added;
  return added;
}

void StreamModel::Delivered(StreamRecord& record, int err, int partition, int64_t offset) {
  const std::lock_guard lock(mutex_);
  // Later calls raise the count but leave the first answer alone; Judge reports any count other
  // than 1.
  if (record.callbacks++ > 0) return;
  record.err = err;
  record.partition = partition;
  record.offset = offset;
  if (err != 0) return;
  ++succeeded_;
  const auto [at, fresh] = highest_.try_emplace(partition, offset);
  // Callbacks may report offsets out of order: after 7, a late 5 leaves the highest at 7.
  if (!fresh) at->second = std::max(at->second, offset);
}

std::optional<StreamRecord> StreamModel::Find(const std::string& tag) {
  const std::lock_guard lock(mutex_);
  const auto found = byTag_.find(tag);
  // The record is copied while the lock is held, so the caller can read it while Delivered changes
  // the original.
  return found == byTag_.end() ? std::nullopt : std::optional(*found->second);
}

int64_t StreamModel::Highest(int partition) {
  const std::lock_guard lock(mutex_);
  const auto found = highest_.find(partition);
  return found == highest_.end() ? -1 : found->second;
}

// Works in two passes. The first walks the stored messages, checks their offsets and notes where
// each tag lies; the second walks the sent records and looks up the place that each callback
// named. The order of each producer's successes is checked last, from what the second pass
// gathered.
std::vector<std::string> StreamModel::Judge(const StoredPartitions& stored,
                                            uint64_t idempotentProducers) {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> failures;
  const auto fail = [&](std::string failure) {
    // Only the text is capped, at 20 failures; the loops and their counters run on.
    if (failures.size() < 20) failures.push_back(std::move(failure));
  };
  // Where each record's copies are, by tag.
  std::map<std::string, std::vector<std::pair<int, int64_t>>> copies;
  std::map<int, uint64_t> expiries;
  for (const auto& [partition, messages] : stored) {
    int64_t expected = 0;
    for (const StoredMessage& message : messages) {
      if (message.offset != expected) {
        fail("partition " + std::to_string(partition) + " holds offset " +
             std::to_string(message.offset) + " where " + std::to_string(expected) +
             " should be: its offsets are not contiguous from 0");
        // Picks up from the offset found, so one gap gives one failure: with 0, 1, 5, 6 the 5 is
        // reported where 2 was expected, and 6 then fits.
        expected = message.offset;
      }
      ++expected;
      if (message.value.empty()) {
        // An empty message still takes up an offset, which is why it is counted after the
        // contiguity check and then kept out of the tag lookup.
        ++expiries[partition];
        continue;
      }
      const std::string tag = TagOf(message.value);
      const auto found = byTag_.find(tag);
      if (found == byTag_.end()) {
        fail(Where(partition, message.offset) + " holds " + Short(message.value) +
             ", which nobody sent");
        continue;
      }
      if (found->second->value != message.value) {
        fail(Where(partition, message.offset) + " holds " + tag + " with another value");
      }
      // A copy with another value is noted too, so the second pass does not also call its record
      // lost.
      copies[tag].emplace_back(partition, message.offset);
    }
  }
  expiries_ = 0;
  for (const auto& [partition, count] : expiries) {
    expiries_ += count;
    // The limit holds for each partition, not for the sum: with 3 idempotent producers, two
    // partitions of 3 empty messages each pass, and expiries_ becomes 6.
    if (count > idempotentProducers) {
      fail("partition " + std::to_string(partition) + " holds " + std::to_string(count) +
           " empty messages, more than the " + std::to_string(idempotentProducers) +
           " idempotent producers could have left");
    }
  }
  // Uses the offset as an index, which fits only while offsets run from 0 without gaps. The final
  // comparison catches a shift: with 0, 1, 5 stored, asking for 2 reaches the message at 5 and
  // yields null.
  const auto at = [&](int partition, int64_t offset) -> const StoredMessage* {
    const auto messages = stored.find(partition);
    if (messages == stored.end() || offset < 0 ||
        offset >= static_cast<int64_t>(messages->second.size())) {
      return nullptr;
    }
    const StoredMessage& message = messages->second[offset];
    return message.offset == offset ? &message : nullptr;
  };
  // The offsets of each producer's successes in each partition, in the order that it sent them.
  std::map<std::pair<uint64_t, int>, std::vector<const StreamRecord*>> sequences;
  for (const StreamRecord& record : records_) {
    const auto found = copies.find(record.tag);
    const size_t count = found == copies.end() ? 0 : found->second.size();
    if (record.callbacks != 1) {
      fail("the delivery callback of " + record.tag + " ran " + std::to_string(record.callbacks) +
           " times");
    }
    // Comes before the check of err, so an idempotent record may not be stored twice even when its
    // callback reported an error.
    if (record.idempotent && count > 1) {
      fail("an idempotent producer's " + record.tag + " is stored " + std::to_string(count) +
           " times, at " + Where(found->second[0].first, found->second[0].second) + " and " +
           Where(found->second[1].first, found->second[1].second));
    }
    if (record.err != 0) {
      // An error does not prove that the record is absent, so finding it is counted and not
      // failed. A record whose callback has not run still has err -1 and also stops here, with no
      // place to check.
      if (count > 0) ++failedButStored_;
      continue;
    }
    if (count > 1) storedAgain_ += count - 1;
    if (record.asked >= 0 && record.partition != record.asked) {
      fail("the callback of " + record.tag + ", sent to partition " + std::to_string(record.asked) +
           ", named partition " + std::to_string(record.partition));
    }
    // Only the tag is compared here, as a differing value was reported in the first pass. The
    // count of copies tells a record stored elsewhere from one that is nowhere.
    const StoredMessage* message = at(record.partition, record.offset);
    if (message == nullptr) {
      fail(record.tag + " was reported stored at " + Where(record.partition, record.offset) +
           ", which is not stored" + (count > 0 ? "" : "; the record is nowhere"));
    } else if (TagOf(message->value) != record.tag) {
      fail(record.tag + " was reported stored at " + Where(record.partition, record.offset) +
           ", which holds " + Short(message->value) + (count > 0 ? "" : "; the record is nowhere"));
    }
    sequences[{record.producer, record.partition}].push_back(&record);
  }
  for (auto& [key, records] : sequences) {
    // records_ holds the order of the Add calls across all producers, so each sequence is sorted
    // by the producer's own numbering before its offsets are compared.
    std::ranges::sort(records, {}, &StreamRecord::order);
    for (size_t i = 1; i < records.size(); ++i) {
      // Equal offsets fail as well, since two records cannot share a place. Offsets 4, 9, 7 in
      // sending order fail at the 7, and the break leaves the rest of that sequence unreported.
      if (records[i]->offset <= records[i - 1]->offset) {
        fail(records[i]->tag + " was stored at " +
             Where(records[i]->partition, records[i]->offset) + ", before " + records[i - 1]->tag +
             " at offset " + std::to_string(records[i - 1]->offset) +
             ", which its producer sent first");
        break;
      }
    }
  }
  return failures;
}

uint64_t StreamModel::sent() {
  const std::lock_guard lock(mutex_);
  return records_.size();
}

uint64_t StreamModel::succeeded() {
  const std::lock_guard lock(mutex_);
  return succeeded_;
}

// Stays 0 until Judge has run, as do expiries and failedButStored.
uint64_t StreamModel::storedAgain() {
  const std::lock_guard lock(mutex_);
  return storedAgain_;
}

uint64_t StreamModel::expiries() {
  const std::lock_guard lock(mutex_);
  return expiries_;
}

uint64_t StreamModel::failedButStored() {
  const std::lock_guard lock(mutex_);
  return failedButStored_;
}

void GroupModel::ChangedLocked(Clock::time_point now) {
  // The caller may have taken `now` before it got the lock, so an older time must not move the
  // last change back.
  changed_ = std::max(changed_, now);
  // Heartbeats from before this change say nothing about whether a member has heard of it, so the
  // count starts again; heard_ is kept.
  heardSinceChange_.clear();
}

void GroupModel::Joined(uint64_t member, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  ChangedLocked(now);
  joined_[member] = now;
}

void GroupModel::Heard(uint64_t member) {
  const std::lock_guard lock(mutex_);
  ++heardSinceChange_[member];
  heard_.insert(member);
}

void GroupModel::Assigned(uint64_t member, const std::vector<int>& partitions) {
  const std::lock_guard lock(mutex_);
  const Clock::time_point now = Clock::now();
  ChangedLocked(now);
  for (const int partition : partitions) {
    // Being assigned a partition that it already holds keeps the member's first time, by which
    // Handed decides who is the older holder.
    if (holders_[partition].insert(member).second) holding_[{member, partition}] = now;
    // A partition that comes again starts from the group's cursor, not the member's last commit.
    ownCommits_.erase({member, partition});
  }
}

// Does not restart the settling time, unlike Assigned and Left. The member's own commits stay on
// record, so a commit that ends after the revocation is still matched against them.
void GroupModel::Revoked(uint64_t member, const std::vector<int>& partitions) {
  const std::lock_guard lock(mutex_);
  for (const int partition : partitions) {
    holders_[partition].erase(member);
    holding_.erase({member, partition});
  }
}

// lastReader_ may go on naming the member; Handed heeds that entry only while the member is among
// the holders. Commits under way are untouched, so their CommitEnded must still come.
void GroupModel::Left(uint64_t member) {
  const std::lock_guard lock(mutex_);
  ChangedLocked();
  for (auto& [partition, members] : holders_) members.erase(member);
  std::erase_if(holding_, [member](const auto& held) { return held.first.first == member; });
  joined_.erase(member);
  heard_.erase(member);
  std::erase_if(ownCommits_, [member](const auto& own) { return own.first.first == member; });
}

void GroupModel::CommitStarted(const std::vector<int>& partitions) {
  const std::lock_guard lock(mutex_);
  for (const int partition : partitions) {
    // A count above 0 before this commit means that two are under way at once, and the order in
    // which they land is unknown.
    if (committing_[partition]++ > 0) unsure_.insert(partition);
  }
}

// Each call must match one CommitStarted of the same partitions, or committing_ never returns to
// 0. `offsets` runs parallel to `partitions` and must be filled whenever `stored` or
// `offsetsKnown` is true; it is not read for a failed commit of unknown offsets.
void GroupModel::CommitEnded(uint64_t member, const std::vector<int>& partitions,
                             const std::vector<int64_t>& offsets, bool stored, bool offsetsKnown,
                             bool everyPosition) {
  const std::lock_guard lock(mutex_);
  for (size_t i = 0; i < partitions.size(); ++i) {
    const int partition = partitions[i];
    auto& commits = commits_[partition];
    OwnCommits& own = ownCommits_[{member, partition}];
    // Whether the commit is known to have written the offset.
    bool wrote = stored;
    if (everyPosition && offsetsKnown && own.offsets.contains(offsets[i])) {
      // If the member last committed 120 and its position is still 120, committed_ keeps what it
      // has, perhaps another member's 150, and nothing is added to ended_.
      if (own.sure) {
        // Nothing was sent: the cursor is what the last write left, whoever made it.
        commits.push_back("member " + std::to_string(member) + " sent nothing for " +
                          std::to_string(offsets[i]));
        if (commits.size() > 6) commits.pop_front();
        if (--committing_[partition] == 0) unsure_.erase(partition);
        continue;
      }
      // The member may remember the offset as committed, and send nothing, or send it.
      wrote = false;
    }
    if (offsetsKnown) {
      // A success leaves one offset; a failure adds to the set. After 100 succeeded and 120
      // failed, the set is {100, 120} and not sure, so a commit of every position at 120 may or
      // may not send.
      if (stored) own.offsets.clear();
      own.offsets.insert(offsets[i]);
      own.sure = stored;
    }
    // A failed commit may have stored its offset all the same.
    ended_[partition].emplace_back(++commitsEnded_,
                                   offsetsKnown ? std::optional(offsets[i]) : std::nullopt);
    if (!wrote) unsure_.insert(partition);
    commits.push_back("member " + std::to_string(member) + " " +
                      (wrote    ? "committed " + std::to_string(offsets[i])
                       : stored ? "committed " + std::to_string(offsets[i]) + " or sent nothing"
                                : "failed") +
                      (unsure_.contains(partition) ? " unsure" : ""));
    if (commits.size() > 6) commits.pop_front();
    // Not knowing is kept as a missing entry in committed_, which outlasts the mark in unsure_.
    // The mark goes when the last commit under way ends, so the next one that runs alone and
    // succeeds makes the offset known again.
    if (unsure_.contains(partition)) {
      committed_.erase(partition);
    } else {
      committed_[partition] = offsets[i];
    }
    if (--committing_[partition] == 0) unsure_.erase(partition);
  }
}

GroupModel::Floor GroupModel::FloorAtJoin() {
  const std::lock_guard lock(mutex_);
  Floor floor{.commitsEnded = commitsEnded_};
  for (const auto& [partition, offset] : committed_) {
    const auto holders = holders_.find(partition);
    const auto committing = committing_.find(partition);
    // A commit under way could still move the cursor, so such a partition gets no floor, just like
    // one with a holder.
    if ((holders == holders_.end() || holders->second.empty()) &&
        (committing == committing_.end() || committing->second == 0)) {
      floor.settled.emplace(partition, offset);
    }
  }
  return floor;
}

// The message is recorded before it is judged, so one that fails still counts as handed. Checks
// run in the order floor, holder, overlap, and the first failure is returned.
std::string GroupModel::Handed(uint64_t member, int partition, int64_t offset,
                               const std::string& value, const Floor& floor,
                               Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  ++count_;
  handed_[partition].emplace(offset, value);
  const std::string where = "group " + name_ + " member " + std::to_string(member) +
                            " was handed " + Where(partition, offset);
  if (const auto found = floor.settled.find(partition);
      found != floor.settled.end() && offset < found->second) {
    const auto& ended = ended_[partition];
    const bool movedBack = std::ranges::any_of(ended, [&](const auto& commit) {
      // With a floor of 120 and offset 100 handed, a later commit of 100 or less, or of an unknown
      // offset, explains it. A later commit of 110 does not, since reading on from 110 cannot give
      // 100.
      return commit.first > floor.commitsEnded && (!commit.second || *commit.second <= offset);
    });
    if (movedBack) {
      ++excused_;
    } else {
      std::string commits;
      for (const std::string& commit : commits_[partition]) commits += "; " + commit;
      return where + ", though a commit of offset " + std::to_string(found->second) +
             " had returned 0 before it joined, and no commit that ended since may have stored " +
             "an offset as low; the partition's last commits" + commits;
    }
  }
  const std::set<uint64_t>& holders = holders_[partition];
  if (!holders.contains(member)) return where + ", a partition that it does not hold";
  if (const auto last = lastReader_.find(partition);
      last != lastReader_.end() && last->second != member && holders.contains(last->second)) {
    ++overlaps_;
    // The one of the two that held the partition first is the one that has not heard.
    const uint64_t other = last->second;
    // Both members are in holders_ here, and holding_ gains and loses its entries together with
    // it, so these lookups find real times.
    const bool older = holding_[{member, partition}] <= holding_[{other, partition}];
    if (const std::string why =
            ShouldHaveHeardLocked(older ? member : other, older ? other : member, partition, now);
        !why.empty()) {
      return where + ", which member " + std::to_string(other) + " read last and still holds, " +
             why + "; holders" + HoldersLocked();
    }
  }
  // Not reached after a failure, so the other member stays the last reader and the next message is
  // judged against it again.
  lastReader_[partition] = member;
  return {};
}

std::string GroupModel::ShouldHaveHeardLocked(uint64_t member, uint64_t other, int partition,
                                              Clock::time_point now) {
  const auto millis = [](Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  // A `now` taken before the latest change gives a negative difference and also counts as still
  // settling.
  if (now - changed_ <= kHeartbeatInterval) return {};
  const std::string since = millis(now - changed_) +
                            " ms after the group's last join, leave or assignment, while member " +
                            std::to_string(member) + " still held partition " +
                            std::to_string(partition) + " that member " + std::to_string(other) +
                            " was given";
  if (const auto heard = heardSinceChange_.find(member);
      heard != heardSinceChange_.end() && heard->second >= kHeardBeats) {
    return since + ", though the servers had had " + std::to_string(heard->second) +
           " of its heartbeats since";
  }
  if (const auto joined = joined_.find(member);
      !heard_.contains(member) && joined != joined_.end() && now - joined->second > kDeaf) {
    return since + ", though the servers had had none of its heartbeats in the " +
           millis(now - joined->second) + " ms since it joined";
  }
  // A member heard at some time, but fewer than kHeardBeats times since the change, is not blamed:
  // its heartbeats may be getting lost.
  return {};
}

bool GroupModel::Settled(int partitions) {
  const std::lock_guard lock(mutex_);
  for (int partition = 0; partition < partitions; ++partition) {
    // A partition whose holders have all gone keeps an empty set, so the size is checked as well
    // as the entry.
    const auto found = holders_.find(partition);
    if (found == holders_.end() || found->second.size() != 1) return false;
  }
  return true;
}

std::string GroupModel::Holders() {
  const std::lock_guard lock(mutex_);
  return HoldersLocked();
}

std::string GroupModel::HoldersLocked() {
  std::string text;
  for (const auto& [partition, members] : holders_) {
    text += " " + std::to_string(partition) + ":";
    for (const uint64_t member : members) text += " " + std::to_string(member);
    // May add an empty entry to handed_, which does not disturb the loop, as that runs over
    // holders_.
    const auto& handed = handed_[partition];
    text += " (" + std::to_string(handed.size()) + " offsets handed, the highest " +
            std::to_string(handed.empty() ? -1 : handed.rbegin()->first) + ");";
  }
  return text.empty() ? " none" : text;
}

std::vector<std::string> GroupModel::Judge(const StoredPartitions& stored) {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> failures;
  for (const auto& [partition, messages] : stored) {
    const auto& handed = handed_[partition];
    // Empty messages are not skipped: the group must have been handed those too. Only the first
    // failure of this loop is reported for each partition.
    for (const StoredMessage& message : messages) {
      const auto found = handed.find(message.offset);
      if (found == handed.end()) {
        failures.push_back("group " + name_ + " was never handed " +
                           Where(partition, message.offset) + ", " + Short(message.value));
        break;
      }
      if (found->second != message.value) {
        failures.push_back("group " + name_ + " was handed " + Where(partition, message.offset) +
                           " as " + Short(found->second) + ", which holds " + Short(message.value));
        break;
      }
    }
    for (const auto& [offset, value] : handed) {
      // The size serves as the partition's end, which holds when offsets run from 0 without gaps,
      // as StreamModel::Judge checks.
      if (offset >= static_cast<int64_t>(messages.size())) {
        failures.push_back("group " + name_ + " was handed " + Where(partition, offset) +
                           ", beyond the partition's end");
        break;
      }
    }
  }
  return failures;
}

bool GroupModel::HandedAll(const std::map<int, int64_t>& ends) {
  const std::lock_guard lock(mutex_);
  for (const auto& [partition, end] : ends) {
    const auto& handed = handed_[partition];
    // `end` is one past the last offset, and repeats count once because handed_ is keyed by
    // offset. For an end of 3, {0, 1} is too few, and {0, 1, 5} has the size but lacks offset 2,
    // which the next check finds.
    if (end > 0 && static_cast<int64_t>(handed.size()) < end) return false;
    if (end > 0 && !handed.contains(end - 1)) return false;
  }
  return true;
}

// Counts every handing, repeats included, so it can exceed the number of distinct offsets.
uint64_t GroupModel::handed() {
  const std::lock_guard lock(mutex_);
  return count_;
}

uint64_t GroupModel::overlaps() {
  const std::lock_guard lock(mutex_);
  return overlaps_;
}

uint64_t GroupModel::excused() {
  const std::lock_guard lock(mutex_);
  return excused_;
}

}  // namespace vekt::soak
