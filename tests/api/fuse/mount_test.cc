#include <fcntl.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "minicluster/fixture/mini_cluster.h"
#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::fs {
namespace {

// Runs in its own mount namespace: $1 the daemon, $2 a scratch directory, $3 the daemon's mode.
constexpr const char* kWorkload = R"sh(
set -e
mnt=$2/mnt src=$2/src
mkdir -p "$mnt" "$src/a/b"
"$1" $3 "$mnt" 2>"$2/daemon.err" &
daemon=$!
for i in $(seq 200); do grep -q " $mnt fuse" /proc/self/mounts && break; sleep 0.05; done
if ! grep -q " $mnt fuse" /proc/self/mounts; then cat "$2/daemon.err"; exit 10; fi
# The daemon's own failure shows, with what it wrote.
trap 'umount "$mnt"; wait $daemon || { status=$?; cat "$2/daemon.err"; exit $status; }' EXIT

head -c 300000 /dev/urandom >"$src/a/big"
echo small >"$src/a/b/small"
setfattr -n user.note -v kept "$src/a/big" 2>/dev/null || true
ln -s b/small "$src/a/link"
ln "$src/a/big" "$src/a/hard"
mkfifo "$src/a/fifo"
chmod 0640 "$src/a/b/small"
cp -a "$src" "$mnt/tree"
# A directory's size is the file system's own.
describe() { (cd "$1" && find . \( -type d -printf '%y %m %n %p\n' \) -o -printf '%y %m %s %n %l %p\n' | sort); }
describe "$src" >"$2/local"
describe "$mnt/tree" >"$2/mounted"
diff "$2/local" "$2/mounted"
cmp "$src/a/big" "$mnt/tree/a/big"
cmp "$src/a/b/small" "$mnt/tree/a/link"

tar -C "$mnt/tree" -cf "$2/tree.tar" .
mkdir "$2/untarred"
tar -C "$2/untarred" -xf "$2/tree.tar"
cmp "$src/a/big" "$2/untarred/a/big"

echo "sum $(sqlite3 "$mnt/db" 'create table t(x); insert into t values (1), (2); select sum(x) from t;')"

cd "$mnt" && git init -q repo && cd repo
echo text >f
git add f
git -c user.email=a@b -c user.name=n commit -qm first
echo "commits $(git log --oneline | wc -l)"
cd /

rm -r "$mnt/tree" "$mnt/repo" "$mnt/db"
test ! -e "$mnt/tree"
echo done
)sh";

// Runs in its own mount namespace: $1 the daemon, $2 a scratch directory, $3 the daemon's mode, $4
// a script that runs with the mount at $mnt, to which other users may come.
constexpr const char* kOnMount = R"sh(
mnt=$2/mnt
mkdir -p "$mnt"
"$1" $3 -o allow_other "$mnt" >"$2/daemon.out" 2>"$2/daemon.err" &
daemon=$!
for i in $(seq 200); do grep -q " $mnt fuse" /proc/self/mounts && break; sleep 0.05; done
if ! grep -q " $mnt fuse" /proc/self/mounts; then cat "$2/daemon.err"; exit 10; fi
trap 'umount "$mnt"; wait $daemon || cat "$2/daemon.err"' EXIT
chmod 0777 "$mnt"
export mnt
# as_other: another user, who is in no group of the files.
sh -c 'as_other() { setpriv --reuid=1001 --regid=1001 --clear-groups "$@"; }
'"$4" sh
echo status $?
)sh";

// Runs in its own mount namespace: $1 the daemon, $2 a scratch directory, $3 the daemon's mode, $4
// the signal that stops it. A writer keeps $mnt/records$4 open and writes 4 KiB records, the n-th
// all of the digits of n, saying the count of those answered after each; the daemon is stopped once
// 40 have been. Prints the daemon's status and the count of records answered.
constexpr const char* kStopWhileWriting = R"sh(
mnt=$2/mnt
mkdir -p "$mnt"
# A shell's background job ignores SIGINT; the daemon takes it as from a service manager.
env --default-signal "$1" $3 "$mnt" 2>"$2/daemon.err" &
daemon=$!
for i in $(seq 200); do grep -q " $mnt fuse" /proc/self/mounts && break; sleep 0.05; done
if ! grep -q " $mnt fuse" /proc/self/mounts; then cat "$2/daemon.err"; exit 10; fi
python3 -c '
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
n = 0
try:
    while os.write(fd, b"%08d" % n * 512) == 4096:
        n += 1
        print(n, flush=True)
except OSError:
    pass
' "$mnt/records$4" >"$2/answered" &
writer=$!
for i in $(seq 2000); do [ "$(wc -l <"$2/answered")" -ge 40 ] && break; sleep 0.01; done
kill -$4 $daemon
timeout 60 sh -c "while kill -0 $daemon 2>/dev/null; do sleep 0.05; done"
wait $daemon
echo "daemon $?"
wait $writer
echo "answered $(tail -n 1 "$2/answered")"
sed "s/^/err: /" "$2/daemon.err"
)sh";

class OnMount : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!test::Isolated()) GTEST_SKIP() << "the daemon registers, which needs an isolated network";
    if (!test::CanGiveFilesAway()) {
      GTEST_SKIP() << "needs root, with other users mapped, to act as them on the mount";
    }
    const int device = open("/dev/fuse", O_RDWR);
    if (device < 0) GTEST_SKIP() << "/dev/fuse cannot be opened: " << std::strerror(errno);
    close(device);
    std::ofstream(test::HomeDir() + "/hostname") << "node1\n";
    std::ofstream(test::HomeDir() + "/hostid") << "1a2b\n";
    cluster_.emplace();
  }

  // What `script` printed, with its status last.
  std::string Run(const std::string& script) {
    const std::string scratch = test::HomeDir() + "/scratch" + std::to_string(runs_++);
    std::vector<std::string> argv = {"unshare", "-m", "--propagation", "private", "sh", "-c"};
    argv.emplace_back(kOnMount);
    argv.push_back("sh");
    argv.push_back(test::BuildDir() + "/bin/vekt-mount");
    argv.push_back(scratch);
    argv.push_back(GetParam());
    argv.push_back(script);
    const test::ProgramResult result = test::RunProgram(argv);
    return result.output;
  }

  std::optional<MiniCluster> cluster_;
  int runs_ = 0;
};
INSTANTIATE_TEST_SUITE_P(BothModes, OnMount, testing::Values("", "--async"),
                         [](const auto& info) { return *info.param ? "Async" : "Blocking"; });

// As on a local file system: a writer who does not own a set-id file may write or truncate it, and
// that clears the bits.
TEST_P(OnMount, AWriteByAnotherUserClearsTheSetIdBits) {
  EXPECT_EQ(Run(R"sh(
    echo x >"$mnt/f" && chmod 06777 "$mnt/f"
    as_other sh -c 'echo more >>"$mnt/f"' && stat -c %a "$mnt/f" && cat "$mnt/f"
    chmod 06777 "$mnt/f" && as_other truncate -s 1 "$mnt/f" && stat -c '%a %s' "$mnt/f"
    as_other chmod 0777 "$mnt/f" 2>/dev/null || echo chmod refused
  )sh"),
            "777\nx\nmore\n777 1\nchmod refused\nstatus 0\n");
}

// "Now" is the server's time, which anyone who may write the file may ask for; a time of one's
// own choosing only the owner may set.
TEST_P(OnMount, TouchByAWriterWhoIsNotTheOwnerMovesTheModificationTime) {
  EXPECT_EQ(Run(R"sh(
    echo x >"$mnt/f" && chmod 0666 "$mnt/f" && touch -m -d @1000000 "$mnt/f"
    as_other touch "$mnt/f" && test "$(stat -c %Y "$mnt/f")" -gt 1000000 && echo moved
    as_other touch -d @2000000 "$mnt/f" 2>/dev/null || echo refused
    touch -d @3000000 "$mnt/f" && stat -c '%X %Y' "$mnt/f"
  )sh"),
            "moved\nrefused\n3000000 3000000\nstatus 0\n");
}

// A time outside what the cluster stores is refused, as a local file system refuses one it cannot
// hold, and the old one stays.
TEST_P(OnMount, ATimeTheClusterCannotHoldIsRefused) {
  EXPECT_EQ(Run(R"sh(
    echo x >"$mnt/f" && touch -d @1000000 "$mnt/f"
    for t in -1 253402300799 4294967296; do touch -d @$t "$mnt/f" 2>/dev/null || echo refused $t; done
    stat -c '%X %Y' "$mnt/f"
  )sh"),
            "refused -1\nrefused 253402300799\nrefused 4294967296\n1000000 1000000\nstatus 0\n");
}

// A file removed while open has no links, and its directory can be removed.
TEST_P(OnMount, AFileRemovedWhileOpenLeavesItsDirectory) {
  EXPECT_EQ(Run(R"sh(
    mkdir "$mnt/d" && echo x >"$mnt/d/f"
    exec 3<"$mnt/d/f"
    rm "$mnt/d/f" && stat -L -c %h /proc/self/fd/3 && rm -r "$mnt/d" && echo removed
    cat <&3
    exec 3<&-
  )sh"),
            "0\nremoved\nx\nstatus 0\n");
}

// A service manager stops the daemon by a signal while programs still write. Each write was
// answered once it was buffered: the stop sends and closes every file still open before the mount
// goes, so that no record a writer was told was written is lost.
TEST_P(OnMount, AStopBySignalKeepsEveryAnsweredWrite) {
  for (const char* signal : {"TERM", "INT", "HUP"}) {
    SCOPED_TRACE(signal);
    const std::string scratch = test::HomeDir() + "/stop" + signal;
    const test::ProgramResult result = test::RunProgram(
        {"unshare", "-m", "--propagation", "private", "sh", "-c", kStopWhileWriting, "sh",
         test::BuildDir() + "/bin/vekt-mount", scratch, GetParam(), signal});
    ASSERT_THAT(result.output, testing::HasSubstr("daemon 0\n")) << result.output;
    const size_t at = result.output.find("answered ");
    ASSERT_NE(at, std::string::npos) << result.output;
    const size_t answered = std::stoul(result.output.substr(at + 9));
    ASSERT_GE(answered, 40u);
    const std::string file = cluster_->Get(std::string("/records") + signal);
    ASSERT_GE(file.size(), answered * 4096) << "records lost";
    for (size_t n = 0; n < answered; ++n) {
      char digits[24];
      snprintf(digits, sizeof digits, "%08zu", n);
      std::string record;
      for (int i = 0; i < 512; ++i) record.append(digits, 8);
      ASSERT_TRUE(file.compare(n * 4096, 4096, record) == 0) << "record " << n << " damaged";
    }
  }
}

// The daemon's notes, this one's among them, go to its standard error, none to the standard output
// of whoever started it. The file of the statistics key, optional and absent here, goes
// unmentioned.
TEST(Mount, ARegistrationWithoutAHostFileNamesItAndWhatItHolds) {
  MiniCluster cluster;
  std::ofstream(test::HomeDir() + "/hostname") << "node1\n";
  const std::string errors = test::MakeTempDir() + "/daemon.err";
  const test::ProgramResult result =
      test::RunProgram({"sh", "-c", "\"$0\" \"$1\" 2>\"$2\"", test::BuildDir() + "/bin/vekt-mount",
                        test::MakeTempDir(), errors});
  EXPECT_EQ(result.output, "");
  std::ifstream file(errors);
  const std::string said{std::istreambuf_iterator<char>(file), {}};
  EXPECT_THAT(said, testing::HasSubstr("registration failed"));
  EXPECT_THAT(said,
              testing::HasSubstr(test::HomeDir() + "/hostid cannot be read (No such file or "
                                                   "directory): it must hold this host's id"));
  EXPECT_THAT(said, testing::Not(testing::HasSubstr("/hostname cannot")));
  EXPECT_THAT(said, testing::Not(testing::HasSubstr("fsrv.conf")));
}

TEST(Mount, OrdinaryProgramsWorkOnTheMount) {
  SKIP_UNLESS_ISOLATED();  // The daemon registers, which needs an address that is not loopback.
  const int device = open("/dev/fuse", O_RDWR);
  if (device < 0) GTEST_SKIP() << "/dev/fuse cannot be opened: " << std::strerror(errno);
  close(device);
  const std::string home = test::HomeDir();
  std::ofstream(home + "/hostname") << "node1\n";
  std::ofstream(home + "/hostid") << "1a2b\n";
  MiniCluster cluster;

  // Both modes serve the same workload alike.
  for (const std::string mode : {"", "--async"}) {
    SCOPED_TRACE(mode.empty() ? "blocking" : mode);
    const std::string scratch = home + "/scratch" + mode;
    const test::ProgramResult result =
        test::RunProgram({"unshare", "-m", "--propagation", "private", "sh", "-c", kWorkload, "sh",
                          test::BuildDir() + "/bin/vekt-mount", scratch, mode});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_THAT(result.output, testing::HasSubstr("sum 3"));
    EXPECT_THAT(result.output, testing::HasSubstr("commits 1"));
    EXPECT_THAT(result.output, testing::HasSubstr("done"));
  }
}

}  // namespace
}  // namespace vekt::fs
