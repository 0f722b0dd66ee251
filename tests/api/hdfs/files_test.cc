/*
 * Checks the file functions of the C API against a mini cluster: connecting, opening, reading,
 * writing, truncating, and the errors that they report. Some tests run a separate C program and
 * compare its output; the others call the library in this process. Observe pairs a result with the
 * errno left after it, and the cluster's side stores files, makes chosen procedures fail and
 * records the requests sent. A test sets such a rule just before the call that should meet it,
 * since rules act on later requests.
 */
#include <gmock/gmock.h>
#include <unistd.h>
#include <vekt/hdfs.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "minicluster/fixture/mini_cluster.h"
#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::fs {
namespace {

constexpr int MiB = 1 << 20;

// The tests that remove or spoil this file do so after building the cluster and before the connect
// that has to notice.
std::string CoreSite() { return test::HomeDir() + "/hadoop/hadoop-3.3.4/etc/hadoop/core-site.xml"; }

// What a call returned, and errno after it.
struct Outcome {
  long result;
  int err;
  bool operator==(const Outcome&) const = default;
};

// Lets a failed comparison print the two values in words; the test framework finds it by the
// argument's type.
std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  return out << outcome.result << " with errno " << outcome.err;
}

// Runs one call and returns its result with errno. A pointer is reduced to 0 for null and 1 for
// the rest, so calls that return handles fit the same table as calls that return numbers.
template <typename Call>
Outcome Observe(Call call) {
  // A call that succeeds may leave errno untouched, so an old value would look like its own.
  errno = 0;
  const auto result = call();
  // Saved before anything else runs that could change it.
  const int err = errno;
  if constexpr (std::is_pointer_v<decltype(result)>) {
    return {result == nullptr ? 0 : 1, err};
  } else {
    return {static_cast<long>(result), err};
  }
}

class Files : public testing::Test {
 protected:
  ~Files() override {
    // The connection is null when hdfsConnect failed, and disconnecting null is itself an error.
    if (fs != nullptr) {
      EXPECT_EQ(hdfsDisconnect(fs), 0);
    }
  }

  // Records a failure but still returns null, so a caller that goes on to use the file has to
  // check it.
  hdfsFile Open(const char* path, int flags) {
    hdfsFile file = hdfsOpenFile(fs, path, flags, 0, 0, 0);
    if (file == nullptr) ADD_FAILURE() << "open " << path << ": errno " << errno;
    return file;
  }

  MiniCluster cluster;
  // Built after the cluster it connects to; members are initialized in the order of their
  // declaration.
  hdfsFS fs = hdfsConnect("default", 0);
};

TEST_F(Files, ACProgramWritesAppendsSeeksAndReadsBack) {
  const test::ProgramResult result =
      test::RunProgram({test::BuildDir() + "/bin/hdfs_c_program", "files", "/c/d/f"});
  EXPECT_EQ(result.output, "read through shared memory: no\nok\n");
  // The program writes 3 MiB + 123 bytes and appends 5000, which makes 3 MiB + 5123.
  std::string expected(3 * MiB + 5123, '\0');
  for (size_t i = 0; i < expected.size(); ++i) {
    // The same formula as in the C program: the cast keeps bits 24 to 31 of the product. Byte 1
    // comes from 2654435761 = 0x9E3779B1 and is 0x9E.
    expected[i] = static_cast<char>(static_cast<unsigned long>(i) * 2654435761U >> 24);
  }
  // Compared inside EXPECT_TRUE, so that a mismatch does not print 3 MiB of bytes.
  EXPECT_TRUE(cluster.Get("/c/d/f") == expected);
  EXPECT_EQ(cluster.Stat("/c/d/f").attr.chunksize(), MiB);
}

constexpr uint32_t kNobody = 65534;

// Root of a user namespace that an ordinary user made has only its own id mapped, so it cannot
// become anybody else.
bool MayBecomeNobody() {
  const auto mapped = [](const char* file) {
    std::ifstream map(file);
    for (uint64_t inside, outside, count; map >> inside >> outside >> count;) {
      // A line gives the first id inside, the first outside and a count. "0 1000 1" maps id 0
      // alone, since 65534 - 0 is not below 1. Checking `inside` first keeps the unsigned
      // subtraction from wrapping.
      if (inside <= kNobody && kNobody - inside < count) return true;
    }
    return false;
  };
  // The program changes both its user and its group, so the id must be mapped in both tables.
  return geteuid() == 0 && mapped("/proc/self/uid_map") && mapped("/proc/self/gid_map");
}

// With nothing of its environment but the install directory, on both roads to the servers.
class AsNobody : public testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(LocalAndRemote, AsNobody, testing::Bool());

TEST_P(AsNobody, AProgramWritesAndReadsBackWithOnlyItsInstallDirectory) {
  if (!MayBecomeNobody()) GTEST_SKIP() << "needs to be root, with user 65534, to run as another";
  MiniCluster cluster({.local = GetParam()});
  // Another user needs search permission on each directory above the install directory to reach
  // it. The bit is added to whatever is there, and the loop ends before the root directory.
  for (std::filesystem::path dir = test::HomeDir(); dir != dir.root_path();
       dir = dir.parent_path()) {
    std::filesystem::permissions(dir, std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
  }
  // Running as another user, the program could otherwise not create files in the log directory.
  std::filesystem::permissions(test::HomeDir() + "/logs", std::filesystem::perms::all);
  // After `-c` and the script, the shell takes the next two arguments as $0, the program, and $1,
  // the install directory. `env -i` empties the environment, so VEKT_HOME is all that the program
  // gets.
  const test::ProgramResult result = test::RunProgram(
      {"sh", "-c",
       "setpriv --reuid=65534 --regid=65534 --clear-groups env -i VEKT_HOME=\"$1\" \"$0\" files "
       "/a/b/f 2>&1",
       test::BuildDir() + "/bin/hdfs_c_program", test::HomeDir()});
  // Shared memory is expected with the local setting only; over the remote road the same program
  // must say "no".
  EXPECT_EQ(result.output,
            std::string("read through shared memory: ") + (GetParam() ? "yes" : "no") + "\nok\n");
  // The owner shows that the servers saw the changed user and not the root user who started the
  // test.
  EXPECT_EQ(cluster.Stat("/a/b/f").attr.uid(), 65534);
  EXPECT_EQ(cluster.Get("/a/b/f").size(), 3 * MiB + 5123);
}

TEST(Connecting, WithoutAConfigurationFails) {
  MiniCluster cluster;
  std::filesystem::remove(CoreSite());
  // Observe gives 0 for the null handle, so a connect that worked would show up as 1.
  EXPECT_EQ(Observe([] { return hdfsConnect("default", 0); }), (Outcome{0, ENOENT}));
}

// A user's settings that cannot be read must not silently go unapplied.
TEST(Connecting, AMalformedConfigurationFailsNamingTheFileAndTheFault) {
  MiniCluster cluster;
  // The property opened on the second line is still open when the configuration closes, and the
  // message must name that line.
  std::ofstream(CoreSite())
      << "<configuration>\n<property><name>dfs.umask</name>\n</configuration>\n";
  // The shell joins the error stream to the output, so both the errno line and the explanation can
  // be searched in one text.
  const test::ProgramResult result = test::RunProgram(
      {"sh", "-c", "\"$0\" connect 2>&1", test::BuildDir() + "/bin/hdfs_c_program"});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.output, testing::HasSubstr("connect: errno 22"));
  EXPECT_THAT(result.output, testing::HasSubstr(CoreSite() + " cannot be read"));
  EXPECT_THAT(result.output, testing::HasSubstr("line 2: Error=XML_ERROR_MISMATCHED_ELEMENT"));
}

// The library's own codes mean nothing to strerror, so the line before them says what to do.
TEST(Connecting, ACodeOfTheLibraryComesWithWhatToDo) {
  MiniCluster cluster;
  const std::string list = test::HomeDir() + "/conf/vekt-clusters.conf";
  // A list that exists but holds just a comment names no cluster, which differs from a missing
  // list.
  test::PutFile(list, "# none yet\n");
  const test::ProgramResult result = test::RunProgram(
      {"sh", "-c", "\"$0\" connect 2>&1", test::BuildDir() + "/bin/hdfs_c_program"});
  EXPECT_THAT(result.output, testing::HasSubstr("connect: errno 20020"));
  EXPECT_THAT(result.output, testing::HasSubstr(list + " names no cluster"));
  EXPECT_THAT(result.output, testing::HasSubstr("Obtain one with vektlogin"));
}

// Each entry passes null for the handle and, for most, plausible values for the rest. Functions
// that return pointers are expected as 0, those that return a status as -1. The two functions of
// access expressions return the error number itself, so theirs is EBADF in both places.
TEST(Arguments, ANullHandleFailsEveryFunction) {
  char buffer[8];
  hdfsFileAces aces = {};
  // Most functions answer EINVAL; those of ids and access expressions, and truncate, EBADF.
  const struct {
    const char* name;
    std::function<Outcome()> call;
    Outcome outcome;
  } kCases[] = {
      {"open",
       [] { return Observe([] { return hdfsOpenFile(nullptr, "/f", O_RDONLY, 0, 0, 0); }); },
       {0, EINVAL}},
      {"close",
       [] { return Observe([] { return hdfsCloseFile(nullptr, nullptr); }); },
       {-1, EINVAL}},
      {"read",
       [&] { return Observe([&] { return hdfsRead(nullptr, nullptr, buffer, 1); }); },
       {-1, EINVAL}},
      {"pread",
       [&] { return Observe([&] { return hdfsPread(nullptr, nullptr, 0, buffer, 1); }); },
       {-1, EINVAL}},
      {"write",
       [&] { return Observe([&] { return hdfsWrite(nullptr, nullptr, buffer, 1); }); },
       {-1, EINVAL}},
      {"flush", [] { return Observe([] { return hdfsFlush(nullptr, nullptr); }); }, {-1, EINVAL}},
      {"tell", [] { return Observe([] { return hdfsTell(nullptr, nullptr); }); }, {-1, EINVAL}},
      {"available",
       [] { return Observe([] { return hdfsAvailable(nullptr, nullptr); }); },
       {-1, EINVAL}},
      {"statistics",
       [] { return Observe([] { return hdfsFileGetReadStatistics(nullptr, nullptr); }); },
       {-1, EINVAL}},
      {"exists", [] { return Observe([] { return hdfsExists(nullptr, "/"); }); }, {-1, EINVAL}},
      {"mkdir",
       [] { return Observe([] { return hdfsCreateDirectory(nullptr, "/d"); }); },
       {-1, EINVAL}},
      {"delete", [] { return Observe([] { return hdfsDelete(nullptr, "/d", 1); }); }, {-1, EINVAL}},
      {"rename",
       [] { return Observe([] { return hdfsRename(nullptr, "/a", "/b"); }); },
       {-1, EINVAL}},
      {"info", [] { return Observe([] { return hdfsGetPathInfo(nullptr, "/"); }); }, {0, EINVAL}},
      {"list",
       [] {
         int count = 0;
         return Observe([&] { return hdfsListDirectory(nullptr, "/", &count); });
       },
       {0, EINVAL}},
      {"chmod", [] { return Observe([] { return hdfsChmod(nullptr, "/", 0700); }); }, {-1, EINVAL}},
      {"hosts",
       [] { return Observe([] { return hdfsGetHosts(nullptr, "/f", 0, 1); }); },
       {0, EINVAL}},
      {"working directory",
       [&] {
         return Observe([&] { return hdfsGetWorkingDirectory(nullptr, buffer, sizeof buffer); });
       },
       {0, EINVAL}},
      {"truncate",
       [] { return Observe([] { return hdfsTruncateFile(nullptr, "/f", 0); }); },
       {-1, EBADF}},
      {"get aces",
       [&] { return Observe([&] { return hdfsGetAces(nullptr, "/", buffer, 8, &aces); }); },
       {EBADF, EBADF}},
      {"set aces",
       [&] { return Observe([&] { return hdfsSetAces(nullptr, "/", &aces, 1, 0); }); },
       {EBADF, EBADF}},
      {"volume name",
       [] { return Observe([] { return hdfsGetVolumeName(nullptr, 1); }); },
       {0, EBADF}},
      {"path of a fid",
       [&] { return Observe([&] { return hdfsGetPathFromFid2(nullptr, 1, 2, 3, buffer); }); },
       {-1, EBADF}},
      {"disconnect", [] { return Observe([] { return hdfsDisconnect(nullptr); }); }, {-1, EINVAL}},
  };
  // The calls are stored as functions and made only here, so the name of the case goes with each
  // failure.
  for (const auto& c : kCases) EXPECT_EQ(c.call(), c.outcome) << c.name;
}

TEST_F(Files, RefusesFilesAndArgumentsThatCannotServe) {
  cluster.Put("/f", "data");
  // One stream for each direction, both kept open through the table, so that a read can be tried
  // on the output stream and a write on the input stream.
  hdfsFile in = Open("/f", O_RDONLY), out = Open("/g", O_WRONLY);
  ASSERT_TRUE(in != nullptr && out != nullptr);
  char buffer[8];
  const struct {
    const char* name;
    std::function<long()> call;
  } kCases[] = {
      {"read a null file", [&] { return hdfsRead(fs, nullptr, buffer, 1); }},
      {"read an output stream", [&] { return hdfsRead(fs, out, buffer, 1); }},
      {"write an input stream", [&] { return hdfsWrite(fs, in, buffer, 1); }},
      {"flush an input stream", [&] { return hdfsFlush(fs, in); }},
      {"read into null", [&] { return hdfsRead(fs, in, nullptr, 1); }},
      {"read a negative length", [&] { return hdfsRead(fs, in, buffer, -1); }},
      {"pread at a negative position", [&] { return hdfsPread(fs, in, -1, buffer, 1); }},
      {"pwrite at a negative position", [&] { return hdfsPwrite(fs, out, -1, buffer, 1); }},
      {"seek before the start", [&] { return hdfsSeek(fs, in, -1); }},
      {"a chunk size of 1000",
       [&] { return static_cast<long>(hdfsOpenFile(fs, "/h", O_WRONLY, 0, 0, 1000) != nullptr); }},
      {"a negative chunk size",
       [&] { return static_cast<long>(hdfsOpenFile(fs, "/h", O_WRONLY, 0, 0, -1) != nullptr); }},
      {"open for writing both ways",
       [&] {
         // Turned into 1 when a handle comes back, which the check below rejects; a refused open
         // gives 0.
         return static_cast<long>(hdfsOpenFile(fs, "/f", O_WRONLY | O_RDWR, 0, 0, 0) != nullptr);
       }},
      {"open an empty path",
       [&] { return static_cast<long>(hdfsOpenFile(fs, "", O_RDONLY, 0, 0, 0) != nullptr); }},
      {"open a URI of no path",
       [&] {
         return static_cast<long>(hdfsOpenFile(fs, "reduza://c1", O_RDONLY, 0, 0, 0) != nullptr);
       }},
      {"statistics into null", [&] { return hdfsFileGetReadStatistics(in, nullptr); }},
      {"xattr into null", [&] { return hdfsGetXattr(fs, "/f", "user.a", nullptr, 4); }},
  };
  for (const auto& c : kCases) {
    errno = 0;
    const long result = c.call();
    // Null handles count as 0 and failed calls give -1, so both pass. A result of 0 can also mean
    // success, and it is errno that tells the two apart.
    EXPECT_TRUE(result == -1 || result == 0) << c.name;
    EXPECT_EQ(errno, EINVAL) << c.name;
  }
  // The opens with a bad chunk size were refused before they made the file, and the refused
  // writable open of /f has not truncated it.
  EXPECT_FALSE(cluster.Exists("/h"));
  EXPECT_EQ(cluster.Get("/f"), "data");
  // A length of zero is no error, unlike the negative length above, and leaves the position where
  // it was: the next read still gets all 4 bytes.
  EXPECT_EQ(hdfsRead(fs, in, buffer, 0), 0);
  EXPECT_EQ(hdfsRead(fs, in, buffer, sizeof buffer), 4);
  EXPECT_EQ(hdfsCloseFile(fs, in), 0);
  EXPECT_EQ(hdfsCloseFile(fs, out), 0);
}

// A small write is only kept in memory, so a server's refusal reaches the caller later, at the
// flush. From then on writing and closing report the same error, and a caller that checks nothing
// but the close still learns of it.
TEST_F(Files, AFailedWriteSurfacesAtFlushAndAtClose) {
  hdfsFile file = Open("/f", O_WRONLY);
  ASSERT_NE(file, nullptr);
  cluster.On(FileWriteMCProc).Fail(EROFS);
  const std::string bytes(1000, 'x');
  EXPECT_EQ(hdfsWrite(fs, file, bytes.data(), bytes.size()), bytes.size());
  // No write request has gone out yet, which is why the write above could succeed under the
  // failing rule.
  EXPECT_EQ(cluster.Count(FileWriteMCProc), 0);
  EXPECT_EQ(Observe([&] { return hdfsFlush(fs, file); }), (Outcome{-1, EROFS}));
  // The file stays failed.
  EXPECT_EQ(Observe([&] { return hdfsWrite(fs, file, bytes.data(), bytes.size()); }),
            (Outcome{-1, EROFS}));
  EXPECT_EQ(Observe([&] { return hdfsCloseFile(fs, file); }), (Outcome{-1, EROFS}));
}

// A reader that finds nothing below the size that this client knows flushes and reads once more;
// when that fails it reports the failure, not the end of the file.
TEST_F(Files, AFailedReadRetryIsAnError) {
  // Three pages of 4096 bytes. Each round opens the file at this size and then shrinks it.
  cluster.Put("/f", std::string(3 * 4096, 'x'));
  for (const bool positional : {false, true}) {
    SCOPED_TRACE(positional);
    hdfsFile file = Open("/f", O_RDONLY);
    ASSERT_NE(file, nullptr);
    SetattrMsg shorter;
    shorter.set_size64(4096);
    // Changed on the cluster's side after the open, so the client still believes in 12288 bytes.
    // Offset 8192 lies below that but beyond the real end at 4096.
    cluster.SetAttr("/f", shorter);
    // Lets the first read pass, which finds nothing, and fails the second, the retry.
    cluster.On(FileReadMCProc).After(1).Once().Fail(EIO);
    char buffer[100];
    EXPECT_EQ(Observe([&] {
                // The comma runs the seek first and yields the result of the read.
                return positional ? hdfsPread(fs, file, 8192, buffer, sizeof buffer)
                                  : (hdfsSeek(fs, file, 8192), hdfsRead(fs, file, buffer, 100));
              }),
              (Outcome{-1, EIO}));
    EXPECT_EQ(hdfsCloseFile(fs, file), 0);
    // Rules go first and the file is then restored to three pages, so the second round starts like
    // the first.
    cluster.ClearRules();
    cluster.Put("/f", std::string(3 * 4096, 'x'));
  }
}

TEST_F(Files, ARefusedOpenLeavesTheFileFreeToTruncate) {
  cluster.Put("/f", "0123456789");
  // The refusal applies once, so the later open of the same file succeeds.
  cluster.On(PermissionProc).Once().Fail(EACCES);
  EXPECT_EQ(Observe([&] { return hdfsOpenFile(fs, "/f", O_RDONLY, 0, 0, 0); }),
            (Outcome{0, EACCES}));
  // Had the refused open still counted as a user of the file, this would fail with EBUSY, as it
  // does below while a handle is open.
  EXPECT_EQ(hdfsTruncateFile(fs, "/f", 4), 1);
  EXPECT_EQ(cluster.Get("/f"), "0123");

  hdfsFile file = Open("/f", O_RDONLY);
  EXPECT_EQ(Observe([&] { return hdfsTruncateFile(fs, "/f", 2); }), (Outcome{-1, EBUSY}));
  // The file holds 4 bytes now, so 9 would lengthen it. The file is open here too, but the answer
  // is EPERM and not EBUSY.
  EXPECT_EQ(Observe([&] { return hdfsTruncateFile(fs, "/f", 9); }), (Outcome{-1, EPERM}));
  EXPECT_EQ(hdfsCloseFile(fs, file), 0);
}

// Each case starts from "old" and writes "new", so the final text tells whether the open emptied
// the file: "new" if it did, "oldnew" if it appended. O_EXCL without O_CREAT does not refuse the
// existing file.
TEST_F(Files, WritableOpensTruncateUnlessTheyAppend) {
  const struct {
    int flags;
    const char* contents;
    tOffset position;
  } kCases[] = {
      {O_WRONLY, "", 0},
      {O_RDWR, "", 0},
      {O_WRONLY | O_APPEND, "old", 3},
      {O_WRONLY | O_EXCL, "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.flags);
    cluster.Put("/f", "old");
    hdfsFile file = Open("/f", c.flags);
    ASSERT_NE(file, nullptr);
    // An appending stream starts at the end, position 3, and the others at 0.
    EXPECT_EQ(hdfsTell(fs, file), c.position);
    EXPECT_EQ(hdfsWrite(fs, file, "new", 3), 3);
    EXPECT_EQ(hdfsCloseFile(fs, file), 0);
    EXPECT_EQ(cluster.Get("/f"), std::string(c.contents) + "new");
  }
}

TEST_F(Files, AReadWriteStreamReadsWhatItWrote) {
  hdfsFile file = Open("/f", O_RDWR);
  ASSERT_NE(file, nullptr);
  // A stream opened both ways counts as neither kind, so a false answer here does not mean that
  // reading or writing is refused.
  EXPECT_FALSE(hdfsFileIsOpenForRead(file) || hdfsFileIsOpenForWrite(file));
  EXPECT_EQ(hdfsWrite(fs, file, "abcdef", 6), 6);
  EXPECT_EQ(hdfsFlush(fs, file), 0);
  char buffer[6];
  EXPECT_EQ(hdfsPread(fs, file, 2, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "cdef");
  // Seeking past the 6 bytes is allowed; the read there returns 0, the end of the file, and no
  // error.
  EXPECT_EQ(hdfsSeek(fs, file, 100), 0);
  EXPECT_EQ(hdfsRead(fs, file, buffer, 6), 0);

  hdfsReadStatistics* stats = nullptr;
  ASSERT_EQ(hdfsFileGetReadStatistics(file, &stats), 0);
  // The 4 bytes come from the positional read; the read beyond the end adds nothing.
  EXPECT_EQ(stats->totalBytesRead, 4);
  EXPECT_EQ(hdfsReadStatisticsGetRemoteBytesRead(stats), 4);
  hdfsFileFreeReadStatistics(stats);
  EXPECT_EQ(hdfsCloseFile(fs, file), 0);
}

// The size is 4 GiB + 5, while hdfsAvailable returns 32 bits. It must stop at INT32_MAX, since a
// plain cut to 32 bits would leave 5.
TEST_F(Files, SizesAbove32BitsSaturate) {
  SetattrMsg huge;
  huge.set_size64((uint64_t{4} << 30) + 5);
  cluster.Put("/f", "");
  cluster.SetAttr("/f", huge);
  hdfsFile file = Open("/f", O_RDONLY);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(hdfsAvailable(fs, file), INT32_MAX);
  // Starts as something other than zero, so the check below shows that the read has stored a byte.
  char byte = 'x';
  // Offset 4 GiB + 4 is the last byte of the file. It was never written, so it reads as zero.
  EXPECT_EQ(hdfsPread(fs, file, (tOffset{4} << 30) + 4, &byte, 1), 1);
  EXPECT_EQ(byte, 0);
  EXPECT_EQ(hdfsCloseFile(fs, file), 0);
}

// What a random positional read costs in requests: the first read of a chunk learns its fid and
// where its container lives; after that each read is one request for exactly the bytes asked.
TEST_F(Files, ARandomPreadSendsOneRequestOnceItsChunkIsKnown) {
  constexpr int KiB = 1 << 10;
  SetattrMsg attrs;
  // Chunks of 128 KiB make the 1 MiB file 8 chunks, enough to read a known chunk, a first one and
  // a further one.
  attrs.set_chunksize(128 * KiB);
  const std::string contents = [] {
    std::string bytes(MiB, '\0');
    // The value changes about every 585 bytes, so a block read from a neighbouring offset does not
    // match.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 / 4096);
    return bytes;
  }();
  cluster.Put("/f", contents, attrs);
  hdfsFile in = Open("/f", O_RDONLY);
  ASSERT_NE(in, nullptr);
  char buffer[4 * KiB];
  // Reads at `at` and returns the procedures that it sent, in order.
  const auto pread = [&](tOffset at) {
    // Forgets the earlier calls, so the list returned holds the requests of this read alone.
    cluster.ClearCalls();
    EXPECT_EQ(hdfsPread(fs, in, at, buffer, sizeof buffer), sizeof buffer) << at;
    EXPECT_EQ(std::string(buffer, sizeof buffer), contents.substr(at, sizeof buffer)) << at;
    std::vector<int> procedures;
    for (const auto& call : cluster.Calls()) {
      procedures.push_back(call.procedure);
      if (call.Is(FileReadMCProc)) {
        // The count must equal the 4 KiB asked for: a larger one would be reading ahead, which a
        // random read should not pay for.
        EXPECT_EQ(call.As<ReadFileRequest>().count(), sizeof buffer) << at;
      }
    }
    return procedures;
  };
  using testing::ElementsAre;
  // The primary fid is known from the open.
  EXPECT_THAT(pread(8 * KiB), ElementsAre(FileReadMCProc));
  // The first chunk read fetches the fids of 64 chunks at once, and then the chunk's servers.
  const auto cold = pread(300 * KiB);
  // Offset 300 KiB lies in chunk 2, counting from 0, since 300 / 128 is 2. It is the first read
  // outside the primary chunk.
  EXPECT_EQ(std::ranges::count(cold, GetFidMapProc), 1);
  EXPECT_EQ(std::ranges::count(cold, FileReadMCProc), 1);
  EXPECT_EQ(cold.back(), FileReadMCProc);
  // At most the fid map, the container's servers and the read. The lookup of the servers may be
  // missing when they are already known, so the bound is not exact.
  EXPECT_LE(cold.size(), 3u);
  // Another chunk needs at most its container's servers; its fid came with the first.
  const auto next = pread(700 * KiB);
  // Offset 700 KiB lies in chunk 5, whose fid came with the batch fetched for chunk 2.
  EXPECT_EQ(std::ranges::count(next, GetFidMapProc), 0);
  EXPECT_EQ(next.back(), FileReadMCProc);
  EXPECT_LE(next.size(), 2u);
  // Warm: no attributes, no access time, no fid map, only the read itself.
  for (const tOffset at : {304 * KiB, 12 * KiB, 701 * KiB, 260 * KiB, 764 * KiB}) {
    // The offsets fall in chunks 2, 0, 5, 2 and 5, all read before. The last block ends at 768
    // KiB, exactly where chunk 5 ends, so it needs no second chunk.
    EXPECT_THAT(pread(at), ElementsAre(FileReadMCProc)) << at;
  }
  EXPECT_EQ(hdfsCloseFile(fs, in), 0);
}

}  // namespace
}  // namespace vekt::fs
