#include "cluster/call/reply_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace vekt::fs {
namespace {

constexpr int kJitter = -1;  // Any delay from 100 to 500 ms.
constexpr size_t kForEver = 12;

struct Outcome {
  std::vector<int> delays;  // In milliseconds, one for each try.
  int repairs = 0;
  int result = 0;
  int numTries = 0;
  bool ended = false;
};

// Meets every try with the same facts until the policy gives up, or for kForEver tries.
Outcome Repeat(TryFacts facts, Repair expected, int repairAnswer = 0) {
  Outcome outcome;
  while (!outcome.ended && outcome.delays.size() < kForEver) {
    const Diagnosis diagnosis = DiagnoseTry(facts);
    EXPECT_THAT(diagnosis.repair, testing::AnyOf(expected, Repair::kNone));
    outcome.repairs += diagnosis.repair != Repair::kNone;
    const Verdict verdict = JudgeTry(facts, diagnosis, repairAnswer);
    const int millis = static_cast<int>(verdict.delay.count());
    outcome.delays.push_back(millis >= 100 && millis <= 500 ? kJitter : millis);
    facts.counter = verdict.counter;
    outcome.result = verdict.result;
    outcome.numTries = verdict.counter.numTries;
    outcome.ended = !ShouldRetry(verdict.result, verdict.counter, facts.mount);
  }
  return outcome;
}

std::vector<int> Seconds(std::vector<int> values) {
  for (int& value : values) value *= 1000;
  return values;
}

TEST(ReplyPolicy, RetryableFailuresEndOnlyOnASoftMount) {
  const std::vector<int> growing = Seconds({1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9});
  const std::vector<int> jitter(kForEver, kJitter);
  const TryFacts failedUpdate{.err = ETIMEDOUT, .isUpdate = true};
  // clang-format off
  const struct {
    TryFacts facts;
    Repair repair;
    int answer;
    std::vector<int> soft;
    int softRepairs, softResult;
    std::vector<int> hard;
    int hardTries;
  } kCases[] = {
      {{.status = 119}, Repair::kNone, 0, Seconds({1, 1, 0}), 0, EAGAIN, growing, 9},
      {{.err = 20025}, Repair::kNone, 0, Seconds({1, 1, 0}), 0, EAGAIN, growing, 9},
      {{.status = 20022}, Repair::kNone, 0, Seconds({0, 1, 0}), 0, EAGAIN,
       Seconds({0, 1, 2, 2, 4, 4, 8, 8, 16, 16, 16, 16}), 9},
      {{.status = 20028}, Repair::kNone, 0, {10, 20, 0}, 0, EAGAIN,
       {10, 20, 30, 40, 50, 60, 70, 80, 90, 90, 90, 90}, 9},
      {{.status = 20028, .driver = Driver::kAsync}, Repair::kNone, 0, {10, 20, 0}, 0, EAGAIN,
       {10, 20, 30, 40, 50, 60, 70, 80, 90, 90, 90, 90}, 9},
      {{.status = ESRCH}, Repair::kDropEntry, 0, {kJitter, kJitter, 0}, 2, EAGAIN, jitter, 2},
      {{.status = ENODEV}, Repair::kNoteNotOnNode, 0, Seconds({0, 1, 0}), 2, EAGAIN,
       Seconds({0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1}), 2},
      {{.err = ENODEV, .isUpdate = true}, Repair::kNoteNotOnNode, 0, Seconds({0, 1, 0}), 2, EAGAIN,
       Seconds({0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1}), 2},
      {{.err = 20021}, Repair::kRemoveServer, 0, Seconds({1, 1, 0}), 3, EAGAIN, growing, 9},
      {failedUpdate, Repair::kReportFailure, 0, {kJitter, kJitter, 0}, 3, EAGAIN, jitter, 9},
      // Other callers take a transport ENOSYS on an update as a failed node.
      {{.err = ENOSYS, .progId = 28, .procId = 203, .isUpdate = true}, Repair::kReportFailure, 0,
       {kJitter, kJitter, 0}, 3, EAGAIN, jitter, 9},
      {{.status = ESRCH, .isUpdate = true}, Repair::kReportFailure, EAGAIN, Seconds({1, 1, 0}), 3,
       EAGAIN, growing, 9},
      {failedUpdate, Repair::kReportFailure, ECONNRESET, Seconds({1, 1, 0}), 3, ECONNRESET,
       Seconds({15, 5, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}), 9},
  };
  // clang-format on
  for (auto c : kCases) {
    SCOPED_TRACE(testing::Message() << c.facts.err << "/" << c.facts.status << "/" << c.answer);
    for (const MountMode soft : {MountMode{false, false}, MountMode{true, true}}) {
      c.facts.mount = soft;
      const Outcome outcome = Repeat(c.facts, c.repair, c.answer);
      EXPECT_TRUE(outcome.ended);
      EXPECT_EQ(outcome.delays, c.soft);
      EXPECT_EQ(outcome.repairs, c.softRepairs);
      EXPECT_EQ(outcome.result, c.softResult);
    }
    c.facts.mount = {.hardClient = true};
    const Outcome outcome = Repeat(c.facts, c.repair, c.answer);
    EXPECT_FALSE(outcome.ended);
    EXPECT_EQ(outcome.delays, c.hard);
    EXPECT_EQ(outcome.numTries, c.hardTries);
  }
}

TEST(ReplyPolicy, FinalFailuresEndAHardMountToo) {
  constexpr Driver kAsync = Driver::kAsync;
  const struct {
    TryFacts facts;
    int result;
    size_t tries;
    Repair repair = Repair::kNone;
    int answer = 0;
  } kCases[] = {
      {{}, 0, 1},
      {{.status = ENOENT}, ENOENT, 1},
      {{.status = ESTALE}, ESTALE, 2, Repair::kDropEntry},
      {{.err = EKEYEXPIRED}, EKEYEXPIRED, 1},
      {{.err = 20020, .driver = kAsync}, 20020, 1},
      {{.status = ENOSYS, .procId = 1}, ENOSYS, 1},
      {{.status = ENOSYS, .progId = 28, .procId = 123}, ENOSYS, 2, Repair::kStopUsingRdma},
      // The same numbers in the table service's own numbering switch nothing of the files' off.
      {{.status = ENOSYS, .progId = 35, .procId = 123}, ENOSYS, 1},
      {{.err = ENOSYS, .progId = 35, .procId = 122}, ENOSYS, 1},
      {{.err = ENOSYS, .progId = 35, .procId = 124}, ENOSYS, 1},
      {{.err = ENOSYS, .progId = 28, .procId = 181}, ENOSYS, 1},
      {{.err = ENOSYS, .progId = 35, .procId = 1}, ENOSYS, 1},
      // A stream service without the procedure is no failed node, even for an update.
      {{.err = ENOSYS, .progId = 37, .procId = 7, .isUpdate = true}, ENOSYS, 1},
      // A sender that never falls back must not spin.
      {{.err = ENOSYS, .progId = 28, .procId = 122}, ENOSYS, 4, Repair::kStopUsingMCProcs},
      {{.err = ENOSYS, .progId = 28, .procId = 125}, ENOSYS, 4, Repair::kStopUsingSUProcs},
      {{.status = 84}, 84, 1},
      {{.status = 84, .canRefreshTable = true}, 84, 1, Repair::kRefreshTable, EIO},
      {{.status = 84, .canRefreshTable = true, .driver = kAsync}, 84, 1},
      {{.status = ENOSYS, .procId = 123, .driver = kAsync}, ENOSYS, 1},
      {{.status = 20025, .driver = kAsync}, 20025, 1},
      // A caller for which a server's lack of the procedure is an answer, update or not.
      {{.err = ENOSYS, .progId = 28, .procId = 203, .isUpdate = true, .unsupportedIsFinal = true},
       ENOSYS,
       1},
      {{.err = ENOSYS, .progId = 28, .procId = 204, .unsupportedIsFinal = true}, ENOSYS, 1},
      {{.err = EPIPE, .isUpdate = true}, EPIPE, 1, Repair::kReportFailure, EPERM},
      {{.err = EPIPE, .isUpdate = true, .driver = kAsync}, EPERM, 1, Repair::kReportFailure, EPERM},
  };
  for (auto c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.facts.err << "/" << c.facts.status << "/" << c.facts.procId);
    c.facts.mount = {.hardClient = true};
    const Outcome outcome = Repeat(c.facts, c.repair, c.answer);
    EXPECT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.delays, std::vector<int>(c.tries, 0));
    EXPECT_EQ(outcome.repairs > 0, c.repair != Repair::kNone);
  }
}

TEST(ReplyPolicy, AnAsynchronousSoftReadFailsFastWithoutServers) {
  const TryFacts facts{.err = ECONNRESET, .mount = {true, true}, .driver = Driver::kAsync};
  const Outcome outcome = Repeat(facts, Repair::kRemoveServer, /*servers left*/ 0);
  EXPECT_EQ(outcome.result, ECONNRESET);
  EXPECT_EQ(outcome.delays, std::vector<int>(3, 0));
  EXPECT_EQ(Repeat(facts, Repair::kRemoveServer, 1).delays, Seconds({1, 1, 0}));
}

}  // namespace
}  // namespace vekt::fs
