#include <fcntl.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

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
