// Subscriptions following their topics' rows on the mini cluster: a consumer without a group reads
// the rows itself and takes partitions as topics are created, grown, deleted and re-created; a
// failed read takes nothing away; patterns scan the stream's topic rows through the table's own
// filter; unknown topics are looked up again until they exist.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelcommon.pb.h"
#include "proto/streamdesc.pb.h"
#include "rpc/frame/program_ids.h"
#include "stream/admin/runnel_admin.h"
#include "stream/config/runnel_config.h"
#include "stream/consumer/listener.h"
#include "stream/consumer/results/result_set.h"
#include "stream/consumer/subscription/rebalance_callback.h"
#include "stream/consumer/subscription/topic_entry.h"
#include "stream/topics/topic_feed.h"
#include "tests/support/manual_clock.h"

namespace vekt::fs {
namespace {

// Partitions by full topic name.
using Assignment = std::map<std::string, std::set<int32_t>>;

Assignment Of(RunnelTopicFeed** feeds, uint32_t n) {
  Assignment out;
  for (uint32_t i = 0; i < n; ++i) {
    out[std::string(feeds[i]->topicFullName().view())].insert(feeds[i]->topicFeedID());
  }
  return out;
}

// What the application was told, in order: '+' for an assignment, '-' for a revocation.
class Recorder final : public ListenerRebalanceCallback {
 public:
  void DoPartitionAssignCallback(JNIEnv_*, RunnelTopicFeed** feeds, uint32_t n) override {
    calls.emplace_back('+', Of(feeds, n));
  }
  void DoPartitionRevokeCallback(JNIEnv_*, RunnelTopicFeed** feeds, uint32_t n) override {
    calls.emplace_back('-', Of(feeds, n));
  }
  std::vector<std::pair<char, Assignment>> Take() { return std::exchange(calls, {}); }

  std::vector<std::pair<char, Assignment>> calls;

 private:
  void CleanUp(JNIEnv_*) override {}
};

class Refresh : public testing::Test {
 protected:
  Refresh() {
    if (err != 0) throw std::runtime_error("no administration client");
    RunnelStreamDescriptor desc;
    desc.mutable_runnelattr()->set_defaultnumfeedspertopic(2);
    if (admin.CreateStream("/s", &desc, nullptr) != 0) throw std::runtime_error("no stream");
    callback.IncRefCount();  // the test's own
  }
  ~Refresh() override {
    consumer.reset();
    admin.CloseClient(nullptr);
  }

  void Create(const char* topic, int feeds) {
    ASSERT_EQ(admin.CreateTopic(topic, feeds, CreateTime), 0);
  }

  ListenerImpl& Consumer() {
    RunnelConfig config;
    int made = -1;
    consumer = std::make_unique<ListenerImpl>(&config, &made);
    if (made != 0) throw std::runtime_error("no consumer");
    return *consumer;
  }

  Assignment Assigned() {
    RunnelTopicFeed** feeds = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(consumer->GetAssignmentList(nullptr, &feeds, &n), 0);
    Assignment out = Of(feeds, n);
    for (uint32_t i = 0; i < n; ++i) delete feeds[i];
    delete[] feeds;
    return out;
  }

  std::set<std::string> Subscribed() {
    std::lock_guard lock(consumer->listenerMtx());
    std::set<std::string> out;
    for (const auto& [name, topic] : consumer->topicSubscriptions()) out.emplace(name);
    return out;
  }

  MiniCluster cluster;
  int err = -1;
  RunnelAdmin admin{nullptr, &err, nullptr, nullptr};
  Recorder callback;
  std::unique_ptr<ListenerImpl> consumer;
};

TEST_F(Refresh, TopicsWithoutAGroupFollowTheirRows) {
  Create("/s:a", 3);
  ListenerImpl& c = Consumer();
  const char* topics[] = {"/s:a", "/s:b"};
  ASSERT_EQ(c.SubscribeTopics(nullptr, topics, 2, &callback), 0);
  EXPECT_EQ(Assigned(), (Assignment{{"/s:a", {0, 1, 2}}}));
  EXPECT_EQ(callback.Take(),
            (std::vector<std::pair<char, Assignment>>{{'+', {{"/s:a", {0, 1, 2}}}}}));
  EXPECT_TRUE(c.IsOnUnknownList("/s:b"));  // subscribed before it exists
  EXPECT_FALSE(c.IsOnUnknownList("/s:a"));
  {
    std::lock_guard lock(c.listenerMtx());
    EXPECT_FALSE(c.subscribePending());
  }

  // Grown: the partitions held keep their assignment.
  ASSERT_EQ(admin.EditTopic("/s:a", false, 5, NoTimestampType), 0);
  c.RefreshTopicSubscriptions(nullptr, nullptr);
  // The callback hears of the topic's partitions as a whole; none was revoked meanwhile.
  EXPECT_EQ(callback.Take(),
            (std::vector<std::pair<char, Assignment>>{{'+', {{"/s:a", {0, 1, 2, 3, 4}}}}}));
  EXPECT_EQ(Assigned(), (Assignment{{"/s:a", {0, 1, 2, 3, 4}}}));

  // An unknown topic that comes to exist is found by the scan, and leaves the list.
  Create("/s:b", 1);
  c.ScanUnknownTopics(nullptr);
  EXPECT_FALSE(c.IsOnUnknownList("/s:b"));
  EXPECT_EQ(Assigned(), (Assignment{{"/s:a", {0, 1, 2, 3, 4}}, {"/s:b", {0}}}));
  callback.Take();

  // Deleted: revoked and unknown, still subscribed; a scan while the row stays deleted adds
  // nothing.
  ASSERT_EQ(admin.DeleteTopic("/s:a"), 0);
  c.RefreshTopicSubscriptions(nullptr, nullptr);
  EXPECT_EQ(Assigned(), (Assignment{{"/s:b", {0}}}));
  EXPECT_TRUE(c.IsOnUnknownList("/s:a"));
  c.ScanUnknownTopics(nullptr);
  EXPECT_EQ(Assigned(), (Assignment{{"/s:b", {0}}}));
  EXPECT_EQ(Subscribed(), (std::set<std::string>{"/s:a", "/s:b"}));

  // Re-created under the same name: a new instance, found from the unknown list.
  Create("/s:a", 2);
  c.ScanUnknownTopics(nullptr);
  EXPECT_EQ(Assigned(), (Assignment{{"/s:a", {0, 1}}, {"/s:b", {0}}}));
  callback.Take();

  // Deleted and re-created between two passes: the old partitions go and the new come in one.
  ASSERT_EQ(admin.DeleteTopic("/s:b"), 0);
  Create("/s:b", 3);
  c.RefreshTopicSubscriptions(nullptr, nullptr);
  EXPECT_EQ(Assigned(), (Assignment{{"/s:a", {0, 1}}, {"/s:b", {0, 1, 2}}}));
  const auto calls = callback.Take();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), (std::pair<char, Assignment>{'-', {{"/s:b", {0}}}}));
  EXPECT_EQ(calls.back().first, '+');
  EXPECT_FALSE(c.IsOnUnknownList("/s:b"));
}

TEST_F(Refresh, AFailedReadTakesNothingAway) {
  Create("/s:a", 2);
  ListenerImpl& c = Consumer();
  const char* topics[] = {"/s:a", "/s:b"};
  ASSERT_EQ(c.SubscribeTopics(nullptr, topics, 2, &callback), 0);
  callback.Take();
  Create("/s:b", 1);
  for (DBProg proc : {GetProc, MultiTabletGetProc}) {
    cluster.On({ProgramId::DBServer, proc}).Fail(ETIMEDOUT);
  }
  c.RefreshTopicSubscriptions(nullptr, nullptr);
  cluster.ClearRules();
  EXPECT_TRUE(callback.Take().empty());
  EXPECT_EQ(Assigned(), (Assignment{{"/s:a", {0, 1}}}));
  EXPECT_FALSE(c.IsOnUnknownList("/s:a"));
  EXPECT_TRUE(c.IsOnUnknownList("/s:b"));
  // Once the reads pass again, the waiting topic is taken up and the other is left alone.
  c.RefreshTopicSubscriptions(nullptr, nullptr);
  EXPECT_EQ(callback.Take(), (std::vector<std::pair<char, Assignment>>{{'+', {{"/s:b", {0}}}}}));
  EXPECT_FALSE(c.IsOnUnknownList("/s:b"));
}

// A topic whose metadata may not be read keeps what it has, and the next poll says so; a pass
// that is refused many topics queues no more than a hundred of them.
TEST_F(Refresh, ARefusedReadIsReportedByTheNextPoll) {
  Create("/s:a", 2);
  ListenerImpl& c = Consumer();
  std::vector<std::string> names = {"/s:a"};
  for (int i = 0; i < 149; ++i) names.push_back("/s:n" + std::to_string(i));
  std::vector<const char*> topics;
  for (const std::string& name : names) topics.push_back(name.c_str());
  ASSERT_EQ(c.SubscribeTopics(nullptr, topics.data(), static_cast<int>(topics.size()), nullptr), 0);
  for (DBProg proc : {GetProc, MultiTabletGetProc}) {
    cluster.On({ProgramId::DBServer, proc}).Fail(EACCES);
  }
  c.RefreshTopicSubscriptions(nullptr, nullptr);
  cluster.ClearRules();
  EXPECT_EQ(Assigned(), (Assignment{{"/s:a", {0, 1}}}));
  {
    std::lock_guard lock(c.listenerMtx());
    EXPECT_EQ(c.FeedWithErrorListSize(), 100u);
  }
  // The first poll of a consumer that waits for nothing only starts it.
  auto* first = new OneMessageListenerResultSet(&c);
  ASSERT_EQ(c.Poll(first, 0), 0);
  delete first;
  auto* set = new OneMessageListenerResultSet(&c);
  ASSERT_EQ(c.Poll(set, 0), 0);
  ListenerResultSetFeed** records = nullptr;
  uint32_t n = 0;
  set->EncodeCResultSet(&records, &n);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(records[0]->error(), EACCES);
  const std::string refused(records[0]->topicFeed()->topicFullName().view());
  EXPECT_NE(std::find(names.begin(), names.end(), refused), names.end()) << refused;
  EXPECT_EQ(records[0]->topicFeed()->topicFeedID(), 0);
  records[0]->parentResultSet()->DecRefCount();  // the last record takes its set
}

TEST_F(Refresh, PatternsScanTheStreamsTopicRows) {
  for (const char* topic : {"/s:t1", "/s:tx1", "/s:u1"}) Create(topic, 1);
  ListenerImpl& c = Consumer();
  ASSERT_EQ(c.SubscribeRegex(nullptr, "/s:t.*", "/s:tx.*", &callback), 0);
  EXPECT_EQ(Subscribed(), (std::set<std::string>{"/s:t1"}));
  EXPECT_EQ(Assigned(), (Assignment{{"/s:t1", {0}}}));

  // A topic created later is picked up by the next pass, without a call of the application's.
  Create("/s:t2", 2);
  Create("/s:tx2", 1);
  c.RefreshTopicSubscriptions(nullptr, nullptr);
  EXPECT_EQ(Subscribed(), (std::set<std::string>{"/s:t1", "/s:t2"}));
  EXPECT_EQ(Assigned(), (Assignment{{"/s:t1", {0}}, {"/s:t2", {0, 1}}}));

  // A deleted one gives its partitions back and waits among the unknown topics.
  ASSERT_EQ(admin.DeleteTopic("/s:t1"), 0);
  c.RefreshTopicSubscriptions(nullptr, nullptr);
  EXPECT_EQ(Assigned(), (Assignment{{"/s:t2", {0, 1}}}));
  EXPECT_TRUE(c.IsOnUnknownList("/s:t1"));

  // A pattern over a stream that does not exist subscribes nothing and fails nothing.
  ListenerImpl& other = Consumer();
  ASSERT_EQ(other.SubscribeRegex(nullptr, "/nowhere:t.*", nullptr, nullptr), 0);
  EXPECT_TRUE(Subscribed().empty());
}

// A seeded run against a model: topics are created, grown, deleted and re-created under a pattern
// and its blacklist, and some passes meet failing reads. After every pass the consumer holds
// exactly the partitions of the matching topics that exist; a failed pass changes nothing.
TEST_F(Refresh, ASeededRunFollowsTheModel) {
  struct Topic {
    bool exists = false;
    int feeds = 0;
  };
  const std::vector<std::string> names = {"/s:t0", "/s:t1", "/s:t2", "/s:tx0", "/s:u0"};
  const auto matches = [](const std::string& name) {
    return name.rfind("/s:t", 0) == 0 && name.rfind("/s:tx", 0) != 0;
  };
  std::map<std::string, Topic> model;
  ListenerImpl& c = Consumer();
  ASSERT_EQ(c.SubscribeRegex(nullptr, "/s:t.*", "/s:tx.*", &callback), 0);
  const uint64_t seed = testing::UnitTest::GetInstance()->random_seed();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 random(seed);
  Assignment before;
  for (int step = 0; step < 40; ++step) {
    const std::string& name = names[random() % names.size()];
    Topic& topic = model[name];
    if (!topic.exists) {
      topic = {true, 1 + static_cast<int>(random() % 3)};
      Create(name.c_str(), topic.feeds);
    } else if (random() % 3 == 0) {
      topic.feeds += 1;
      ASSERT_EQ(admin.EditTopic(StringRef(name), false, topic.feeds, NoTimestampType), 0);
    } else if (random() % 2 == 0) {
      topic.exists = false;
      ASSERT_EQ(admin.DeleteTopic(StringRef(name)), 0);
    } else {
      // Re-created: a new instance with partition ids the old one had.
      ASSERT_EQ(admin.DeleteTopic(StringRef(name)), 0);
      Create(name.c_str(), topic.feeds);
    }
    const bool failing = random() % 4 == 0;
    SCOPED_TRACE(testing::Message()
                 << "step " << step << " " << name << (failing ? " failing" : ""));
    if (failing) cluster.On({ProgramId::DBServer, minicluster::Proc::kAny}).Fail(ETIMEDOUT);
    c.RefreshTopicSubscriptions(nullptr, nullptr);
    cluster.ClearRules();
    const auto calls = callback.Take();
    const Assignment now = Assigned();
    if (failing) {
      EXPECT_TRUE(calls.empty());
      EXPECT_EQ(now, before);
      continue;
    }
    Assignment expected;
    for (const auto& [each, t] : model) {
      if (!t.exists || !matches(each)) continue;
      for (int p = 0; p < t.feeds; ++p) expected[each].insert(p);
      EXPECT_FALSE(c.IsOnUnknownList(StringRef(each))) << each;
    }
    EXPECT_EQ(now, expected);
    // Whatever went was assigned before, and whatever is new was told to the application.
    Assignment told;
    for (const auto& [sign, partitions] : calls) {
      for (const auto& [each, ids] : partitions) {
        if (sign == '-') {
          for (int32_t id : ids) EXPECT_TRUE(before[each].contains(id)) << each << " " << id;
        } else {
          told[each].insert(ids.begin(), ids.end());
        }
      }
    }
    for (const auto& [each, ids] : now) {
      for (int32_t id : ids) {
        if (!before[each].contains(id)) {
          EXPECT_TRUE(told[each].contains(id)) << each << " " << id;
        }
      }
    }
    for (const auto& [each, ids] : before) {
      if (!model[each].exists) {
        EXPECT_TRUE(c.IsOnUnknownList(StringRef(each))) << each;
      }
    }
    before = now;
  }
}

TEST_F(Refresh, TheRefresherThreadsRunOnTheirPeriods) {
  using std::chrono::seconds;
  ManualClock clock;
  Create("/s:a", 1);
  ListenerImpl& c = Consumer();
  const char* topics[] = {"/s:a", "/s:b"};
  ASSERT_EQ(c.SubscribeTopics(nullptr, topics, 2, nullptr), 0);
  std::thread metadata([&] { c.RunMetadataRefresher(nullptr); });
  std::thread unknown([&] { c.RunUnknownTopicRefresher(nullptr); });
  // The unknown topic is found by a scan, 30 s in by default; the grown topic by the metadata
  // refresh, once every 300 s.
  Create("/s:b", 1);
  EXPECT_TRUE(clock.AdvanceUntil(seconds(1), [&] { return !c.IsOnUnknownList("/s:b"); }));
  ASSERT_EQ(admin.EditTopic("/s:a", false, 2, NoTimestampType), 0);
  EXPECT_TRUE(clock.AdvanceUntil(
      seconds(10), [&] { return Assigned().size() == 2 && Assigned()["/s:a"].size() == 2; }));
  c.Close(nullptr);  // both threads end
  metadata.join();
  unknown.join();
}

// "metadata.max.age.ms" of 0 refreshes once a second of the clock, not back to back. Each refresh
// gets the topic's row and waits for the answer, which is held while the test reads the clock: the
// reading lies within that refresh, and the next one begins a second after it ends.
TEST_F(Refresh, AMaximumAgeOfZeroRefreshesOnceASecond) {
  using std::chrono::milliseconds;
  ManualClock clock;
  Create("/s:a", 1);
  RunnelConfig config;
  config.SetMetadataMaxAgeMillis(0);
  int made = -1;
  consumer = std::make_unique<ListenerImpl>(&config, &made);
  ASSERT_EQ(made, 0);
  const char* topics[] = {"/s:a"};
  ASSERT_EQ(consumer->SubscribeTopics(nullptr, topics, 1, nullptr), 0);
  const MiniCluster::Gate gets = cluster.On({ProgramId::DBServer, GetProc}).Hold();
  std::thread metadata([&] { consumer->RunMetadataRefresher(nullptr); });
  std::vector<uint64_t> refreshes;
  for (size_t refresh = 0; refresh < 4; ++refresh) {
    if (!clock.AdvanceUntil(milliseconds(100), [&] { return gets.arrived() > refresh; })) break;
    refreshes.push_back(MonotonicMillis());
    gets.Release(refresh);
  }
  gets.Open();
  consumer->Close(nullptr);
  metadata.join();
  ASSERT_EQ(refreshes.size(), 4u);
  for (size_t i = 1; i < refreshes.size(); ++i) {
    EXPECT_GE(refreshes[i] - refreshes[i - 1], 1000u) << "refresh " << i;
  }
}

}  // namespace
}  // namespace vekt::fs
