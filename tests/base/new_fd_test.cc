#include "base/new_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs {
namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

bool CloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Whether the thread waits inside an openat(2) call.
bool InOpen(pid_t tid) {
  const std::string said = test::GetFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
  return said.starts_with(std::to_string(SYS_openat) + " ");
}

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

// A maker may wait in its call as long as it likes, as the open of a FIFO waits for its other end;
// no other thread's maker waits for it, one that finds a standard number freed meanwhile included.
TEST(NewFd, AMakerThatWaitsInItsCallHoldsNoOtherMakerBack) {
  const std::string fifo = test::MakeTempDir() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EXIT(
      {
        close(STDIN_FILENO);
        std::atomic<pid_t> waiterId = 0;
        std::thread waiter([&] {
          waiterId = gettid();
          const int fd = OpenAboveStdio(fifo.c_str(), O_WRONLY);
          if (fd <= 2) _exit(2);
          close(fd);
        });
        while (waiterId == 0 || !InOpen(waiterId)) std::this_thread::yield();
        // The program frees another standard number while the waiter holds 0.
        close(STDOUT_FILENO);
        std::promise<int> made;
        std::thread maker([&] {
          made.set_value(
              MakeAboveStdio([] { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }));
        });
        std::future<int> socket = made.get_future();
        const bool madeFirst =
            socket.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        // The reader lets the waiter's open end.
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        waiter.join();
        maker.join();
        _exit(reader >= 0 && madeFirst && socket.get() > 2 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "")
      << "1: the second maker waited for the first one's open";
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
