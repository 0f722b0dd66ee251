#include "base/new_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs {
namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

bool CloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// The descriptors made here would take 0, 1 and 2 if they were free, as in a daemon that closed
// them. The child reports the first maker that went wrong by its exit status (90 and 91: the held
// numbers), as its standard error is gone.
TEST(NewFd, NothingMadeTakesAStandardNumberOrLeaksIntoAProgram) {
  const std::string dir = test::MakeTempDir();
  test::PutFile(dir + "/file", "kept");
  const struct {
    const char* what;
    std::function<int()> make;  // A descriptor, or -1.
    int expectedFlag;           // A file status flag that the move keeps, or 0.
  } kMakers[] = {
      {"open", [&] { return OpenAboveStdio((dir + "/file").c_str(), O_RDONLY); }, 0},
      {"open to create",
       [&] { return OpenAboveStdio((dir + "/new").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600); },
       O_APPEND},
      {"socket",
       [] {
         return MakeAboveStdio(
             [] { return socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); });
       },
       O_NONBLOCK},
      {"pipe",
       [] {
         int ends[2];
         if (PipeAboveStdio(ends, O_NONBLOCK) != 0) return -1;
         // Both ends must be above 2; the read end stands for the pair below.
         if (ends[1] <= 2 || !CloseOnExec(ends[1])) return -1;
         return ends[0];
       },
       O_NONBLOCK},
      {"directory",
       [&] {
         DIR* const listing = OpenDirAboveStdio(dir.c_str());
         return listing == nullptr ? -1 : dirfd(listing);
       },
       0},
      {"temporary file",
       [&] {
         std::string pattern = dir + "/temp.XXXXXX";
         return TempFileAboveStdio(pattern.data());
       },
       0},
      // What another thread's close freed after the maker looked is moved.
      {"a descriptor made at 0", [] { return AboveStdio(open("/dev/null", O_RDONLY)); }, 0},
  };
  EXPECT_EXIT(
      {
        for (int fd = 0; fd <= 2; ++fd) close(fd);
        int failed = 0;
        for (const auto& maker : kMakers) {
          ++failed;
          const int fd = maker.make();
          if (fd <= 2 || !CloseOnExec(fd) || IsOpen(0) || IsOpen(1) || IsOpen(2)) _exit(failed);
          if ((fcntl(fd, F_GETFL) & maker.expectedFlag) != maker.expectedFlag) _exit(failed);
        }
        {
          const StandardNumbersHeld held;
          // Text written meanwhile goes nowhere.
          if (!IsOpen(0) || !IsOpen(1) || write(STDERR_FILENO, "text", 4) != 4) _exit(90);
          errno = E2BIG;
        }
        if (errno != E2BIG || IsOpen(0) || IsOpen(1) || IsOpen(2)) _exit(91);
        _exit(0);
      },
      testing::ExitedWithCode(0), "")
      << "the exit status names the maker, counted from 1";
}

TEST(NewFd, AFailureKeepsItsErrnoAndADescriptorAboveTwoIsLeftAsItIs) {
  errno = EMFILE;
  EXPECT_EQ(AboveStdio(-1), -1);
  EXPECT_EQ(errno, EMFILE);
  EXPECT_EQ(OpenAboveStdio("/nonexistent/file", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(OpenDirAboveStdio("/nonexistent"), nullptr);
  EXPECT_EQ(errno, ENOENT);

  const int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  ASSERT_GT(fd, 2);
  EXPECT_EQ(AboveStdio(fd), fd);
  EXPECT_TRUE(IsOpen(fd));
  close(fd);
}

}  // namespace
}  // namespace vekt::fs
