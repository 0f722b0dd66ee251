/* The streams page's calls of examples/streams.c, with the names they take from it. Only compiled:
 * without their checks and waits they are no program, and the example itself runs in the demo. */
#include <stddef.h>
#include <vekt/streams.h>

static void sent(int32_t err, streams_producer_record_t record, int partition, int64_t offset,
                 void* ctx) {
  (void)err, (void)record, (void)partition, (void)offset, (void)ctx;
}

void sample(void) {
  streams_producer_t producer;
  streams_topic_partition_t tp;
  streams_producer_record_t record;
  const char key[] = "key";
  const uint32_t key_size = 3;
  void* value = "value";
  const uint32_t value_size = 5;
  streams_config_t config;
  streams_consumer_t consumer;
  const char* topics[] = {"/demo_stream:events"};
  streams_consumer_record_t* records;
  uint32_t count, size;
  int64_t offset, next = 0;
#include "sample.inc"
  (void)offset;
}

int main(void) { return 0; }
