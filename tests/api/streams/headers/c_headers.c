/* The public streams header, compiled as a C99 program would. */
#include <vekt/streams.h>

/* Defines a do-nothing function for each of the three callback types and stores it in a variable
   of that type, so that a signature which no longer matches the header is noticed when this is
   compiled as C. */
static void Done(int32_t err, streams_producer_record_t record, int partition, int64_t offset,
                 void* ctx) {
  (void)err, (void)record, (void)partition, (void)offset, (void)ctx;
}

streams_producer_cb streams_api_c_headers_cb = Done;

static void Rebalanced(streams_topic_partition_t* tps, uint32_t count, void* ctx) {
  (void)tps, (void)count, (void)ctx;
}

streams_rebalance_cb streams_api_c_headers_rebalance_cb = Rebalanced;

static void Committed(streams_topic_partition_t* tps, int64_t* offsets, uint32_t count, int32_t err,
                      void* ctx) {
  (void)tps, (void)offsets, (void)count, (void)err, (void)ctx;
}

streams_commit_cb streams_api_c_headers_commit_cb = Committed;
