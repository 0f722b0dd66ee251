// What a consumer hands out: the records of a poll with their messages, and the assignment lists
// of consumer groups. Every pointer given out points into the record's result set or into the
// entry; nothing is copied but the partition ids of an assignment.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/streams/refuse.h"
#include "stream/consumer/feed/feed_buffer.h"
#include "stream/consumer/results/assign_info.h"
#include "stream/consumer/results/result_set.h"
#include "stream/topics/topic_feed.h"
#include "vekt/streams.h"

using namespace vekt::fs;               // NOLINT(google-build-using-namespace)
using namespace vekt::fs::streams_api;  // NOLINT(google-build-using-namespace)

namespace {

using AssignList = std::vector<AssignInfo*>;

// Tests for the consumer kind, so the handle of a producer record gives null here although both
// are called records.
ListenerResultSetFeed* AsRecord(const void* handle) {
  return AsHandle<ListenerResultSetFeed>(handle, RunnelMagic::kConsumerRecord);
}

// The checks that follow the message getters' own: the record's kind, then the index.
int CheckMessage(const void* cr, uint32_t index, const ListenerResultSetFeed** out) {
  *out = AsRecord(cr);
  if (*out == nullptr) return Refuse("Invalid streams_consumer_record_t\n");
  // The index is unsigned, so one upper bound is enough: with 3 messages 0 to 2 pass and 3 is
  // refused, and a record with no messages refuses any index.
  if (index >= (*out)->getMessageCount()) return Refuse("Invalid message index\n");
  return 0;
}

// The getters of a message's key or value: the record, the two outputs, the record's kind, the
// index.
int32_t GetBytes(const void* cr, uint32_t index, void** bytes, uint32_t* size,
                 const char* bytesLine, const char* sizeLine,
                 void (ListenerResultSetFeed::*get)(uint32_t, const char**, uint32_t*) const) {
  // bytesLine and sizeLine let the key and value getters share these checks while each prints its
  // own text. The outputs are tested before the handle is looked up, so a null output is reported
  // first even when the record is invalid too.
  if (cr == nullptr) return Refuse("consumer record is NULL\n");
  if (bytes == nullptr) return Refuse(bytesLine);
  if (size == nullptr) return Refuse(sizeLine);
  const ListenerResultSetFeed* r = nullptr;
  if (const int err = CheckMessage(cr, index, &r)) return err;
  // The getter fills a const char* while the C signature wants a void*, so the pointer passes
  // through this local. The size is written straight to the caller's output.
  const char* at = nullptr;
  (r->*get)(index, &at, size);
  *bytes = const_cast<char*>(at);
  return 0;
}

// The entry at `index`; null for an index outside the list or a slot already destroyed.
AssignInfo* EntryAt(const void* list, int index) {
  // The list is the vector itself behind an opaque pointer. Unlike a record handle it is not
  // looked up in the table of live handles, so callers must test it for null first and pass a list
  // that has not been destroyed.
  const auto& entries = *static_cast<const AssignList*>(list);
  // With 2 entries, 0 and 1 pass, while -1 and 2 give null.
  if (index < 0 || static_cast<size_t>(index) >= entries.size()) return nullptr;
  // A destroyed slot holds null, so the getters refuse it with the same line as an index out of
  // range.
  return entries[static_cast<size_t>(index)];
}

// The getters of a text of an entry: the list, the two outputs, then the index.
int32_t GetText(const void* list, int index, const char** text, uint32_t* size,
                const char* textLine, const char* sizeLine,
                void (AssignInfo::*get)(const char**, uint32_t*) const) {
  // This test must come before EntryAt, which dereferences the list without looking.
  if (list == nullptr) return Refuse("assign info is NULL\n");
  if (text == nullptr) return Refuse(textLine);
  if (size == nullptr) return Refuse(sizeLine);
  const AssignInfo* entry = EntryAt(list, index);
  if (entry == nullptr) return Refuse("index is Invalid\n");
  (entry->*get)(text, size);
  return 0;
}

}  // namespace

extern "C" {

int32_t streams_consumer_record_get_topic_partition(const streams_consumer_record_t cr,
                                                    streams_topic_partition_t* tp) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (cr == nullptr) return Refuse("consumer record is NULL\n");
    if (tp == nullptr) return Refuse("topic partition is NULL\n");
    const ListenerResultSetFeed* r = AsRecord(cr);
    if (r == nullptr) return Refuse("Invalid streams_consumer_record_t\n");
    // The partition is taken from the feed buffer when the record has one, and from the record's
    // own feed otherwise.
    vekt::fs::RunnelTopicFeed* feed =
        r->feedBuffer() != nullptr ? r->feedBuffer()->feedInfo_ : r->topicFeed();
    *tp = feed->Handle();
    return 0;
  });
}

// This is the same count that CheckMessage tests an index against, so a loop from 0 up to but not
// including it stays in range for the message getters.
int32_t streams_consumer_record_get_message_count(const streams_consumer_record_t cr,
                                                  uint32_t* num_msgs) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (cr == nullptr) return Refuse("consumer record is NULL\n");
    if (num_msgs == nullptr) return Refuse("num msg is NULL\n");
    const ListenerResultSetFeed* r = AsRecord(cr);
    if (r == nullptr) return Refuse("Invalid streams_consumer_record_t\n");
    *num_msgs = r->getMessageCount();
    return 0;
  });
}

// Two errors must be kept apart: the return value says whether the call worked, *error what the
// record carries. A call can return 0 and still deliver a non-zero *error.
int32_t streams_consumer_record_get_error(const streams_consumer_record_t cr, int* error) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (cr == nullptr) return Refuse("consumer record is NULL\n");
    if (error == nullptr) return Refuse("error is NULL\n");
    const ListenerResultSetFeed* r = AsRecord(cr);
    if (r == nullptr) return Refuse("Invalid streams_consumer_record_t\n");
    *error = r->error();
    return 0;
  });
}

// Pointers from the message getters lead into the result set, so the caller must be done with
// them, or have copied the bytes, before destroying the record.
int32_t streams_consumer_record_destroy(streams_consumer_record_t cr) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (cr == nullptr) return Refuse("consumer record is NULL\n");
    ListenerResultSetFeed* r = AsRecord(cr);
    if (r == nullptr) return Refuse("Invalid streams_consumer_record_t\n");
    // Its handle ends here; the set goes with its last record, and with it this one.
    r->InvalidateMagic();
    // May free the set and r with it, so the handle has to be ended before this line and r must
    // not be used after it.
    r->parentResultSet()->DecRefCount();
    return 0;
  });
}

// The key is not a copy: the caller must not free it, and it may not outlive the record.
int32_t streams_msg_get_key(const streams_consumer_record_t cr, uint32_t msg_index, void** key,
                            uint32_t* key_size) {
  return kStreamsApi.Run([&]() -> int32_t {
    return GetBytes(cr, msg_index, key, key_size, "key is NULL\n", "key size is NULL\n",
                    &ListenerResultSetFeed::GetMsgKey);
  });
}

int32_t streams_msg_get_value(const streams_consumer_record_t cr, uint32_t msg_index, void** value,
                              uint32_t* value_size) {
  return kStreamsApi.Run([&]() -> int32_t {
    return GetBytes(cr, msg_index, value, value_size, "value is NULL\n", "value size is NULL\n",
                    &ListenerResultSetFeed::GetMsgValue);
  });
}

int32_t streams_msg_get_offset(const streams_consumer_record_t cr, uint32_t msg_index,
                               int64_t* offset) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (cr == nullptr) return Refuse("consumer record is NULL\n");
    if (offset == nullptr) return Refuse("offset is NULL\n");
    const ListenerResultSetFeed* r = nullptr;
    if (const int err = CheckMessage(cr, msg_index, &r)) return err;
    r->GetMsgOffset(msg_index, offset);
    return 0;
  });
}

// ts_type is optional and may be null, while a null timestamp is refused.
int32_t streams_msg_get_timestamp(const streams_consumer_record_t cr, uint32_t msg_index,
                                  int64_t* timestamp, int* ts_type) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (cr == nullptr) return Refuse("consumer record is NULL\n");
    if (timestamp == nullptr) return Refuse("timestamp is NULL\n");
    const ListenerResultSetFeed* r = nullptr;
    if (const int err = CheckMessage(cr, msg_index, &r)) return err;
    int32_t type = 0;
    // The getter receives null when the caller does not want the type. Otherwise it writes to the
    // int32_t local, which is then assigned to the caller's int.
    r->GetMsgTimestamp(msg_index, timestamp, ts_type != nullptr ? &type : nullptr);
    if (ts_type != nullptr) *ts_type = type;
    return 0;
  });
}

int32_t streams_msg_get_producer(const streams_consumer_record_t cr, uint32_t msg_index,
                                 char** producer) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (cr == nullptr) return Refuse("consumer record is NULL\n");
    // This output is named as the value's is.
    if (producer == nullptr) return Refuse("value is NULL\n");
    const ListenerResultSetFeed* r = nullptr;
    if (const int err = CheckMessage(cr, msg_index, &r)) return err;
    // An empty name is given out as a null pointer with return value 0, so null here means that
    // the message names no producer, not that the call failed.
    StringRef name;
    r->GetMsgProducer(msg_index, &name);
    *producer = name.empty() ? nullptr : const_cast<char*>(name.data());
    return 0;
  });
}

// The text belongs to the entry, so it is gone once streams_assign_info_destroy has run for this
// index or the whole list has been destroyed.
int32_t streams_assign_info_get_stream(const streams_assign_list_t list, int index,
                                       const char** stream, uint32_t* stream_size) {
  return kStreamsApi.Run([&]() -> int32_t {
    return GetText(list, index, stream, stream_size, "stream is NULL\n", "stream_size is NULL\n",
                   &AssignInfo::GetStream);
  });
}

int32_t streams_assign_info_get_topic(const streams_assign_list_t list, int index,
                                      const char** topic, uint32_t* topic_size) {
  return kStreamsApi.Run([&]() -> int32_t {
    return GetText(list, index, topic, topic_size, "topic is NULL\n", "topic_size is NULL\n",
                   &AssignInfo::GetTopic);
  });
}

int32_t streams_assign_info_get_groupid(const streams_assign_list_t list, int index,
                                        const char** group, uint32_t* group_size) {
  return kStreamsApi.Run([&]() -> int32_t {
    return GetText(list, index, group, group_size, "group is NULL\n", "group_size is NULL\n",
                   &AssignInfo::GetGroupId);
  });
}

// As with consumer records, *error is what the entry carries, while the return value only covers
// the arguments of this call.
int32_t streams_assign_info_get_error(const streams_assign_list_t list, int index, int* error) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (list == nullptr) return Refuse("assign info is NULL\n");
    if (error == nullptr) return Refuse("error is NULL\n");
    const AssignInfo* entry = EntryAt(list, index);
    if (entry == nullptr) return Refuse("index is Invalid\n");
    int32_t err = 0;
    entry->GetErr(&err);
    *error = err;
    return 0;
  });
}

// The number is also the exclusive upper bound for consumerIndex in
// streams_assign_info_get_assignment.
int32_t streams_assign_info_get_num_consumers(const streams_assign_list_t list, int index,
                                              int* num_consumers) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (list == nullptr) return Refuse("assign info is NULL\n");
    if (num_consumers == nullptr) return Refuse("num_consumers is NULL\n");
    const AssignInfo* entry = EntryAt(list, index);
    if (entry == nullptr) return Refuse("index is Invalid\n");
    int32_t n = 0;
    entry->GetNumListeners(&n);
    *num_consumers = n;
    return 0;
  });
}

// The array and its names stay with the entry and must not be freed by the caller, unlike the
// partition ids from streams_assign_info_get_assignment. Both outputs are written only once the
// entry has been found.
int32_t streams_assign_info_list_consumers(const streams_assign_list_t list, int index,
                                           char*** consumers, int* num_consumers) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (list == nullptr) return Refuse("assign info is NULL\n");
    if (consumers == nullptr) return Refuse("consumers is NULL\n");
    if (num_consumers == nullptr) return Refuse("num_consumers is NULL\n");
    const AssignInfo* entry = EntryAt(list, index);
    if (entry == nullptr) return Refuse("index is Invalid\n");
    int32_t n = 0;
    entry->GetNumListeners(&n);
    entry->GetListeners(consumers);
    *num_consumers = n;
    return 0;
  });
}

// On success the caller owns *assignments and releases it with free. A consumer without partitions
// gives null and size 0 with return value 0, so null alone is no error.
int32_t streams_assign_info_get_assignment(const streams_assign_list_t list, int index,
                                           int consumerIndex, int** assignments, int* size) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (list == nullptr) return Refuse("assign info is NULL\n");
    if (assignments == nullptr) return Refuse("assignments is NULL\n");
    if (size == nullptr) return Refuse("size is NULL\n");
    const AssignInfo* entry = EntryAt(list, index);
    if (entry == nullptr) return Refuse("index is Invalid\n");
    int32_t numConsumers = 0;
    entry->GetNumListeners(&numConsumers);
    std::vector<int32_t> partitions;
    // The range is tested first, and the short circuit keeps a bad index away from GetAssignment:
    // with 2 consumers, 2 is refused without the call. A failure of GetAssignment itself is
    // reported with the same line, whatever its value was.
    if (consumerIndex < 0 || consumerIndex >= numConsumers ||
        entry->GetAssignment(consumerIndex, &partitions) != 0) {
      return Refuse("index is Invalid\n");
    }
    int* copy = nullptr;
    // An empty list skips the allocation because malloc may return null for 0 bytes, which would
    // then look like ENOMEM.
    if (!partitions.empty()) {
      // The caller can only free.
      copy = static_cast<int*>(std::malloc(partitions.size() * sizeof(int)));
      // Leaves both outputs untouched, since they are written after the copy is complete.
      if (copy == nullptr) return ENOMEM;
      // A bytewise copy from int32_t to int, which relies on both having the same size. Three
      // partitions copy 12 bytes, and *size becomes 3, not 12.
      std::memcpy(copy, partitions.data(), partitions.size() * sizeof(int));
    }
    *assignments = copy;
    *size = static_cast<int>(partitions.size());
    return 0;
  });
}

// Frees one entry but keeps its slot, so the other indexes do not shift: after destroying 1 of 3
// entries, 0 and 2 still name the same ones. The list itself remains until
// streams_assign_info_destroy_all, even when all its slots are empty.
int32_t streams_assign_info_destroy(streams_assign_list_t list, int index) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (list == nullptr) return Refuse("assign info is NULL\n");
    auto& entries = *static_cast<AssignList*>(list);
    if (index < 0 || static_cast<size_t>(index) >= entries.size()) {
      return Refuse("index is Invalid\n");
    }
    delete entries[static_cast<size_t>(index)];
    // The null marks the slot as destroyed for EntryAt and makes a repeated destroy of the same
    // index harmless: it deletes null and returns 0.
    entries[static_cast<size_t>(index)] = nullptr;
    return 0;
  });
}

int32_t streams_assign_info_destroy_all(streams_assign_list_t list) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (list == nullptr) return Refuse("assign info is NULL\n");
    auto* entries = static_cast<AssignList*>(list);
    // Slots already emptied by streams_assign_info_destroy hold null, and deleting null does
    // nothing, so single and full destruction can be mixed.
    for (AssignInfo* entry : *entries) delete entry;
    // The vector goes last, as the loop reads the entries from it. From here on the list pointer
    // must not be passed to any function again.
    delete entries;
    return 0;
  });
}

}  // extern "C"
