// Topic watches on the mini cluster: after each registration the refresher thread reports what it
// finds, and in its periodic cycles only what changed, on the injected clock. A watch assigns
// nothing and a failed registration changes nothing.
#include "stream/consumer/subscription/topic_refresher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "minicluster/fixture/mini_cluster.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelcommon.pb.h"
#include "proto/streamdesc.pb.h"
#include "rpc/frame/program_ids.h"
#include "stream/admin/runnel_admin.h"
#include "stream/config/runnel_config.h"
#include "stream/consumer/listener.h"
#include "stream/topics/topic_feed.h"
#include "tests/support/manual_clock.h"
#include "tests/support/threads.h"

namespace vekt::fs {
namespace {

using std::chrono::seconds;

// Topics by full name, with the partition count a list watch reports (0 for a pattern watch).
using Topics = std::map<std::string, int32_t>;

// The reports of one watch, in order. Called on the refresher thread.
template <typename Base>
class Reports final : public Base {
 public:
  Reports() { this->IncRefCount(); }  // the test's own, so that the consumer never frees it
  ~Reports() override = default;

  void DoUpdateTopicsCallback(JNIEnv_*, RunnelTopicFeed** feeds, uint32_t n) override {
    Topics topics;
    for (uint32_t i = 0; i < n; ++i) {
      topics[std::string(feeds[i]->topicFullName().view())] = feeds[i]->topicFeedID();
    }
    std::lock_guard lock(mutex_);
    reports_.push_back(std::move(topics));
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return reports_.size();
  }
  Topics at(size_t i) const {
    std::lock_guard lock(mutex_);
    return reports_.at(i);
  }

 private:
  void CleanUp(JNIEnv_*) override {}
  mutable std::mutex mutex_;
  std::vector<Topics> reports_;
};
using ListReports = Reports<TopicRefresherListCallback>;
using RegexReports = Reports<TopicRefresherRegexCallback>;

class TopicRefresher : public testing::Test {
 protected:
  TopicRefresher() {
    if (err != 0) throw std::runtime_error("no administration client");
    RunnelStreamDescriptor desc;
    desc.mutable_runnelattr()->set_defaultnumfeedspertopic(2);
    for (const char* stream : {"/s", "/r"}) {
      if (admin.CreateStream(stream, &desc, nullptr) != 0) throw std::runtime_error("no stream");
    }
    RunnelConfig config;
    int made = -1;
    consumer = std::make_unique<ListenerImpl>(&config, &made);
    if (made != 0) throw std::runtime_error("no consumer");
  }
  ~TopicRefresher() override {
    consumer.reset();
    admin.CloseClient(nullptr);
  }

  void Create(const char* topic, int feeds) {
    ASSERT_EQ(admin.CreateTopic(topic, feeds, CreateTime), 0);
  }

  // Moves time on, a period at a time, until the watch has made `n` reports.
  template <typename R>
  [[nodiscard]] bool AwaitReports(const R& reports, size_t n) {
    return clock.AdvanceUntil(seconds(300), [&] { return reports.size() >= n; });
  }

  // Moves time on until two more cycles have sent `procs`' requests, `perCycle` of them each: a
  // whole cycle is then over.
  [[nodiscard]] bool AwaitCycles(std::vector<MiniCluster::Proc> procs, size_t perCycle) {
    const auto count = [&] {
      size_t n = 0;
      for (const MiniCluster::Proc& proc : procs) n += cluster.Count(proc);
      return n;
    };
    const size_t before = count();
    return clock.AdvanceUntil(seconds(300), [&] { return count() >= before + 2 * perCycle; });
  }

  bool NothingSubscribed() {
    std::lock_guard lock(consumer->listenerMtx());
    return consumer->topicSubscriptions().empty();
  }

  MiniCluster cluster;
  ManualClock clock;
  int err = -1;
  RunnelAdmin admin{nullptr, &err, nullptr, nullptr};
  // Outlive the consumer, which may hold references on them.
  std::deque<ListReports> lists;
  std::deque<RegexReports> patterns;
  std::unique_ptr<ListenerImpl> consumer;
};

TEST_F(TopicRefresher, AListWatchReportsItsTopicsAndEveryChangeOfThem) {
  Create("/s:a", 2);
  Create("/r:c", 3);
  ListReports& reports = lists.emplace_back();
  // A duplicate counts once; invalid names and patterns are skipped; a missing topic is absent.
  const char* names[] = {"/s:a", "/s:b", "/s:a", "/s:bad name", "/s:a*", "s:a", "/r:c"};
  ASSERT_EQ(consumer->TopicRefresherList(nullptr, names, 7, &reports), 0);
  ASSERT_TRUE(AwaitReports(reports, 1));
  EXPECT_EQ(reports.at(0), (Topics{{"/s:a", 2}, {"/r:c", 3}}));
  EXPECT_TRUE(NothingSubscribed());

  const MiniCluster::Proc kGet{ProgramId::DBServer, MultiTabletGetProc};
  const MiniCluster::Proc kOneGet{ProgramId::DBServer, GetProc};
  const struct {
    const char* what;
    std::function<void()> change;
    Topics expected;
  } kChanges[] = {
      {"grown",
       [&] { ASSERT_EQ(admin.EditTopic("/s:a", false, 4, NoTimestampType), 0); },
       {{"/s:a", 4}, {"/r:c", 3}}},
      {"created", [&] { Create("/s:b", 1); }, {{"/s:a", 4}, {"/s:b", 1}, {"/r:c", 3}}},
      {"deleted", [&] { ASSERT_EQ(admin.DeleteTopic("/s:a"), 0); }, {{"/s:b", 1}, {"/r:c", 3}}},
      {"re-created", [&] { Create("/s:a", 1); }, {{"/s:a", 1}, {"/s:b", 1}, {"/r:c", 3}}},
      {"unreadable",
       [&] {
         cluster.On(kGet).Fail(ETIMEDOUT);
         cluster.On(kOneGet).Fail(ETIMEDOUT);
       },
       {}},
      {"readable again", [&] { cluster.ClearRules(); }, {{"/s:a", 1}, {"/s:b", 1}, {"/r:c", 3}}},
  };
  size_t n = reports.size();
  for (const auto& c : kChanges) {
    SCOPED_TRACE(c.what);
    c.change();
    ASSERT_TRUE(AwaitReports(reports, n + 1));
    EXPECT_EQ(reports.at(n), c.expected);
    n = reports.size();
  }
  // Unchanged, the periodic cycles say nothing. Each reads its two streams' rows in one get.
  ASSERT_TRUE(AwaitCycles({kGet, kOneGet}, 2));
  EXPECT_EQ(reports.size(), n);

  // A list of no names reports an empty set once.
  ListReports& empty = lists.emplace_back();
  ASSERT_EQ(consumer->TopicRefresherList(nullptr, nullptr, 0, &empty), 0);
  ASSERT_TRUE(AwaitReports(empty, 1));
  EXPECT_EQ(empty.at(0), Topics{});
  EXPECT_EQ(reports.refCount(), 1);  // the consumer let the replaced callback go
  EXPECT_EQ(empty.refCount(), 2);
}

TEST_F(TopicRefresher, APatternWatchReportsWhenTheMatchingNamesChange) {
  for (const char* topic : {"/s:t1", "/s:tx1", "/s:u1"}) Create(topic, 1);
  RegexReports& reports = patterns.emplace_back();
  ASSERT_EQ(consumer->TopicRefresherRegex(nullptr, "/s:t.*", "/s:tx.*", &reports), 0);
  ASSERT_TRUE(AwaitReports(reports, 1));
  EXPECT_EQ(reports.at(0), (Topics{{"/s:t1", 0}}));

  // A pattern that does not validate is refused and leaves the watch as it was.
  RegexReports& refused = patterns.emplace_back();
  EXPECT_EQ(consumer->TopicRefresherRegex(nullptr, "/s", nullptr, &refused), EINVAL);
  EXPECT_EQ(refused.refCount(), 1);

  Create("/s:t2", 2);
  Create("/s:tx2", 1);
  ASSERT_TRUE(AwaitReports(reports, 2));
  EXPECT_EQ(reports.at(1), (Topics{{"/s:t1", 0}, {"/s:t2", 0}}));

  // More partitions are no change of names.
  ASSERT_EQ(admin.EditTopic("/s:t1", false, 3, NoTimestampType), 0);
  ASSERT_TRUE(AwaitCycles({{ProgramId::DBServer, ScanProc}}, 1));
  EXPECT_EQ(reports.size(), 2u);

  // A deleted topic's row stays, marked: it no longer matches.
  ASSERT_EQ(admin.DeleteTopic("/s:t1"), 0);
  ASSERT_TRUE(AwaitReports(reports, 3));
  EXPECT_EQ(reports.at(2), (Topics{{"/s:t2", 0}}));
  EXPECT_EQ(refused.size(), 0u);

  // A blacklist that does not validate is dropped, and the pattern works without it.
  RegexReports& unfiltered = patterns.emplace_back();
  ASSERT_EQ(consumer->TopicRefresherRegex(nullptr, "/s:t.*", "tx", &unfiltered), 0);
  ASSERT_TRUE(AwaitReports(unfiltered, 1));
  EXPECT_EQ(unfiltered.at(0), (Topics{{"/s:t2", 0}, {"/s:tx1", 0}, {"/s:tx2", 0}}));
  EXPECT_EQ(reports.refCount(), 1);

  // No pattern clears the watch: its next report is empty.
  RegexReports& cleared = patterns.emplace_back();
  ASSERT_EQ(consumer->TopicRefresherRegex(nullptr, nullptr, nullptr, &cleared), 0);
  ASSERT_TRUE(AwaitReports(cleared, 1));
  EXPECT_EQ(cleared.at(0), Topics{});
}

TEST_F(TopicRefresher, RegistrationsFailWithoutAThreadAndOnceClosed) {
  Create("/s:a", 2);
  ListReports& reports = lists.emplace_back();
  const char* names[] = {"/s:a"};
  {
    const test::FailThreadStarts noThreads;
    EXPECT_NE(consumer->TopicRefresherList(nullptr, names, 1, &reports), 0);
    EXPECT_NE(consumer->TopicRefresherRegex(nullptr, "/s:a", nullptr, nullptr), 0);
  }
  EXPECT_EQ(reports.refCount(), 1);
  // A later registration starts the thread after all.
  ASSERT_EQ(consumer->TopicRefresherList(nullptr, names, 1, &reports), 0);
  ASSERT_TRUE(AwaitReports(reports, 1));
  EXPECT_EQ(reports.at(0), (Topics{{"/s:a", 2}}));

  consumer->Close(nullptr);
  EXPECT_EQ(reports.refCount(), 1);
  RegexReports& late = patterns.emplace_back();
  EXPECT_EQ(consumer->TopicRefresherRegex(nullptr, "/s:a", nullptr, &late), EINVAL);
  EXPECT_EQ(consumer->TopicRefresherList(nullptr, names, 1, &reports), EINVAL);
  EXPECT_EQ(late.refCount(), 1);
  consumer.reset();  // joins the refresher, which ended without another cycle
  EXPECT_EQ(reports.size(), 1u);
}

}  // namespace
}  // namespace vekt::fs
