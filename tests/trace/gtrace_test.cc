/*
 * Drives the process-wide tracer behind GT() and checks what comes out on a captured stream, in
 * log files, on standard error and through shared memory. Records are tagged with "#", so that a
 * test can pick its own words out of prefixes, headers and error lines. Tests that write records
 * first set GT() up, through a TraceCapture or by Initialize, because its state belongs to the
 * whole process.
 */
#include "trace/gtrace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "tests/support/manual_clock.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/trace_capture.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// What follows each "#" up to the end of its line.
std::vector<std::string> Marks(std::string_view text) {
  std::vector<std::string> marks;
  for (const std::string_view line : SplitTokens(text, "\n")) {
    // A line without "#" yields nothing, and the cut is at the first one: "x #a#b" gives "a#b".
    if (const size_t at = line.find('#'); at != line.npos) marks.emplace_back(line.substr(at + 1));
  }
  return marks;
}

void Mark(const char* text) { VEKT_TRACE(Client, Err, "#%s", text); }

TEST(GTrace, EveryRecordIsPrintedOnceAndInOrderWhateverElseHappens) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 3000;
  // The buffer is far too small for 24,000 records, so it has to be emptied again and again while
  // the writers run.
  TraceCapture capture({.buffer = {.size = 1024}});
  std::jthread meddler([](const std::stop_token& stop) {
    for (unsigned i = 0; !stop.stop_requested(); ++i) {
      EXPECT_EQ(GT().Resize(1024 + i % 2 * 512), 0);
      if (i % 3 == 0) GT().SetMode(i % 4);
      if (i % 7 == 0) GT().Dump();
      char text[256];
      GT().Print(text, sizeof(text));
      std::this_thread::yield();
    }
  });
  std::vector<std::jthread> writers;
  for (int thread = 0; thread < kThreads; ++thread) {
    writers.emplace_back([thread] {
      for (int i = 0; i < kRecords; ++i) VEKT_TRACE(Client, Err, "#%d %d", thread, i);
    });
  }
  // Clearing the vector joins the writers, so the meddler keeps interfering until the last record
  // is written. The assignment after it then stops and joins the meddler.
  writers.clear();
  meddler = {};

  std::vector<int> next(kThreads);
  for (const std::string& mark : Marks(capture.Take())) {
    // The mark "3 17" is thread 3's record 17 and must meet a count of 17 there; a lost, repeated
    // or swapped record breaks the match. One digit names the thread, so kThreads must not exceed
    // ten.
    ASSERT_EQ(std::stoi(mark.substr(2)), next.at(mark[0] - '0')++) << mark;
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kRecords));
}

TEST(GTrace, ModesDecideWhenAndHowRecordsArePrinted) {
  TraceCapture capture;
  Mark("held");
  EXPECT_EQ(capture.TakePrinted(), "");
  VEKT_TRACE(Client, Fatal, "#fatal");
  EXPECT_THAT(Marks(capture.TakePrinted()), ElementsAre("held", "fatal"));

  Mark("dropped");
  GT().Reset();
  // The text is written before the mode changes, so it is the switch to CONTINUOUS that prints it.
  // "dropped" must not appear, since Reset threw it away.
  GT().WriteText(VEKT_TRACE_SITE(Module::Client, TraceLevel::Debug), 1, "text");
  GT().SetMode(GTraceMode::CONTINUOUS);
  EXPECT_THAT(capture.TakePrinted(), MatchesRegex("[^\n]* DEBUG Client [^\n]* text\n"));
  GT().WriteText(VEKT_TRACE_SITE(Module::Client, TraceLevel::Debug), 1, std::string(300, 't'));
  EXPECT_EQ(capture.TakePrinted(), std::string(255, 't') + "\n");
  EXPECT_STREQ(GT().GetModeStr(), "CONTINUOUS");

  GT().SetMode(GTraceMode::CONTINUOUS_SHORT);
  Mark("short");
  EXPECT_THAT(capture.TakePrinted(),
              MatchesRegex("([:0-9]{8} )?tests/trace/gtrace_test.cc:[0-9]+ #short\n"));
  GT().SetMode(GTraceMode::DEFAULT);
  EXPECT_EQ(capture.Take(), "");
}

TEST(GTrace, PrintListsNewestFirstAndReportsRunningOut) {
  TraceCapture capture;
  char text[1024];
  EXPECT_EQ(GT().Print(text, sizeof(text)), 0);
  GT().SetHeader({.program = "fileclient", .custmsg = "custom"});
  Mark("1");
  EXPECT_EQ(GT().Resize(1023), EINVAL);
  EXPECT_EQ(GT().Resize(2048), 0);
  Mark("2");
  Mark("3");

  const int length = GT().Print(text, sizeof(text));
  const std::string all(text, length);
  EXPECT_THAT(all, MatchesRegex(".{24} Program: fileclient on Host: NULL IP: Invalid IP, Port: 0, "
                                "PID: 0\n.{24} ERROR custom .*"));
  EXPECT_THAT(Marks(all), ElementsAre("3", "2", "1"));
  // The vector has exactly the room it claims, so a sanitizer sees a write past it. With a room of
  // 10, Print returns 10 but leaves 9 characters and the terminator; a return equal to the room
  // therefore means that the text was cut.
  for (int room = 0; room <= length + 1; ++room) {
    std::vector<char> exact(room);
    ASSERT_EQ(GT().Print(exact.data(), room), std::min(room, length));
    if (room > 0) {
      ASSERT_EQ(exact.data(), all.substr(0, room - 1));
    }
  }
  EXPECT_THAT(Marks(capture.Take()), ElementsAre("1", "2", "3"));
}

// Enough for the size check to come round and find more than 1 MiB.
void FillOneFile() {
  for (int i = 0; i < 10'001; ++i) VEKT_TRACE(Client, Err, "%100d", i);
  GT().Dump();
}

TEST(GTraceLogFile, RotationKeepsFivePrivateFilesThatStartWithTheHeader) {
  const std::string dir = test::MakeTempDir();
  ASSERT_EQ(GT().Initialize({.buffer = {.size = 1 << 20, .logFile = dir + "/L", .maxLogSize = 3}}),
            0);
  GT().SetHeader({.program = "fileclient"});
  CapturedStream hosts;
  for (int i = 0; i < 8; ++i) {
    // Puts the host's own stream in place of the log file. Later rounds must go back to files
    // without closing that stream.
    if (i == 1) GT().SetFile(hosts.file(), false);
    Mark(std::to_string(i).c_str());
    FillOneFile();
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 5);
  std::vector<std::string> marks;
  for (const char* name : {"/L.4", "/L.3", "/L.2", "/L.1", "/L"}) {
    SCOPED_TRACE(name);
    struct stat status;
    ASSERT_EQ(stat((dir + name).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600);
    const std::string text = test::GetFile(dir + name);
    EXPECT_EQ(text.substr(24, 21), " Program: fileclient ");
    for (const std::string& mark : Marks(text)) marks.push_back(mark);
  }
  EXPECT_THAT(marks, ElementsAre("4", "5", "6", "7"));
  EXPECT_THAT(hosts.Take(), Not(IsEmpty())) << "the host's stream must still be open";
}

// The cases fit one file per 2048 MB, at least five, and an equal share of at least 1 MB: 20479
// gives 9 files of 2275, 20480 gives 10 of 2048, and 1 still gives 5 of 1.
TEST(GTraceLogFile, BudgetIsSplitOverAtLeastFiveFiles) {
  const struct {
    uint32_t budget, files, size;
  } kCases[] = {{1, 5, 1}, {1024, 5, 204}, {10241, 5, 2048}, {20479, 9, 2275}, {20480, 10, 2048}};
  for (const auto& c : kCases) {
    GTraceSingleThread buffer({.logFile = test::HomeDir() + "/L", .maxLogSize = c.budget});
    ASSERT_EQ(buffer.Initialize(), 0);
    EXPECT_EQ(buffer.GetNumLogFiles(), c.files) << c.budget;
    EXPECT_EQ(buffer.GetSizePerLogFileMB(), c.size) << c.budget;
  }
}

TEST(GTraceLogFile, LosingTheDirectoryMovesOutputToStandardError) {
  const std::string dir = test::MakeTempDir();
  ASSERT_EQ(GT().Initialize({.buffer = {.size = 1 << 20, .logFile = dir + "/L", .maxLogSize = 1}}),
            0);
  // The file is filled while its directory still exists, so the rotation that fails comes after
  // the removal and its errors land in the capture.
  FillOneFile();
  std::filesystem::remove_all(dir);
  CaptureStderr();
  Mark("after");
  GT().Dump();
  EXPECT_THAT(GetCapturedStderr(), MatchesRegex("ERROR [^\n]* Failed to rotate logfile [^\n]*\n"
                                                "ERROR[^\n]* Failed to create log file [^\n]*\n"
                                                "[^\n]*#after\n"));
}

TEST(GTraceLogFile, FailedOpenStillTracesToUnbufferedStandardError) {
  CaptureStderr();
  EXPECT_EQ(GT().Initialize({.buffer = {.mode = GTraceMode::CONTINUOUS, .logFile = "/no/such/L"}}),
            EINVAL);
  Mark("traced");
  fputs("#host\n", stderr);
  // Bypasses stdio, so this line would overtake the one before it if standard error were buffered.
  dprintf(STDERR_FILENO, "#raw\n");
  EXPECT_THAT(Marks(GetCapturedStderr()), ElementsAre("traced", "host", "raw"));
}

TEST(GTrace, QueuesGetTheirOwnBuffersAndDumpVisitsThemAll) {
  const std::string dir = test::MakeTempDir();
  EXPECT_EQ(GT().Initialize({.thrCount = 4}), EINVAL);
  for (const uint8_t iid : {0, 1}) {
    ASSERT_EQ(GT().Initialize({.buffer = {.logFile = dir + "/" + std::to_string(iid)},
                               .thrCount = 4,
                               .numInstances = 2,
                               .iid = iid}),
              0);
  }
  const auto markOn = [](CpuQid qid, int instance, const char* text) {
    // The temporary thread is joined at the end of the statement, so the marks are made one after
    // another.
    std::jthread([=] {
      SetMyCpuQid(qid, instance);
      Mark(text);
    });
  };
  Mark("no queue");
  markOn(CpuQ_FS, 1, "own");
  markOn(CpuQ_IOMgr, 1, "beyond");
  markOn(CpuQ_FS, 5, "no instance");
  GT().Dump();
  // A thread with no queue and one whose instance is out of range share the first buffer of
  // instance 0. A queue beyond thrCount falls back to the first buffer of its own instance.
  EXPECT_THAT(Marks(test::GetFile(dir + "/0-0")), ElementsAre("no queue", "no instance"));
  EXPECT_THAT(Marks(test::GetFile(dir + "/1-0")), ElementsAre("beyond"));
  EXPECT_THAT(Marks(test::GetFile(dir + "/1-3")), ElementsAre("own"));
}

// Plays the outside tool: another process that knows only the segment's id and raw offsets.
template <typename Tool>
void RunTool(Tool tool) {
  const int id = GT().get_shmid();
  const pid_t pid = fork();
  // _exit keeps the child from running the parent's exit handlers and flushing its copied stdio
  // buffers. A crash in the tool also leaves a non-zero status.
  if (pid == 0) _exit(tool(static_cast<int32_t*>(shmat(id, nullptr, 0))) ? 0 : 1);
  int status = -1;
  waitpid(pid, &status, 0);
  EXPECT_EQ(status, 0);
}

TEST(GTrace, FlusherAppliesPostedLevelsAndDumpsOnceAMinute) {
  // Byte offsets turned into word indexes: requests start at word 1 and levels at word 119, which
  // leaves 118 request slots, 0 to 117.
  constexpr int kRequests = 4 / 4;
  constexpr int kLevels = 476 / 4;
  constexpr int32_t kPosted = 0x0101;
  ManualClock clock;
  EXPECT_EQ(GT().GetSlowOpsTraceThreshold(), -1);
  TraceCapture capture({.isFileClient = true});
  // The advance wakes the flusher, and waiting until it sleeps again means that its pass is
  // finished before anything is checked.
  const auto awaitPass = [&clock] {
    clock.Advance(60s);
    ASSERT_TRUE(clock.AwaitSleepers());
  };
  ASSERT_TRUE(clock.AwaitSleepers());
  EXPECT_EQ(GT().GetSlowOpsTraceThreshold(), 0);
  shmid_ds segment;
  ASSERT_EQ(shmctl(GT().get_shmid(), IPC_STAT, &segment), 0);
  EXPECT_EQ(segment.shm_perm.mode, SHM_DEST | 0644);

  SetModuleLevel(Module::DB, TraceLevel::Fatal);
  Mark("buffered");
  RunTool([](int32_t* words) {
    words[kRequests + 56] = 4;
    words[kRequests + 32] = 5;
    words[kRequests + 1] = 7;
    words[944 / 4] = 250;
    words[0] = kPosted;
    return true;
  });
  awaitPass();
  EXPECT_TRUE(VEKT_TRACE_ON(Client, Debug));
  EXPECT_EQ(GT().GetSlowOpsTraceThreshold(), 250);
  EXPECT_THAT(Marks(capture.TakePrinted()), ElementsAre("buffered"));

  RunTool([](int32_t* words) {
    // An applied request is replaced by -1, while the 7 stays where it was. The request of 5 shows
    // up as level 3.
    const bool served = words[0] == 0 && words[kRequests + 56] == -1 && words[kRequests + 1] == 7 &&
                        words[kLevels + 56] == 4 && words[kLevels + 32] == 3 &&
                        words[kLevels + 1] == 1;
    // Slot 117 is one past the highest module number that SetTraceLevel accepts; posting 5 there
    // brings Client back from Debug to Err.
    words[kRequests + 117] = 5;
    words[0] = kPosted;
    return served;
  });
  awaitPass();
  EXPECT_EQ(GetModuleLevel(Module::Client), TraceLevel::Err);
}

TEST(GTrace, SetTraceLevelChecksItsRequest) {
  const auto set = [](int module, int level) {
    // Neither success nor an error code, so a callback that was not run before SetTraceLevel
    // returned would show.
    int result = 1;
    GTrace::SetTraceLevel(
        module, level, [](void* out, int err) { *static_cast<int*>(out) = err; }, &result);
    return result;
  };
  EXPECT_THAT((std::vector{set(117, 4), set(-1, 4), set(0, 5), set(0, -1)}),
              ::testing::Each(-EINVAL));
  EXPECT_FALSE(GTraceSingleThread::debugTraceEnabled_);
  EXPECT_EQ(set(Module::RPC, 4), 0);
  EXPECT_TRUE(GTraceSingleThread::debugTraceEnabled_);
  EXPECT_TRUE(VEKT_TRACE_ON(RPC, Debug));
}

}  // namespace
}  // namespace vekt::fs
