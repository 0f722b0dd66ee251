/*
 * Carries a stream soak's C API callbacks and polls into the state that its checks read. A send's
 * callback reports to the model and then counts down, so that whoever waits for the sends finds
 * their outcomes recorded. Rebalance callbacks turn the partitions into ids and pass them to the
 * member and its group under the member's mutex. Polling copies one record into a plain value;
 * what does not fit is left as text in `wrong`, not thrown.
 */
#include "tests/integration/stream_calls.h"

#include <algorithm>

#include "tests/integration/run.h"

namespace vekt::soak {

void Countdown::Add(int n) {
  const std::lock_guard lock(mutex_);
  left_ += n;
}

void Countdown::Done() {
  const std::lock_guard lock(mutex_);
  // Notifying under the mutex keeps a waiter from returning before this call has finished with the
  // condition variable.
  if (--left_ == 0) zero_.notify_all();
}

void Countdown::Wait() {
  std::unique_lock lock(mutex_);
  zero_.wait(lock, [&] { return left_ <= 0; });
}

void RecordDone(int32_t err, streams_producer_record_t, int partition, int64_t offset, void* ctx) {
  auto* outgoing = static_cast<Outgoing*>(ctx);
  outgoing->model->Delivered(*outgoing->record, err, partition, offset);
  ++*outgoing->callbacks;
  // Last, because this may release the waiter: the model and the callback count must be up to date
  // by then.
  outgoing->pending->Done();
}

// Unreadable partitions and those of another topic are left out of the result; `wrong` keeps only
// the latest complaint and is untouched if there is none.
std::vector<int> IdsOf(streams_topic_partition_t* tps, uint32_t count, const std::string& topic,
                       std::string* wrong) {
  std::vector<int> ids;
  for (uint32_t i = 0; i < count; ++i) {
    char* name = nullptr;
    int id = -1;
    if (streams_topic_partition_get_topic_name(tps[i], &name) != 0 ||
        streams_topic_partition_get_partition_id(tps[i], &id) != 0) {
      *wrong = "a partition of a rebalance callback does not read";
      continue;
    }
    if (name == nullptr || topic != name) {
      *wrong = "a rebalance callback named the topic " + std::string(name ? name : "(null)");
      continue;
    }
    ids.push_back(id);
  }
  return ids;
}

void MemberAssigned(streams_topic_partition_t* tps, uint32_t count, void* ctx) {
  auto* member = static_cast<Member*>(ctx);
  const std::lock_guard lock(member->mutex);
  const std::vector<int> ids = IdsOf(tps, count, member->topic, &member->wrong);
  for (const int id : ids) {
    // `held` stays free of duplicates while `fresh` takes each id: holding {0, 1} and assigned {1,
    // 2}, the member holds {0, 1, 2} and `fresh` gains 1 and 2.
    if (std::ranges::find(member->held, id) == member->held.end()) member->held.push_back(id);
    member->fresh.push_back(id);
  }
  member->group->Assigned(member->id, ids);
}

void MemberRevoked(streams_topic_partition_t* tps, uint32_t count, void* ctx) {
  auto* member = static_cast<Member*>(ctx);
  const std::lock_guard lock(member->mutex);
  const std::vector<int> ids = IdsOf(tps, count, member->topic, &member->wrong);
  // An id that is not held is passed over here, yet the group still hears of it; `fresh` is not
  // touched.
  for (const int id : ids) std::erase(member->held, id);
  member->group->Revoked(member->id, ids);
}

Polled Poll(streams_consumer_t consumer, uint64_t timeoutMs) {
  Polled polled;
  streams_consumer_record_t* records = nullptr;
  uint32_t count = 0;
  polled.err = streams_consumer_poll(consumer, timeoutMs, &records, &count);
  // An empty poll still carries its error code to the caller.
  if (count == 0) return polled;
  if (count != 1 || records == nullptr) {
    polled.wrong = "a poll handed out " + std::to_string(count) + " records";
    return polled;
  }
  streams_consumer_record_t record = records[0];
  polled.record = true;
  uint32_t messages = 0;
  streams_topic_partition_t tp = nullptr;
  char* name = nullptr;
  if (streams_consumer_record_get_error(record, &polled.recordErr) != 0 ||
      streams_consumer_record_get_message_count(record, &messages) != 0 ||
      streams_consumer_record_get_topic_partition(record, &tp) != 0 ||
      streams_topic_partition_get_topic_name(tp, &name) != 0 ||
      streams_topic_partition_get_partition_id(tp, &polled.partition) != 0) {
    polled.wrong = "a polled record does not read";
  } else if (messages > 1) {
    // A record without messages is no complaint: `record` is set, `message` stays false and
    // `recordErr` tells the rest.
    polled.wrong = "a polled record holds " + std::to_string(messages) + " messages";
  } else if (messages == 1) {
    polled.topic = name != nullptr ? name : "";
    void* value = nullptr;
    uint32_t size = 0;
    if (streams_msg_get_value(record, 0, &value, &size) != 0 ||
        streams_msg_get_offset(record, 0, &polled.offset) != 0) {
      polled.wrong = "a polled message does not read";
    } else {
      polled.message = true;
      // Copied by size, so zero bytes survive, and before the record is destroyed below.
      polled.value.assign(static_cast<const char*>(value), size);
    }
  }
  // Reached from each branch above, so a record that does not read is destroyed too; a failure
  // here replaces the earlier complaint.
  if (const int err = streams_consumer_record_destroy(record); err != 0) {
    polled.wrong = Describe("record destroy", err);
  }
  return polled;
}

}  // namespace vekt::soak
