// What the stream soak sends through the C streams API and how it hears back: a record on its way
// with the callback that judges it, the rebalance and commit callbacks of a group member, and one
// poll read into plain values. The callbacks run on the library's threads.
#pragma once

#include <vekt/streams.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tests/integration/stream_model.h"

namespace vekt::soak {

// Counts down to zero, and wakes who waits for it. Thread-safe.
class Countdown {
 public:
  void Add(int n);
  void Done();
  void Wait();

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  int left_ = 0;
};

// A record that a producer sends: the handle and the bytes it borrows, and where its callback
// reports. Stays put until its callback has run.
struct Outgoing {
  StreamModel* model = nullptr;
  StreamRecord* record = nullptr;
  std::string key;  // Empty: none.
  streams_topic_partition_t partition = nullptr;
  streams_producer_record_t handle = nullptr;
  Countdown* pending = nullptr;
  std::atomic<uint64_t>* callbacks = nullptr;  // Of every send, counted as they come.
};
void RecordDone(int32_t err, streams_producer_record_t record, int partition, int64_t offset,
                void* ctx);

// A member of a group, as its rebalance callbacks see it.
struct Member {
  GroupModel* group = nullptr;
  std::string topic;  // The soak's, as the callbacks name it.
  uint64_t id = 0;
  std::mutex mutex;        // Guards the rest.
  std::vector<int> held;   // The partitions it holds, as the callbacks told it.
  std::vector<int> fresh;  // Those given to it since the last poll, which start anew.
  std::string wrong;       // A callback that named something else than the soak's topic.
};
void MemberAssigned(streams_topic_partition_t* tps, uint32_t count, void* ctx);
void MemberRevoked(streams_topic_partition_t* tps, uint32_t count, void* ctx);

// One poll of a consumer, read.
struct Polled {
  int err = 0;          // The poll's.
  bool record = false;  // Whether it handed out a record.
  int recordErr = 0;    // That record's.
  std::string topic;
  int partition = -1;
  bool message = false;
  int64_t offset = -1;
  std::string value;
  std::string wrong;  // What did not read.
};
Polled Poll(streams_consumer_t consumer, uint64_t timeoutMs);

// The partition ids of partition handles.
std::vector<int> IdsOf(streams_topic_partition_t* tps, uint32_t count, const std::string& topic,
                       std::string* wrong);

}  // namespace vekt::soak
