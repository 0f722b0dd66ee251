/* The C streams API: configurations, topic partitions, the producer and its records, the consumer
 * and what its polls return, and the offsets of partitions.
 *
 * Every handle is an opaque pointer, recognised by the kind of object behind it; a handle of the
 * wrong kind, or one already destroyed, is refused. Results are 0, 22 (EINVAL) for a refused
 * argument, which is also explained in one line on standard error, or the error number of the
 * operation. Strings are NUL-terminated and borrowed for the call, unless a function says
 * otherwise. A topic is named by its full path: the stream's path, ':' and the topic's name, as in
 * "/apps/s1:t1". */
#ifndef VEKT_STREAMS_H_
#define VEKT_STREAMS_H_

#include <stdbool.h>
#include <stdint.h>

#include "vekt/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void* streams_config_t;
typedef void* streams_topic_partition_t;
typedef void* streams_producer_t;
typedef void* streams_producer_record_t;
typedef void* streams_consumer_t;
typedef void* streams_consumer_record_t;
/* The assignments of consumer groups, one entry per group and topic. */
typedef void* streams_assign_list_t;
/* A producer or a consumer. */
typedef void* streams_client_t;

/* Configurations hold the client settings, by the keys of the common producer and consumer
 * clients. A client copies the configuration it is made with, so it may be changed or destroyed
 * once the create call has returned. */
VEKT_EXPORT int32_t streams_config_create(streams_config_t* config);
VEKT_EXPORT int32_t streams_config_set(const streams_config_t c, const char* param_name,
                                       const char* value);
/* Writes every setting to standard output. */
VEKT_EXPORT int32_t streams_config_print(const streams_config_t config);
VEKT_EXPORT int32_t streams_config_destroy(streams_config_t config);

/* A partition of a topic, named by the topic's full path and the partition's id; -1 leaves the
 * partition to the producer. The handle keeps its own copy of the name. */
VEKT_EXPORT int32_t streams_topic_partition_create(const char* topic_name, int partition_id,
                                                   streams_topic_partition_t* tp);
/* Only partitions that the caller made may be destroyed. */
VEKT_EXPORT int32_t streams_topic_partition_destroy(streams_topic_partition_t tp);
/* The full path as the partition's client knows it, kept by the partition; NULL until the
 * partition has been given to a producer, consumer or offsets function. */
VEKT_EXPORT int32_t streams_topic_partition_get_topic_name(const streams_topic_partition_t tp,
                                                           char** topic_name);
VEKT_EXPORT int32_t streams_topic_partition_get_partition_id(const streams_topic_partition_t tp,
                                                             int* partition_id);

/* A copy of the library's build version, released with streams_vekt_build_version_destroy. */
VEKT_EXPORT int32_t streams_vekt_build_version_get(char** version);
VEKT_EXPORT void streams_vekt_build_version_destroy(char* version);

/* Whether fullPath names a topic. With isRegex, a topic name with characters outside letters,
 * digits, '_', '-' and '.' is accepted as a pattern, and *isRegex says so. Prints nothing. */
VEKT_EXPORT bool streams_is_full_path_valid(const char* fullPath, bool* isRegex);

/* Slot i of out_offsets receives the offset of the next message of partition tps[i]. */
VEKT_EXPORT int32_t streams_get_end_offsets(const streams_client_t client,
                                            const streams_topic_partition_t* tps, uint32_t tps_size,
                                            int64_t* out_offsets, int timeout_ms);
/* Slot i of out_offsets receives the offset of the first message of partition tps[i], and slot i
 * of out_errors that partition's error. */
VEKT_EXPORT int32_t streams_get_begin_offsets(const streams_client_t client,
                                              const streams_topic_partition_t* tps,
                                              uint32_t tps_size, int64_t* out_offsets,
                                              int* out_errors, int timeout_ms);

/* Called once for every record a send accepted, on one of the producer's threads; err is 0 or
 * the error, and partition and offset are -1 when the record was not stored. A send that the
 * producer refuses calls back once before it returns, on the sender's thread, with the error that
 * the send then returns, partition -1 and offset -1, the record idle again: callback and result
 * report the one refusal, so what cb_ctx points to is freed in one of the two places, not in both.
 * A send refused for its arguments (22, with a line on standard error: a NULL or invalid handle,
 * no callback, a record still in use) does not call back. The record may be sent again or destroyed
 * from inside the callback. Inside the callback of an accepted send,
 * streams_producer_flush and streams_producer_destroy fail at once with 35 (EDEADLK), of any
 * producer: each would wait for the flush whose completion runs the callback. A send there never
 * waits: when the producer's buffer.memory is used up it fails at once with 35 (EDEADLK). */
typedef void (*streams_producer_cb)(int32_t err, streams_producer_record_t record, int partition,
                                    int64_t offset, void* ctx);

/* A NULL configuration gives a producer with the defaults. */
VEKT_EXPORT int32_t streams_producer_create(const streams_config_t config,
                                            streams_producer_t* producer);
/* Sends what is buffered, stops the producer and releases it. Records that the cluster has not
 * taken within the producer's "streams.rpc.timeout.ms" of the call fail in their callbacks, with
 * ETIMEDOUT or the error that ended their last try; one may still have been stored, its reply
 * lost. A call already under way is waited for: on a hard mount one finding no server waits. */
VEKT_EXPORT int32_t streams_producer_destroy(streams_producer_t producer);
/* Waits when the producer's buffer memory is spent, and when the record's partition holds about
 * 1 MiB not yet written, until flushes make room. */
VEKT_EXPORT int32_t streams_producer_send(streams_producer_t producer,
                                          const streams_producer_record_t record,
                                          const streams_producer_cb cb, void* cb_ctx);
/* With block, as streams_producer_send. Without it, a send that would wait for buffer memory or
 * for its partition's flushes never waits: it is refused at once with 12 (ENOMEM), and calls back
 * so before it returns. */
VEKT_EXPORT int32_t streams_producer_send_v10(streams_producer_t producer,
                                              const streams_producer_record_t record,
                                              const streams_producer_cb cb, void* cb_ctx,
                                              bool block);
/* Writes every record accepted so far, and returns once they are stored or have failed. */
VEKT_EXPORT int32_t streams_producer_flush(streams_producer_t producer);
/* *num_partitions is 0 unless the result is 0. */
VEKT_EXPORT int32_t streams_producer_get_num_partitions(streams_producer_t producer,
                                                        const char* topic_name,
                                                        int* num_partitions);
/* The number of the producer's send buffers that hold records. */
VEKT_EXPORT int32_t streams_producer_send_buffer_get_size(streams_producer_t producer, int* count);

/* A record borrows its partition, key and value: they stay alive and unchanged until its send has
 * called back. A key or a value may be absent (NULL and 0). A record without a timestamp is
 * stamped by the stream. A record can be sent again once its callback has been called. */
VEKT_EXPORT int32_t streams_producer_record_create(const streams_topic_partition_t tp,
                                                   const void* key, uint32_t key_size,
                                                   const void* value, uint32_t value_size,
                                                   streams_producer_record_t* pr);
VEKT_EXPORT int32_t streams_producer_record_create_v10(const streams_topic_partition_t tp,
                                                       const void* key, uint32_t key_size,
                                                       const void* value, uint32_t value_size,
                                                       int64_t timestamp,
                                                       streams_producer_record_t* pr);
VEKT_EXPORT int32_t streams_producer_record_get_key(const streams_producer_record_t pr,
                                                    const void** key, uint32_t* key_size);
VEKT_EXPORT int32_t streams_producer_record_get_value(const streams_producer_record_t pr,
                                                      const void** value, uint32_t* value_size);
/* The caller's own partition handle that the record was made with. */
VEKT_EXPORT int32_t streams_producer_record_get_topic_partition(const streams_producer_record_t pr,
                                                                streams_topic_partition_t* tp);
VEKT_EXPORT int32_t streams_producer_record_get_timestamp(const streams_producer_record_t pr,
                                                          int64_t* timestamp);
/* Refused while a send of the record has not called back. */
VEKT_EXPORT int32_t streams_producer_record_destroy(streams_producer_record_t pr);

/* Partitions given to (assigned) or taken from (revoked) a consumer by its group, on one of the
 * consumer's threads. The array and its partitions are the consumer's, valid during the call.
 * Inside the callback, these calls on the same consumer fail at once with 35 (EDEADLK), as each
 * would wait for the callback's own thread: streams_consumer_destroy, _subscribe_topics,
 * _subscribe_regex, _unsubscribe, _assign_partitions, _assign_more_partitions,
 * _unassign_partitions, _get_subscription and _poll. Commits, seeks, positions and
 * _get_assignment may be called there. */
typedef void (*streams_rebalance_cb)(streams_topic_partition_t* tps, uint32_t count, void* ctx);

/* How a commit ended: err is 0 or its error, and the partitions and the offsets committed in
 * them are valid during the call only. Called on the thread that completed the commit. */
typedef void (*streams_commit_cb)(streams_topic_partition_t* tps, int64_t* offsets, uint32_t count,
                                  int32_t err, void* ctx);

/* A NULL configuration gives a consumer with the defaults. *consumer is NULL when no consumer
 * could be made. */
VEKT_EXPORT int32_t streams_consumer_create(const streams_config_t config,
                                            streams_consumer_t* consumer);
/* commit_cb (which may be NULL) hears of every automatic commit, and of the last one at
 * destroy. */
VEKT_EXPORT int32_t streams_consumer_create_v10(const streams_config_t config,
                                                const streams_commit_cb commit_cb, void* cb_ctx,
                                                streams_consumer_t* consumer);
/* Stops the consumer and releases it. The records of its polls stay readable until each is
 * destroyed. */
VEKT_EXPORT int32_t streams_consumer_destroy(streams_consumer_t consumer);

/* Subscribing replaces the topics, or the pattern, that the consumer reads; a consumer reads
 * either subscribed topics, a subscribed pattern or assigned partitions. assign_cb and revoke_cb
 * may be NULL. */
VEKT_EXPORT int32_t streams_consumer_subscribe_topics(streams_consumer_t consumer,
                                                      const char** topics, uint32_t topics_size,
                                                      const streams_rebalance_cb assign_cb,
                                                      const streams_rebalance_cb revoke_cb,
                                                      void* cb_ctx);
/* Every topic of one stream whose full path matches regex and not topic_blacklist (which may be
 * NULL). */
VEKT_EXPORT int32_t streams_consumer_subscribe_regex(streams_consumer_t consumer, const char* regex,
                                                     const char* topic_blacklist,
                                                     const streams_rebalance_cb assign_cb,
                                                     const streams_rebalance_cb revoke_cb,
                                                     void* cb_ctx);
VEKT_EXPORT int32_t streams_consumer_unsubscribe(streams_consumer_t consumer);
/* The partitions stay the caller's. They replace the consumer's assignment; the _more form adds
 * them to it. */
VEKT_EXPORT int32_t streams_consumer_assign_partitions(streams_consumer_t consumer,
                                                       const streams_topic_partition_t* tps,
                                                       uint32_t tps_size);
VEKT_EXPORT int32_t streams_consumer_assign_more_partitions(streams_consumer_t consumer,
                                                            const streams_topic_partition_t* tps,
                                                            uint32_t tps_size);
VEKT_EXPORT int32_t streams_consumer_unassign_partitions(streams_consumer_t consumer,
                                                         const streams_topic_partition_t* tps,
                                                         uint32_t tps_size);
/* A new partition for each one assigned to the consumer, each released with
 * streams_topic_partition_destroy; the array is released with free. NULL when there are none. */
VEKT_EXPORT int32_t streams_consumer_get_assignment(streams_consumer_t consumer,
                                                    streams_topic_partition_t** tps,
                                                    uint32_t* tps_size);
/* The subscribed names; each name and the array are released with free. */
VEKT_EXPORT int32_t streams_consumer_get_subscription(streams_consumer_t consumer,
                                                      char*** topic_names, uint32_t* topic_size);

/* cursors[i] is the offset that the group reads next in tps[i], at most the partition's end (the
 * offset its next record gets): a cursor past it is refused with 22 (EINVAL), committing nothing.
 * Without a group.id the commit is kept by the consumer only. The commits of a partition are
 * written in the order they began: a commit that returned 0 is never overwritten by one begun
 * before it, which a later one waits for. */
VEKT_EXPORT int32_t streams_consumer_commit_sync(streams_consumer_t consumer,
                                                 const streams_topic_partition_t* tps,
                                                 const int64_t* cursors, uint32_t tps_size);

/* Waits up to timeout milliseconds for a message, and hands out at most one record: *rec_array
 * points at an array of *records_size (0 or 1) records, which belongs to the record and lives
 * until it is destroyed; NULL when there is none. The result is the poll's, EINTR after a wakeup,
 * whether or not a record came. */
VEKT_EXPORT int32_t streams_consumer_poll(streams_consumer_t consumer, uint64_t timeout,
                                          streams_consumer_record_t** rec_array,
                                          uint32_t* records_size);
/* The partitions' cursors are copied: the caller's arrays may go once the call returns.
 * commit_cb is called once the commit has ended, on one of the consumer's threads; a cursor past
 * its partition's end refuses the commit at once with 22 (EINVAL), without calling back. */
VEKT_EXPORT int32_t streams_consumer_commit_async(streams_consumer_t consumer,
                                                  const streams_topic_partition_t* tp,
                                                  const int64_t* cursors, uint32_t tp_size,
                                                  const streams_commit_cb commit_cb, void* cb_ctx);
/* Commits the position of every assigned partition: the offset after the last message read. */
VEKT_EXPORT int32_t streams_consumer_commit_all_sync(streams_consumer_t consumer);
/* commit_cb may be NULL. */
VEKT_EXPORT int32_t streams_consumer_commit_all_async(streams_consumer_t consumer,
                                                      const streams_commit_cb commit_cb,
                                                      void* cb_ctx);

/* The next poll of the assigned partition reads from offset. An offset past the partition's end
 * goes where "auto.offset.reset" says; under "none" the seek fails with 22 (EINVAL). */
VEKT_EXPORT int32_t streams_consumer_seek(streams_consumer_t consumer,
                                          const streams_topic_partition_t partition,
                                          int64_t offset);
/* From the first stored message, or from after the last one. */
VEKT_EXPORT int32_t streams_consumer_seek_to_beginning(streams_consumer_t consumer,
                                                       const streams_topic_partition_t* tp,
                                                       uint32_t tp_size);
VEKT_EXPORT int32_t streams_consumer_seek_to_end(streams_consumer_t consumer,
                                                 const streams_topic_partition_t* tp,
                                                 uint32_t tp_size);
/* The group's committed offset of the partition. */
VEKT_EXPORT int32_t streams_consumer_committed(streams_consumer_t consumer,
                                               const streams_topic_partition_t tp, int64_t* offset);
/* The offset that the next poll of the assigned partition reads. */
VEKT_EXPORT int32_t streams_consumer_position(streams_consumer_t consumer,
                                              const streams_topic_partition_t tp, int64_t* offset);
/* Slot i of the outputs receives, for partition tps[i], the first offset whose message is stamped
 * at or after times[i], with its timestamp (out_times may be NULL) and the partition's error. */
VEKT_EXPORT int32_t streams_consumer_get_offsets_for_times(streams_consumer_t consumer,
                                                           const streams_topic_partition_t* tps,
                                                           uint32_t tps_size, int timeout_ms,
                                                           int64_t* times, int64_t* out_offsets,
                                                           int64_t* out_times, int* out_errors);
/* *num_partitions is 0 unless the result is 0; 1 for a topic_name that is no full path. */
VEKT_EXPORT int32_t streams_consumer_get_num_partitions(streams_consumer_t consumer,
                                                        const char* topic_name,
                                                        uint32_t* num_partitions);

/* Fetching of the given assigned partitions stops, or starts again; others are skipped. */
VEKT_EXPORT int32_t streams_consumer_pause(streams_consumer_t consumer,
                                           const streams_topic_partition_t* tps, uint32_t tps_size);
VEKT_EXPORT int32_t streams_consumer_resume(streams_consumer_t consumer,
                                            const streams_topic_partition_t* tps,
                                            uint32_t tps_size);
/* Ends a poll that is waiting, from any thread. */
VEKT_EXPORT int32_t streams_consumer_wakeup(streams_consumer_t consumer);
/* Whether the consumer was made with a group.id. */
VEKT_EXPORT int32_t streams_consumer_is_part_of_consumer_group(streams_consumer_t consumer,
                                                               bool* is_part_of_group);

/* The topics of a stream with their partition counts; a name without a leading '/' is a topic
 * pattern of the consumer's default stream. Each name and both arrays are released with free;
 * NULL when there are none. */
VEKT_EXPORT int32_t streams_consumer_list_topics(streams_consumer_t consumer,
                                                 const char* stream_name, char*** topic_names,
                                                 int32_t** num_partitions, uint32_t* num_topics);
/* The assignments of the stream's consumer groups, or of group_name's alone (NULL: all), read
 * for at most timeout_ms (0: none; negative: no limit): *assignmentSize entries of *num_groups
 * groups in a list read with the streams_assign_info_ functions. A list may come with an error
 * too, from a listing cut short; whenever it is not NULL it is released with
 * streams_assign_info_destroy_all. */
VEKT_EXPORT int32_t streams_consumer_list_groups(streams_consumer_t consumer,
                                                 const char* stream_name, const char* group_name,
                                                 int timeout_ms, uint32_t* num_groups,
                                                 uint32_t* assignmentSize,
                                                 streams_assign_list_t* assignVector);

/* A record is one partition's part of a poll: at most one message, or only an error. Its
 * partition, and the key, value and producer bytes of its message, are the record's: valid until
 * it is destroyed, and neither copied nor NUL-terminated. */
VEKT_EXPORT int32_t streams_consumer_record_get_topic_partition(const streams_consumer_record_t cr,
                                                                streams_topic_partition_t* tp);
VEKT_EXPORT int32_t streams_consumer_record_get_message_count(const streams_consumer_record_t cr,
                                                              uint32_t* num_msgs);
VEKT_EXPORT int32_t streams_consumer_record_get_error(const streams_consumer_record_t cr,
                                                      int* error);
VEKT_EXPORT int32_t streams_consumer_record_destroy(streams_consumer_record_t cr);

/* msg_index is below the record's message count. An empty key or value is NULL with size 0. */
VEKT_EXPORT int32_t streams_msg_get_key(const streams_consumer_record_t cr, uint32_t msg_index,
                                        void** key, uint32_t* key_size);
VEKT_EXPORT int32_t streams_msg_get_value(const streams_consumer_record_t cr, uint32_t msg_index,
                                          void** value, uint32_t* value_size);
VEKT_EXPORT int32_t streams_msg_get_offset(const streams_consumer_record_t cr, uint32_t msg_index,
                                           int64_t* offset);
/* ts_type may be NULL. */
VEKT_EXPORT int32_t streams_msg_get_timestamp(const streams_consumer_record_t cr,
                                              uint32_t msg_index, int64_t* timestamp, int* ts_type);
/* NULL for a message that carries no producer name, as every message of a poll does. */
VEKT_EXPORT int32_t streams_msg_get_producer(const streams_consumer_record_t cr, uint32_t msg_index,
                                             char** producer);

/* Entry index of an assignment list, its stream, topic and group: pointers into the entry, valid
 * until it is destroyed, neither copied nor NUL-terminated; NULL with size 0 when empty. */
VEKT_EXPORT int32_t streams_assign_info_get_stream(const streams_assign_list_t list, int index,
                                                   const char** stream, uint32_t* stream_size);
VEKT_EXPORT int32_t streams_assign_info_get_topic(const streams_assign_list_t list, int index,
                                                  const char** topic, uint32_t* topic_size);
VEKT_EXPORT int32_t streams_assign_info_get_groupid(const streams_assign_list_t list, int index,
                                                    const char** group, uint32_t* group_size);
/* The error met reading the entry; an entry with one lists no consumers. */
VEKT_EXPORT int32_t streams_assign_info_get_error(const streams_assign_list_t list, int index,
                                                  int* error);
VEKT_EXPORT int32_t streams_assign_info_get_num_consumers(const streams_assign_list_t list,
                                                          int index, int* num_consumers);
/* The ids of the group's consumers: the entry's own array. */
VEKT_EXPORT int32_t streams_assign_info_list_consumers(const streams_assign_list_t list, int index,
                                                       char*** consumers, int* num_consumers);
/* The partition ids of consumer consumerIndex, in a new array released with free; NULL with size
 * 0 when it has none. */
VEKT_EXPORT int32_t streams_assign_info_get_assignment(const streams_assign_list_t list, int index,
                                                       int consumerIndex, int** assignments,
                                                       int* size);
/* Destroys one entry; its index is refused from then on. */
VEKT_EXPORT int32_t streams_assign_info_destroy(streams_assign_list_t list, int index);
/* Destroys the entries still there, and the list. */
VEKT_EXPORT int32_t streams_assign_info_destroy_all(streams_assign_list_t list);

#ifdef __cplusplus
}
#endif

#endif /* VEKT_STREAMS_H_ */
