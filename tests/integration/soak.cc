/*
 * Runs random file operations from several workers against a small cluster while faults are dealt
 * out, and checks the results against models. RunSoak sets up the cluster, the workers, the
 * watchdog and the chaos; each worker has a directory of its own and a Tree of what it should
 * hold. A change that succeeds moves the model on, while one that fails is judged against the tree
 * read back from the servers, which then becomes the model. Workers also read and test each
 * other's files, under the owner's locks. Once the faults have stopped, the trees are verified and
 * leaks, counts and failures go into the result.
 */
#include "tests/integration/soak.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vekt/fuse.h>
#include <vekt/fuse_paths.h>
#include <vekt/hdfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "minicluster/fixture/mini_cluster.h"
#include "proto/fileserver.pb.h"
#include "tests/integration/chaos.h"
#include "tests/integration/model.h"
#include "tests/integration/resources.h"
#include "tests/integration/run.h"

namespace vekt::soak {
namespace {

using namespace std::chrono_literals;

// Write tests this before each write, so a file may end above it: from 1,048,575 bytes, a pwrite
// 70,000 past the end with 200,000 bytes reaches 1,318,575.
constexpr uint64_t kLargestFile = 1 << 20;
constexpr int kDepth = 3;  // Directories below a worker's own.
// Chmod switches files between these two. Others may read a shared file but not write it, and may
// do neither with a private one.
constexpr short kPrivate = 0600, kShared = 0644;
// The "user." prefix matters: StoredXattrs and ListXattrs drop names without it, so an attribute
// named otherwise would be missing from both comparisons.
const char* const kXattrNames[] = {"user.a0", "user.a1", "user.a2"};

// What the file workers share. Thread-safe.
class Run : public SoakRun {
 public:
  using SoakRun::SoakRun;

  std::atomic<uint64_t> localBytes = 0;  // Read through shared memory.
  std::atomic<uint64_t> peeks = 0;       // Files read back by a worker that did not write them.
  std::atomic<uint64_t> liveReads = 0;   // Files read whole while their writer had them open.
  std::atomic<uint64_t> denials = 0;     // Calls that the mode forbade, refused so.
};

// The extended attributes in the user's own namespace.
std::map<std::string, std::string> StoredXattrs(fs::MiniCluster& cluster, const fs::FidMsg& fid) {
  fs::ListXAttrRequest list;
  *list.mutable_node() = fid;
  const auto listed = cluster.Execute<fs::ListXAttrResponse>(fs::ListXAttrProc, list);
  std::map<std::string, std::string> xattrs;
  for (const std::string& name : listed.names()) {
    if (!name.starts_with("user.")) continue;
    fs::GetXAttrRequest get;
    *get.mutable_node() = fid;
    get.set_name(name);
    xattrs[name] = cluster.Execute<fs::GetXAttrResponse>(fs::GetXAttrProc, get).value();
  }
  return xattrs;
}

// The subtree below `root` as the servers hold it, read without calls that rules see.
Tree Stored(fs::MiniCluster& cluster, const std::string& root) {
  Tree tree;
  std::vector<std::string> dirs = {root};
  while (!dirs.empty()) {
    const std::string dir = dirs.back();
    dirs.pop_back();
    // The root itself is part of the tree, as it is in the model since Begin.
    tree.dirs.insert(dir);
    for (const std::string& name : cluster.List(dir)) {
      const std::string path = dir + "/" + name;
      const fs::MiniCluster::Entry entry = cluster.Stat(path);
      if (entry.attr.type() == fs::FTDirectory) {
        dirs.push_back(path);
      } else if (entry.attr.type() == fs::FTSymlink) {
        // A link is recorded under its own path and not walked into, so links that form a loop
        // cannot keep this walk going.
        tree.links[path] = cluster.Get(path);
      } else {
        tree.files[path] = cluster.Get(path);
        // Just the permission bits are compared, and a mode other than exactly 0600 counts as
        // shared.
        if ((entry.attr.mode() & 0777) == kPrivate) tree.privates.insert(path);
        auto xattrs = StoredXattrs(cluster, entry.fid);
        // A file without attributes gets no entry. RemoveXattr drops an emptied entry from the
        // model for the same reason: an empty map on one side alone would make equal trees differ.
        if (!xattrs.empty()) tree.xattrs[path] = std::move(xattrs);
      }
    }
  }
  return tree;
}

// Keeps model_ in step with its directory on the servers. Begin comes first, then Work on a thread
// of the worker's own, then Verify after the threads are joined. Begin and Verify take no lock,
// since no peer is running then.
class Worker {
 public:
  // The seed is spread so that each worker draws numbers of its own and the same options give the
  // same sequence: seed 2 gives worker 1 the generator seed 2000007.
  Worker(Run& run, int index, hdfsFS fs, uint32_t uid)
      : run_(run),
        fs_(fs),
        uid_(uid),
        root_("/soak/w" + std::to_string(index)),
        random_(run.options.seed * 1000003 + index) {}

  Slot& slot() { return slot_; }

  // Makes the worker's directory and uses each kind of call once, so that the library has started
  // what it keeps.
  void Begin() {
    {
      Timed timed(slot_, "mkdir " + root_);
      if (hdfsCreateDirectory(fs_, root_.c_str()) != 0) {
        return run_.Fail(Describe("mkdir " + root_, errno));
      }
    }
    // From here on PickDir has something to pick from; Pick must not be given an empty container.
    model_.dirs.insert(root_);
    // The owner is asked of the servers, which shows whether the handle really acts for the user
    // that the worker was given.
    if (const uint32_t owner = run_.cluster.Stat(root_).attr.uid(); owner != uid_) {
      return run_.Fail("mkdir " + root_ + " made it for uid " + std::to_string(owner) + ", not " +
                       std::to_string(uid_));
    }
    Write(false);
    Read();
    List();
  }

  void Work(Clock::time_point until, const std::vector<std::unique_ptr<Worker>>& peers) {
    peers_ = &peers;
    // A failure found by one worker ends the work of the others at their next turn.
    while (Clock::now() < until && !run_.failed()) {
      // Of 100 turns, about 5 peek, 3 read a live file, 3 trespass and 89 work on the own tree.
      // Peek and Trespass lock a peer's mutex_, so they run without this worker's own: two workers
      // that each held theirs and wanted the other's would wait forever.
      const int aside = Uniform(0, 99);
      if (aside < 5) {
        Peek();
      } else if (aside < 8) {
        ReadLive();
      } else if (aside < 11) {
        Trespass();
      } else {
        const std::lock_guard lock(mutex_);
        Step();
      }
      // Let a peer that waits in.
      if (peekers_ > 0) std::this_thread::sleep_for(1ms);
      // Counts turns, including those that found nothing suitable to work on.
      ++run_.operations;
    }
  }

  // With the cluster healthy: the servers hold the model, and the library reads it back.
  void Verify() {
    // The servers are compared first; if they differ, reading through the library would merely
    // repeat the finding.
    const Tree stored = Stored(run_.cluster, root_);
    if (const std::string difference = Difference(model_, stored); !difference.empty()) {
      return run_.Fail("the servers' tree differs from the model: " + difference);
    }
    // run_.healthy is set before Verify is called, so a call refused during these reads is a
    // failure and not just a count.
    for (const auto& [path, contents] : model_.files) ReadAll(path);
    for (const std::string& dir : model_.dirs) ListOne(dir);
    for (const auto& [path, target] : model_.links) {
      ReadLink(path);
      Follow(path);
    }
    for (const auto& [path, xattrs] : model_.xattrs) ListXattrs(path);
  }

 private:
  template <typename T>
  T Uniform(T low, T high) {
    // Both ends are included, so a range over a container must end at its size less one.
    return std::uniform_int_distribution<T>(low, high)(random_);
  }
  bool OneIn(int n) { return Uniform(1, n) == 1; }

  std::string Bytes(size_t length) {
    std::string bytes(length, '\0');
    // Keeps the low eight bits of each draw, so zeros and other unprintable bytes occur.
    for (char& byte : bytes) byte = static_cast<char>(random_());
    return bytes;
  }

  // Never zero. The one long write in eight can pass both of the chunk sizes named in Write, while
  // the others stay well below them.
  size_t WriteLength() { return OneIn(8) ? Uniform<size_t>(1, 200'000) : Uniform<size_t>(1, 9000); }

  template <typename Container>
  auto Pick(const Container& items) {
    // The container must not be empty, or size() - 1 wraps round. The element is returned as a
    // copy, so it stays good when the model changes afterwards.
    auto it = items.begin();
    std::advance(it, Uniform<size_t>(0, items.size() - 1));
    return *it;
  }

  std::string PickDir() { return Pick(model_.dirs); }
  std::optional<std::string> PickFile() {
    if (model_.files.empty()) return std::nullopt;
    return Pick(model_.files).first;
  }
  std::optional<std::string> PickEntry() {
    std::vector<std::string> entries;
    for (const auto& [path, contents] : model_.files) entries.push_back(path);
    for (const auto& [path, target] : model_.links) entries.push_back(path);
    for (const std::string& dir : model_.dirs) {
      // The worker's own directory is left out, so that Rename and Delete cannot take away the
      // root of the tree.
      if (dir != root_) entries.push_back(dir);
    }
    if (entries.empty()) return std::nullopt;
    return Pick(entries);
  }
  int Depth(const std::string& path) {
    // Counts the slashes after the root: /soak/w0 has depth 0 and /soak/w0/d1/f2 has depth 2.
    return static_cast<int>(std::ranges::count(path.substr(root_.size()), '/'));
  }

  void Step() {
    // The gaps between the limits are weights out of 120: 22 creates, 10 appends, 18 reads, and so
    // on down to 2 listings of attributes. To change one weight, the limits after it must be moved
    // too.
    const int choice = Uniform(0, 119);
    if (choice < 22) return Write(false);
    if (choice < 32) return Write(true);
    if (choice < 50) return Read();
    if (choice < 58) return Mkdir();
    if (choice < 66) return Rename();
    if (choice < 72) return Delete();
    if (choice < 78) return Truncate();
    if (choice < 90) return List();
    if (choice < 100) return Stat();
    if (choice < 104) return Symlink();
    if (choice < 106) return ReadLink();
    if (choice < 109) return Follow();
    if (choice < 111) return Chmod();
    if (choice < 114) return SetXattr();
    if (choice < 116) return RemoveXattr();
    if (choice < 118) return GetXattr();
    return ListXattrs();
  }

  // An operation that changed the tree failed: it may have done nothing or all it should, but no
  // more and nothing else.
  // A recursive delete goes entry by entry and stops at the first failure, so it may also leave
  // part of what is below `partly`.
  // A call that failed with what a resend gets when a try that got no answer was carried out
  // (ENOENT to a delete or a rename, EEXIST to a mkdir) should have succeeded instead; only a call
  // whose every try went unanswered may fail and still have happened.
  void Settle(const std::string& call, int err, const Tree& after, const std::string& partly = {}) {
    // The first word of the call's text is its kind, as "delete" in "delete /soak/w0/f1". The test
    // for a resend's answer below depends on it, so callers must keep that word in front.
    const std::string kind = call.substr(0, call.find(' '));
    run_.Refused(kind, err);
    const Tree stored = Stored(run_.cluster, root_);
    const bool echo = (err == ENOENT && (kind == "delete" || kind == "rename")) ||
                      (err == EEXIST && kind == "mkdir");
    if (stored == after && echo) {
      run_.Fail(Describe(call, err) + " although it was carried out");
    } else if (stored == after) {
      ++run_.lostSuccesses;
    } else if (!partly.empty() && IsPartlyRemoved(model_, stored, partly)) {
    } else if (stored != model_) {
      run_.Fail(Describe(call, err) + " and left the tree neither as it was nor as it should be: " +
                Difference(after, stored) + "; against the old one, " + Difference(model_, stored));
    }
    // Whatever was found, the model takes over what the servers hold, so that later steps are
    // judged from the real state and one difference is not reported over and over.
    model_ = stored;
  }

  // A write, flush or close failed: what was acknowledged must be there all the same.
  void SettleFile(const std::string& call, int err, const std::string& path,
                  const std::string& acked, const std::vector<Pending>& pending) {
    run_.Refused(call.substr(0, call.find(' ')), err);
    Tree stored = Stored(run_.cluster, root_);
    Tree expected = model_;
    // The file in question is taken out and, once its bytes are judged acceptable, put back as it
    // was found. The comparison further down then shows just what changed besides it.
    expected.files.erase(path);
    const auto found = stored.files.find(path);
    if (found == stored.files.end()) {
      run_.Fail(Describe(call, err) + " and " + path + " is gone");
    } else if (const std::string wrong = JudgeFile(acked, pending, found->second); !wrong.empty()) {
      run_.Fail(Describe(call, err) + ": " + path + " " + wrong);
    } else {
      expected.files[path] = found->second;
      if (const std::string difference = Difference(expected, stored); !difference.empty()) {
        run_.Fail(Describe(call, err) + " and changed more: " + difference);
      }
    }
    model_ = stored;
  }

  // Makes one to six writes or flushes on one open file. `current` has what was written so far,
  // `acked` what the last flush covered, and `pending` the writes since. A clean close makes
  // `current` the model; after a failure SettleFile judges the file by the other two.
  void Write(bool append) {
    std::string path;
    if (append) {
      const auto file = PickFile();
      if (!file) return;
      path = *file;
    } else {
      // With five names for each directory, a create often meets a file that exists and replaces
      // its contents.
      path = PickDir() + "/f" + std::to_string(Uniform(0, 4));
      // Rename can put a directory or a link under a name that starts with f, so the model is
      // asked and not the name.
      if (model_.IsDir(path) || model_.IsLink(path)) return;
    }
    const int flags = O_WRONLY | (append ? O_APPEND : 0);
    constexpr tSize kChunks[] = {0, 65536, 131072};
    const tSize chunk = kChunks[Uniform(0, 2)];
    std::string call = (append ? "append " : "create ") + path;
    hdfsFile file;
    {
      Timed timed(slot_, call);
      file = hdfsOpenFile(fs_, path.c_str(), flags, 0, 0, chunk);
    }
    if (file == nullptr) {
      const int err = errno;
      Tree after = model_;
      // Indexing adds the file if it is new, so a create that was carried out unanswered leaves it
      // empty either way. A failed append should have changed nothing, and `after` stays equal to
      // the model.
      if (!append) after.files[path].clear();
      return Settle(call, err, after);
    }
    const auto old = model_.files.find(path);
    // Must be copied before the model is overwritten below. ReadLive uses it in its message, to
    // tell old bytes from wrong ones.
    const std::string previous = old != model_.files.end() ? old->second : "";
    std::string acked = append ? model_.files[path] : "";
    model_.files[path] = acked;
    const bool readable = !model_.privates.contains(path);
    Publish(path, acked, previous, readable);
    std::string current = acked;
    std::vector<Pending> pending;
    // Where the next hdfsWrite goes: the end of the old contents for an append, zero for a create.
    uint64_t position = current.size();
    // The first call that failed, with its errno kept at once, since the close that follows may
    // change errno.
    std::optional<std::pair<std::string, int>> broken;

    for (int steps = Uniform(1, 6); steps > 0 && !broken; --steps) {
      // 0 to 6 write and 7 to 9 flush; on a create, 5 and 6 write at an offset. A file that has
      // reached kLargestFile is flushed whatever was drawn.
      const int kind = Uniform(0, 9);
      if (kind < 7 && current.size() < kLargestFile) {
        const bool at = !append && kind >= 5;
        // An offset may lie up to 70,000 bytes past the end, which leaves a hole, or inside the
        // file, which overwrites earlier bytes.
        const uint64_t offset = at ? Uniform<uint64_t>(0, current.size() + 70'000) : position;
        const std::string data = Bytes(WriteLength());
        const std::string what = (at ? "pwrite " : "write ") + path + " at " +
                                 std::to_string(offset) + " of " + std::to_string(data.size());
        Timed timed(slot_, what);
        // A reader may see the bytes of a write that has not returned yet, or that is refused
        // after some of it reached a server, so the write is known to readers before it starts.
        Published(offset, data);
        const tSize wrote =
            at ? hdfsPwrite(fs_, file, static_cast<tOffset>(offset), data.data(), data.size())
               : hdfsWrite(fs_, file, data.data(), data.size());
        if (wrote != static_cast<tSize>(data.size())) {
          broken.emplace(what, errno);
          // A refused write may still have reached the servers in part.
          pending.push_back({offset, data});
          break;
        }
        // Growing the string fills a hole with zeros, which is what a reader must find there: with
        // 100 bytes so far, 10 bytes written at 150 give 160, of which 50 are zeros.
        if (current.size() < offset + data.size()) current.resize(offset + data.size());
        current.replace(offset, data.size(), data);
        pending.push_back({offset, data});
        // A write at an offset leaves the position alone, so the next plain write goes on where
        // the last plain one ended, even if the file now reaches further.
        if (!at) position += data.size();
      } else {
        const std::string what = "flush " + path;
        {
          Timed timed(slot_, what);
          if (hdfsFlush(fs_, file) != 0) {
            broken.emplace(what, errno);
            break;
          }
        }
        // A reader that opens from now on must find these bytes, while one that opened before is
        // still judged by the earlier flush.
        Acknowledged(current);
        acked = current;
        pending.clear();
        model_.files[path] = acked;
        // Reads through a second handle while this one stays open. The model was set to the
        // flushed bytes just above, and ReadAll compares with those.
        if (OneIn(2)) ReadAll(path);
      }
    }
    const std::string what = "close " + path;
    int closed;
    {
      Timed timed(slot_, what);
      // The file is closed after a refused write as well, since the close is what gives the handle
      // back.
      closed = hdfsCloseFile(fs_, file);
    }
    // An earlier failure is kept in preference to the close's own, so the report names the call
    // where the trouble began.
    if (closed != 0 && !broken) broken.emplace(what, errno);
    Withdraw();
    if (broken) return SettleFile(broken->first, broken->second, path, acked, pending);
    model_.files[path] = current;
  }

  // What a file that this worker has open for writing may hold for a reader, who must find every
  // byte that a flush acknowledged before it opened unless a later write covered it, and nothing
  // that was never written.
  struct Live {
    std::string path;
    std::string acked;            // What the last flush, or the open, acknowledged.
    std::vector<Pending> writes;  // Every write since the open, refused or not.
    size_t ackedWrites = 0;       // How many of them `acked` holds.
    int readers = 0;
    std::string previous;  // What the file held before the open.
  };

  // Whether a peer of this user may read it.
  void Publish(const std::string& path, const std::string& acked, const std::string& previous,
               bool readable) {
    const std::lock_guard lock(liveMutex_);
    live_ = Live{.path = path, .acked = acked, .previous = previous};
    liveShared_ = readable;
  }
  void Published(uint64_t offset, const std::string& data) {
    const std::lock_guard lock(liveMutex_);
    live_->writes.push_back({offset, data});
  }
  void Acknowledged(const std::string& contents) {
    const std::lock_guard lock(liveMutex_);
    live_->acked = contents;
    // After three writes and a flush this is 3, and a reader that opens then takes the writes from
    // index 3 on as the uncertain ones.
    live_->ackedWrites = live_->writes.size();
  }
  // Waits for the readers, so that nothing changes the file while they judge it.
  void Withdraw() {
    std::unique_lock lock(liveMutex_);
    // The wait gives up liveMutex_, which the readers need in order to count themselves out.
    liveIdle_.wait(lock, [&] { return live_->readers == 0; });
    live_.reset();
  }

  // Whether the modes of the peer's files bind this worker's user.
  bool BoundBy(const Worker& owner) const { return uid_ != 0 && uid_ != owner.uid_; }

  // Reads a file whole while a peer has it open for writing.
  void ReadLive() {
    // The owner's mutex_ is not taken here: the owner holds it for as long as its file is open,
    // and the read is meant to overlap with the writes.
    Worker& owner = *(*peers_)[Uniform<size_t>(0, peers_->size() - 1)];
    if (&owner == this) return;
    std::string path, acked, previous;
    size_t from;
    {
      const std::lock_guard lock(owner.liveMutex_);
      // A private file is left to workers that its mode does not bind.
      if (!owner.live_ || (!owner.liveShared_ && BoundBy(owner))) return;
      path = owner.live_->path;
      // `acked` and the number of writes in it are copied under one lock, so they belong together.
      // Counting the reader in keeps the owner in Withdraw, and live_ in place, until the reader
      // has counted itself out.
      acked = owner.live_->acked;
      from = owner.live_->ackedWrites;
      previous = owner.live_->previous;
      ++owner.live_->readers;
    }
    std::string actual;
    const int err = Slurp(path, &actual);
    std::vector<Pending> writes;
    {
      const std::lock_guard lock(owner.liveMutex_);
      // The list is taken after the read, so it includes writes that began while it ran: with 2
      // acknowledged at the start and 5 known now, the last 3 may or may not show. It must be
      // copied before the count falls, because the owner may then reset live_.
      writes.assign(owner.live_->writes.begin() + static_cast<ptrdiff_t>(from),
                    owner.live_->writes.end());
      if (--owner.live_->readers == 0) owner.liveIdle_.notify_all();
    }
    // Looked at after the reader has counted itself out; a return before that would leave the
    // owner waiting in Withdraw.
    if (err != 0) return run_.Refused("read-live", err);
    if (const std::string wrong = JudgeFile(acked, writes, actual); !wrong.empty()) {
      // The furthest end that the known writes allow. With 100 bytes acknowledged and one write of
      // 30 at 90 it is 120, so a file of 128 bytes has 8 beyond it, and the message says how many
      // of those are zeros.
      uint64_t longest = acked.size();
      for (const Pending& write : writes)
        longest = std::max(longest, write.offset + write.data.size());
      const size_t beyond = actual.size() > longest ? actual.size() - longest : 0;
      const size_t zeros =
          std::count(actual.end() - static_cast<ptrdiff_t>(beyond), actual.end(), '\0');
      return run_.Fail(
          "a read of " + path + " while it was open for writing: it " + wrong + " (" +
          std::to_string(acked.size()) + " acknowledged, " + std::to_string(writes.size()) +
          " writes since, " + std::to_string(zeros) +
          " of the bytes beyond are zeros; the acknowledged ones that it holds are " +
          (actual.compare(0, acked.size(), acked, 0, actual.size()) == 0 ? "right" : "wrong") +
          "; before the open it held " + std::to_string(previous.size()) + ", and the rest is " +
          (acked.size() <= actual.size() && actual.size() <= previous.size() &&
                   actual.compare(acked.size(), std::string::npos, previous, acked.size(),
                                  actual.size() - acked.size()) == 0
               ? "those old bytes"
               : "not what it held") +
          ")");
    }
    ++run_.liveReads;
  }

  // The whole file by hdfsRead: 0 or the errno of the first call that failed.
  int Slurp(const std::string& path, std::string* contents) {
    hdfsFile file;
    {
      Timed timed(slot_, "open " + path + " to read");
      file = hdfsOpenFile(fs_, path.c_str(), O_RDONLY, 0, 0, 0);
    }
    if (file == nullptr) return errno;
    std::string buffer(128 * 1024, '\0');
    int err = 0;
    while (true) {
      // Bytes are appended and the length serves as the position, so the caller must pass an empty
      // string.
      Timed timed(slot_, "read " + path + " at " + std::to_string(contents->size()));
      const tSize got = hdfsRead(fs_, file, buffer.data(), static_cast<tSize>(buffer.size()));
      if (got < 0) err = errno;
      if (got <= 0) break;
      contents->append(buffer, 0, got);
    }
    Timed timed(slot_, "close " + path + " after reading");
    // A failed close counts if the reads went well; otherwise the earlier error stands.
    if (hdfsCloseFile(fs_, file) != 0 && err == 0) err = errno;
    return err;
  }

  // The other user tries what the modes forbid on a peer's tree, which must stay as it was.
  void Trespass() {
    Worker& owner = *(*peers_)[Uniform<size_t>(0, peers_->size() - 1)];
    // Drops root, peers of the same user and the worker itself, for whom the modes forbid none of
    // this.
    if (!BoundBy(owner)) return;
    // Tells the owner that somebody waits, so that it sleeps for a moment between two steps.
    // Otherwise it could take its mutex_ again before the waiting thread gets it.
    ++owner.peekers_;
    // Held to the end, so the owner changes nothing and a difference found in its tree comes from
    // this call.
    const std::lock_guard lock(owner.mutex_);
    --owner.peekers_;
    const Tree& model = owner.model_;
    const std::string dir = Pick(model.dirs);
    const std::optional<std::string> file =
        model.files.empty() ? std::nullopt : std::optional(Pick(model.files).first);
    // The modes come from the servers, as the model knows no more than whether a file is private.
    const uint32_t dirMode = run_.cluster.Stat(dir).attr.mode();
    const uint32_t fileMode = file ? run_.cluster.Stat(*file).attr.mode() : 0;
    // Whether others may write in the directory, and read or write the file.
    const bool dirOpen = (dirMode & 02) != 0, readOpen = (fileMode & 04) != 0,
               writeOpen = (fileMode & 02) != 0;
    std::string call;
    int result = 0;
    errno = 0;
    // A kind whose condition does not hold goes on to the last branch, a read if the file is
    // closed to others. If it is not, nothing is tried.
    const int kind = Uniform(0, 8);
    Timed timed(slot_, "trespass");
    if (kind == 0 && !dirOpen) {
      call = "create " + dir + "/t";
      hdfsFile made = hdfsOpenFile(fs_, (dir + "/t").c_str(), O_WRONLY, 0, 0, 0);
      // A refusal at the open gives -1 and one at the close -2. Just 0, where both went through,
      // counts as a breach of the mode.
      result = made == nullptr ? -1 : hdfsCloseFile(fs_, made) == 0 ? 0 : -2;
    } else if (kind == 1 && !dirOpen) {
      call = "mkdir " + dir + "/t";
      result = hdfsCreateDirectory(fs_, (dir + "/t").c_str());
    } else if (kind == 2 && !dirOpen && file) {
      call = "delete " + *file;
      result = hdfsDelete(fs_, file->c_str(), 0);
    } else if (kind == 3 && !dirOpen && file && Parent(*file) == dir) {
      call = "rename " + *file;
      result = hdfsRename(fs_, file->c_str(), (dir + "/t").c_str());
    } else if ((kind == 4 || kind == 5) && file && !writeOpen) {
      call = (kind == 4 ? "overwrite " : "append ") + *file;
      hdfsFile opened =
          hdfsOpenFile(fs_, file->c_str(), O_WRONLY | (kind == 5 ? O_APPEND : 0), 0, 0, 0);
      if (opened == nullptr) {
        result = -1;
      } else {
        const int wrote = hdfsWrite(fs_, opened, "x", 1);
        // The close may overwrite errno, so the write's own is kept and put back below if the
        // write was what failed.
        const int err = errno;
        result = hdfsCloseFile(fs_, opened) == 0 && wrote == 1 ? 0 : -2;
        if (wrote != 1) errno = err;
      }
    } else if (kind == 6 && file && !writeOpen) {
      call = "truncate " + *file;
      // hdfsTruncateFile returns 1 when it is done, which is turned into the 0 that the other
      // calls give.
      result = hdfsTruncateFile(fs_, file->c_str(), 0) == 1 ? 0 : -1;
    } else if (kind == 7 && file) {
      // The mode needs no look here: a file's owner and root may change it, and this worker is
      // neither.
      call = "chmod " + *file;
      result = hdfsChmod(fs_, file->c_str(), 0777);
    } else if (kind == 8 && file && !writeOpen) {
      call = "setxattr " + *file;
      char value[] = "x";
      // 7 is the length of the name "user.a0".
      result = hdfsSetXattr(fs_, file->c_str(), kXattrNames[0], 7, value, 1);
    } else if (file && !readOpen) {
      call = "read " + *file;
      std::string contents;
      // Slurp returns its error, so it is put where the other branches leave theirs.
      errno = Slurp(*file, &contents);
      result = errno == 0 ? 0 : -1;
    } else {
      return;
    }
    // Saved before the formatting and reporting below can change it.
    const int err = errno;
    if (result == 0) {
      char modes[64];
      snprintf(modes, sizeof(modes), " (the directory's mode is %o, the file's %o)", dirMode,
               fileMode);
      run_.Fail("a " + call + " by another user succeeded, but the mode forbids it" + modes);
    } else if (err == EACCES || err == EPERM) {
      ++run_.denials;
    } else {
      run_.Refused("trespass", err);
    }
    // A refusal is not enough: a call that was turned down must not have left anything behind
    // either.
    const Tree stored = Stored(run_.cluster, owner.root_);
    if (const std::string difference = Difference(model, stored); !difference.empty()) {
      run_.Fail("a " + call + " by another user, refused with " + ErrorName(err) +
                ", changed the tree: " + difference);
    }
  }

  // Reads a file whole, in pieces of random length, then at random places.
  void ReadAll(const std::string& path) { ReadAll(path, model_.files.at(path)); }

  // Reads what another worker, perhaps of the other user, has closed. It does nothing meanwhile.
  void Peek() {
    Worker& owner = *(*peers_)[Uniform<size_t>(0, peers_->size() - 1)];
    if (&owner == this) return;
    ++owner.peekers_;
    const std::lock_guard lock(owner.mutex_);
    --owner.peekers_;
    if (owner.model_.files.empty()) return;
    const auto [path, contents] = Pick(owner.model_.files);
    if (owner.model_.privates.contains(path) && BoundBy(owner)) {
      std::string got;
      if (const int err = Slurp(path, &got); err != EACCES) {
        run_.Fail("a read of " + path + " by another user, which its mode forbids, gave " +
                  (err == 0 ? std::string("its bytes") : ErrorName(err)));
      }
      ++run_.denials;
      return;
    }
    ReadAll(path, contents);
    ++run_.peeks;
  }

  void ReadAll(const std::string& path, const std::string& expected) {
    hdfsFile file;
    {
      Timed timed(slot_, "open " + path + " to read");
      file = hdfsOpenFile(fs_, path.c_str(), O_RDONLY, 0, 0, 0);
    }
    // A failed open fails the run here even while faults are dealt out, whereas a failed read
    // below is counted as refused.
    if (file == nullptr) return run_.Fail(Describe("open " + path + " to read", errno));
    std::string buffer(256 * 1024, '\0');
    uint64_t position = 0;
    while (true) {
      // Three reads in four are short, up to 20,000 bytes, and the rest may fill the whole buffer.
      const tSize length = static_cast<tSize>(OneIn(4) ? Uniform<size_t>(1, buffer.size())
                                                       : Uniform<size_t>(1, 20'000));
      const std::string what =
          "read " + path + " at " + std::to_string(position) + " of " + std::to_string(length);
      Timed timed(slot_, what);
      const tSize got = hdfsRead(fs_, file, buffer.data(), length);
      if (got < 0) {
        run_.Refused("read", errno);
        break;
      }
      // A read must return all it was asked for up to the end of the file: of 30,000 bytes, at
      // 20,000 with a length of 15,000, that is 10,000. The position grows only by amounts that
      // matched, so it never passes the end and the subtraction cannot wrap.
      const uint64_t wanted = std::min<uint64_t>(length, expected.size() - position);
      if (static_cast<uint64_t>(got) != wanted ||
          buffer.compare(0, got, expected, position, got) != 0) {
        run_.Fail(what + " returned " + std::to_string(got) + " bytes that differ from the " +
                  std::to_string(wanted) + " written: " +
                  Difference(expected.substr(position, wanted), buffer.substr(0, got)));
        break;
      }
      position += got;
      // The loop goes on until a read returns nothing, so the end of the file is checked as well.
      if (got == 0) break;
    }
    for (int preads = Uniform(0, 3); preads > 0; --preads) {
      // Up to 100 bytes past the end, where a pread must return nothing.
      const uint64_t offset = Uniform<uint64_t>(0, expected.size() + 100);
      const tSize length = static_cast<tSize>(Uniform<size_t>(1, 70'000));
      const std::string what =
          "pread " + path + " at " + std::to_string(offset) + " of " + std::to_string(length);
      Timed timed(slot_, what);
      const tSize got = hdfsPread(fs_, file, static_cast<tOffset>(offset), buffer.data(), length);
      if (got < 0) {
        run_.Refused("pread", errno);
        continue;
      }
      // substr throws for a start beyond the end, hence the test. From a file of 1000 bytes, 50 at
      // 990 give the last 10 and 50 at 1050 give none.
      const std::string want =
          offset < expected.size() ? expected.substr(offset, length) : std::string();
      // Compares the lengths along with the bytes, so a pread that returns too little is caught
      // too.
      if (buffer.compare(0, got, want) != 0) {
        run_.Fail(what + " returned wrong bytes: " + Difference(want, buffer.substr(0, got)));
      }
    }
    hdfsReadStatistics* statistics = nullptr;
    // Must be asked while the file is open. RunSoak checks the sum against the options.
    if (hdfsFileGetReadStatistics(file, &statistics) == 0) {
      run_.localBytes += statistics->totalLocalBytesRead;
      hdfsFileFreeReadStatistics(statistics);
    }
    Timed timed(slot_, "close " + path + " after reading");
    if (hdfsCloseFile(fs_, file) != 0) run_.Refused("close-read", errno);
  }

  void Read() {
    if (const auto path = PickFile()) ReadAll(*path);
  }

  void Mkdir() {
    // The name may already be a directory, and making it again must then succeed as well.
    const std::string path = PickDir() + "/d" + std::to_string(Uniform(0, 2));
    // A directory at depth 3, such as /soak/w0/d0/d1/d2, may still be made, and files in it then
    // lie at depth 4.
    if (model_.IsFile(path) || model_.IsLink(path) || Depth(path) > kDepth) return;
    const std::string call = "mkdir " + path;
    // The change is made on a copy, because after a failure Settle needs both the old tree and the
    // one that should have come of it.
    Tree after = model_;
    after.Mkdir(path);
    // Lasts to the end of the method, so after a failure the time of the call includes Settle's
    // reading of the tree.
    Timed timed(slot_, call);
    if (hdfsCreateDirectory(fs_, path.c_str()) != 0) return Settle(call, errno, after);
    model_ = after;
  }

  void Rename() {
    const auto from = PickEntry();
    if (!from) return;
    // The letter is drawn without regard to what is moved, so a file can get a name with d and a
    // directory one with f. Other methods therefore ask the model what a path is.
    const std::string to = PickDir() + (OneIn(2) ? "/d" : "/f") + std::to_string(Uniform(0, 4));
    // Leaves out moves onto itself or below itself, onto a directory or a link, and of a directory
    // onto something that exists; a file may be replaced. The slash in the prefix test keeps d1
    // from matching d10. The depth is that of the new name alone, so what lies below a moved
    // directory may end up deeper.
    if (to == *from || to.starts_with(*from + "/") || model_.IsDir(to) || model_.IsLink(to) ||
        (model_.IsDir(*from) && model_.Exists(to)) || Depth(to) > kDepth) {
      return;
    }
    const std::string call = "rename " + *from + " to " + to;
    Tree after = model_;
    after.Rename(*from, to);
    Timed timed(slot_, call);
    if (hdfsRename(fs_, from->c_str(), to.c_str()) != 0) return Settle(call, errno, after);
    model_ = after;
  }

  void Delete() {
    const auto path = PickEntry();
    if (!path) return;
    // A directory with entries needs the recursive form, while for an empty one either form must
    // work.
    const bool recursive = model_.IsDir(*path) && (!model_.Children(*path).empty() || OneIn(2));
    const std::string call = "delete " + *path;
    Tree after = model_;
    after.Remove(*path);
    Timed timed(slot_, call);
    if (hdfsDelete(fs_, path->c_str(), recursive) != 0) return Settle(call, errno, after, *path);
    model_ = after;
  }

  void Truncate() {
    const auto path = PickFile();
    if (!path) return;
    // Zero and the present length can both be drawn, but never more, so a truncate does not
    // lengthen a file.
    const uint64_t length = Uniform<uint64_t>(0, model_.files[*path].size());
    const std::string call = "truncate " + *path + " to " + std::to_string(length);
    Tree after = model_;
    after.files[*path].resize(length);
    Timed timed(slot_, call);
    // Success is 1 here, not 0 as with the calls around it.
    if (hdfsTruncateFile(fs_, path->c_str(), static_cast<tOffset>(length)) != 1) {
      return Settle(call, errno, after);
    }
    model_ = after;
  }

  std::optional<std::string> PickLink() {
    if (model_.links.empty()) return std::nullopt;
    return Pick(model_.links).first;
  }

  // A link to an entry of the tree, by its whole path or, beside it, by its name; or to nothing.
  void Symlink() {
    const std::string path = PickDir() + "/l" + std::to_string(Uniform(0, 3));
    if (model_.Exists(path)) return;
    // A path that no worker makes, since their directories are named w and a number. It stands for
    // a link to nothing.
    std::string target = "/soak/none";
    // The entry may itself be a link, so chains of links arise, and after renames and deletes also
    // loops.
    if (const auto entry = PickEntry(); entry && !OneIn(8)) {
      // A bare name works just from the same directory: for a link /soak/w0/d1/l0 to
      // /soak/w0/d1/f2 the target may be "f2", elsewhere it is the whole path.
      target = Parent(*entry) == Parent(path) && OneIn(2) ? entry->substr(entry->rfind('/') + 1)
                                                          : *entry;
    }
    const std::string call = "symlink " + path + " to " + target;
    Tree after = model_;
    after.links[path] = target;
    Timed timed(slot_, call);
    if (fuseCreateSymlink(fs_, target.c_str(), path.c_str(), 022) != 0) {
      return Settle(call, errno, after);
    }
    model_ = after;
  }

  void ReadLink() {
    if (const auto path = PickLink()) ReadLink(*path);
  }
  void ReadLink(const std::string& path) {
    const std::string call = "readlink " + path;
    Timed timed(slot_, call);
    char text[4096];
    // The error is the return value and not errno.
    if (const int err = fuseReadLink(fs_, path.c_str(), text, sizeof(text))) {
      return run_.Refused("readlink", err);
    }
    if (text != model_.links.at(path)) run_.Fail(call + " gave " + text);
  }

  // Reads through a link, and through one that names a directory, a file below it.
  void Follow() {
    if (const auto path = PickLink()) Follow(*path);
  }
  void Follow(std::string path) {
    // Empty if the links lead on for too long, in which case the two tests for a directory and a
    // file below find nothing.
    std::string resolved = model_.Resolve(path);
    if (model_.IsDir(resolved)) {
      std::vector<std::string> files;
      for (const auto& [name, isDir] : model_.Children(resolved)) {
        // Links in the directory are passed over, so the path that is read has no second link at
        // its end.
        if (model_.IsFile(resolved + "/" + name)) files.push_back(name);
      }
      if (files.empty()) return;
      const std::string name = Pick(files);
      path += "/" + name;
      // Both paths get the name: the library is given the one through the link, and the model is
      // asked for the one it stands for.
      resolved += "/" + name;
    }
    if (model_.IsFile(resolved)) return ReadAll(path, model_.files.at(resolved));
    // What lies in a peer's part of the tree, this worker does not know.
    if (resolved.starts_with("/soak/w") && !resolved.starts_with(root_ + "/")) return;
    std::string contents;
    const int err = Slurp(path, &contents);
    if (err == 0) return run_.Fail("a read through " + path + " found a file that is not there");
    // The model follows eight links in a row, as the library does; a loop ends there.
    bool throughFile = false;
    // Climbs from the missing target to the root in search of a file where a directory should be.
    // If a link names /soak/w0/d1/f2 and d1 has become a file, the error must be ENOTDIR; if d1 is
    // merely gone, ENOENT.
    for (std::string above = resolved; !resolved.empty() && above != "/";) {
      above = Parent(above);
      throughFile |= model_.IsFile(above);
    }
    const bool expected =
        resolved.empty() ? err == EINVAL || err == ELOOP : err == (throughFile ? ENOTDIR : ENOENT);
    if (!expected) run_.Refused("follow", err);
  }

  void Chmod() {
    const auto path = PickFile();
    if (!path) return;
    // A shared file becomes private and a private one shared, so the call has a change to make.
    const bool hide = !model_.privates.contains(*path);
    const std::string call = "chmod " + *path;
    Tree after = model_;
    if (hide) {
      after.privates.insert(*path);
    } else {
      after.privates.erase(*path);
    }
    Timed timed(slot_, call);
    if (hdfsChmod(fs_, path->c_str(), hide ? kPrivate : kShared) != 0) {
      return Settle(call, errno, after);
    }
    model_ = after;
  }

  void SetXattr() {
    const auto path = PickFile();
    if (!path) return;
    const std::string name = kXattrNames[Uniform(0, 2)];
    // Mostly up to 60 bytes, but for one in ten up to 4000. They are random and may include zeros,
    // so the length is passed along with them.
    std::string value = Bytes(Uniform<size_t>(1, OneIn(10) ? 4000 : 60));
    const std::string call = "setxattr " + *path + " " + name;
    Tree after = model_;
    after.xattrs[*path][name] = value;
    Timed timed(slot_, call);
    if (hdfsSetXattr(fs_, path->c_str(), name.c_str(), static_cast<int>(name.size()), value.data(),
                     static_cast<int>(value.size())) != 0) {
      return Settle(call, errno, after);
    }
    model_ = after;
  }

  // The fid of a file, a last link itself; nullopt after a refusal.
  std::optional<FuseFid> FidOf(const std::string& path) {
    pathwalk_resp_t walked = {};
    Timed timed(slot_, "walk " + path);
    if (pathwalk(fs_, path.c_str(), 0, &walked) != 0) {
      run_.Refused("walk", errno);
      return std::nullopt;
    }
    return walked.fid;
  }

  void RemoveXattr() {
    const auto path = PickFile();
    if (!path) return;
    const std::string name = kXattrNames[Uniform(0, 2)];
    // Tests for the file first, because indexing would add an empty entry to the model, which
    // Stored never has.
    const bool present = model_.xattrs.contains(*path) && model_.xattrs[*path].contains(name);
    auto fid = FidOf(*path);
    if (!fid) return;
    const std::string call = "removexattr " + *path + " " + name;
    Tree after = model_;
    if (present) {
      after.xattrs[*path].erase(name);
      // An entry without attributes must go, since Stored leaves such files out and the trees
      // would otherwise differ.
      if (after.xattrs[*path].empty()) after.xattrs.erase(*path);
    }
    Timed timed(slot_, call);
    const int err = removexattr_ll(fs_, &*fid, name.c_str());
    // The right answer for an attribute that was not set. If the model does have it, the error
    // goes on to Settle.
    if (err == ENODATA && !present) return;
    if (err != 0) return Settle(call, err, after);
    if (!present) run_.Fail(call + " removed what was not there");
    model_ = after;
  }

  void GetXattr() {
    const auto path = PickFile();
    if (!path) return;
    const std::string name = kXattrNames[Uniform(0, 2)];
    const auto xattrs = model_.xattrs.find(*path);
    // Stays null if the model has no such attribute; the checks below tell the two cases apart by
    // it.
    const std::string* want = nullptr;
    if (xattrs != model_.xattrs.end()) {
      if (const auto found = xattrs->second.find(name); found != xattrs->second.end()) {
        want = &found->second;
      }
    }
    const std::string call = "getxattr " + *path + " " + name;
    Timed timed(slot_, call);
    // 5000 bytes hold the longest value that SetXattr writes, 4000. The one buffer in four of
    // random size may be too short for the value.
    std::string value(OneIn(4) ? Uniform<size_t>(0, 5000) : 5000, '\0');
    errno = 0;
    const int got = hdfsGetXattr(fs_, path->c_str(), name.c_str(), value.data(), value.size());
    const int err = errno;
    // The function hands on the servers' word for a missing attribute.
    if (got < 0 && want == nullptr && (err == ENOENT || err == ENODATA)) return;
    // ERANGE is right just when the value is longer than the buffer, say 60 bytes into 20. With
    // enough room it is counted as a refusal.
    if (got < 0 && want != nullptr && err == ERANGE && want->size() > value.size()) return;
    if (got < 0) return run_.Refused("getxattr", err);
    if (want == nullptr) return run_.Fail(call + " found a value that was never set");
    // Cuts the buffer to the bytes that were returned; the zeros after them would make the
    // comparison fail.
    value.resize(got);
    if (value != *want) run_.Fail(call + " gave " + Difference(*want, value));
  }

  void ListXattrs() {
    if (const auto path = PickFile()) ListXattrs(*path);
  }
  void ListXattrs(const std::string& path) {
    auto fid = FidOf(path);
    if (!fid) return;
    const std::string call = "listxattr " + path;
    Timed timed(slot_, call);
    char* names = nullptr;
    int length = 0;
    if (const int err = getxattr_ll(fs_, &*fid, nullptr, &names, &length, 4096, true)) {
      return run_.Refused("listxattr", err);
    }
    std::set<std::string> listed;
    for (int at = 0; names != nullptr && at < length;) {
      // The names lie one after the other, each with a zero at its end: "user.a0" and "user.a2"
      // take 16 bytes, and `at` goes from 0 to 8 to 16.
      const std::string name(names + at);
      at += static_cast<int>(name.size()) + 1;
      if (name.starts_with("user.")) listed.insert(name);
    }
    // The names were copied into strings above, so the buffer can go.
    free(names);
    std::set<std::string> expected;
    if (const auto found = model_.xattrs.find(path); found != model_.xattrs.end()) {
      for (const auto& [name, value] : found->second) expected.insert(name);
    }
    // The message gives counts alone, so two equal numbers in it mean that the names themselves
    // differ.
    if (listed != expected) {
      run_.Fail(call + " gave " + std::to_string(listed.size()) + " names in place of " +
                std::to_string(expected.size()));
    }
  }

  void ListOne(const std::string& dir) {
    const std::string call = "list " + dir;
    Timed timed(slot_, call);
    int count = 0;
    errno = 0;
    hdfsFileInfo* entries = hdfsListDirectory(fs_, dir.c_str(), &count);
    if (entries == nullptr) return run_.Refused("list", errno);
    std::map<std::string, std::pair<bool, uint64_t>> listed;
    for (int i = 0; i < count; ++i) {
      const std::string name = entries[i].mName;
      // Keeps what follows the last slash, since the model's children are bare names. A name
      // without a slash stays whole, as npos + 1 is 0.
      listed[name.substr(name.rfind('/') + 1)] = {entries[i].mKind == kObjectKindDirectory,
                                                  static_cast<uint64_t>(entries[i].mSize)};
    }
    if (count > 0) hdfsFreeFileInfo(entries, count);
    std::map<std::string, std::pair<bool, uint64_t>> expected;
    for (const auto& [name, isDir] : model_.Children(dir)) {
      const std::string path = dir + "/" + name;
      expected[name] = {isDir, model_.IsFile(path) ? model_.files[path].size() : 0};
    }
    for (auto& [name, entry] : listed) {
      // What a directory's or a link's size is, the model does not say.
      if (!model_.IsFile(dir + "/" + name)) entry.second = 0;
    }
    if (listed != expected) {
      run_.Fail(call + " gave " + std::to_string(count) + " entries that differ from the model's " +
                std::to_string(expected.size()));
    }
  }

  void List() { ListOne(PickDir()); }

  // What the caches say must agree with what this worker did, whether asked of them or of the
  // servers.
  void Stat() {
    // The name may or may not exist, so answers of both kinds are tested.
    std::string path = PickDir() + "/" + (OneIn(2) ? "d" : "f") + std::to_string(Uniform(0, 4));
    const bool cached = OneIn(2);
    const std::string exists = (cached ? "exists " : "exists on the servers ") + path;
    {
      Timed timed(slot_, exists);
      errno = 0;
      const int found = cached ? hdfsExists(fs_, path.c_str()) : hdfsExists2(fs_, path.c_str());
      const int err = errno;
      // An error other than ENOENT says nothing about the path, so it is counted as refused and
      // not held against the model.
      if (found != 0 && err != ENOENT) {
        run_.Refused("exists", err);
      } else if ((found == 0) != model_.Exists(path)) {
        return run_.Fail(exists + (found == 0 ? ": yes, but it is not there" : ": no, but it is"));
      }
    }
    const std::string call = "stat " + path;
    Timed timed(slot_, call);
    errno = 0;
    hdfsFileInfo* info = hdfsGetPathInfo(fs_, path.c_str());
    if (info == nullptr) {
      const int err = errno;
      if (err == ENOENT && model_.Exists(path)) return run_.Fail(call + ": ENOENT for what exists");
      if (err != ENOENT) run_.Refused("stat", err);
      return;
    }
    const bool isDir = info->mKind == kObjectKindDirectory;
    // Copied out before the entry is freed.
    const uint64_t size = info->mSize;
    hdfsFreeFileInfo(info, 1);
    if (!model_.Exists(path)) return run_.Fail(call + " found what is not there");
    if (isDir != model_.IsDir(path) || (model_.IsFile(path) && size != model_.files[path].size())) {
      run_.Fail(call + " gave a " + (isDir ? "directory" : "file of " + std::to_string(size)) +
                " in place of the model's");
    }
  }

  Run& run_;
  // Shared with the other workers of the same user. RunSoak connects it, and disconnects it after
  // the threads have ended.
  hdfsFS fs_;
  const uint32_t uid_;  // Whom the worker's handle acts for.
  const std::string root_;
  // Not guarded by a lock: a worker draws from its own generator even when it works on a peer's
  // tree.
  std::mt19937_64 random_;
  Slot slot_;
  // Set by Work, so Peek, ReadLive and Trespass must not be called before it.
  const std::vector<std::unique_ptr<Worker>>* peers_ = nullptr;
  // Held while the worker operates, so that between its operations all its files are closed.
  std::mutex mutex_;
  std::atomic<int> peekers_ = 0;  // Waiting for mutex_.
  Tree model_;                    // Guarded by mutex_ while peers run.
  std::mutex liveMutex_;          // Guards the three below.
  std::condition_variable liveIdle_;
  std::optional<Live> live_;  // While a file is open for writing.
  bool liveShared_ = false;   // Whether the other user may read it.
};

}  // namespace

SoakResult RunSoak(const SoakOptions& options) {
  if (options.async) setenv("VEKT_USE_ASYNC_DATA_PROCS", "1", 1);
  fs::MiniCluster cluster({.zivus = 2, .secure = options.secure, .local = options.local});
  Run run(options, cluster);
  SoakResult result;

  // Must be a user that the machine knows, since its uid is looked up below.
  constexpr char kOther[] = "daemon";
  // Comes before hdfsConnectAsUser, which is where the process first acts for the other user.
  if (!options.secure) AllowImpersonation();
  hdfsFS self = hdfsConnect("default", 0);
  hdfsFS other = hdfsConnectAsUser("default", 0, kOther);
  if (self == nullptr || other == nullptr) {
    result.failures.push_back(Describe("connect", errno));
    return result;
  }
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<Slot*> slots;
  for (int i = 0; i < options.workers; ++i) {
    // Even workers act for the process's own user and odd ones for the other, so it takes at least
    // two workers to have both.
    const bool isSelf = i % 2 == 0;
    workers.push_back(std::make_unique<Worker>(run, i, isSelf ? self : other,
                                               isSelf ? geteuid() : getpwnam(kOther)->pw_uid));
    slots.push_back(&workers.back()->slot());
  }
  // Declared after the workers and their slots, so it is destroyed before them and its thread has
  // ended by the time the slots go.
  Watchdog watchdog(run, slots);
  // The workers make their own directories in this one, so it has to exist first.
  cluster.MakeDir("/soak");
  // One after the other on this thread, before there are faults. If one fails here, the workers'
  // loops in Work end at once.
  for (auto& worker : workers) worker->Begin();
  // Counted after Begin, so that what the library starts at first use and then keeps is part of
  // the base and does not look like a leak.
  const Holdings start = Count();

  Chaos chaos(cluster, {.seed = options.seed, .record = options.record, .replay = options.replay});
  chaos.Start();
  // The seconds may be a fraction, which the clock's whole ticks do not take without a cast.
  const Clock::time_point until =
      Clock::now() +
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  std::vector<std::thread> threads;
  for (auto& worker : workers) {
    // The references stay good because the vector does not change until the threads are joined.
    threads.emplace_back([&worker, &workers, until] { worker->Work(until, workers); });
  }
  // The faults go on until this time even if a failure has already made the workers stop.
  std::this_thread::sleep_until(until);
  // The calls that are still under way must end soon, now that the cluster is healthy.
  chaos.Stop();
  // Called before the joins, so that a call that does not end is reported while this thread waits
  // for it.
  watchdog.Healthy();
  for (std::thread& thread : threads) thread.join();
  const auto worked = Clock::now();

  // Set once the threads are joined and not right after the faults stop: a call that was under way
  // then may still fail because of them.
  run.healthy = true;
  if (!run.failed()) {
    for (auto& worker : workers) worker->Verify();
  }
  // Works both ways: with the local option some bytes must have come through shared memory, and
  // without it none. The reads of Verify count too.
  if ((run.localBytes > 0) != options.local) {
    run.Fail(std::to_string(run.localBytes) + " bytes were read through shared memory");
  }
  if (!run.failed()) {
    // Done before the disconnects, because both handles were already open when the base was
    // counted.
    if (const std::string leak = Returned(start); !leak.empty()) run.Fail(leak);
  }
  if (hdfsDisconnect(other) != 0 || hdfsDisconnect(self) != 0) {
    run.Fail(Describe("disconnect", errno));
  }
  std::pair<Clock::duration, std::string> longest;
  // Pairs compare by duration first, so this keeps the longest call together with its name.
  for (Slot* slot : slots) longest = std::max(longest, slot->Longest());
  result.operations = run.operations;
  result.faults = chaos.total();
  result.summary = std::to_string(result.operations) + " operations (" +
                   std::to_string(run.peeks.load()) + " reads of others' files, " +
                   std::to_string(run.liveReads.load()) + " of files open for writing, " +
                   std::to_string(run.denials.load()) + " refusals that the modes ask), " +
                   chaos.Summary() + "; failed calls:" + run.Refusals() + "; " +
                   std::to_string(run.lostSuccesses.load()) + " failed but happened; work ended " +
                   Seconds(worked - until) + " s late, the longest call took " +
                   Seconds(longest.first) + " s (" + longest.second + ")";
  // Copied last, so that failures added by the checks and the disconnects above are included.
  result.failures = run.failures();
  return result;
}

}  // namespace vekt::soak
