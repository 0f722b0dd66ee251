/* Produces records to a topic, reads them back as a member of a consumer group, commits where it
 * got to, and shows that the group's next member starts there: at the record sent after the
 * commit. The stream must exist; the topic is made by the first record sent to it. Run it with
 * the stream's path:
 *
 *   vekt-minicluster --stream /demo_stream -- streams_example /demo_stream
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vekt/streams.h>

enum { kRecords = 100 };

/* The producer's callbacks come on its own threads. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int delivered, failed;

static void check(int err, const char* what) {
  if (err == 0) return;
  fprintf(stderr, "%s: error %d\n", what, err);
  exit(1);
}

static void sent(int32_t err, streams_producer_record_t record, int partition, int64_t offset,
                 void* ctx) {
  (void)record, (void)partition, (void)offset, (void)ctx;
  pthread_mutex_lock(&lock);
  if (err == 0) {
    delivered++;
  } else {
    failed++;
  }
  pthread_mutex_unlock(&lock);
}

/* Sends the records numbered [first, first + count) to partition 0 and waits until they are
 * stored. */
static void produce(const char* topic, int first, int count) {
  streams_producer_t producer;
  check(streams_producer_create(NULL, &producer), "producer");
  streams_topic_partition_t tp;
  check(streams_topic_partition_create(topic, 0, &tp), "partition");
  /* A record borrows its key and value until its callback, so each keeps its own. */
  static char keys[kRecords + 1][16], values[kRecords + 1][32];
  streams_producer_record_t records[kRecords + 1];
  for (int i = 0; i < count; i++) {
    snprintf(keys[i], sizeof keys[i], "key%d", first + i);
    snprintf(values[i], sizeof values[i], "event number %d", first + i);
    check(streams_producer_record_create(tp, keys[i], (uint32_t)strlen(keys[i]), values[i],
                                         (uint32_t)strlen(values[i]), &records[i]),
          "record");
    check(streams_producer_send(producer, records[i], sent, NULL), "send");
  }
  check(streams_producer_flush(producer), "flush");
  for (int i = 0; i < count; i++) check(streams_producer_record_destroy(records[i]), "destroy");
  check(streams_producer_destroy(producer), "producer destroy");
  check(streams_topic_partition_destroy(tp), "partition destroy");
  pthread_mutex_lock(&lock);
  const int stored = delivered, lost = failed;
  pthread_mutex_unlock(&lock);
  printf("produced %d records from number %d to %s\n", count, first, topic);
  if (lost != 0 || stored != first + count) exit(1);
}

static streams_consumer_t group_member(const char* topic) {
  streams_config_t config;
  check(streams_config_create(&config), "config");
  check(streams_config_set(config, "group.id", "demo-group"), "group.id");
  check(streams_config_set(config, "auto.offset.reset", "earliest"), "auto.offset.reset");
  check(streams_config_set(config, "enable.auto.commit", "false"), "enable.auto.commit");
  streams_consumer_t consumer;
  check(streams_consumer_create(config, &consumer), "consumer");
  check(streams_config_destroy(config), "config destroy");
  const char* topics[] = {topic};
  check(streams_consumer_subscribe_topics(consumer, topics, 1, NULL, NULL, NULL), "subscribe");
  return consumer;
}

/* Polls once. A message's offset goes to *offset and, when print is set, it is shown; the result
 * is the number of messages read, 0 or 1. */
static int poll_one(streams_consumer_t consumer, uint64_t timeout_ms, int64_t* offset, int print) {
  streams_consumer_record_t* records;
  uint32_t count;
  check(streams_consumer_poll(consumer, timeout_ms, &records, &count), "poll");
  if (count == 0) return 0;
  /* The record owns the array, its partition and the message's bytes. */
  streams_consumer_record_t record = records[0];
  uint32_t messages;
  check(streams_consumer_record_get_message_count(record, &messages), "message count");
  if (messages == 1) {
    void* value;
    uint32_t size;
    check(streams_msg_get_value(record, 0, &value, &size), "value");
    check(streams_msg_get_offset(record, 0, offset), "offset");
    if (print) printf("  offset %lld: %.*s\n", (long long)*offset, (int)size, (const char*)value);
  }
  check(streams_consumer_record_destroy(record), "record destroy");
  return (int)messages;
}

/* Polls until a message has come, or until a few polls in a row have brought none. */
static int poll_until_read(streams_consumer_t consumer, int64_t* offset, int print) {
  for (int idle = 0; idle < 20; idle++) {
    if (poll_one(consumer, 500, offset, print) == 1) return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s STREAM\n", argv[0]);
    return 2;
  }
  char topic[512];
  snprintf(topic, sizeof topic, "%s:events", argv[1]);
  produce(topic, 0, kRecords);

  streams_consumer_t consumer = group_member(topic);
  int read = 0;
  int64_t last = -1;
  while (read < kRecords && poll_until_read(consumer, &last, read < 3 || read >= kRecords - 3)) {
    read++;
  }
  printf("read %d records as a member of demo-group\n", read);
  if (read != kRecords) return 1;
  /* The group reads on from the message after the last one read. */
  streams_topic_partition_t tp;
  check(streams_topic_partition_create(topic, 0, &tp), "partition");
  const int64_t next = last + 1;
  check(streams_consumer_commit_sync(consumer, &tp, &next, 1), "commit");
  printf("committed offset %lld\n", (long long)next);
  /* Leaving the group: destroying the consumer tells the group, which hands the partition on to
   * the next member. */
  check(streams_consumer_destroy(consumer), "consumer destroy");

  produce(topic, kRecords, 1);
  streams_consumer_t member = group_member(topic);
  int64_t first = -1;
  printf("the group's next member reads first:\n");
  const int got = poll_until_read(member, &first, 1);
  check(streams_consumer_destroy(member), "consumer destroy");
  check(streams_topic_partition_destroy(tp), "partition destroy");
  return got == 1 && first == next ? 0 : 1;
}
