// The producer and its records. A record points at the caller's partition, key and value; the
// caller keeps them until the record's callback.
#include "stream/producer/producer.h"

#include <cstring>
#include <new>

#include "api/streams/refuse.h"
#include "stream/config/runnel_config.h"
#include "stream/producer/producer_record.h"
#include "stream/producer/record_batch.h"
#include "stream/topics/topic_feed.h"
#include "trace/trace.h"
#include "vekt/streams.h"

using namespace vekt::fs;               // NOLINT(google-build-using-namespace)
using namespace vekt::fs::streams_api;  // NOLINT(google-build-using-namespace)

namespace {

// Gives null for a handle that is not live and also for a live handle of another kind, so a record
// passed where a producer belongs is refused by the callers instead of being cast.
RunnelProducer* AsProducer(const void* handle) {
  return AsHandle<RunnelProducer>(handle, RunnelMagic::kProducer);
}

ProducerRecordC* AsRecord(const void* handle) {
  return AsHandle<ProducerRecordC>(handle, RunnelMagic::kProducerRecord);
}

void* HandleOf(ProducerRecordCommon* record) { return static_cast<RunnelMagic*>(record)->Handle(); }

// The producer's completion, passed on to the C caller with the record as its handle. The
// completion has made the record idle already, so the callback may send or destroy it.
void Completed(int32_t err, ProducerRecordCommon* record, int partition, int64_t offset,
               void* ctx) {
  // Read out of the record before the call, and HandleOf runs while the arguments are built. The
  // callback may destroy the record, so nothing here may touch it once cb has been entered.
  const ProducerRecordC::CallerCallback cb =
      static_cast<ProducerRecordC*>(record)->callerCallback();
  cb(err, HandleOf(record), partition, offset, ctx);
}

// Shared body of the two create functions, which supply the guard around it. The first failing
// check decides the printed line. Key and value each need pointer and size both given or both
// absent: a null value with size 0 passes, a null value with size 5 is refused, and so is a
// non-null value with size 0.
int32_t MakeRecord(const streams_topic_partition_t tp, const void* key, uint32_t key_size,
                   const void* value, uint32_t value_size, int64_t timestamp,
                   streams_producer_record_t* pr) {
  if (tp == nullptr) return Refuse("topic partition is NULL\n");
  if (value == nullptr && value_size != 0) return Refuse("value is NULL\n");
  if (value != nullptr && value_size == 0) return Refuse("value is not NULL but value size is 0\n");
  if (key == nullptr && key_size != 0) return Refuse("key is NULL\n");
  if (key != nullptr && key_size == 0) return Refuse("key is not NULL, but size is zero\n");
  if (pr == nullptr) return Refuse("producer record is NULL\n");
  // The kind is looked up after the plain null checks, so a stale partition handle together with a
  // null pr is reported as the missing pr.
  auto* feed = AsHandle<RunnelTopicFeed>(tp, RunnelMagic::kTopicPartition);
  if (feed == nullptr) return Refuse("Invalid streams_topic_partition_t\n");
  // The non-throwing new turns a failed allocation into the ENOMEM below, with *pr left as it was.
  auto* record =
      new (std::nothrow) ProducerRecordC(feed, key, key_size, value, value_size, timestamp, false);
  if (record == nullptr) return ENOMEM;
  *pr = HandleOf(record);
  // Without a handle the caller could neither send nor destroy the record, so it is deleted here.
  // *pr is already null at this point.
  if (*pr == nullptr) {
    delete record;
    return ENOMEM;
  }
  return 0;
}

}  // namespace

extern "C" {

// A null config is accepted and handed on as null, while a non-null one must be a live config
// handle. Refusals up to that check leave *producer untouched; after it the output is written on
// failure too, as null.
int32_t streams_producer_create(const streams_config_t config, streams_producer_t* producer) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (producer == nullptr) return Refuse("Producer is NULL\n");
    const RunnelConfig* c = nullptr;
    if (config != nullptr) {
      c = AsHandle<RunnelConfig>(config, RunnelMagic::kConfig);
      if (c == nullptr) return Refuse("Invalid streams_config_t\n");
    }
    RunnelProducer* made = RunnelProducer::GetProducer(c, false, nullptr);
    *producer = made == nullptr ? nullptr : made->Handle();
    if (made == nullptr) return Refuse("RunnelProducer::GetProducer returned NULL");
    // A producer without a handle could not be destroyed by the caller, so it is closed here. The
    // result of the close is dropped because ENOMEM is what gets reported.
    if (*producer == nullptr) {
      (void)made->Close(nullptr);
      return ENOMEM;
    }
    return 0;
  });
}

// From within a send callback this returns EDEADLK and leaves the producer open, so the caller
// still has to destroy it later from outside the callback.
int32_t streams_producer_destroy(streams_producer_t producer) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (producer == nullptr) return Refuse("Producer is NULL\n");
    RunnelProducer* p = AsProducer(producer);
    if (p == nullptr) return Refuse("Invalid streams_producer_t\n");
    // It would wait for the completion that runs the callback.
    if (InSendCallback()) return EDEADLK;
    return p->Close(nullptr);
  });
}

// The same as streams_producer_send_v10 with block set to true; the guard is simply entered a
// second time inside the first.
int32_t streams_producer_send(streams_producer_t producer, const streams_producer_record_t record,
                              const streams_producer_cb cb, void* cb_ctx) {
  return kStreamsApi.Run(
      [&]() -> int32_t { return streams_producer_send_v10(producer, record, cb, cb_ctx, true); });
}

// Failures come in two sorts. A refused argument or a record still in use returns EINVAL without
// calling cb. Once the record is claimed, a failing Send calls cb on this thread before returning,
// with partition and offset -1, and the same error is returned as well, so a caller must not
// handle it twice.
int32_t streams_producer_send_v10(streams_producer_t producer,
                                  const streams_producer_record_t record,
                                  const streams_producer_cb cb, void* cb_ctx, bool block) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (producer == nullptr) return Refuse("producer handle is NULL\n");
    if (record == nullptr) return Refuse("record handle is NULL\n");
    if (cb == nullptr) return Refuse("callback is NULL\n");
    RunnelProducer* p = AsProducer(producer);
    if (p == nullptr) return Refuse("Invalid streams_producer_t send\n");
    ProducerRecordC* r = AsRecord(record);
    if (r == nullptr) return Refuse("Invalid streams_producer_record_t\n");
    // The claim comes before SetCallerCallback because a record in flight still holds the callback
    // of its earlier send. If the same record is sent twice in a row, the second call fails here
    // and the first callback stays in place.
    if (!r->TryMarkAsInUse()) {
      return Refuse("Cannot send the record again before callback is returned\n");
    }
    r->SetCallerCallback(cb);
    // Inside a send callback the memory a send would wait for may be held by the completion
    // running it: a send that finds none free fails at once.
    const bool inCallback = InSendCallback();
    // Completed is passed in place of cb, which it fetches from the record, while cb_ctx travels
    // through Send. Waiting needs both block and a thread outside a send callback.
    int err = p->Send(r, Completed, cb_ctx, block && !inCallback, nullptr);
    // Tells a caller who asked to wait that waiting was impossible here. With block false inside a
    // callback, or outside a callback altogether, ENOMEM is returned unchanged.
    if (err == ENOMEM && block && inCallback) err = EDEADLK;
    if (err != 0) {
      // The claim is released before cb runs, so the callback may send the record again or destroy
      // it, just as after a normal completion. For the same reason the record is not touched after
      // cb.
      r->ResetInUse();
      cb(err, record, -1, -1, cb_ctx);
    }
    return err;
  });
}

int32_t streams_producer_flush(streams_producer_t producer) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (producer == nullptr) return Refuse("producer handle is NULL\n");
    RunnelProducer* p = AsProducer(producer);
    if (p == nullptr) return Refuse("Invalid streams_producer_t\n");
    // The same refusal as in streams_producer_destroy. It follows the handle checks, so a bad
    // handle yields EINVAL even inside a callback.
    if (InSendCallback()) return EDEADLK;
    return p->Flush(nullptr, false);
  });
}

// A refused argument leaves *num_partitions as it was. Past the checks it is set to 0 before the
// lookup, so a lookup that fails without writing does not leave an old count behind.
int32_t streams_producer_get_num_partitions(streams_producer_t producer, const char* topic_name,
                                            int* num_partitions) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (producer == nullptr) return Refuse("producer handle is NULL\n");
    if (topic_name == nullptr) return Refuse("topic name is NULL\n");
    if (num_partitions == nullptr) return Refuse("num_partitions is NULL\n");
    RunnelProducer* p = AsProducer(producer);
    if (p == nullptr) return Refuse("Invalid streams_producer_t\n");
    *num_partitions = 0;
    const int err = p->GetNumPartitions(StringRef(topic_name, std::strlen(topic_name)),
                                        num_partitions, nullptr);
    // The failure is only traced here; the error goes back to the caller unchanged.
    if (err != 0) {
      VEKT_TRACE(StreamsProducer, Err, "fetching topic %s metadata failed (err %d)", topic_name,
                 err);
    }
    return err;
  });
}

// The output must start at 0 because of the adding: a leftover 7 in *count with 3 to report would
// otherwise come out as 10.
int32_t streams_producer_send_buffer_get_size(streams_producer_t producer, int* count) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (producer == nullptr) return Refuse("producer handle is NULL\n");
    // Reported like every other missing output.
    if (count == nullptr) return Refuse("count is NULL\n");
    RunnelProducer* p = AsProducer(producer);
    if (p == nullptr) return Refuse("Invalid streams_producer_t\n");
    *count = 0;  // the producer adds to it
    p->GetSendBuffersSize(count, nullptr);
    return 0;
  });
}

// Differs from the v10 form only in passing kNoTimestamp where that one takes the caller's
// timestamp.
int32_t streams_producer_record_create(const streams_topic_partition_t tp, const void* key,
                                       uint32_t key_size, const void* value, uint32_t value_size,
                                       streams_producer_record_t* pr) {
  return kStreamsApi.Run([&]() -> int32_t {
    return MakeRecord(tp, key, key_size, value, value_size,
                      vekt::fs::ProducerRecordBatch::kNoTimestamp, pr);
  });
}

int32_t streams_producer_record_create_v10(const streams_topic_partition_t tp, const void* key,
                                           uint32_t key_size, const void* value,
                                           uint32_t value_size, int64_t timestamp,
                                           streams_producer_record_t* pr) {
  return kStreamsApi.Run(
      [&]() -> int32_t { return MakeRecord(tp, key, key_size, value, value_size, timestamp, pr); });
}

// Both outputs are written after all checks have passed, so a refusal never leaves a new key
// beside an old size.
int32_t streams_producer_record_get_key(const streams_producer_record_t pr, const void** key,
                                        uint32_t* key_size) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (pr == nullptr) return Refuse("producer record is NULL\n");
    if (key == nullptr) return Refuse("key is NULL\n");
    if (key_size == nullptr) return Refuse("key size is NULL\n");
    ProducerRecordC* r = AsRecord(pr);
    if (r == nullptr) return Refuse("Invalid streams_producer_record_t\n");
    *key = r->key();
    *key_size = r->keySz();
    return 0;
  });
}

int32_t streams_producer_record_get_value(const streams_producer_record_t pr, const void** value,
                                          uint32_t* value_size) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (pr == nullptr) return Refuse("producer record is NULL\n");
    if (value == nullptr) return Refuse("value is NULL\n");
    if (value_size == nullptr) return Refuse("value size is NULL\n");
    ProducerRecordC* r = AsRecord(pr);
    if (r == nullptr) return Refuse("Invalid streams_producer_record_t\n");
    *value = r->value();
    *value_size = r->valueSz();
    return 0;
  });
}

int32_t streams_producer_record_get_topic_partition(const streams_producer_record_t pr,
                                                    streams_topic_partition_t* tp) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (pr == nullptr) return Refuse("producer record is NULL\n");
    if (tp == nullptr) return Refuse("topic_partition_t is NULL\n");
    ProducerRecordC* r = AsRecord(pr);
    if (r == nullptr) return Refuse("Invalid streams_producer_record_t\n");
    *tp = r->topicFeed()->Handle();
    return 0;
  });
}

int32_t streams_producer_record_get_timestamp(const streams_producer_record_t pr,
                                              int64_t* timestamp) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (pr == nullptr) return Refuse("producer record is NULL\n");
    if (timestamp == nullptr) return Refuse("timestamp ptr is NULL\n");
    ProducerRecordC* r = AsRecord(pr);
    if (r == nullptr) return Refuse("Invalid streams_producer_record_t\n");
    *timestamp = r->timestamp();
    return 0;
  });
}

int32_t streams_producer_record_destroy(streams_producer_record_t pr) {
  return kStreamsApi.Run([&]() -> int32_t {
    if (pr == nullptr) return Refuse("producer record is NULL\n");
    ProducerRecordC* r = AsRecord(pr);
    if (r == nullptr) return Refuse("Invalid streams_producer_record_t\n");
    // From a successful claim in streams_producer_send_v10 until completion or a failed send, the
    // record belongs to the send, and deleting it would leave the completion with a dangling
    // pointer.
    if (r->inUse()) return Refuse("Cannot destroy the record before the callback is returned\n");
    // The base's destructor gives back what the claim still holds.
    r->InvalidateMagic();
    // The handle has ended by now, so a second destroy with it finds no live object and is refused
    // instead of deleting twice.
    delete r;
    return 0;
  });
}

}  // extern "C"
