// The public streams header, compiled as a C++11 program would.
#include "vekt/streams.h"

int streams_api_cxx_headers_use();
int streams_api_cxx_headers_use() {
  streams_producer_cb sent = nullptr;
  streams_rebalance_cb rebalanced = nullptr;
  streams_commit_cb committed = nullptr;
  int32_t (*poll)(streams_consumer_t, uint64_t, streams_consumer_record_t**, uint32_t*) =
      streams_consumer_poll;
  bool valid = false;
  return (sent == nullptr) + (rebalanced == nullptr) + (committed == nullptr) + (poll != nullptr) +
         valid;
}
