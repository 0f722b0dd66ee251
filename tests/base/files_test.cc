/*
 * Tests reading small files, replacing a file whole, looking up values in the daemon configuration
 * and rolling over a log. The cases work on real files in temporary or home directories, and many
 * start from a "stale" or "old" value to show whether a call overwrote or spared it. Reads that
 * could block run on a separate thread with a time limit. The replacement and roll-over tests also
 * look at what is left in the file system afterwards.
 */
#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <utility>

#include "base/daemon_conf.h"
#include "base/log_rollover.h"
#include "base/unique_fd.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs {
namespace {

namespace stdfs = std::filesystem;
using test::GetFile;

TEST(Files, ReadsToTheEndButNotBeyondTheLimit) {
  const std::string dir = test::MakeTempDir();
  const std::string data(10000, '\0');
  test::PutFile(dir + "/file", data);
  std::string read = "stale";
  EXPECT_EQ(ReadSmallFile(dir + "/file", &read, data.size()), 0);
  EXPECT_EQ(read, data);
  // The limit is inclusive: 10000 bytes pass with a limit of 10000 and fail with 9999.
  EXPECT_EQ(ReadSmallFile(dir + "/file", &read, data.size() - 1), EFBIG);
  EXPECT_EQ(ReadSmallFile(dir, &read), EISDIR);
  EXPECT_EQ(ReadSmallFile(dir + "/missing", &read), ENOENT);
}

// Settings, tickets and keys are read by names that others may choose: what stands there in place
// of a regular file is refused at once, never waited on or read.
TEST(Files, OnlyARegularFileIsReadAndNothingElseIsWaitedFor) {
  const std::string dir = test::MakeTempDir();
  test::PutFile(dir + "/file", "kept");
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  stdfs::create_symlink(dir + "/fifo", dir + "/link-to-fifo");
  stdfs::create_symlink(dir + "/file", dir + "/link-to-file");
  const UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{.sun_family = AF_UNIX};
  const std::string socketPath = dir + "/socket";
  ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
  // Copies at most one byte less than the field holds; the initializer zeroed the rest, so the
  // path stays terminated.
  socketPath.copy(address.sun_path, sizeof(address.sun_path) - 1);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  const struct {
    std::string path;
    int err;
  } kCases[] = {
      {dir + "/file", 0},       {dir + "/link-to-file", 0},
      {dir + "/fifo", EINVAL},  {dir + "/link-to-fifo", EINVAL},
      {"/dev/zero", EINVAL},    {"/dev/null", EINVAL},
      {dir + "/socket", ENXIO}, {dir, EISDIR},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    // Run apart, so that a wait for a writer fails the case rather than the whole run.
    auto read = std::async(std::launch::async, [&] {
      std::string contents;
      const int err = ReadSmallFile(c.path, &contents);
      return std::pair(err, contents);
    });
    if (read.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
      ADD_FAILURE() << "waits for a writer";
      // Opening the FIFO for writing releases the stuck reader. Otherwise read.get() below would
      // block for good.
      const UniqueFd writer(open(c.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    const auto [err, contents] = read.get();
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(contents, c.err == 0 ? "kept" : "");
    FILE* stream = nullptr;
    EXPECT_EQ(OpenRegularStream(c.path.c_str(), &stream), c.err);
    if (stream != nullptr) {
      char word[8] = {};
      EXPECT_NE(fgets(word, sizeof word, stream), nullptr);
      EXPECT_STREQ(word, "kept");
      fclose(stream);
    }
  }
}

TEST(Files, ReplacesOnlyWithACheckedFileAndLeavesNothingBehind) {
  const std::string dir = test::MakeTempDir(), path = dir + "/ticket";
  test::PutFile(dir + "/victim", "old");
  // The path is a link so that the test can tell replacing the link from writing through it:
  // "victim" must still hold "old" at the end.
  stdfs::create_symlink("victim", path);

  // The check sees the complete new contents under a temporary name, still with mode 0600 although
  // 0644 was asked for. Its error comes back unchanged from ReplaceFile, and the old file stays.
  const auto refuse = [](const std::string& temp) {
    EXPECT_EQ(GetFile(temp), "new");
    EXPECT_EQ(stdfs::status(temp).permissions(), stdfs::perms{0600});
    return EBADMSG;
  };
  EXPECT_EQ(ReplaceFile(path, "new", 0644, refuse), EBADMSG);
  EXPECT_EQ(GetFile(path), "old");

  EXPECT_EQ(ReplaceFile(path, "new", 0644), 0);
  EXPECT_EQ(GetFile(path), "new");
  EXPECT_EQ(stdfs::status(path).permissions(), stdfs::perms{0644});
  EXPECT_EQ(GetFile(dir + "/victim"), "old");
  // The victim and the ticket; a temporary file left by either call would make it three.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir), {}), 2);
}

// The two rules take the same lines apart differently; one reader serves both.
TEST(DaemonConf, EachRuleFindsItsOwnValue) {
  using enum DaemonConfRule;
  const std::string path = test::HomeDir() + "/conf/daemon.conf";
  stdfs::create_directories(test::HomeDir() + "/conf");
  // For "k=v=w", kRuns splits at runs of '=' and gives "v", while kFirstEquals cuts once and keeps
  // the rest, newline included: "v=w\n". Leading '=' signs are skipped by kRuns but give
  // kFirstEquals an empty name. The blank and comment lines, which have no '=', make only
  // kFirstEquals fail with EINVAL. Neither rule trims the space in "k =v".
  const struct {
    const char* text;
    DaemonConfRule rule;
    int err;
    const char* value;
  } kCases[] = {
      {"\n# note\nk=v=w\n", kRuns, 0, "v"},
      {"\n# note\nk=v=w\n", kFirstEquals, EINVAL, ""},
      {"a=1\nk=v=w\n", kFirstEquals, 0, "v=w\n"},
      {"==k==v\n", kRuns, 0, "v"},
      {"==k==v\n", kFirstEquals, ENOENT, ""},
      {"k=\n", kRuns, 0, ""},
      {"k=", kFirstEquals, 0, ""},
      {"k =v\n", kRuns, ENOENT, ""},
      {"k =v\n", kFirstEquals, ENOENT, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    test::PutFile(path, c.text);
    std::string value = "stale";
    EXPECT_EQ(ReadDaemonConfValue("k", c.rule, &value), c.err);
    // A failed lookup must clear the value too, so "stale" may not survive an error.
    EXPECT_EQ(value, c.value);
  }
  stdfs::remove(path);
  std::string value;
  EXPECT_EQ(ReadDaemonConfValue("k", kRuns, &value), ENOENT);
}

TEST(LogRollOver, KeepsTheNewestCopies) {
  // With 250 characters, only five are left for a suffix under the usual file name limit of 255.
  const std::string name = test::MakeTempDir() + "/" + std::string(250, 'n');
  FILE* log = fopen(name.c_str(), "a");
  ASSERT_NE(log, nullptr);
  for (char generation : {'a', 'b', 'c'}) {
    // The first write stops one byte short of 1 MiB and must not roll over; the single byte after
    // it reaches 1048576 and must.
    for (size_t size : {(1 << 20) - 1, 1}) {
      fputs(std::string(size, generation).c_str(), log);
      // The text has to leave the stream's buffer before the file's size can show it.
      fflush(log);
      // A count of 1 must leave the full log alone. Had it emptied the log, the next call would
      // have nothing to copy to ".1".
      ASSERT_EQ(CheckLogFileRollOver(name.c_str(), 1, 1, log), 0);
      ASSERT_EQ(CheckLogFileRollOver(name.c_str(), 1, 3, log), 0);
    }
  }
  fclose(log);
  EXPECT_EQ(GetFile(name), "");
  EXPECT_TRUE(GetFile(name + ".1") == std::string(1 << 20, 'c'));
  EXPECT_TRUE(GetFile(name + ".2") == std::string(1 << 20, 'b'));
  // The count of 3 includes the log itself, so two copies remain, "c" before "b", and "a" is gone.
  EXPECT_FALSE(stdfs::exists(name + ".3"));
}

}  // namespace
}  // namespace vekt::fs
