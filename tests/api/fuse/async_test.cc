// The entries that never block, held against their blocking twins.
#include "cluster/call/async.h"

#include <gmock/gmock.h>
#include <unistd.h>
#include <vekt/fuse_async.h>
#include <vekt/fuse_support.h>
#include <vekt/hdfs_extensions.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "dispatch/task_executor.h"
#include "tests/api/fuse/fuse_fixture.h"
#include "tests/support/failing_allocations/failing_allocations.h"

namespace vekt::fs {
namespace {

// What one callback saw, on the thread that ran it.
struct Heard {
  // The number handed to the callback. Its meaning depends on the entry: an error number, -1 or 1
  // for most operations, and for reads and writes the count of bytes, or a negative value on
  // failure.
  int err = 0;
  // The value of errno inside the callback. It belongs to the thread that ran the callback, so the
  // test thread cannot look it up afterwards.
  int errnoThere = 0;
  uint32_t queue = 0;
  std::thread::id thread;
};

// One operation's callback. Counts its calls, so that a second one shows.
class Callback {
 public:
  // Static, so that it fits the plain function pointer the entries take. The argument registered
  // with it must be the address of a live Callback, and that object must stay where it is until
  // the call has come.
  static void Done(void* arg, int err) {
    auto& self = *static_cast<Callback*>(arg);
    // Initialisers in braces run from left to right, so errno is copied before CurrentWorkQueue()
    // and before the mutex is locked. Either of those could overwrite it.
    const Heard heard = {err, errno, CurrentWorkQueue(), std::this_thread::get_id()};
    const std::lock_guard lock(self.mutex_);
    self.heard_ = heard;
    ++self.calls_;
    // Notifying while the mutex is held matters because most Callbacks are locals of a test. Once
    // the lock is released, a waiter may return from Wait() and destroy the object, condition
    // variable included.
    self.called_.notify_all();
  }

  // Waiting consumes nothing, so a test may call this again to look at another member of the same
  // result. If a second callback had come, the later result would be returned.
  Heard Wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers a callback that ran before the wait began. After a minute without one
    // the failure is recorded, but the test goes on with a default Heard, whose err is 0.
    EXPECT_TRUE(called_.wait_for(lock, std::chrono::minutes(1), [&] { return calls_ > 0; }))
        << "no callback";
    return heard_;
  }

  // Right after an entry that should have refused at once.
  Heard Now() {
    // No waiting here: a callback that is still on its way leaves calls_ at 0 and fails the check.
    // The thread comparison also catches a refusal that was handed to a queue and merely happened
    // to finish quickly.
    const std::lock_guard lock(mutex_);
    EXPECT_EQ(calls_, 1) << "a refusal calls back before the entry returns";
    EXPECT_EQ(heard_.thread, std::this_thread::get_id());
    return heard_;
  }

  // A snapshot. Tests use it to show that an operation is still pending, or, after a short sleep,
  // that no second callback followed the first.
  int calls() {
    const std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable called_;
  Heard heard_;
  int calls_ = 0;
};

// The queue depends on the sum of the two numbers alone, not on uniq. Fids {5, 7, 1} and {6, 6, 1}
// both give 12 and so share a queue.
uint32_t QueueOf(const FuseFid& fid) { return GetFsrvCpuQid(fid.cid + fid.cinum); }

// A blocking result and the asynchronous twin's, each in its own convention.
void ExpectMinusOneTwin(int sync, int syncErrno, const Heard& async) {
  // For entries whose twin returns the same value as the blocking call. Errno is compared on
  // failure alone, because a successful call gives it no defined value.
  EXPECT_EQ(async.err, sync);
  if (sync != 0) {
    EXPECT_EQ(async.errnoThere, syncErrno);
  }
}

// Filling by memset also clears the padding between the members, which SameAttr compares along
// with everything else.
FuseFileAttr Cleared() {
  FuseFileAttr attr;
  std::memset(&attr, 0, sizeof(attr));
  return attr;
}

// Compares raw bytes, so both sides must have started from Cleared(). Bytes that an entry leaves
// unwritten are then equal too, and a member that just one of the two entries fills in shows up as
// a difference.
bool SameAttr(const FuseFileAttr& a, const FuseFileAttr& b) {
  return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// Gives each test a fresh directory /d that holds the file /d/f and the symbolic link /d/l
// pointing at it. The entries take pointers to mutable fids, so tests convert file and link with
// ToFuse into locals of their own.
class FuseAsync : public FuseLl {
 protected:
  FuseAsync() {
    // As a daemon's handle: the entries never change the calling thread's user.
    SetFSHandleType(fs, FUSE);
    // Mode 0777 lets the credentials test create entries in this directory as users 1001 and 1002.
    cluster.MakeDir("/d", [] {
      SetattrMsg open;
      open.set_mode(0777);
      return open;
    }());
    // Five bytes long, which later tests rely on: an appended write is placed at offset 5.
    file = cluster.Put("/d/f", "12345");
    link = cluster.Symlink("/d/l", "/d/f");
    dir = ToFuse(cluster.Stat("/d").fid);
  }

  FidMsg file, link;
  FuseFid dir;
};

// Every block runs the blocking entry first to learn the expected answer, then its twin with
// separate outputs, and compares the two. Nothing in the cluster changes between the calls, so the
// answers must agree even for failures.
TEST_F(FuseAsync, ReadsAnswerAsTheirTwinsOnTheFilesQueue) {
  FuseFid f = ToFuse(file);
  FuseFid l = ToFuse(link);
  FuseFid gone = {file.cid(), file.cinum() + 1000, 1};

  // getattr from each source, and a stale fid.
  const struct {
    FuseFid* fid;
    fetch_loc_t from;
  } getattrs[] = {{&f, DEFAULT}, {&f, SERVER},    {&f, CACHE},
                  {&l, DEFAULT}, {&gone, SERVER}, {&gone, DEFAULT}};
  // The symbolic link is asked about itself, not about its target, and the stale fid must fail in
  // the same way by both entries. The expected results are not written down here; they come from
  // getattr_ll.
  for (const auto& c : getattrs) {
    SCOPED_TRACE(testing::Message() << "getattr " << c.fid->cinum << " from " << c.from);
    FuseFileAttr want = Cleared(), got = Cleared();
    // Starting at -1 on both sides tells "not written" apart from 0 and 1. An entry that sets the
    // flag where its twin leaves it alone then fails the comparison.
    int wantPresent = -1, gotPresent = -1;
    // Cleared so that the number saved below can only come from this call.
    errno = 0;
    const int sync = getattr_ll(fs, c.fid, &want, &wantPresent, c.from);
    const int syncErrno = errno;
    Callback cb;
    // The nullptr before the callback is the place for credentials, which other tests fill with
    // the result of get_client_creds. Without them the operation acts for the calling thread's
    // user.
    getattr_async_ll(fs, c.fid, &got, &gotPresent, c.from, nullptr, Callback::Done, &cb, nullptr);
    const Heard heard = cb.Wait();
    ExpectMinusOneTwin(sync, syncErrno, heard);
    EXPECT_EQ(heard.queue, QueueOf(*c.fid));
    EXPECT_TRUE(SameAttr(got, want));
    EXPECT_EQ(gotPresent, wantPresent);
  }

  // Lookups; the special names make new fids, so only their attributes are alike.
  for (const char* name :
       {"f", "l", "missing", ".dfs_attributes", ".tier_attributes", ".dfs_attributes2"}) {
    SCOPED_TRACE(name);
    // Both fids start with the same filler, so that a lookup that fails and writes nothing, as
    // "missing" does, still leaves them equal byte for byte.
    FuseFid wantFid = {7, 7, 7}, gotFid = {7, 7, 7};
    FuseFileAttr want = Cleared(), got = Cleared();
    const int sync = lookup_ll(fs, &dir, name, &wantFid, &want);
    // Forgets the blocking lookup's requests, so that the count of path walks below belongs to the
    // asynchronous one alone.
    cluster.ClearCalls();
    Callback cb;
    lookup_async_ll(fs, &dir, name, &gotFid, &got, nullptr, Callback::Done, &cb, nullptr);
    const Heard heard = cb.Wait();
    EXPECT_EQ(heard.err, sync);
    EXPECT_EQ(heard.queue, QueueOf(dir));
    EXPECT_TRUE(SameAttr(got, want));
    const std::string text = name;
    // The special names must match as a whole: ".dfs_attributes2" merely begins like one and takes
    // the other branch, where its fid must equal the blocking lookup's.
    if (text == ".dfs_attributes" || text == ".tier_attributes") {
      EXPECT_EQ(gotFid.uniq, 0xC0FFEEu);
      EXPECT_NE(gotFid.cinum, wantFid.cinum) << "every lookup makes a new entry";
      EXPECT_EQ(cluster.Count(FSProg::PathWalkPlusProc), 0u)
          << "no server looks the special names up";
    } else {
      EXPECT_EQ(std::memcmp(&gotFid, &wantFid, sizeof(gotFid)), 0);
    }
    FuseFid only;
    Callback noAttr;
    // The attributes are optional for a lookup. Leaving them out must change neither the result
    // nor, for the absent name, the error.
    lookup_async_ll(fs, &dir, name, &only, nullptr, nullptr, Callback::Done, &noAttr, nullptr);
    EXPECT_EQ(noAttr.Wait().err, sync);
  }

  // The special entry's own getattr.
  FuseFid special;
  FuseFileAttr scratch;
  ASSERT_EQ(dfs_attr_lookup_ll(fs, &dir, &special, &scratch), 0);
  FuseFileAttr want = Cleared(), got = Cleared();
  ASSERT_EQ(special_getattr_ll(fs, &dir, special, &want), 0);
  Callback sg;
  special_getattr_async_ll(fs, &dir, special, &got, nullptr, Callback::Done, &sg, nullptr);
  EXPECT_EQ(sg.Wait().err, 0);
  EXPECT_TRUE(SameAttr(got, want));
  FuseFileAttr lent = Cleared();
  Callback sgLent;
  // The entry without the _ll suffix takes the same arguments and must fill in the same
  // attributes.
  special_getattr_async(fs, &dir, special, &lent, nullptr, Callback::Done, &sgLent, nullptr);
  EXPECT_EQ(sgLent.Wait().err, 0);
  EXPECT_TRUE(SameAttr(lent, want));

  // The root by path, the mode word, access, space and links.
  FuseFid root = {}, asyncRoot = dir;
  want = Cleared(), got = Cleared();
  ASSERT_EQ(getattrpath_ll(fs, "/", &root, &want), 0);
  Callback gp;
  getattrpath_async_ll(fs, "/", &asyncRoot, &got, nullptr, Callback::Done, &gp, nullptr);
  EXPECT_EQ(gp.Wait().err, 0);
  // The two fids began with different contents, zeros for one and the fid of /d for the other. If
  // either entry had left its output alone, they could not be equal now.
  EXPECT_EQ(std::memcmp(&root, &asyncRoot, sizeof(root)), 0);
  EXPECT_TRUE(SameAttr(got, want));

  // The existing file covers success, the stale fid covers failure. For both, the mode word must
  // end up as the blocking entry leaves it, including when that means untouched.
  for (FuseFid* fid : {&f, &gone}) {
    int wantMode = -1, gotMode = -1;
    errno = 0;
    const int sync = inode_filetype_ll(fs, fid, &wantMode);
    const int syncErrno = errno;
    Callback cb;
    inode_filetype_async_ll(fs, fid, &gotMode, nullptr, Callback::Done, &cb, nullptr);
    ExpectMinusOneTwin(sync, syncErrno, cb.Wait());
    EXPECT_EQ(gotMode, wantMode);
  }

  for (const bool directory : {false, true}) {
    FuseFid* fid = directory ? &dir : &f;
    int wantAllowed = -1, gotAllowed = -1;
    const int sync = access_ll(fs, fid, R_OK | W_OK | X_OK, directory, &wantAllowed);
    Callback cb;
    access_async_ll(fs, fid, R_OK | W_OK | X_OK, directory, &gotAllowed, nullptr, Callback::Done,
                    &cb, nullptr);
    EXPECT_EQ(cb.Wait().err, sync);
    EXPECT_EQ(gotAllowed, wantAllowed);
  }
  // With the servers refusing the permission request, the twin must report -1 with the server's
  // number in errno and leave the answer at its starting value. A 0 there would read as "not
  // allowed", which is a different thing from "could not ask".
  cluster.On(FSProg::PermissionProc).Fail(EIO);
  int allowed = -1;
  Callback refusedAccess;
  access_async_ll(fs, &f, R_OK, false, &allowed, nullptr, Callback::Done, &refusedAccess, nullptr);
  const Heard access = refusedAccess.Wait();
  EXPECT_EQ(access.err, -1);
  EXPECT_EQ(access.errnoThere, EIO);
  EXPECT_EQ(allowed, -1);
  // A rule stays in force until it is cleared, and would also catch requests made further down.
  cluster.ClearRules();

  // The two sides start from different values, 0 and 1, so equal results show that the outputs
  // were written.
  uint64_t cap = 0, used = 0, asyncCap = 1, asyncUsed = 1;
  ASSERT_EQ(statfs_ll(fs, &f, &cap, &used), 0);
  Callback sf;
  statfs_async_ll(fs, &f, &asyncCap, &asyncUsed, nullptr, Callback::Done, &sf, nullptr);
  EXPECT_EQ(sf.Wait().err, 0);
  EXPECT_EQ(asyncCap, cap);
  EXPECT_EQ(asyncUsed, used);

  for (FuseFid* fid : {&l, &f}) {
    const char* want = readlink_ll(fs, fid);
    // Points at a literal, which must not be freed. The free below therefore sits in the branch
    // where the twin has replaced the pointer with a copy of its own.
    const char* got = "untouched";
    Callback cb;
    readlink_async_ll(fs, fid, &got, nullptr, Callback::Done, &cb, nullptr);
    const Heard heard = cb.Wait();
    if (want != nullptr) {
      EXPECT_EQ(heard.err, 0);
      EXPECT_STREQ(got, want);
      EXPECT_NE(got, want) << "each caller frees its own copy";
      std::free(const_cast<char*>(got));
    } else {
      EXPECT_EQ(heard.err, EINVAL) << "a file has no text";
      EXPECT_STREQ(got, "untouched");
    }
    // For the regular file this is a null pointer, which free ignores.
    std::free(const_cast<char*>(want));
  }
}

TEST_F(FuseAsync, ChangesLeaveWhatTheirTwinsLeave) {
  // Each pair makes or changes one name with the blocking entry and its twin with the other.
  FuseFid sChild, aChild;
  FuseFileAttr sAttr = Cleared(), aAttr = Cleared();
  ASSERT_EQ(mkdir_ll(fs, &dir, "sdir", 0, 0751, false, &sChild, &sAttr), 0);
  Callback mk;
  mkdir_async_ll(fs, &dir, "adir", 0, 0751, false, &aChild, &aAttr, nullptr, Callback::Done, &mk,
                 nullptr);
  EXPECT_EQ(mk.Wait().err, 0);
  // The two new directories have different inodes, so their fids cannot be compared with each
  // other. Each is held against the server's own record, and the attributes are compared member by
  // member for the same reason.
  EXPECT_TRUE(Same(aChild, cluster.Stat("/d/adir").fid));
  EXPECT_EQ(aAttr.stbuf.st_mode, sAttr.stbuf.st_mode);
  EXPECT_EQ(aAttr.stbuf.st_nlink, sAttr.stbuf.st_nlink);
  EXPECT_EQ(aAttr.stbuf.st_uid, sAttr.stbuf.st_uid);

  // An existing name: -1 for the blocking entry, 1 for its twin, with the number in errno.
  EXPECT_EQ(mkdir_ll(fs, &dir, "sdir", 0, 0751, false, &sChild, &sAttr), -1);
  // Saved at once, since any later call may overwrite errno before the comparison with the twin.
  const int syncErrno = errno;
  Callback again;
  mkdir_async_ll(fs, &dir, "adir", 0, 0751, false, &aChild, &aAttr, nullptr, Callback::Done, &again,
                 nullptr);
  const Heard exists = again.Wait();
  EXPECT_EQ(exists.err, 1);
  EXPECT_EQ(exists.errnoThere, syncErrno);
  EXPECT_EQ(exists.errnoThere, EEXIST);

  FuseFid sLink, aLink;
  ASSERT_EQ(symlink_ll(fs, "f", &dir, "sl", 0, &sLink, &sAttr), 0);
  Callback sym;
  symlink_async_ll(fs, "f", &dir, "al", 0, &aLink, &aAttr, nullptr, Callback::Done, &sym, nullptr);
  EXPECT_EQ(sym.Wait().err, 0);
  EXPECT_EQ(cluster.Get("/d/al"), "f");
  EXPECT_TRUE(Same(aLink, cluster.Stat("/d/al").fid));
  EXPECT_EQ(aAttr.stbuf.st_mode, sAttr.stbuf.st_mode);
  Callback symAgain;
  // Both outputs may be null for a symbolic link. Here the name exists already, so the call also
  // shows the form of failure: the error number itself, repeated in errno.
  symlink_async_ll(fs, "f", &dir, "al", 0, nullptr, nullptr, nullptr, Callback::Done, &symAgain,
                   nullptr);
  const Heard symExists = symAgain.Wait();
  EXPECT_EQ(symExists.err, symlink_ll(fs, "f", &dir, "sl", 0, nullptr, nullptr));
  EXPECT_EQ(symExists.errnoThere, symExists.err);

  FuseFid f = ToFuse(file);
  ASSERT_EQ(link_ll(fs, &f, &dir, "shard", &sAttr), 0);
  Callback hard;
  link_async_ll(fs, &f, &dir, "ahard", &aAttr, nullptr, Callback::Done, &hard, nullptr);
  EXPECT_EQ(hard.Wait().err, 0);
  EXPECT_TRUE(Same(f, cluster.Stat("/d/ahard").fid));
  // The blocking link was made first, so the counts differ by one. A file with one name has 2
  // after "shard" and 3 after "ahard".
  EXPECT_EQ(aAttr.stbuf.st_nlink, sAttr.stbuf.st_nlink + 1);
  EXPECT_EQ(hard.Wait().queue, QueueOf(f)) << "a link runs on the existing file's queue";

  // setattr, with success and a server failure; the twin reports 1 for the latter.
  const FidMsg other = cluster.Put("/d/g", "abc");
  FuseFid g = ToFuse(other);
  FuseFileAttr in = Cleared();
  in.stbuf.st_mode = 0600;
  ASSERT_EQ(setattr_ll(fs, &f, SAModeBit, &in, 0, &sAttr, false), 0);
  Callback sa;
  setattr_async_ll(fs, &g, SAModeBit, &in, 0, &aAttr, false, nullptr, Callback::Done, &sa, nullptr);
  EXPECT_EQ(sa.Wait().err, 0);
  // The mask drops the file type bits, which are part of the stored mode, and leaves the
  // permissions that were set.
  EXPECT_EQ(cluster.Stat("/d/g").attr.mode() & 07777, 0600u);
  EXPECT_EQ(aAttr.stbuf.st_mode, sAttr.stbuf.st_mode);
  // One rule serves both entries, which report the refusal differently: the blocking one returns
  // -1, the twin passes 1. The error number is in errno for both.
  cluster.On(FSProg::SetattrSUProc).Fail(EPERM);
  EXPECT_EQ(setattr_ll(fs, &f, SAModeBit, &in, 0, &sAttr, false), -1);
  EXPECT_EQ(errno, EPERM);
  Callback refused;
  setattr_async_ll(fs, &g, SAModeBit, &in, 0, &aAttr, false, nullptr, Callback::Done, &refused,
                   nullptr);
  const Heard failed = refused.Wait();
  EXPECT_EQ(failed.err, 1);
  EXPECT_EQ(failed.errnoThere, EPERM);
  cluster.ClearRules();

  // Extended attributes: set, read in two steps, list, remove, and the absent one.
  Callback sx;
  // The length counts the four letters without a terminating zero. The value is read back as
  // exactly four bytes below for that reason.
  setxattr_async_ll(fs, &g, "user.colour", "blue", 4, nullptr, Callback::Done, &sx, nullptr);
  ASSERT_EQ(sx.Wait().err, 0);
  char* value = nullptr;
  int length = -1;
  Callback sizeOnly;
  // A size of 0 asks how long the value is: the length comes back as 4 and no buffer is made. The
  // next call passes those 4 bytes as its room and gets the value.
  getxattr_async_ll(fs, &g, "user.colour", &value, &length, 0, false, nullptr, Callback::Done,
                    &sizeOnly, nullptr);
  EXPECT_EQ(sizeOnly.Wait().err, 0);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(value, nullptr);
  Callback whole;
  getxattr_async_ll(fs, &g, "user.colour", &value, &length, 4, false, nullptr, Callback::Done,
                    &whole, nullptr);
  EXPECT_EQ(whole.Wait().err, 0);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(std::string(value, 4), "blue");
  std::free(value);
  value = nullptr;
  Callback list;
  // With no name and the flag set, the same entry lists the names, each closed by a zero byte.
  getxattr_async_ll(fs, &g, nullptr, &value, &length, 64, true, nullptr, Callback::Done, &list,
                    nullptr);
  EXPECT_EQ(list.Wait().err, 0);
  ASSERT_NE(value, nullptr);
  // The 11 characters of "user.colour" and its terminating zero.
  EXPECT_EQ(length, 12);
  EXPECT_STREQ(value, "user.colour");
  std::free(value);
  // The first round removes the attribute; the second finds it gone and must give what the
  // blocking entry gives for an absent one. The blocking call is evaluated in the second round
  // only, so it cannot remove the attribute ahead of the twin.
  for (int round = 0; round < 2; ++round) {
    Callback rm;
    removexattr_async_ll(fs, &g, "user.colour", nullptr, Callback::Done, &rm, nullptr);
    EXPECT_EQ(rm.Wait().err, round == 0 ? 0 : removexattr_ll(fs, &g, "user.colour"));
  }
  Callback absent;
  // The pointer still holds the address freed above. It has to be reset for the null check after
  // the call to mean anything.
  value = nullptr;
  getxattr_async_ll(fs, &g, "user.colour", &value, &length, 4, false, nullptr, Callback::Done,
                    &absent, nullptr);
  EXPECT_EQ(absent.Wait().err, ENODATA);
  EXPECT_EQ(value, nullptr);
}

// Each case spoils one or more arguments of an otherwise ordinary call, and the table records how
// that entry reports it. The forms differ because each entry follows its own convention: the error
// number as the result, or -1, or both the number and errno.
TEST_F(FuseAsync, RefusalsCallBackAtOnceInEachEntrysForm) {
  FuseFid f = ToFuse(file);
  FuseFileAttr attr;
  FuseFid out;
  int number = 0;
  uint64_t cap = 0;
  const char* text = nullptr;
  hdfsFile handle = nullptr;
  // The result, and whether errno holds EINVAL.
  const struct {
    const char* entry;
    std::function<void(Callback*)> call;
    int err;
    bool inErrno;
  } cases[] = {
      {"lookup",
       [&](Callback* cb) {
         lookup_async_ll(nullptr, &dir, "f", &out, &attr, nullptr, Callback::Done, cb, nullptr);
       },
       EINVAL, false},
      {"lookup name",
       [&](Callback* cb) {
         lookup_async_ll(fs, &dir, nullptr, &out, &attr, nullptr, Callback::Done, cb, nullptr);
       },
       EINVAL, false},
      {"getattr",
       [&](Callback* cb) {
         getattr_async_ll(nullptr, &f, &attr, nullptr, DEFAULT, nullptr, Callback::Done, cb,
                          nullptr);
       },
       -1, true},
      {"getattr attr",
       [&](Callback* cb) {
         getattr_async_ll(fs, &f, nullptr, nullptr, DEFAULT, nullptr, Callback::Done, cb, nullptr);
       },
       -1, true},
      {"getattrpath",
       [&](Callback* cb) {
         // This entry answers for the root alone; another path is refused even though /d exists.
         getattrpath_async_ll(fs, "/d", &out, &attr, nullptr, Callback::Done, cb, nullptr);
       },
       EINVAL, false},
      {"filetype",
       [&](Callback* cb) {
         inode_filetype_async_ll(fs, nullptr, &number, nullptr, Callback::Done, cb, nullptr);
       },
       -1, true},
      {"access",
       [&](Callback* cb) {
         access_async_ll(nullptr, &f, R_OK, false, &number, nullptr, Callback::Done, cb, nullptr);
       },
       -1, true},
      {"statfs",
       [&](Callback* cb) {
         statfs_async_ll(nullptr, &f, &cap, &cap, nullptr, Callback::Done, cb, nullptr);
       },
       EINVAL, false},
      {"setattr",
       [&](Callback* cb) {
         setattr_async_ll(fs, &f, SAModeBit, &attr, 0, nullptr, false, nullptr, Callback::Done, cb,
                          nullptr);
       },
       EINVAL, true},
      {"secondary",
       [&](Callback* cb) {
         setattr_async_ll_secondary(fs, nullptr, 0, nullptr, nullptr, Callback::Done, cb, nullptr);
       },
       EINVAL, false},
      {"mkdir",
       [&](Callback* cb) {
         mkdir_async_ll(nullptr, &dir, "x", 0, 0755, false, &out, &attr, nullptr, Callback::Done,
                        cb, nullptr);
       },
       EINVAL, false},
      {"symlink empty",
       [&](Callback* cb) {
         symlink_async_ll(fs, "", &dir, "x", 0, &out, &attr, nullptr, Callback::Done, cb, nullptr);
       },
       -1, true},
      {"link across",
       [&](Callback* cb) {
         // Only cid differs from the real directory. That is enough to tell that the link would
         // leave the file's container, so the entry can answer EXDEV without asking a server.
         FuseFid elsewhere = {dir.cid + 1, dir.cinum, dir.uniq};
         link_async_ll(fs, &f, &elsewhere, "x", &attr, nullptr, Callback::Done, cb, nullptr);
       },
       EXDEV, false},
      {"link name",
       [&](Callback* cb) {
         link_async_ll(fs, &f, &dir, nullptr, &attr, nullptr, Callback::Done, cb, nullptr);
       },
       EINVAL, false},
      {"readlink",
       [&](Callback* cb) {
         readlink_async_ll(nullptr, &f, &text, nullptr, Callback::Done, cb, nullptr);
       },
       EINVAL, false},
      {"getxattr",
       [&](Callback* cb) {
         getxattr_async_ll(fs, &f, nullptr, nullptr, &number, 0, false, nullptr, Callback::Done, cb,
                           nullptr);
       },
       EINVAL, false},
      {"setxattr",
       [&](Callback* cb) {
         setxattr_async_ll(fs, &f, "user.a", nullptr, 0, nullptr, Callback::Done, cb, nullptr);
       },
       EINVAL, false},
      {"removexattr",
       [&](Callback* cb) {
         removexattr_async_ll(fs, nullptr, "user.a", nullptr, Callback::Done, cb, nullptr);
       },
       EINVAL, false},
      {"open",
       [&](Callback* cb) {
         open_async_ll(fs, nullptr, O_RDONLY, 0, nullptr, nullptr, 0, false, &handle, nullptr,
                       Callback::Done, cb, nullptr);
       },
       EINVAL, false},
      {"close",
       [&](Callback* cb) {
         closefile_async_ll(fs, nullptr, false, nullptr, Callback::Done, cb, nullptr);
       },
       EINVAL, false},
      {"flush",
       [&](Callback* cb) { flush_async_ll(nullptr, nullptr, Callback::Done, cb, nullptr); }, EINVAL,
       true},
      {"flush fid",
       [&](Callback* cb) { flush_ino_async_ll(fs, nullptr, Callback::Done, cb, nullptr); }, -1,
       true},
      {"creds",
       [&](Callback* cb) {
         FuseCreds who = {1, 1, 0};
         // Starts as a non-null pointer, so that the check after the call can tell a refusal that
         // leaves the output alone from one that sets it to null.
         void* made = &who;
         get_client_creds(nullptr, &who, &made, Callback::Done, cb, nullptr);
         EXPECT_EQ(made, &who);
       },
       -1, true},
  };
  // Drops the requests made by the fixture. Everything recorded from here on would come from a
  // refused call.
  cluster.ClearCalls();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    Callback cb;
    errno = 0;
    // The callback must have run by the time this returns, on this very thread, which Now()
    // checks. Errno was set to 0 just before, so an EINVAL seen in the callback was put there by
    // the entry.
    c.call(&cb);
    const Heard heard = cb.Now();
    EXPECT_EQ(heard.err, c.err);
    if (c.inErrno) {
      EXPECT_EQ(heard.errnoThere, EINVAL);
    }
  }
  EXPECT_TRUE(cluster.Calls().empty()) << "a refusal sends nothing";
  EXPECT_EQ(handle, nullptr);
}

// The forwarders are their twins: the same result, no callback.
TEST_F(FuseAsync, ForwardersRunTheirTwinsAndNeverCallBack) {
  // Shared by the calls below and counted once at the end. These entries give their result as a
  // return value, so their callers must not wait for a callback.
  Callback never;
  FuseFid missingParent = dir;
  errno = 0;
  EXPECT_EQ(
      unlink_async_ll(fs, &missingParent, "nothing", nullptr, Callback::Done, &never, nullptr),
      unlink_ll(fs, &missingParent, "nothing"));
  // The callback itself may be null, as nothing would call it.
  EXPECT_EQ(rmdir_async_ll(fs, &dir, "nothing", nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
  cluster.Put("/d/gone", "x");
  EXPECT_EQ(unlink_async_ll(fs, &dir, "gone", nullptr, Callback::Done, &never, nullptr), 0);
  EXPECT_FALSE(cluster.Exists("/d/gone"));
  uint64_t cap = 0, used = 0;
  EXPECT_EQ(get_diskstatus_async(fs, &cap, &used, nullptr, Callback::Done, &never, nullptr),
            get_diskstatus(fs, &cap, &used));
  pathwalk_resp_t walked = {};
  // The walk follows the final link: it starts at /d/l and ends at the fid of /d/f.
  EXPECT_EQ(pathwalk_async(fs, "/d/l", 1, &walked, nullptr, Callback::Done, &never, nullptr), 0);
  EXPECT_TRUE(Same(walked.fid, file));
  EXPECT_EQ(fuseAsyncIsPartOfGroup(nullptr, 0, 0, nullptr, Callback::Done, &never, nullptr), 0);
  EXPECT_EQ(never.calls(), 0);
}

TEST_F(FuseAsync, EachRequestCarriesItsCallersCredentials) {
  const uid_t kUids[] = {1001, 1002};
  void* creds[2] = {};
  for (int i = 0; i < 2; ++i) {
    FuseCreds who = {kUids[i], kUids[i], 0x0A000001};
    Callback made;
    // The conversion answers through a callback and writes creds[i] before it, so the pointer may
    // be read only after the wait.
    get_client_creds(fs, &who, &creds[i], Callback::Done, &made, nullptr);
    const Heard heard = made.Wait();
    ASSERT_EQ(heard.err, 0);
    ASSERT_NE(creds[i], nullptr);
  }

  // Interleaved, many in flight, each under its own caller.
  constexpr int kEach = 8;
  // Callbacks hold a mutex and cannot be moved. The vector is built at its full size and never
  // grows, which keeps the addresses given to the operations valid.
  std::vector<Callback> done(2 * kEach);
  std::vector<FuseFid> children(2 * kEach);
  std::vector<FuseFileAttr> attrs(2 * kEach);
  std::vector<std::string> names;
  // All names are stored before the first request starts. Growing the vector later would move the
  // strings, and with them the characters that c_str() pointed to, while requests are in flight.
  for (int i = 0; i < 2 * kEach; ++i) names.push_back("u" + std::to_string(i));
  for (int i = 0; i < 2 * kEach; ++i) {
    // Even numbers go out as user 1001 and odd ones as 1002, so neighbours on the directory's one
    // queue have different callers. Credentials that stuck to the queue's thread would give some
    // entry the wrong owner.
    mkdir_async_ll(fs, &dir, names[i].c_str(), 0, 0755, false, &children[i], &attrs[i],
                   creds[i % 2], Callback::Done, &done[i], nullptr);
  }
  for (int i = 0; i < 2 * kEach; ++i) {
    EXPECT_EQ(done[i].Wait().err, 0) << names[i];
    EXPECT_EQ(cluster.Stat("/d/" + names[i]).attr.uid(), kUids[i % 2]) << names[i];
    EXPECT_EQ(attrs[i].stbuf.st_uid, kUids[i % 2]);
  }

  // Reads carry them too; and without credentials an operation acts for the thread that starts
  // it, whoever the conversions made the queue's thread act for.
  cluster.ClearCalls();
  FuseFid f = ToFuse(file);
  FuseFileAttr attr;
  Callback as1002;
  // SERVER makes the request reach the cluster, where the user it carried is recorded for the
  // check at the end.
  getattr_async_ll(fs, &f, &attr, nullptr, SERVER, creds[1], Callback::Done, &as1002, nullptr);
  EXPECT_EQ(as1002.Wait().err, 0);
  uint32_t threadUid = 0;
  // fusePopulateUserInfo sets the user of the thread that calls it. A thread of its own keeps user
  // 1003 away from the main thread and the rest of the test.
  std::thread plain([&] {
    ASSERT_EQ(fusePopulateUserInfo(fs, 1003, 1003, 0), 0);
    Callback asThread;
    getattr_async_ll(fs, &f, &attr, nullptr, SERVER, nullptr, Callback::Done, &asThread, nullptr);
    EXPECT_EQ(asThread.Wait().err, 0);
    // Set as the last step. A failed ASSERT inside the lambda leaves only the lambda, so threadUid
    // then stays 0 and the comparison after the joins fails.
    threadUid = 1003;
  });
  // Joined before the next thread starts, so that the recorded requests have a fixed order.
  plain.join();
  // This thread was never given a user. What it acts as by default is learnt from the blocking
  // entry on the same thread, and must not be 1002, the user converted last.
  std::thread fresh([&] {
    Callback asDefault;
    FuseFid child;
    mkdir_async_ll(fs, &dir, "nobody", 0, 0755, false, &child, &attr, nullptr, Callback::Done,
                   &asDefault, nullptr);
    EXPECT_EQ(asDefault.Wait().err, 0);
    FuseFileAttr twin;
    ASSERT_EQ(mkdir_ll(fs, &dir, "nobody2", 0, 0755, false, &child, &twin), 0);
    EXPECT_EQ(attr.stbuf.st_uid, twin.stbuf.st_uid);
    EXPECT_NE(attr.stbuf.st_uid, kUids[1]) << "a conversion left its user behind";
  });
  fresh.join();
  std::vector<uint32_t> seen;
  for (const auto& call : cluster.Calls(FSProg::GetattrProc)) seen.push_back(call.creds.uid());
  // Exactly two attribute requests, in the order they were made: user 1002 through credentials,
  // then 1003 through the thread. The directories made by the third thread add none.
  EXPECT_THAT(seen, testing::ElementsAre(kUids[1], threadUid));

  // A special entry's parent and an open are read as their callers too.
  cluster.ClearCalls();
  FuseFid special;
  Callback looked;
  lookup_async_ll(fs, &dir, ".tier_attributes", &special, &attr, creds[0], Callback::Done, &looked,
                  nullptr);
  EXPECT_EQ(looked.Wait().err, 0);
  hdfsFile handle = nullptr;
  Callback opened;
  open_async_ll(fs, &f, O_RDONLY, 0, nullptr, nullptr, 0, false, &handle, creds[1], Callback::Done,
                &opened, nullptr);
  EXPECT_EQ(opened.Wait().err, 0);
  Callback closed;
  closefile_async_ll(fs, handle, false, creds[1], Callback::Done, &closed, nullptr);
  EXPECT_EQ(closed.Wait().err, 0);
  seen.clear();
  for (const auto& call : cluster.Calls(FSProg::GetattrProc)) seen.push_back(call.creds.uid());
  // The lookup of the special name read its parent as user 1001 and the open read the file as
  // 1002. The close adds no attribute request.
  EXPECT_THAT(seen, testing::ElementsAre(kUids[0], kUids[1]));

  // Released only now, when every operation that was given them has called back. A null pointer is
  // accepted as well.
  clear_client_creds(fs, creds[0]);
  clear_client_creds(fs, creds[1]);
  clear_client_creds(fs, nullptr);
}

TEST_F(FuseAsync, OpenAppliesItsFlagsAndCloseFreesTheHandle) {
  FuseFid f = ToFuse(file);
  // Wraps one open and waits for it. The handle is set to a non-null filler first, so a refused
  // open passes the null checks below only if it wrote null itself.
  const auto open = [&](FuseFid* fid, int flags, hdfsFile* handle) {
    Callback cb;
    *handle = reinterpret_cast<hdfsFile>(1);
    open_async_ll(fs, fid, flags, 0, nullptr, nullptr, 0, false, handle, nullptr, Callback::Done,
                  &cb, nullptr);
    return cb.Wait();
  };
  const auto close = [&](hdfsFile handle, bool flush) {
    Callback cb;
    closefile_async_ll(fs, handle, flush, nullptr, Callback::Done, &cb, nullptr);
    return cb.Wait().err;
  };
  hdfsFile handle = nullptr;
  // A read-only truncation is refused and leaves the file whole; a directory is no file.
  Heard heard = open(&f, O_RDONLY | O_TRUNC, &handle);
  EXPECT_EQ(heard.err, EACCES);
  EXPECT_EQ(heard.errnoThere, EACCES);
  EXPECT_EQ(heard.queue, QueueOf(f));
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(cluster.Get("/d/f"), "12345");
  EXPECT_EQ(open(&dir, O_RDONLY, &handle).err, EINVAL);
  EXPECT_EQ(handle, nullptr);

  // Appending starts at the end; the write reaches the server at the close.
  ASSERT_EQ(open(&f, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, &handle).err, 0);
  ASSERT_NE(handle, nullptr);
  const std::string more = "678";
  iovec piece = {const_cast<char*>(more.data()), more.size()};
  // One piece of 3 bytes at offset 5, which is the end of "12345". An append handle still takes
  // the offset from the caller.
  ASSERT_EQ(writev_ll(fs, handle, &piece, 1, 5, 3), 3);
  Callback flushed;
  flush_async_ll(fs, handle, Callback::Done, &flushed, nullptr);
  EXPECT_EQ(flushed.Wait().err, 0);
  // The flush alone has brought the bytes to the server, while the handle is still open. The next
  // write continues at 5 + 3 = 8 and is left for the close to send.
  EXPECT_EQ(cluster.Get("/d/f"), "12345678");
  ASSERT_EQ(writev_ll(fs, handle, &piece, 1, 8, 3), 3);
  EXPECT_EQ(close(handle, true), 0);
  EXPECT_EQ(cluster.Get("/d/f"), "12345678678");

  // Truncation for a writer; access mode 3 reads and writes.
  ASSERT_EQ(open(&f, O_RDWR | O_TRUNC, &handle).err, 0);
  EXPECT_EQ(cluster.Get("/d/f"), "");
  EXPECT_EQ(close(handle, false), 0);
  ASSERT_EQ(open(&f, 3, &handle).err, 0);
  ASSERT_EQ(writev_ll(fs, handle, &piece, 1, 0, 3), 3);
  Callback byFid;
  // Names the file, not the handle: what was written through the open handle has to be found by
  // the fid. That is why the close below need not flush.
  flush_ino_async_ll(fs, &f, Callback::Done, &byFid, nullptr);
  EXPECT_EQ(byFid.Wait().err, 0);
  EXPECT_EQ(cluster.Get("/d/f"), "678");
  EXPECT_EQ(close(handle, false), 0);
}

TEST_F(FuseAsync, CreatesRenamesAndRemovalsAsTheirTwins) {
  // Creates: new, existing with and without O_EXCL, and a FIFO; each against its twin on a name
  // of its own.
  const struct {
    const char* name;
    int flags;
    mode_t mode;
    bool device;
    bool exists;
  } creates[] = {{"c1", O_CREAT, S_IFREG | 0640, false, false},
                 {"c2", O_CREAT | O_EXCL, S_IFREG | 0640, false, true},
                 {"c3", O_CREAT, S_IFREG | 0640, false, true},
                 {"c4", 0, S_IFIFO | 0600, true, false},
                 {"c5", 0, S_IFIFO | 0600, true, true}};
  for (const auto& c : creates) {
    SCOPED_TRACE(c.name);
    const std::string sName = std::string("s") + c.name, aName = std::string("a") + c.name;
    if (c.exists) {
      cluster.Put("/d/" + sName, "old");
      cluster.Put("/d/" + aName, "old");
    }
    cluster.AdvanceTime(5);  // Two creates at one time would count as a retry.
    dev_t dev = 0;
    FuseFid sChild = {7, 7, 7}, aChild = {7, 7, 7};
    FuseFileAttr sAttr = Cleared(), aAttr = Cleared();
    errno = 0;
    // The device number is passed only for the FIFO cases. Its presence, not the mode alone,
    // selects the device form of the call.
    const int sync = create_ll(fs, &dir, sName.c_str(), c.flags, 022, c.mode, nullptr,
                               c.device ? &dev : nullptr, &sChild, &sAttr);
    Callback cb;
    create_async_ll(fs, &dir, aName.c_str(), c.flags, 022, c.mode, nullptr,
                    c.device ? &dev : nullptr, &aChild, &aAttr, nullptr, Callback::Done, &cb,
                    nullptr);
    const Heard heard = cb.Wait();
    EXPECT_EQ(heard.err, sync);
    // A create reports the same number in both places, so errno is 0 in the callback of a
    // successful one.
    EXPECT_EQ(heard.errnoThere, sync);
    EXPECT_EQ(heard.queue, QueueOf(dir));
    // A device create that finds the name brings no entry, and so writes nothing.
    if (sChild.cid == 7) {
      EXPECT_EQ(aChild.cid, 7u);
    } else {
      EXPECT_TRUE(Same(aChild, cluster.Stat("/d/" + aName).fid));
      EXPECT_EQ(aAttr.stbuf.st_mode, sAttr.stbuf.st_mode);
      EXPECT_EQ(aAttr.stbuf.st_size, sAttr.stbuf.st_size);
    }
    // Whatever the create answered, a file that was there before keeps its contents.
    if (c.exists) {
      EXPECT_EQ(cluster.Get("/d/" + aName), "old");
    }
  }

  // Renames, a missing source, and a kept name.
  cluster.Put("/d/r1", "one");
  FuseFid sub = ToFuse(cluster.MakeDir("/d/sub"));
  // The order of the two pairs matters: the first rename takes "r1" away, which makes it the
  // missing source of the second.
  for (const auto& [from, to, want] :
       {std::tuple<const char*, const char*, int>{"r1", "r2", 0}, {"r1", "r3", ENOENT}}) {
    Callback cb;
    rename_async_ll(fs, &dir, from, &dir, to, nullptr, Callback::Done, &cb, nullptr);
    const Heard heard = cb.Wait();
    EXPECT_EQ(heard.err, want) << from;
    EXPECT_EQ(heard.errnoThere, want) << from;
  }
  EXPECT_EQ(cluster.Get("/d/r2"), "one");
  Callback keep;
  // A null new name keeps the old one, so the file arrives in the other directory as "r2".
  rename_async_ll(fs, &dir, "r2", &sub, nullptr, nullptr, Callback::Done, &keep, nullptr);
  EXPECT_EQ(keep.Wait().err, 0);
  EXPECT_EQ(cluster.Get("/d/sub/r2"), "one");

  // Removals: a closed file, a full directory without and with recursion, a missing name.
  const auto remove = [&](const char* name, FuseFid* child, bool recursive) {
    // Waits for each removal to end, because the checks that follow look at the servers directly.
    Callback cb;
    remove_async_ll(fs, &dir, name, child, recursive, false, nullptr, Callback::Done, &cb, nullptr);
    return cb.Wait().err;
  };
  FuseFid closed = ToFuse(cluster.Put("/d/gone", "x"));
  EXPECT_EQ(remove("gone", &closed, false), 0);
  EXPECT_FALSE(cluster.Exists("/d/gone"));
  cluster.Put("/d/full/inner/deeper", "y");
  FuseFid full = ToFuse(cluster.Stat("/d/full").fid);
  // The refusal must leave the whole tree in place, which the next line checks before the same
  // directory is removed with recursion.
  EXPECT_EQ(remove("full", &full, false), ENOTEMPTY);
  EXPECT_TRUE(cluster.Exists("/d/full/inner/deeper"));
  EXPECT_EQ(remove("full", &full, true), 0);
  EXPECT_FALSE(cluster.Exists("/d/full"));
  EXPECT_EQ(remove("missing", nullptr, false),
            remove_ll(fs, &dir, "missing", nullptr, false, false));
}

// A file removed while open here is hidden under the caller's credentials, stays readable, and
// goes at its last close; with the hide refused it keeps its name.
TEST_F(FuseAsync, AnOpenFileIsHiddenUntilItsLastClose) {
  FuseCreds who = {0, 0, 0};
  void* creds = nullptr;
  Callback made;
  get_client_creds(fs, &who, &creds, Callback::Done, &made, nullptr);
  ASSERT_EQ(made.Wait().err, 0);
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "hide refused" : "hidden");
    const FidMsg file = cluster.Put("/d/open", "before");
    FuseFid child = ToFuse(file);
    hdfsFile handle = hdfsOpenFile(fs, "/d/open", O_RDONLY, 0, 0, 0);
    ASSERT_NE(handle, nullptr);
    // Hiding is a rename on the server, so refusing renames is what makes the hide fail. The rule
    // has to be in place before the removal and gone before the close.
    if (refused) cluster.On(FSProg::RenameProc).Fail(EACCES);
    Callback cb;
    remove_async_ll(fs, &dir, "open", &child, false, false, creds, Callback::Done, &cb, nullptr);
    EXPECT_EQ(cb.Wait().err, refused ? EACCES : 0);
    cluster.ClearRules();
    // Hidden means gone from its old name; refused means still there. In both cases the open
    // handle goes on reading the same file.
    EXPECT_EQ(cluster.Exists("/d/open"), refused);
    char data[16] = {};
    // Asks for 16 bytes and gets the 6 of "before".
    EXPECT_EQ(hdfsPread(fs, handle, 0, data, sizeof(data)), 6);
    EXPECT_EQ(hdfsCloseFile(fs, handle), 0);
    EXPECT_EQ(cluster.Exists("/d/open"), refused) << "the last close unlinks a hidden file";
    std::vector<std::string> left = cluster.List("/d");
    // A hidden name begins with ".fuse" followed by the old name. None may be left in the
    // directory after the close, in either round.
    EXPECT_THAT(left, testing::Not(testing::Contains(testing::StartsWith(".fuseopen"))));
    if (refused) cluster.Remove("/d/open");
  }
  clear_client_creds(fs, creds);
}

TEST_F(FuseAsync, AListingInSmallBatchesGivesEachEntryOnce) {
  constexpr int kEntries = 120;
  cluster.MakeDir("/big");
  for (int i = 0; i < kEntries; ++i) cluster.Put("/big/entry-" + std::to_string(i), "");
  FuseFid big = ToFuse(cluster.Stat("/big").fid);
  // Far fewer than the 120 files, so the listing has to be resumed many times: 17 batches of 7
  // give 119 names, so at least 18 are needed.
  constexpr int kRoom = 7;
  std::map<std::string, int> seen;
  uint64_t cookie = 0;
  int batches = 0;
  for (bool eod = false; !eod; ++batches) {
    // Ends the test if the end of the directory is never reported, where the loop would otherwise
    // run for ever.
    ASSERT_LT(batches, 100);
    // One slot past the room, which must stay as it was.
    std::string bytes((kRoom + 1) * sizeof(ReadDirEntry), '\x7e');
    // The fids and flags have one spare element too, each with a filler of its own. The three
    // checks after the call find a write past any of the arrays.
    std::vector<FuseFid> fids(kRoom + 1, FuseFid{0xAB, 0xAB, 0xAB});
    std::vector<int> aces(kRoom + 1, -5);
    readdir_resp_t resp = {};
    resp.numEntries = kRoom;
    resp.cFid = fids.data();
    resp.hasAce = aces.data();
    int count = -1, err = -1;
    Callback cb;
    readdir_async_ll(fs, &big, false, false, false, &count, &err, cookie, true, bytes.data(), 600,
                     &resp, nullptr, Callback::Done, &cb, nullptr);
    const Heard heard = cb.Wait();
    ASSERT_EQ(heard.err, 0);
    ASSERT_EQ(err, 0);
    ASSERT_LE(count, kRoom);
    EXPECT_EQ(heard.queue, QueueOf(big));
    // Looks at the spare slot only: from there to the end of the buffer every byte must still be
    // the filler.
    ASSERT_EQ(bytes.find_first_not_of('\x7e', kRoom * sizeof(ReadDirEntry)), std::string::npos);
    ASSERT_EQ(fids[kRoom].cid, 0xABu);
    ASSERT_EQ(aces[kRoom], -5);
    eod = resp.eod;
    const auto* entries = reinterpret_cast<const ReadDirEntry*>(bytes.data());
    for (int i = 0; i < count; ++i) {
      const std::string name = entries[i].filename;
      ++seen[name];
      if (name != "." && name != "..") {
        EXPECT_TRUE(Same(fids[i], cluster.Stat("/big/" + name).fid)) << name;
      }
      // After the loop this is the offset of the last entry received, and the next batch starts
      // behind it. A wrong offset would repeat or skip names, which the counts in seen reveal.
      cookie = entries[i].offset;
    }
    if (!eod) {
      // A batch with no entries would leave the cookie where it was, and the same request would be
      // sent again.
      ASSERT_GT(count, 0);
    }
  }
  // The count below is for the files alone. Erasing a name that is not in the map does nothing.
  seen.erase(".");
  seen.erase("..");
  ASSERT_EQ(seen.size(), static_cast<size_t>(kEntries));
  for (const auto& [name, times] : seen) EXPECT_EQ(times, 1) << name;
}

// Both roads of a read hand out what read_ll hands out, in pages that go back with release_pages.
TEST_F(FuseAsync, ReadsHandOutWhatTheirTwinsHandOut) {
  std::string data(100000, '\0');
  // Multiples of 7 repeat every 256 bytes, so on their own they would make all pages of 8192 bytes
  // alike. Adding the page number tells them apart: byte 0 is 0 and byte 8192 is 57344 + 1, which
  // is 1 modulo 256. A page handed out in the wrong place then shows.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 8192);
  const FidMsg big = cluster.Put("/d/big", data);
  FuseFid fid = ToFuse(big);
  struct Result {
    int n = 0;
    bool eof = false;
    // Tells how the pages were obtained. It is an output of the read that must be passed unchanged
    // to release_pages.
    int pread = -1;
    int errnoThere = 0;
    std::string bytes;
  };
  const auto read = [&](hdfsFile file, uint64_t offset, uint32_t length, int skip, bool async) {
    // A range that starts within a page can touch one page more at each end. Two bytes at 8191 lie
    // in pages 0 and 1, and 2 / 8192 + 2 gives exactly the two slots needed.
    std::vector<iovec> iov(length / 8192 + 2, iovec{nullptr, 12345});
    std::vector<void*> pages(iov.size(), nullptr);
    Result result;
    int count = -1;
    if (async) {
      Callback cb;
      read_async_ll(fs, file, iov.data(), &count, offset, length, &result.eof, pages.data(),
                    &result.pread, 0, skip, nullptr, Callback::Done, &cb, nullptr);
      const Heard heard = cb.Wait();
      result.n = heard.err;
      result.errnoThere = heard.errnoThere;
      EXPECT_EQ(heard.queue, QueueOf(fid));
    } else {
      result.n = read_ll(fs, file, iov.data(), &count, offset, length, &result.eof, pages.data(),
                         &result.pread, 0, skip);
      result.errnoThere = errno;
    }
    // The bytes are copied out before the pages go back, since the iovecs point into them. The
    // count may still be -1 after a failure, hence the lower bound of 0.
    for (int i = 0; i < std::max(count, 0); ++i) {
      result.bytes.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    }
    if (count > 0) release_pages(file, pages.data(), count, result.pread);
    return result;
  };
  for (const int flags : {O_RDONLY, O_WRONLY}) {
    SCOPED_TRACE(flags == O_RDONLY ? "reader" : "writer, which has no page cache");
    hdfsFile file = open_ll(fs, &fid, flags, 0, nullptr, nullptr, nullptr, nullptr, 0, false);
    ASSERT_NE(file, nullptr);
    // Chosen for their edges: one whole page, an unaligned start over several pages, two bytes
    // across a page boundary, a range cut short by the end of the file (10000 of 20000 bytes), one
    // that starts at the end, and an empty one.
    const struct {
      uint64_t offset;
      uint32_t length;
    } ranges[] = {{0, 8192}, {100, 20000}, {8191, 2}, {90000, 20000}, {100000, 10}, {5, 0}};
    for (const auto& r : ranges) {
      for (const int skip : {0, 1}) {
        SCOPED_TRACE(testing::Message() << r.offset << "+" << r.length << " skip " << skip);
        const Result want = read(file, r.offset, r.length, skip, false);
        const Result got = read(file, r.offset, r.length, skip, true);
        EXPECT_EQ(got.n, want.n);
        EXPECT_EQ(got.eof, want.eof);
        EXPECT_EQ(got.pread, want.pread);
        EXPECT_EQ(got.bytes, want.bytes);
        EXPECT_EQ(got.bytes, data.substr(std::min<size_t>(r.offset, data.size()), r.length));
      }
    }
    // A failed fetch is a failure, never the end of the file, on both roads.
    cluster.On(FileReadMCProc).Fail(EIO);
    for (const int skip : {1, 0}) {
      // None of the ranges above asked for these bytes. They lie in page 8 for skip 1 and page 6
      // for skip 0, so each road has to fetch a page of its own and meets the refusal.
      const Result failed = read(file, 50000 + skip * 16384, 4096, skip, true);
      EXPECT_LT(failed.n, 0) << skip;
      // A failed read passes the negated error number as its result and the plain number in errno.
      EXPECT_EQ(failed.errnoThere, -failed.n) << skip;
      EXPECT_FALSE(failed.eof) << skip;
    }
    cluster.ClearRules();
    EXPECT_EQ(closefile_ll(fs, file, false), 0);
  }
}

// Bytes buffered past the end make what lies before them a hole, which reads as zeros and never as
// the end of the file, on both roads of both entries.
TEST_F(FuseAsync, AHoleBeforeBufferedBytesReadsAsZeros) {
  FuseFid fid = ToFuse(file);
  hdfsFile handle = open_ll(fs, &fid, O_RDWR, 0, nullptr, nullptr, nullptr, nullptr, 0, false);
  ASSERT_NE(handle, nullptr);
  uint64_t end = 100000;
  for (const bool async : {false, true}) {
    for (const int skip : {1, 0}) {
      SCOPED_TRACE(testing::Message() << "async " << async << " skip " << skip);
      char text[] = "tail";
      const iovec piece = {text, 4};
      // Each round writes 300000 bytes further on and reads 100000 before the new end, which no
      // earlier round has touched. The first writes at 400000 and reads 20000 bytes from 300000.
      end += 300000;
      ASSERT_EQ(writev_ll(fs, handle, &piece, 1, end, 4), 4);
      std::vector<iovec> iov(4);
      std::vector<void*> pages(iov.size(), nullptr);
      int count = 0, pread = -1, n = 0;
      bool eof = false;
      const uint64_t offset = end - 100000;
      if (async) {
        Callback cb;
        read_async_ll(fs, handle, iov.data(), &count, offset, 20000, &eof, pages.data(), &pread, 0,
                      skip, nullptr, Callback::Done, &cb, nullptr);
        n = cb.Wait().err;
      } else {
        n = read_ll(fs, handle, iov.data(), &count, offset, 20000, &eof, pages.data(), &pread, 0,
                    skip);
      }
      // The skip argument decides which road is taken, and the entry reports it back here.
      EXPECT_EQ(pread, skip);
      EXPECT_EQ(n, 20000);
      EXPECT_FALSE(eof);
      std::string bytes;
      for (int i = 0; i < std::max(count, 0); ++i) {
        bytes.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
      }
      EXPECT_TRUE(bytes == std::string(20000, '\0'));
      if (count > 0) release_pages(handle, pages.data(), count, pread);
    }
  }
  EXPECT_EQ(closefile_ll(fs, handle, true), 0);
  // Four rounds bring the last write to 100000 + 4 * 300000 = 1300000, so the file ends up 1300004
  // bytes long.
  EXPECT_EQ(cluster.Get("/d/f").size(), end + 4);
}

// A writer's, a reader's and an uncached writer's (which writes through) handles over small chunks,
// through both entries of each kind: writes at and past the end, truncations up and down while
// pages are cached, flushes and reads on both roads, against a model of the file.
TEST_F(FuseAsync, BothEntriesFollowAModelThroughWritesAndTruncations) {
  SetattrMsg small;
  // Chunks of 64 KiB make the 200000 bytes span four of them (three hold 196608), so that many of
  // the random ranges cross from one chunk to the next.
  small.set_chunksize(65536);
  cluster.MakeDir("/c", small);
  std::string model(200000, '\0');
  for (size_t i = 0; i < model.size(); ++i) model[i] = static_cast<char>(i * 7 + i / 8192);
  FuseFid fid = ToFuse(cluster.Put("/c/f", model));
  hdfsFile handles[] = {
      open_ll(fs, &fid, O_RDWR, 0, nullptr, nullptr, nullptr, nullptr, 0, false),
      open_ll(fs, &fid, O_RDONLY, 0, nullptr, nullptr, nullptr, nullptr, 0, false),
      open_ll(fs, &fid, O_RDWR | O_DIRECT, 0, nullptr, nullptr, nullptr, nullptr, 0, false)};
  for (hdfsFile handle : handles) ASSERT_NE(handle, nullptr);
  // The seed goes into the trace below, so the random choices of a failing run can be repeated.
  const uint64_t seed = 2000 + testing::UnitTest::GetInstance()->random_seed();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 random(seed);
  // A number below range, or 0 for an empty range. Truncation can bring the model to no bytes at
  // all, and a remainder by zero is undefined.
  const auto pick = [&](uint64_t range) { return range == 0 ? 0 : random() % range; };
  for (int step = 0; step < 500; ++step) {
    SCOPED_TRACE(step);
    // Half the time within the file or at its end, otherwise up to 70000 bytes past the end, which
    // is more than a chunk. A write there leaves a hole and a read there returns nothing.
    const uint64_t at = random() % 2 == 0 ? pick(model.size() + 1) : pick(model.size() + 70000);
    const uint32_t length = 1 + pick(random() % 4 == 0 ? 150000 : 20000);
    const bool async = random() % 2 == 0;
    // Of twelve values, 0 to 2 write, 3 truncates, 4 flushes and the other seven read.
    const int action = static_cast<int>(random() % 12);
    if (action < 3) {
      std::string bytes(length, '\0');
      for (char& c : bytes) c = static_cast<char>(random());
      const iovec piece = {bytes.data(), bytes.size()};
      int n = 0;
      if (async) {
        Callback cb;
        // The index is 0 or 2, the two handles that may write; handle 1 is the read-only one.
        writev_async_ll(fs, handles[random() % 2 * 2], &piece, 1, at, length, nullptr,
                        Callback::Done, &cb, nullptr);
        n = cb.Wait().err;
      } else {
        n = writev_ll(fs, handles[random() % 2 * 2], &piece, 1, at, length);
      }
      ASSERT_EQ(n, static_cast<int>(length));
      // Growing the string fills the gap with zeros, as a hole in the file reads. With a size of
      // 100, ten bytes at 150 make it 160 and leave 100 to 149 zero. The maximum keeps a write
      // inside the file from shortening it.
      model.resize(std::max<size_t>(model.size(), at + length));
      model.replace(at, length, bytes);
    } else if (action == 3) {
      // One time in three the file stays or grows by less than 30000 bytes, otherwise it is cut.
      // The model's resize does the same, with zeros for the new part, so bytes cut off must not
      // come back after a later extension.
      const uint64_t size = random() % 3 == 0 ? model.size() + pick(30000) : pick(model.size());
      FuseFileAttr in = Cleared(), out = Cleared();
      in.stbuf.st_size = static_cast<off_t>(size);
      int err = 0;
      if (async) {
        Callback cb;
        setattr_async_ll(fs, &fid, SATruncateBit, &in, 0, &out, false, nullptr, Callback::Done, &cb,
                         nullptr);
        err = cb.Wait().err;
      } else {
        err = setattr_ll(fs, &fid, SATruncateBit, &in, 0, &out, false);
      }
      ASSERT_EQ(err, 0) << "to " << size;
      model.resize(size);
    } else if (action == 4) {
      ASSERT_EQ(flush_ll(fs, handles[0], random() % 2 == 0), 0);
    } else {
      // Any of the three handles may read, so what one handle has written but not flushed must
      // also be seen through the others.
      hdfsFile handle = handles[random() % 3];
      const int skip = static_cast<int>(random() % 2);
      std::vector<iovec> iov(length / 8192 + 2);
      std::vector<void*> pages(iov.size(), nullptr);
      int count = 0, pread = 0, n = 0;
      bool eof = false;
      if (async) {
        Callback cb;
        read_async_ll(fs, handle, iov.data(), &count, at, length, &eof, pages.data(), &pread, 0,
                      skip, nullptr, Callback::Done, &cb, nullptr);
        n = cb.Wait().err;
      } else {
        n = read_ll(fs, handle, iov.data(), &count, at, length, &eof, pages.data(), &pread, 0,
                    skip);
      }
      std::string bytes;
      for (int i = 0; i < std::max(count, 0); ++i) {
        bytes.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
      }
      if (count > 0) release_pages(handle, pages.data(), count, pread);
      // The offset can lie past the end, where substr would throw. Clamping it to the size gives
      // an empty string.
      const std::string expected = model.substr(std::min<size_t>(at, model.size()), length);
      ASSERT_EQ(n, static_cast<int>(expected.size())) << at << "+" << length << " skip " << skip;
      ASSERT_TRUE(bytes == expected) << at << "+" << length << " skip " << skip;
      // The end is reported only when no byte was read. A read that stops short because the file
      // ends within its range is not flagged.
      EXPECT_EQ(eof, expected.empty());
    }
  }
  for (hdfsFile handle : handles) EXPECT_EQ(closefile_ll(fs, handle, true), 0);
  // Compared once the closes have flushed, so this is the state on the servers and not in this
  // process.
  EXPECT_TRUE(cluster.Get("/c/f") == model);
}

// A close waits for a flush of the same handle that is still sending: the flush uses the stream
// to its end.
TEST_F(FuseAsync, ACloseWaitsForAFlushInFlight) {
  FuseFid fid = ToFuse(cluster.Put("/d/fl", "abc"));
  hdfsFile handle = open_ll(fs, &fid, O_WRONLY, 0, nullptr, nullptr, nullptr, nullptr, 0, false);
  ASSERT_NE(handle, nullptr);
  const std::string more = "zz";
  iovec piece = {const_cast<char*>(more.data()), more.size()};
  ASSERT_EQ(writev_ll(fs, handle, &piece, 1, 3, 2), 2);
  // Holds back the replies to write requests of either kind and lets all other traffic through.
  // The flush has then sent its data but cannot finish.
  const MiniCluster::Gate writes =
      cluster.On(minicluster::Proc(FileServerProgramId, minicluster::Proc::kAny))
          .Where([](const MiniCluster::ObservedCall& call) {
            return call.procedure == FSProg::FileWriteMCProc ||
                   call.procedure == FSProg::FileWriteProc;
          })
          .HoldReply();
  Callback flushed, closed;
  flush_async_ll(fs, handle, Callback::Done, &flushed, nullptr);
  // Makes sure the flush is under way before the close begins; otherwise the close might get ahead
  // of it.
  writes.WaitFor(1);
  closefile_async_ll(fs, handle, false, nullptr, Callback::Done, &closed, nullptr);
  // Gives a close that does not wait the time to show itself. A correct one cannot end here
  // however slow the machine is, because the gate is still shut.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(closed.calls(), 0) << "the close ended while the flush was sending";
  writes.Open();
  EXPECT_EQ(flushed.Wait().err, 0);
  EXPECT_EQ(closed.Wait().err, 0);
  cluster.ClearRules();
  EXPECT_EQ(cluster.Get("/d/fl"), "abczz");
}

// Whichever allocation of the caller fails, the close calls back once and the stream is closed:
// the name that hid the removed file goes with it.
TEST_F(FuseAsync, ACloseThatCannotStartStillClosesTheStream) {
  // As in a daemon, whose start-up has made it. No asynchronous operation has run yet, so the
  // close finds no frames to reuse.
  ASSERT_NE(AsyncTaskExecutor::TaskExecInstance(), nullptr);
  int failed = 0;
  // Each round lets one more allocation succeed before one fails, so every allocation in the call
  // gets its turn. The first round in which none failed has passed them all and ends the loop.
  for (size_t spared = 0;; ++spared) {
    SCOPED_TRACE(spared);
    FuseFid fid = ToFuse(cluster.Put("/d/c", ""));
    hdfsFile handle = open_ll(fs, &fid, O_WRONLY, 0, nullptr, nullptr, nullptr, nullptr, 0, false);
    ASSERT_NE(handle, nullptr);
    // Removing the open file hides it under a name that starts with ".fusec", which lasts until
    // the stream closes. That makes the closing visible from outside, even when the callback
    // reports an error.
    ASSERT_EQ(remove_ll(fs, &dir, "c", &fid, false, false), 0);
    ASSERT_THAT(cluster.List("/d"), testing::Contains(testing::StartsWith(".fusec")));
    Callback closed;
    // Only the call to the entry stands between switching the failures on and off, so the test's
    // own allocations are not hit.
    FailAllocationAfter(spared);
    closefile_async_ll(fs, handle, false, nullptr, Callback::Done, &closed, nullptr);
    const bool hit = StopFailingAllocations();
    const Heard heard = closed.Wait();
    EXPECT_EQ(heard.err, hit ? ENOMEM : 0);
    // Time for a second callback, in case the error path and the normal path both report.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(closed.calls(), 1);
    EXPECT_THAT(cluster.List("/d"), testing::Not(testing::Contains(testing::StartsWith(".fusec"))))
        << "the stream was never closed";
    if (!hit) break;
    ++failed;
  }
  // Without this the loop could pass in its first round with nothing having been tested.
  EXPECT_GT(failed, 0) << "no allocation of the close failed";
}

// Writes land as writev_ll's do, across pages and the ends of requests; refusals come at once.
TEST_F(FuseAsync, WritesLandAsTheirTwinsDo) {
  const FidMsg sFile = cluster.Put("/d/sw", ""), aFile = cluster.Put("/d/aw", "");
  FuseFid s = ToFuse(sFile), a = ToFuse(aFile);
  hdfsFile sHandle = open_ll(fs, &s, O_WRONLY, 0, nullptr, nullptr, nullptr, nullptr, 0, false);
  hdfsFile aHandle = open_ll(fs, &a, O_RDWR, 0, nullptr, nullptr, nullptr, nullptr, 0, false);
  ASSERT_NE(sHandle, nullptr);
  ASSERT_NE(aHandle, nullptr);
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 8192);
  // The data cut at the file's 8 KiB pages, one request of at most 1 MiB at a time.
  const auto pieces = [&](uint64_t offset, uint32_t length) {
    std::vector<iovec> iov;
    for (uint64_t at = offset; at < offset + length;) {
      // Up to the next page boundary or the end of the range, whichever comes first. For 1 MiB
      // from offset 100 this gives 8092 bytes, then 127 whole pages, then 100 bytes: 129 pieces,
      // the most that one request may have.
      const uint64_t n = std::min<uint64_t>(8192 - at % 8192, offset + length - at);
      iov.push_back({data.data() + at, n});
      at += n;
    }
    return iov;
  };
  for (uint64_t offset = 100; offset < data.size();) {
    const uint32_t length =
        static_cast<uint32_t>(std::min<uint64_t>(1 << 20, data.size() - offset));
    std::vector<iovec> iov = pieces(offset, length);
    ASSERT_LE(iov.size(), 129u);
    ASSERT_EQ(writev_ll(fs, sHandle, iov.data(), static_cast<int>(iov.size()), offset, length),
              static_cast<tSize>(length));
    Callback cb;
    // The iovecs and the data they point to stay alive until the callback has come, as the wait
    // below is in the same scope.
    writev_async_ll(fs, aHandle, iov.data(), static_cast<int>(iov.size()), offset, length, nullptr,
                    Callback::Done, &cb, nullptr);
    const Heard heard = cb.Wait();
    ASSERT_EQ(heard.err, static_cast<int>(length)) << offset;
    EXPECT_EQ(heard.queue, QueueOf(a));
    offset += length;
  }
  // What a read-write handle wrote, it reads back before the flush.
  std::vector<iovec> back(4);
  std::vector<void*> pages(4);
  int count = 0, pread = 0;
  bool eof = false;
  // The range 8000 to 24383 touches pages 0, 1 and 2, so the four slots are enough.
  ASSERT_EQ(
      read_ll(fs, aHandle, back.data(), &count, 8000, 16384, &eof, pages.data(), &pread, 0, 0),
      16384);
  std::string got;
  for (int i = 0; i < count; ++i) got.append(static_cast<char*>(back[i].iov_base), back[i].iov_len);
  EXPECT_TRUE(got == data.substr(8000, 16384));
  release_pages(aHandle, pages.data(), count, pread);

  // Refusals: too many iovecs, more than 1 MiB, more than the iovecs hold, a read-only handle.
  std::vector<iovec> many(130, iovec{data.data(), 1});
  // One byte above 1 MiB from offset 0 is 128 whole pages and one piece of a single byte. That is
  // 129 pieces, which is allowed, so here the length alone is at fault.
  std::vector<iovec> big = pieces(0, (1 << 20) + 1);
  std::vector<iovec> one = pieces(0, 10);
  hdfsFile reader = open_ll(fs, &s, O_RDONLY, 0, nullptr, nullptr, nullptr, nullptr, 0, false);
  ASSERT_NE(reader, nullptr);
  const struct {
    hdfsFile file;
    std::vector<iovec>* iov;
    uint32_t length;
  } refused[] = {{aHandle, &many, 130},
                 {aHandle, &big, (1 << 20) + 1},
                 {aHandle, &one, 11},
                 {reader, &one, 10}};
  for (const auto& r : refused) {
    Callback cb;
    writev_async_ll(fs, r.file, r.iov->data(), static_cast<int>(r.iov->size()), 0, r.length,
                    nullptr, Callback::Done, &cb, nullptr);
    const Heard heard = cb.Now();
    EXPECT_EQ(heard.err, -1) << r.length;
    EXPECT_EQ(heard.errnoThere, EINVAL) << r.length;
  }
  EXPECT_EQ(closefile_ll(fs, reader, false), 0);
  EXPECT_EQ(closefile_ll(fs, sHandle, true), 0);
  Callback closed;
  closefile_async_ll(fs, aHandle, true, nullptr, Callback::Done, &closed, nullptr);
  EXPECT_EQ(closed.Wait().err, 0);
  EXPECT_TRUE(cluster.Get("/d/aw") == cluster.Get("/d/sw"));
  // Writing began at offset 100, so the first hundred bytes are a hole and read as zeros.
  EXPECT_TRUE(cluster.Get("/d/aw") == std::string(100, '\0') + data.substr(100));
}

// The daemon's read-ahead lock, which it grants when the test says so.
class HeldLocks {
 public:
  // Records the request and returns without calling done, so the asker stays waiting until
  // GrantAll(). Entries take it as a plain function pointer, so it reaches its object through the
  // static pointer.
  static void Lock(uint64_t key, void (*done)(void*, int), void* doneArg, FuseLockWA*) {
    HeldLocks& self = *the;
    const std::lock_guard lock(self.mutex_);
    self.waiting_.push_back({done, doneArg});
    // Counted and never taken back, so Asked() also answers for a request that has been granted
    // since.
    ++self.asked_[key];
    self.asking_.notify_all();
  }
  static void Unlock(uint64_t) {}

  // Whether the lock of `key` was asked for, within `patience`: a window is queued during the read
  // that starts it, and asks a moment later, on a read-ahead thread.
  bool Asked(uint64_t key, std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    return asking_.wait_for(lock, patience, [&] { return asked_.count(key) != 0; });
  }
  void GrantAll() {
    std::vector<std::pair<void (*)(void*, int), void*>> waiting;
    {
      const std::lock_guard lock(mutex_);
      // The list is taken out under the mutex and the callbacks run without it. One of them may go
      // on to ask for another lock, and Lock() would then wait for a mutex its own thread holds.
      // Requests that arrive after the swap are not granted by this call.
      waiting.swap(waiting_);
    }
    for (const auto& [done, arg] : waiting) done(arg, 0);
  }

  // Must point at a live object before a stream opened with Lock starts to read ahead, and until
  // the last such stream has closed.
  static inline HeldLocks* the = nullptr;

 private:
  std::mutex mutex_;
  std::condition_variable asking_;
  std::vector<std::pair<void (*)(void*, int), void*>> waiting_;
  std::map<uint64_t, int> asked_;
};

// More streams than the executor has threads, each with read-ahead waiting for the daemon's lock,
// are closed at once: the closes wait for the locks, and all end once they are granted.
TEST_F(FuseAsync, ClosesWaitForReadAheadThatWaitsForTheDaemonsLock) {
  init_params_t params = {};
  params.ra_sessions = 64;
  params.asyncMode = true;
  ASSERT_EQ(fuseInit(nullptr, &params), 0);
  HeldLocks locks;
  HeldLocks::the = &locks;
  constexpr uint64_t kMiB = 1 << 20, kUnit = 128 << 10;
  constexpr int kStreams = 12;  // More than a daemon's executor threads.
  std::string data(6 * kMiB, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 8192);
  FuseFid fid = ToFuse(cluster.Put("/d/ra", data));
  FuseCreds who = {0, 0, 0};
  void* creds = nullptr;
  Callback made;
  get_client_creds(fs, &who, &creds, Callback::Done, &made, nullptr);
  ASSERT_EQ(made.Wait().err, 0);

  std::vector<hdfsFile> files(kStreams, nullptr);
  for (int i = 0; i < kStreams; ++i) {
    Callback opened;
    // The stream's number is given as the key of its lock, which is how Asked(i) knows whose
    // read-ahead has come.
    open_async_ll(fs, &fid, O_RDWR, 0, HeldLocks::Lock, HeldLocks::Unlock, i, false, &files[i],
                  creds, Callback::Done, &opened, nullptr);
    ASSERT_EQ(opened.Wait().err, 0) << i;
  }
  // Each reads in order until its read-ahead asks for the lock, and no further: a read of pages
  // that a held window has taken would wait for the lock too. The first stream shows after which
  // read that happens; the others, reading alike, start their windows at the same read.
  uint64_t asksAfter = 0;
  for (int i = 0; i < kStreams; ++i) {
    for (uint64_t offset = 0;; offset += kUnit) {
      // The offset is that of the read not yet made. If the lock is asked for after the reads at 0
      // and 128 KiB, asksAfter becomes 256 KiB, and the other streams also stop before reading
      // there.
      if (i == 0 && offset > 0 && locks.Asked(i, std::chrono::milliseconds(50))) {
        asksAfter = offset;
        break;
      }
      if (i > 0 && offset == asksAfter) {
        ASSERT_TRUE(locks.Asked(i, std::chrono::seconds(10))) << "stream " << i;
        break;
      }
      // Bounds the loop to 40 reads of 128 KiB, and keeps them below the place at 5 MiB where the
      // test writes later.
      ASSERT_LT(offset, 5 * kMiB) << "no read-ahead for stream " << i;
      std::vector<iovec> iov(kUnit / 8192 + 2);
      std::vector<void*> pages(iov.size());
      int count = 0, pread = -1;
      bool eof = false;
      Callback read;
      read_async_ll(fs, files[i], iov.data(), &count, offset, kUnit, &eof, pages.data(), &pread, 1,
                    0, creds, Callback::Done, &read, nullptr);
      ASSERT_EQ(read.Wait().err, static_cast<int>(kUnit)) << i << " at " << offset;
      std::string bytes;
      for (int k = 0; k < count; ++k) {
        bytes.append(static_cast<const char*>(iov[k].iov_base), iov[k].iov_len);
      }
      ASSERT_TRUE(bytes == data.substr(offset, kUnit)) << i << " at " << offset;
      release_pages(files[i], pages.data(), count, pread);
    }
  }
  // Written data that is not yet sent makes each window's read check for overlap, on the executor.
  const std::string more = "late";
  iovec piece = {const_cast<char*>(more.data()), more.size()};
  for (hdfsFile file : files) ASSERT_EQ(writev_ll(fs, file, &piece, 1, 5 * kMiB + 7, 4), 4);
  std::vector<Callback> closed(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    closefile_async_ll(fs, files[i], false, creds, Callback::Done, &closed[i], nullptr);
  }
  // As long as no lock is granted, a correct close cannot end, so the length of this pause can
  // hide an early close but not cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int early = 0;
  for (Callback& c : closed) early += c.calls();
  EXPECT_EQ(early, 0) << "a close ended while its read-ahead waited for the lock";
  locks.GrantAll();
  // All streams must have closed before the pointer is reset and the locks go out of scope, since
  // read-ahead could still call into them until then.
  for (int i = 0; i < kStreams; ++i) EXPECT_EQ(closed[i].Wait().err, 0) << i;
  HeldLocks::the = nullptr;
  clear_client_creds(fs, creds);
}

// A queue serves other fids while one fid's operation waits for its server, and a failure there
// leaves nothing behind for the next operation on the queue.
TEST_F(FuseAsync, AWithheldReplyHoldsUpOnlyItsOwnOperation) {
  // Two directories, and a file, that share one queue.
  std::vector<FuseFid> same;
  FuseFid first = ToFuse(cluster.MakeDir("/q0"));
  same.push_back(first);
  std::string filePath;
  // Makes entries until two more share the first one's queue. Those that land elsewhere are simply
  // left. The bound of 400 ends the search if no match turns up.
  for (int i = 1; same.size() < 3 && i < 400; ++i) {
    const std::string path = "/q" + std::to_string(i);
    // The second match has to be a directory and the third a file, so what is made depends on how
    // many have been found. The path kept last is therefore the file's.
    const FuseFid fid = ToFuse(same.size() < 2 ? cluster.MakeDir(path) : cluster.Put(path, "xy"));
    if (QueueOf(fid) == QueueOf(first)) {
      same.push_back(fid);
      filePath = path;
    }
  }
  ASSERT_EQ(same.size(), 3u) << "no fids that share a queue";
  FuseFid held = same[0], other = same[1], file = same[2];

  // The special entry's lookup reads its parent's attributes; that reply is withheld.
  const uint32_t heldInum = held.cinum;
  // Matches the inode as well as the procedure, so attribute requests for the other directory on
  // the same queue are answered as usual.
  const MiniCluster::Gate gate = cluster.On(FSProg::GetattrProc)
                                     .If<GetattrRequest>([heldInum](const GetattrRequest& r) {
                                       return r.node().cinum() == heldInum;
                                     })
                                     .HoldReply();
  FuseFid special;
  FuseFileAttr specialAttr;
  Callback waiting;
  lookup_async_ll(fs, &held, ".dfs_attributes", &special, &specialAttr, nullptr, Callback::Done,
                  &waiting, nullptr);
  // Once the request has arrived, the first operation is known to be waiting for its server and
  // not merely queued.
  gate.WaitFor(1);
  FuseFileAttr attr;
  Callback meanwhile;
  getattr_async_ll(fs, &other, &attr, nullptr, SERVER, nullptr, Callback::Done, &meanwhile,
                   nullptr);
  // The other operation ends while the first is held, and on the same queue. If the first had
  // blocked the queue's thread, this wait would time out.
  EXPECT_EQ(meanwhile.Wait().err, 0);
  EXPECT_EQ(meanwhile.Wait().queue, QueueOf(held));
  EXPECT_EQ(waiting.calls(), 0);
  gate.Open();
  EXPECT_EQ(waiting.Wait().err, 0);
  EXPECT_EQ(specialAttr.stbuf.st_mode & S_IFMT, S_IFREG);
  cluster.ClearRules();

  // A secondary truncation flushes what this process wrote; that write is withheld.
  hdfsFile writer = open_ll(fs, &file, O_WRONLY, 0, nullptr, nullptr, nullptr, nullptr, 0, false);
  ASSERT_NE(writer, nullptr);
  const std::string more = "zzzz";
  iovec piece = {const_cast<char*>(more.data()), more.size()};
  ASSERT_EQ(writev_ll(fs, writer, &piece, 1, 2, 4), 4);
  const MiniCluster::Gate writes =
      cluster.On(minicluster::Proc(FileServerProgramId, minicluster::Proc::kAny))
          .Where([](const MiniCluster::ObservedCall& call) {
            return call.procedure == FSProg::FileWriteMCProc ||
                   call.procedure == FSProg::FileWriteProc;
          })
          .HoldReply();
  struct stat cut = {};
  // The size the file will have after the flush: "xy" and four bytes at offset 2. The truncation
  // cuts nothing off, so the contents at the end show that the written data was sent.
  cut.st_size = 6;
  Callback truncating;
  setattr_async_ll_secondary(fs, &file, SATruncateBit, &cut, nullptr, Callback::Done, &truncating,
                             nullptr);
  writes.WaitFor(1);
  Callback still;
  getattr_async_ll(fs, &other, &attr, nullptr, SERVER, nullptr, Callback::Done, &still, nullptr);
  EXPECT_EQ(still.Wait().err, 0);
  EXPECT_EQ(truncating.calls(), 0);
  writes.Open();
  EXPECT_EQ(truncating.Wait().err, 0);
  EXPECT_EQ(truncating.Wait().queue, QueueOf(file));
  cluster.ClearRules();
  EXPECT_EQ(closefile_ll(fs, writer, false), 0);
  EXPECT_EQ(cluster.Get(filePath), "xyzzzz");

  // A failure on the queue, then a read at the end of the file: the flag comes from the count.
  FuseFid gone = {held.cid, held.cinum + 100000, 1};
  Callback failed;
  getattr_async_ll(fs, &gone, &attr, nullptr, SERVER, nullptr, Callback::Done, &failed, nullptr);
  EXPECT_EQ(failed.Wait().err, -1);
  hdfsFile handle = open_ll(fs, &file, O_RDONLY, 0, nullptr, nullptr, nullptr, nullptr, 0, false);
  ASSERT_NE(handle, nullptr);
  for (const int skip : {0, 1}) {
    iovec iov[2];
    void* pages[2] = {};
    int count = -1, pread = -1;
    bool eof = false;
    Callback read;
    read_async_ll(fs, handle, iov, &count, 6, 100, &eof, pages, &pread, 0, skip, nullptr,
                  Callback::Done, &read, nullptr);
    EXPECT_EQ(read.Wait().err, 0) << skip;
    // Offset 6 is the end of the six bytes, so no bytes and the end flag are the right answer on
    // both roads, even though the operation before it on this queue failed.
    EXPECT_TRUE(eof) << skip;
    EXPECT_EQ(count, 0) << skip;
  }
  EXPECT_EQ(closefile_ll(fs, handle, false), 0);
}

// Many operations on a few fids while the servers delay, refuse and cut: each calls back once, on
// its fid's queue.
TEST_F(FuseAsync, ManyOperationsUnderFaultsEachCallBackOnceOnTheirQueue) {
  std::vector<FuseFid> fids;
  for (int i = 0; i < 4; ++i) fids.push_back(ToFuse(cluster.Put("/d/m" + std::to_string(i), "x")));
  constexpr int kOperations = 2000;
  // The outputs of one operation and what its callback recorded. The atomics make a Slot
  // immovable, so the vector gets its full size at once and the addresses handed out stay good.
  struct Slot {
    FuseFileAttr attr;
    FuseFileAttr out;
    int number = 0;
    char* value = nullptr;
    int length = 0;
    FuseFid found;
    std::atomic<int> calls = 0;
    std::atomic<uint32_t> queue = 0;
  };
  std::vector<Slot> slots(kOperations);
  std::atomic<int> ended = 0;
  struct Arg {
    Slot* slot;
    std::atomic<int>* ended;
  };
  std::vector<Arg> args(kOperations);
  // Captures nothing, so that it converts to the plain function pointer the entries take.
  // Everything it needs comes through its argument.
  const auto done = [](void* arg, int) {
    auto& a = *static_cast<Arg*>(arg);
    a.slot->queue = CurrentWorkQueue();
    a.slot->calls.fetch_add(1);
    // Counted last: when the test sees the full number, each callback has already stored its queue
    // and its own count.
    a.ended->fetch_add(1);
  };
  // Refusals and late replies. A cut connection would make the client wait out a real time-out,
  // which the shared object's clock cannot be made to skip.
  cluster.On(FSProg::GetattrProc).Sometimes(0.05, 18).Fail(EIO);
  cluster.On(FSProg::PermissionProc).Sometimes(0.05, 19).Fail(EACCES);
  cluster.On(minicluster::Proc(FileServerProgramId, minicluster::Proc::kAny))
      .Sometimes(0.3, 17)
      .Delay(std::chrono::milliseconds(2));
  for (int i = 0; i < kOperations; ++i) {
    Slot& s = slots[i];
    args[i] = {&s, &ended};
    // Four files and five kinds of operation have no common factor, so within 20 steps every kind
    // meets every file, apart from the lookups, which go to the directory.
    FuseFid* fid = &fids[i % fids.size()];
    switch (i % 5) {
      case 0:
        getattr_async_ll(fs, fid, &s.attr, nullptr, SERVER, nullptr, done, &args[i], nullptr);
        break;
      case 1:
        access_async_ll(fs, fid, R_OK, false, &s.number, nullptr, done, &args[i], nullptr);
        break;
      case 2:
        getxattr_async_ll(fs, fid, "user.none", &s.value, &s.length, 8, false, nullptr, done,
                          &args[i], nullptr);
        break;
      case 3:
        s.attr = Cleared();
        // Alternates between 0640 and 0641 from one such operation to the next, so the mode keeps
        // changing.
        s.attr.stbuf.st_mode = 0640 + (i % 2);
        setattr_async_ll(fs, fid, SAModeBit, &s.attr, 0, &s.out, false, nullptr, done, &args[i],
                         nullptr);
        break;
      case 4:
        lookup_async_ll(fs, &dir, "m1", &s.found, &s.attr, nullptr, done, &args[i], nullptr);
        break;
    }
  }
  // Waits up to two minutes for all to end. Results are not looked at, since the rules make some
  // operations fail; what counts is that each one calls back.
  for (int waited = 0; ended.load() < kOperations && waited < 120000; waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  cluster.ClearRules();
  ASSERT_EQ(ended.load(), kOperations);
  // Leaves time for a surplus callback, which would raise a count to 2.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < kOperations; ++i) {
    // A lookup runs on the queue of the directory it searches, not on that of the file it finds.
    const FuseFid& fid = i % 5 == 4 ? dir : fids[i % fids.size()];
    ASSERT_EQ(slots[i].calls.load(), 1) << i;
    ASSERT_EQ(slots[i].queue.load(), QueueOf(fid)) << i;
    // The attribute asked for is never set, so the pointer normally stays null, and freeing null
    // does nothing.
    std::free(slots[i].value);
  }
}

}  // namespace
}  // namespace vekt::fs
