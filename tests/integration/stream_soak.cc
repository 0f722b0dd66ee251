// The stream soak. Producers, plain and idempotent, send records of their own to the partitions of
// one topic, while members of two consumer groups join, read, commit and leave; each thread makes
// and ends its producers or consumers at random. Each record's value names it, so that whatever a
// group is handed, and whatever a reader without a group finds stored at the end, is judged
// against what was sent and what its delivery callback reported.
#include <vekt/streams.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "minicluster/fixture/mini_cluster.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelcommon.pb.h"
#include "proto/runnelserver.pb.h"
#include "stream/config/runnel_config.h"
#include "stream/producer/producer.h"
#include "tests/integration/chaos.h"
#include "tests/integration/resources.h"
#include "tests/integration/run.h"
#include "tests/integration/soak.h"
#include "tests/integration/stream_calls.h"
#include "tests/integration/stream_model.h"

namespace vekt::soak {
namespace {

using namespace std::chrono_literals;

constexpr char kStream[] = "/soak/s";
constexpr char kTopic[] = "/soak/s:t";
constexpr int kPartitions = 3;
constexpr int kProducerThreads = 2;
constexpr int kConsumerThreads = 3;  // Two of them in the first group.
constexpr int64_t kBufferMemory = 1 << 20;

// Tells each group which of its members' heartbeats reach the servers. A member is known by its
// client id, which its subscriptions carry with the id that its heartbeats carry. Thread-safe.
class HeartbeatWatch {
 public:
  explicit HeartbeatWatch(fs::MiniCluster& cluster) {
    const auto watch = [this](const fs::minicluster::ObservedCall& call) {
      Seen(call);
      return false;  // Only watches: the call obeys the rules after this one.
    };
    for (const int procedure : {fs::ListenerSubscriptionProc, fs::ListenerHeartbeatProc}) {
      cluster.On({fs::RunnelServerProgramId, procedure}).Where(watch).Before([](const auto&) {});
    }
  }

  static std::string ClientId(uint64_t member) { return "soak-member-" + std::to_string(member); }
  void Add(uint64_t member, GroupModel& group) {
    const std::lock_guard lock(mutex_);
    byClient_[ClientId(member)] = {&group, member};
  }

 private:
  void Seen(const fs::minicluster::ObservedCall& call) {
    const std::lock_guard lock(mutex_);
    if (call.procedure == fs::ListenerSubscriptionProc) {
      const auto request = call.As<fs::SubscriptionRequest>();
      if (const auto found = byClient_.find(request.clientid()); found != byClient_.end()) {
        byListener_[request.listenerid()] = found->second;
      }
    } else if (const auto found = byListener_.find(call.As<fs::HeartbeatRequest>().listenerid());
               found != byListener_.end()) {
      found->second.first->Heard(found->second.second);
    }
  }

  std::mutex mutex_;  // Guards the rest.
  std::map<std::string, std::pair<GroupModel*, uint64_t>> byClient_, byListener_;
};

// What the stream soak's threads share. Thread-safe.
class StreamRun : public SoakRun {
 public:
  StreamRun(const SoakOptions& options, fs::MiniCluster& cluster)
      : SoakRun(options, cluster), heartbeats(cluster) {}

  StreamModel model;
  GroupModel groups[2] = {GroupModel("g0"), GroupModel("g1")};
  HeartbeatWatch heartbeats;
  std::atomic<uint64_t> sends = 0, callbacks = 0;
  std::atomic<uint64_t> producers = 0, idempotentProducers = 0, members = 0, commits = 0,
                        flushes = 0, refusedForMemory = 0;
  // The record whose puts the servers answer as stored without storing it, once it is chosen
  // (before the threads start), and how many tries of them were so answered.
  std::string plantedTag;
  std::shared_ptr<std::atomic<uint64_t>> plantedAnswers =
      std::make_shared<std::atomic<uint64_t>>(0);
};

class Random {
 public:
  explicit Random(uint64_t seed) : random_(seed) {}
  template <typename T>
  T Uniform(T low, T high) {
    return std::uniform_int_distribution<T>(low, high)(random_);
  }
  bool OneIn(int n) { return Uniform(1, n) == 1; }
  std::mt19937_64& engine() { return random_; }

 private:
  std::mt19937_64 random_;
};

// The library behind two handles, found in its table of live handles and read through its
// headers. The checks of casts that the undefined behaviour sanitizer makes would need the
// classes' type information, which the shared object does not export.
__attribute__((no_sanitize("vptr"))) fs::RunnelConfig* ConfigBehind(streams_config_t config) {
  int32_t kind = 0;
  return static_cast<fs::RunnelConfig*>(fs::RunnelMagic::Behind(config, &kind));
}

__attribute__((no_sanitize("vptr"))) uint32_t BufferedBytes(streams_producer_t producer) {
  int32_t kind = 0;
  return static_cast<fs::RunnelProducer*>(fs::RunnelMagic::Behind(producer, &kind))
      ->bufferPool()
      .BytesUsed();
}

streams_config_t Config(StreamRun& run,
                        const std::vector<std::pair<const char*, std::string>>& keys) {
  streams_config_t config = nullptr;
  if (const int err = streams_config_create(&config); err != 0) {
    run.Fail(Describe("config create", err));
    return nullptr;
  }
  for (const auto& [key, value] : keys) {
    if (const int err = streams_config_set(config, key, value.c_str()); err != 0) {
      run.Fail(Describe(std::string("setting ") + key, err));
    }
  }
  return config;
}

// Sends batches of records, now through a plain producer and now through an idempotent one, each
// made and destroyed at random; awaits each batch's callbacks before the next.
class ProducerWorker {
 public:
  ProducerWorker(StreamRun& run, int index)
      : run_(run), index_(index), random_(run.options.seed * 1000003 + index) {
    for (int id = -1; id < kPartitions; ++id) {
      streams_topic_partition_t tp = nullptr;
      if (const int err = streams_topic_partition_create(kTopic, id, &tp); err != 0) {
        run.Fail(Describe("partition create", err));
      }
      partitions_.push_back(tp);
    }
  }
  ProducerWorker(const ProducerWorker&) = delete;
  ProducerWorker& operator=(const ProducerWorker&) = delete;
  ~ProducerWorker() {
    for (streams_topic_partition_t tp : partitions_) {
      if (tp != nullptr) (void)streams_topic_partition_destroy(tp);
    }
  }

  Slot& slot() { return slot_; }

  // A record to every partition, which makes the topic; the first worker may plant its loss.
  void Begin() {
    if (!Open(false)) return;
    Batch(kPartitions, true);
    if (index_ == 0 && run_.options.plantLostRecord) {
      Plant(Tag(sent_ + 1));
      Batch(1, true);
    }
    Close();
  }

  void Work(Clock::time_point until) {
    while (Clock::now() < until && !run_.failed()) {
      if (!Open(random_.OneIn(2))) return;
      for (int batches = random_.Uniform(1, 8); batches > 0 && Clock::now() < until; --batches) {
        Batch(random_.Uniform(1, 40), false);
        ++run_.operations;
      }
      Close();
    }
  }

 private:
  bool Open(bool idempotent) {
    const bool parallel = random_.OneIn(2);
    streams_config_t config =
        Config(run_, {{"buffer.memory", std::to_string(kBufferMemory)},
                      {"streams.buffer.max.time.ms", std::to_string(random_.Uniform(5, 200))},
                      {"streams.parallel.flushers.per.partition", parallel ? "true" : "false"}});
    if (config == nullptr) return false;
    // The C API has no key for it; the Java bridge sets it through the typed setter, as here.
    if (idempotent) {
      ConfigBehind(config)->SetIsIdempotentProducer(true);
    }
    int err = 0;
    {
      Timed timed(slot_, "producer create");
      err = streams_producer_create(config, &producer_);
    }
    (void)streams_config_destroy(config);
    if (err != 0) {
      run_.Fail(Describe("producer create", err));
      return false;
    }
    idempotent_ = idempotent;
    number_ = ++run_.producers;
    if (idempotent) ++run_.idempotentProducers;
    return true;
  }

  void Close() {
    Timed timed(slot_, idempotent_ ? "idempotent producer destroy" : "producer destroy");
    if (const int err = streams_producer_destroy(producer_); err != 0) {
      run_.Fail(Describe("producer destroy", err));
    }
    producer_ = nullptr;
  }

  // The tag of this worker's `n`th record.
  std::string Tag(uint64_t n) const {
    return "w" + std::to_string(index_) + "." + std::to_string(n);
  }

  std::string Bytes(size_t length) {
    std::string bytes(length, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random_.engine()());
    return bytes;
  }

  // Sends `count` records and awaits their callbacks; in `begin`, one to each partition in turn.
  void Batch(int count, bool begin) {
    std::vector<std::unique_ptr<Outgoing>> batch;
    Countdown pending;
    const std::string what = std::to_string(count) + " records of " +
                             (idempotent_ ? "an idempotent" : "a plain") + " producer";
    const bool block = begin || !random_.OneIn(4);
    for (int i = 0; i < count; ++i) {
      const int asked = begin              ? i % kPartitions
                        : random_.OneIn(3) ? -1
                                           : random_.Uniform(0, kPartitions - 1);
      StreamRecord record{.tag = Tag(++sent_),
                          .asked = asked,
                          .producer = number_,
                          .order = sent_,
                          .idempotent = idempotent_};
      const size_t length = random_.OneIn(20) ? random_.Uniform<size_t>(2000, 30000)
                                              : random_.Uniform<size_t>(0, 200);
      record.value = record.tag + ":" + Bytes(length);
      auto& out = *batch.emplace_back(std::make_unique<Outgoing>());
      out.model = &run_.model;
      out.record = &run_.model.Add(std::move(record));
      out.pending = &pending;
      out.callbacks = &run_.callbacks;
      out.partition = partitions_[asked + 1];
      if (!random_.OneIn(3)) out.key = "k" + std::to_string(random_.Uniform(0, 9));
      if (const int err = streams_producer_record_create(
              out.partition, out.key.empty() ? nullptr : out.key.data(),
              static_cast<uint32_t>(out.key.size()), out.record->value.data(),
              static_cast<uint32_t>(out.record->value.size()), &out.handle);
          err != 0) {
        batch.pop_back();
        run_.Fail(Describe("record create", err));
        break;
      }
    }
    {
      Timed timed(slot_, "sending " + what);
      for (auto& out : batch) {
        pending.Add(1);
        ++run_.sends;
        // A refused send has called back already.
        const int err =
            streams_producer_send_v10(producer_, out->handle, RecordDone, out.get(), block);
        if (err == ENOMEM && !block) {
          ++run_.refusedForMemory;
        } else if (err != 0) {
          run_.Refused("send", err);
        }
        const uint32_t used = BufferedBytes(producer_);
        if (used > kBufferMemory) {
          run_.Fail("a producer holds " + std::to_string(used) +
                    " bytes of records, more than its " + "buffer.memory of " +
                    std::to_string(kBufferMemory));
        }
      }
    }
    if (begin || random_.OneIn(2)) {
      Timed timed(slot_, "flush after " + what);
      ++run_.flushes;
      if (const int err = streams_producer_flush(producer_); err != 0) run_.Refused("flush", err);
    }
    {
      Timed timed(slot_, "the callbacks of " + what);
      pending.Wait();
    }
    for (auto& out : batch) {
      if (out->record->err != 0 && !(out->record->err == ENOMEM && !block)) {
        run_.Refused("record's delivery", out->record->err);
      }
      if (const int err = streams_producer_record_destroy(out->handle); err != 0) {
        run_.Fail(Describe("record destroy", err));
      }
    }
  }

  // Makes every put that carries the record tagged `tag` answer that it stored its messages at
  // offset 0, and store none, until the faults end and take every rule with them: the record's
  // callback reports success for a record that is nowhere. The servers report a put's rows, in
  // which the record's value begins with its tag (in the clear: the planted run is not secure), so
  // a put is known by what it carries rather than by when it comes: a try that reaches a server
  // after another try of it was answered is answered the same way, never stored, and no other put
  // is.
  void Plant(const std::string& tag) {
    run_.plantedTag = tag;
    run_.cluster.On(fs::PutProc)
        .Where([carried = tag + ":"](const fs::minicluster::ObservedCall& call) {
          return call.data.find(carried) != std::string::npos;
        })
        .Answer<fs::PutRequest, fs::PutResponse>(
            [answers = run_.plantedAnswers](const fs::PutRequest& request, fs::PutResponse& reply) {
              ++*answers;
              reply.set_status(0);
              reply.set_dbstreamsv6supportenabled(true);
              for (int i = 0; i < request.compressedrows_size(); ++i) {
                reply.add_row_status(0);
                reply.add_runnelseqnum(0);
              }
            });
  }

  StreamRun& run_;
  const int index_;
  Random random_;
  Slot slot_;
  std::vector<streams_topic_partition_t> partitions_;  // Of ids -1 to kPartitions - 1.
  streams_producer_t producer_ = nullptr;
  bool idempotent_ = false;
  uint64_t number_ = 0;
  uint64_t sent_ = 0;
};

// A member of a consumer group that joins, polls, commits what it has read and leaves, again and
// again. Within one holding of a partition, it must be handed the partition's messages one offset
// after the other.
class ConsumerWorker {
 public:
  ConsumerWorker(StreamRun& run, int index, GroupModel& group)
      : run_(run), group_(group), random_(run.options.seed * 1000033 + index) {
    for (int id = 0; id < kPartitions; ++id) {
      streams_topic_partition_t tp = nullptr;
      if (const int err = streams_topic_partition_create(kTopic, id, &tp); err != 0) {
        run.Fail(Describe("partition create", err));
      }
      partitions_.push_back(tp);
    }
  }
  ConsumerWorker(const ConsumerWorker&) = delete;
  ConsumerWorker& operator=(const ConsumerWorker&) = delete;
  ~ConsumerWorker() {
    for (streams_topic_partition_t tp : partitions_) {
      if (tp != nullptr) (void)streams_topic_partition_destroy(tp);
    }
  }

  Slot& slot() { return slot_; }

  // Joins, reads, commits and leaves once, so that the library has started what it keeps.
  void Begin() {
    if (!Join()) return;
    for (int polls = 0; polls < 5; ++polls) PollOnce(100);
    Commit(false);
    Leave();
  }

  void Work(Clock::time_point until) {
    while (Clock::now() < until && !run_.failed()) {
      if (!Join()) return;
      for (int steps = random_.Uniform(5, 120); steps > 0 && Clock::now() < until; --steps) {
        Step();
        ++run_.operations;
      }
      Leave();
    }
  }

  // With the cluster healthy and the group empty: joins and polls until the group has been
  // handed every message up to `ends`, all the partitions held by this member alone.
  void Drain(const std::map<int, int64_t>& ends) {
    StreamRun& run = run_;
    GroupModel& group = group_;
    const fs::MiniCluster::Proc heartbeat(fs::RunnelServerProgramId, fs::ListenerHeartbeatProc);
    const size_t heartbeats = run.cluster.Count(heartbeat);
    if (!Join()) return;
    // A poll hands out one message at most: this goes on while messages come.
    for (int idle = 0; idle < 100 && !run.failed();) {
      const uint64_t before = group.handed();
      PollOnce(100);
      if (group.HandedAll(ends) && group.Settled(kPartitions)) break;
      idle = group.handed() == before ? idle + 1 : 0;
    }
    if (!group.HandedAll(ends)) {
      run.Fail("group " + group.name() + " was handed nothing for 100 rounds of polls of a " +
               "healthy cluster before it had every stored message; holders" + group.Holders() +
               "; heartbeats " + std::to_string(run.cluster.Count(heartbeat) - heartbeats));
    } else if (!group.Settled(kPartitions)) {
      run.Fail("the partitions of group " + group.name() + " had not one holder each after " +
               "every message was read: holders" + group.Holders() + "; heartbeats " +
               std::to_string(run.cluster.Count(heartbeat) - heartbeats));
    }
    Leave();
  }

 private:
  bool Join() {
    const uint64_t id = ++run_.members;
    run_.heartbeats.Add(id, group_);
    streams_config_t config = Config(
        run_, {{"group.id", group_.name()},
               {"client.id", HeartbeatWatch::ClientId(id)},
               {"auto.offset.reset", "earliest"},
               {"enable.auto.commit", "false"},
               {"max.partition.fetch.bytes", std::to_string(random_.Uniform(1000, 200000))}});
    if (config == nullptr) return false;
    member_ = std::make_unique<Member>();
    member_->group = &group_;
    member_->topic = kTopic;
    member_->id = id;
    last_.clear();
    // Its start positions are read after it joins.
    floor_ = group_.FloorAtJoin();
    int err = 0;
    {
      Timed timed(slot_, "consumer create");
      err = streams_consumer_create(config, &consumer_);
    }
    (void)streams_config_destroy(config);
    if (err != 0) {
      run_.Fail(Describe("consumer create", err));
      return false;
    }
    const char* topics[] = {kTopic};
    Timed timed(slot_, "subscribe");
    if (const int e = streams_consumer_subscribe_topics(consumer_, topics, 1, MemberAssigned,
                                                        MemberRevoked, member_.get());
        e != 0) {
      run_.Fail(Describe("subscribe", e));
    }
    group_.Joined(member_->id);
    return true;
  }

  // A closed member stays in its group until its session ends, unless it has left it first: the
  // poll after the unsubscribe tells the group.
  void Leave() {
    {
      Timed timed(slot_, "unsubscribe");
      if (const int err = streams_consumer_unsubscribe(consumer_); err != 0) {
        run_.Refused("unsubscribe", err);
      }
    }
    PollOnce(0);
    {
      Timed timed(slot_, "consumer destroy");
      if (const int err = streams_consumer_destroy(consumer_); err != 0) {
        run_.Fail(Describe("consumer destroy", err));
      }
    }
    consumer_ = nullptr;
    group_.Left(member_->id);
    const std::lock_guard lock(member_->mutex);
    if (!member_->wrong.empty()) run_.Fail(member_->wrong);
  }

  void Step() {
    const int choice = random_.Uniform(0, 99);
    if (choice < 8) return Commit(false);
    if (choice < 12) return Commit(true);
    PollOnce(random_.Uniform(0, 200));
  }

  void PollOnce(uint64_t timeoutMs) {
    Polled polled;
    {
      Timed timed(slot_, "poll of member " + std::to_string(member_->id));
      polled = Poll(consumer_, timeoutMs);
    }
    {
      const std::lock_guard lock(member_->mutex);
      for (const int partition : member_->fresh) last_.erase(partition);
      member_->fresh.clear();
    }
    if (polled.err != 0 && polled.err != EINTR) run_.Refused("poll", polled.err);
    if (!polled.wrong.empty()) return run_.Fail(polled.wrong);
    if (polled.record && polled.recordErr != 0) run_.Refused("polled record", polled.recordErr);
    if (!polled.message) return;
    if (polled.topic != kTopic) return run_.Fail("a poll handed out a message of " + polled.topic);
    const int p = polled.partition;
    if (const auto last = last_.find(p); last != last_.end() && polled.offset != last->second + 1) {
      run_.Fail("group " + group_.name() + " member " + std::to_string(member_->id) +
                " was handed offset " + std::to_string(polled.offset) + " of partition " +
                std::to_string(p) + " after offset " + std::to_string(last->second));
    }
    last_[p] = polled.offset;
    if (const std::string wrong =
            group_.Handed(member_->id, p, polled.offset, polled.value, floor_);
        !wrong.empty()) {
      run_.Fail(wrong);
    }
  }

  // Commits the offset after the last message read of each partition held, by naming them or
  // as every assigned partition's position.
  void Commit(bool all) {
    std::vector<streams_topic_partition_t> tps;
    std::vector<int64_t> cursors;
    std::vector<int> ids;
    // Those that a commit of every position also commits, where this member has read nothing.
    std::vector<int> unread;
    {
      const std::lock_guard lock(member_->mutex);
      for (const int partition : member_->held) {
        const auto last = last_.find(partition);
        if (last == last_.end()) {
          unread.push_back(partition);
          continue;
        }
        tps.push_back(partitions_[partition]);
        cursors.push_back(last->second + 1);
        ids.push_back(partition);
      }
    }
    if (tps.empty()) return;
    if (!all) unread.clear();
    int err = 0;
    group_.CommitStarted(ids);
    group_.CommitStarted(unread);
    {
      Timed timed(slot_, all ? "commit of every position" : "commit");
      ++run_.commits;
      err = all ? streams_consumer_commit_all_sync(consumer_)
                : streams_consumer_commit_sync(consumer_, tps.data(), cursors.data(),
                                               static_cast<uint32_t>(tps.size()));
    }
    group_.CommitEnded(member_->id, ids, cursors, err == 0, true, all);
    group_.CommitEnded(member_->id, unread, std::vector<int64_t>(unread.size()), false, false);
    if (err != 0) run_.Refused("commit", err);
  }

  StreamRun& run_;
  GroupModel& group_;
  Random random_;
  Slot slot_;
  std::vector<streams_topic_partition_t> partitions_;
  streams_consumer_t consumer_ = nullptr;
  std::unique_ptr<Member> member_;
  std::map<int, int64_t> last_;  // The last offset handed of each partition since it came.
  GroupModel::Floor floor_;      // Where the group stood as it joined.
};

// Reads every partition from its first message to its end, as a consumer without a group.
StoredPartitions ReadBack(StreamRun& run, Slot& slot, std::map<int, int64_t>* ends) {
  StoredPartitions stored;
  streams_consumer_t consumer = nullptr;
  streams_config_t config = Config(run, {{"auto.offset.reset", "earliest"}});
  if (config == nullptr) return stored;
  int err = streams_consumer_create(config, &consumer);
  (void)streams_config_destroy(config);
  if (err != 0) {
    run.Fail(Describe("reader create", err));
    return stored;
  }
  std::vector<streams_topic_partition_t> tps(kPartitions);
  for (int id = 0; id < kPartitions; ++id) {
    if (streams_topic_partition_create(kTopic, id, &tps[id]) != 0) run.Fail("partition create");
  }
  int64_t offsets[kPartitions] = {};
  {
    Timed timed(slot, "end offsets");
    if (err = streams_consumer_assign_partitions(consumer, tps.data(), kPartitions); err != 0) {
      run.Fail(Describe("assign", err));
    } else if (err = streams_consumer_seek_to_beginning(consumer, tps.data(), kPartitions);
               err != 0) {
      run.Fail(Describe("seek to beginning", err));
    } else if (err = streams_get_end_offsets(consumer, tps.data(), kPartitions, offsets, 60000);
               err != 0) {
      run.Fail(Describe("end offsets", err));
    }
  }
  for (int id = 0; id < kPartitions; ++id) (*ends)[id] = offsets[id];
  const auto done = [&] {
    for (int id = 0; id < kPartitions; ++id) {
      const auto& messages = stored[id];
      if (offsets[id] > 0 && (messages.empty() || messages.back().offset < offsets[id] - 1)) {
        return false;
      }
    }
    return true;
  };
  for (int idle = 0; err == 0 && !done() && idle < 100;) {
    Polled polled;
    {
      Timed timed(slot, "poll of the reader");
      polled = Poll(consumer, 100);
    }
    if (!polled.wrong.empty() || (polled.err != 0 && polled.err != EINTR) ||
        (polled.record && polled.recordErr != 0)) {
      run.Fail("the reader's poll failed: " + polled.wrong + " " + ErrorName(polled.err) + " " +
               ErrorName(polled.recordErr));
      break;
    }
    if (!polled.message) {
      ++idle;
      continue;
    }
    idle = 0;
    stored[polled.partition].push_back({polled.offset, std::move(polled.value)});
  }
  if (!done()) {
    std::string where;
    for (int id = 0; id < kPartitions; ++id) {
      where += " " + std::to_string(stored[id].size()) + " of " + std::to_string(offsets[id]) + ",";
    }
    run.Fail("a reader without a group found only" + where + " messages of the partitions");
  }
  for (int id = 0; id < kPartitions; ++id) {
    auto& messages = stored[id];
    std::erase_if(messages, [&](const StoredMessage& m) { return m.offset >= offsets[id]; });
  }
  {
    Timed timed(slot, "reader destroy");
    if (err = streams_consumer_destroy(consumer); err != 0)
      run.Fail(Describe("reader destroy", err));
  }
  for (streams_topic_partition_t tp : tps) (void)streams_topic_partition_destroy(tp);
  return stored;
}

// A destroyed consumer is deleted afterwards, on a queue of the library's, and the deletion joins
// the consumer's threads: each fetcher's once the call that it has out is back, which a server
// may hold. A process that ends before then leaves the threads that had ended unjoined. Waits
// until no thread of a consumer runs: the deletions then have only threads that have ended left to
// join, which takes them a moment. The run must not end, nor count what it holds, before then,
// failed or not.
std::string ConsumerThreadsEnded() {
  const auto running = [] {
    int n = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
      std::string name;
      std::getline(std::ifstream(task.path() / "comm"), name);
      n += name == "vekt-fetcher" || name == "TopicRefresher" || name.starts_with("Cons");
    }
    return n;
  };
  const Clock::time_point deadline = Clock::now() + 45s;
  for (int n = running(); n != 0; n = running()) {
    if (Clock::now() > deadline) {
      return std::to_string(n) + " threads of destroyed consumers still ran 45 s later";
    }
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

// Keys that split a partition's messages, the partitions from each other, and the kinds of the
// stream's rows from each other. An auto-made topic is the stream's first instance of its name,
// and its partitions' feeds are numbered from 0.
constexpr size_t kSplitPrefix = 2 + 3 + 1 + 1 + 1 + 8;  // 03 "p" feed "t" "t" ":" uniq

// Whether a key of SplitKeys has a message row at or above it. Each row's key is its first
// message's offset, so one of the offsets from the key's to the highest reported names it.
bool Splittable(StreamRun& run, const fs::FidMsg& table, const std::string& key) {
  if (key.size() != kSplitPrefix + 16) return true;
  const int feed = std::stoi(key.substr(2, 3), nullptr, 16);
  const int64_t seq = std::stoll(key.substr(kSplitPrefix), nullptr, 16);
  const int64_t highest = run.model.Highest(feed);
  for (int64_t offset = seq; offset <= highest && offset < seq + 256; ++offset) {
    char row[17];
    snprintf(row, sizeof(row), "%016llx", static_cast<unsigned long long>(offset));
    if (run.cluster.Row(table, key.substr(0, kSplitPrefix) + row)) return true;
  }
  return false;
}

std::vector<std::string> SplitKeys() {
  std::vector<std::string> keys = {"\x03T", "\x03a", "\x03c", "\x03p", "\x03q"};
  for (int feed = 0; feed < kPartitions; ++feed) {
    char prefix[32];
    snprintf(prefix, sizeof(prefix), "\x03p%03xtt:00000001", feed);
    keys.emplace_back(prefix);
    for (const uint64_t seq : {4, 30, 150}) {
      char key[64];
      snprintf(key, sizeof(key), "%s%016llx", prefix, static_cast<unsigned long long>(seq));
      keys.emplace_back(key);
    }
  }
  return keys;
}

// The servers end the session of a member whose heartbeats have stopped, as those of a member
// that left under faults may have, without its unsubscription arriving; the stand-in keeps such a
// member in its group for good. So, in the servers' place, this ends every member that the run
// made: none of them runs any more.
void EndSessions(fs::MiniCluster& cluster, const fs::FidMsg& table) {
  std::set<std::string> ended;
  const fs::MiniCluster::Proc subscription(fs::RunnelServerProgramId, fs::ListenerSubscriptionProc);
  for (const fs::SubscriptionRequest& request :
       cluster.Requests<fs::SubscriptionRequest>(subscription)) {
    if (request.listenergrpid().empty() || !ended.insert(request.listenerid()).second) continue;
    fs::SubscriptionRequest leave;
    leave.set_listenerid(request.listenerid());
    leave.set_listenergrpid(request.listenergrpid());
    *leave.mutable_tabletfid() = cluster.Tablets(table).front().fid();
    *leave.mutable_unsubscriptiontopics() = request.subscriptiontopics();
    cluster.Execute<fs::SubscriptionResponse>(subscription, leave);
  }
}

// What became of the planted record, for the summary. Where the plant did not take, so that the
// run cannot show the loss, that is a failure of its own that says why.
std::string JudgePlant(StreamRun& run) {
  const std::optional<StreamRecord> record = run.model.Find(run.plantedTag);
  if (!record) {
    run.Fail("no record was planted");
    return "no record was planted";
  }
  const uint64_t answers = run.plantedAnswers->load();
  std::string fate = "the planted " + record->tag + " had " + std::to_string(answers) +
                     " tries of its put answered as stored; its callback ";
  if (record->callbacks == 0) {
    fate += "never ran";
  } else if (record->err != 0) {
    fate += "reported " + ErrorName(record->err);
  } else {
    fate += "reported partition " + std::to_string(record->partition) + " offset " +
            std::to_string(record->offset);
  }
  if (answers == 0) {
    run.Fail("no put of the planted record reached the servers: " + fate);
  } else if (record->callbacks == 0 || record->err != 0) {
    run.Fail("the planted record's callback did not report it stored: " + fate);
  }
  return fate;
}

}  // namespace

SoakResult RunStreamSoak(const SoakOptions& options) {
  fs::MiniCluster cluster({.zivus = 2, .secure = options.secure});
  SoakResult result;
  fs::SetattrMsg secured;
  if (options.secure) secured.set_wiresecurityenabled(true);
  cluster.MakeDir("/soak", secured);
  fs::RunnelTableAttr defaults;
  defaults.set_autocreatetopics(true);
  defaults.set_defaultnumfeedspertopic(kPartitions);
  const fs::FidMsg table =
      cluster
          .CreateTable(kStream,
                       {.families = {{1, "default"},
                                     {2, "topicMeta"},
                                     {3, "cursors"},
                                     {4, "partitionAssigns"}},
                        .stream = true,
                        .streamDefaults = defaults.SerializeAsString(),
                        .paths = {{2, "topicMeta"}, {3, "cursors"}, {4, "partitionAssigns"}}})
          .front()
          .table();
  StreamRun run(options, cluster);

  std::vector<std::unique_ptr<ProducerWorker>> producers;
  std::vector<std::unique_ptr<ConsumerWorker>> consumers;
  std::vector<Slot*> slots;
  for (int i = 0; i < kProducerThreads; ++i) {
    producers.push_back(std::make_unique<ProducerWorker>(run, i));
    slots.push_back(&producers.back()->slot());
  }
  for (int i = 0; i < kConsumerThreads; ++i) {
    consumers.push_back(std::make_unique<ConsumerWorker>(run, i, run.groups[i == 1 ? 1 : 0]));
    slots.push_back(&consumers.back()->slot());
  }
  Slot checks;
  slots.push_back(&checks);
  Clock::time_point until;
  Clock::time_point worked;
  uint64_t faults = 0;
  std::string faultSummary;
  std::map<int, int64_t> ends;
  std::string planted;
  {
    Watchdog watchdog(run, slots);
    for (auto& producer : producers) producer->Begin();
    for (auto& consumer : consumers) consumer->Begin();
    std::map<int, int64_t> begun;
    (void)ReadBack(run, checks, &begun);
    if (const std::string running = ConsumerThreadsEnded(); !running.empty()) run.Fail(running);
    const Holdings start = Count();

    Chaos chaos(cluster,
                {.seed = options.seed,
                 .table = table,
                 .splitKeys = SplitKeys(),
                 .splittable =
                     [&run, &table](const std::string& key) { return Splittable(run, table, key); },
                 .damageTables = options.secure,
                 .streams = true,
                 .record = options.record,
                 .replay = options.replay});
    chaos.Start();
    until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(options.seconds));
    std::vector<std::thread> threads;
    if (!run.failed()) {
      for (auto& producer : producers) {
        threads.emplace_back([&producer, until] { producer->Work(until); });
      }
      for (auto& consumer : consumers) {
        threads.emplace_back([&consumer, until] { consumer->Work(until); });
      }
    }
    std::this_thread::sleep_until(until);
    // The calls that are still under way must end soon, now that the cluster is healthy.
    chaos.Stop();
    watchdog.Healthy();
    for (std::thread& thread : threads) thread.join();
    worked = Clock::now();
    faults = chaos.total();
    faultSummary = chaos.Summary();

    run.healthy = true;
    const StoredPartitions stored = ReadBack(run, checks, &ends);
    for (const std::string& failure : run.model.Judge(stored, run.idempotentProducers))
      run.Fail(failure);
    if (options.plantLostRecord) planted = JudgePlant(run);
    // Each group's last member reads on from where the group committed, alone: with a second one,
    // the member that held the partitions before hears that some went to the other only from
    // its heartbeats.
    EndSessions(cluster, table);
    for (int i = 0; i < 2 && !run.failed(); ++i) consumers[i]->Drain(ends);
    for (GroupModel& group : run.groups) {
      for (const std::string& failure : group.Judge(stored)) run.Fail(failure);
    }
    if (const std::string running = ConsumerThreadsEnded(); !running.empty()) run.Fail(running);
    if (!run.failed()) {
      if (const std::string leak = Returned(start); !leak.empty()) run.Fail(leak);
    }
  }
  if (run.sends != run.callbacks) {
    run.Fail(std::to_string(run.sends.load()) + " sends had " + std::to_string(run.callbacks) +
             " callbacks");
  }
  std::pair<Clock::duration, std::string> longest;
  for (Slot* slot : slots) longest = std::max(longest, slot->Longest());
  std::string partitions;
  for (const auto& [id, end] : ends) partitions += " " + std::to_string(end);
  result.operations = run.operations;
  result.faults = faults;
  result.summary =
      std::to_string(result.operations) + " operations (" + std::to_string(run.model.sent()) +
      " records sent by " + std::to_string(run.producers.load()) + " producers, " +
      std::to_string(run.model.succeeded()) + " reported stored, partitions of" + partitions +
      " messages with " + std::to_string(run.model.expiries()) +
      " marks of closed idempotent producers, " + std::to_string(run.model.storedAgain()) +
      " stored again by plain producers, " + std::to_string(run.refusedForMemory.load()) +
      " refused for memory, " + std::to_string(run.flushes.load()) + " flushes; " +
      std::to_string(run.members.load()) + " group members handed " +
      std::to_string(run.groups[0].handed()) + " and " + std::to_string(run.groups[1].handed()) +
      " messages, " + std::to_string(run.commits.load()) + " commits, " +
      std::to_string(run.groups[0].overlaps() + run.groups[1].overlaps()) +
      " reads of a partition that another member still held, " +
      std::to_string(run.groups[0].excused() + run.groups[1].excused()) +
      " offsets below the floor of a join that a later commit may have left), " + faultSummary +
      "; failed calls:" + run.Refusals() + "; " + std::to_string(run.model.failedButStored()) +
      " records failed but were stored; work ended " + Seconds(worked - until) +
      " s late, the longest call took " + Seconds(longest.first) + " s (" + longest.second + ")" +
      (planted.empty() ? "" : "; " + planted);
  result.failures = run.failures();
  return result;
}

}  // namespace vekt::soak
