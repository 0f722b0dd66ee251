#include "tests/integration/soak.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vekt/hdfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "tests/integration/chaos.h"
#include "tests/integration/model.h"
#include "tests/integration/resources.h"

namespace vekt::soak {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kLargestFile = 1 << 20;
constexpr int kDepth = 3;  // Directories below a worker's own.

std::string ErrorName(int err) {
  const char* name = strerrorname_np(err);
  return name != nullptr ? name : "errno " + std::to_string(err);
}

// What all workers share. Thread-safe.
class Run {
 public:
  Run(const SoakOptions& options, fs::MiniCluster& cluster) : options(options), cluster(cluster) {}

  void Fail(const std::string& failure) {
    const std::lock_guard lock(mutex_);
    failures_.push_back(failure);
  }
  bool failed() {
    const std::lock_guard lock(mutex_);
    return !failures_.empty();
  }
  std::vector<std::string> failures() {
    const std::lock_guard lock(mutex_);
    return failures_;
  }
  // A call that failed, by what it was and its errno. A status of the servers' own must not get
  // that far, and once the cluster is healthy again no call may fail.
  void Refused(const std::string& call, int err) {
    const std::lock_guard lock(mutex_);
    ++refusals_[call + " " + ErrorName(err)];
    if (err == 0 || strerrorname_np(err) == nullptr) {
      failures_.push_back("a " + call + " failed with " + std::to_string(err) +
                          ", which is no error number");
    } else if (healthy) {
      failures_.push_back("a " + call + " failed with " + ErrorName(err) + " on a healthy cluster");
    }
  }
  std::string Refusals() {
    const std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& [what, count] : refusals_)
      text += " " + std::to_string(count) + " " + what + ",";
    if (!text.empty()) text.pop_back();
    return text.empty() ? " none" : text;
  }

  const SoakOptions& options;
  fs::MiniCluster& cluster;
  std::atomic<uint64_t> operations = 0;
  std::atomic<uint64_t> lostSuccesses = 0;  // Operations that failed, but happened.
  std::atomic<uint64_t> localBytes = 0;     // Read through shared memory.
  std::atomic<uint64_t> peeks = 0;          // Files read back by a worker that did not write them.
  std::atomic<bool> healthy = false;  // Set once the faults have ended and the work with them.

 private:
  std::mutex mutex_;
  std::vector<std::string> failures_;
  std::map<std::string, uint64_t> refusals_;
};

// The call that a thread is in, for the watchdog. Thread-safe.
class Slot {
 public:
  void Enter(std::string call) {
    const std::lock_guard lock(mutex_);
    call_ = std::move(call);
    since_ = Clock::now();
  }
  void Leave() {
    const std::lock_guard lock(mutex_);
    if (!since_) return;
    const Clock::duration took = Clock::now() - *since_;
    if (took > longest_) {
      longest_ = took;
      longestCall_ = call_;
    }
    since_.reset();
  }
  std::pair<Clock::duration, std::string> Longest() {
    const std::lock_guard lock(mutex_);
    return {longest_, longestCall_};
  }
  // The call, if it has lasted longer than `limit`.
  std::optional<std::string> Overdue(Clock::duration limit) {
    const std::lock_guard lock(mutex_);
    if (!since_ || Clock::now() - *since_ < limit) return std::nullopt;
    return call_;
  }

 private:
  std::mutex mutex_;
  std::string call_;
  std::optional<Clock::time_point> since_;
  Clock::duration longest_{};
  std::string longestCall_;
};

class Timed {
 public:
  Timed(Slot& slot, std::string call) : slot_(slot) { slot.Enter(std::move(call)); }
  ~Timed() { slot_.Leave(); }
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;

 private:
  Slot& slot_;
};

// Ends the process if any call lasts too long: a hang shows as its seed and call, not as a
// time-out of the test.
class Watchdog {
 public:
  Watchdog(const SoakOptions& options, std::vector<Slot*> slots)
      : options_(options), slots_(std::move(slots)), thread_([this] { Watch(); }) {}
  ~Watchdog() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Watch() {
    const auto limit = std::chrono::seconds(options_.callLimitSeconds);
    while (!stop_) {
      std::this_thread::sleep_for(100ms);
      for (Slot* slot : slots_) {
        const auto call = slot->Overdue(limit);
        if (!call) continue;
        fprintf(stderr, "soak: %s has not ended after %d seconds\nseed %llu; repeat with: %s\n",
                call->c_str(), options_.callLimitSeconds,
                static_cast<unsigned long long>(options_.seed), options_.repeat.c_str());
        fflush(stderr);
        abort();
      }
    }
  }

  const SoakOptions& options_;
  const std::vector<Slot*> slots_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

std::string Describe(const std::string& call, int err) {
  return call + " failed with " + ErrorName(err);
}

// The subtree below `root` as the servers hold it, read without calls that rules see.
Tree Stored(fs::MiniCluster& cluster, const std::string& root) {
  Tree tree;
  std::vector<std::string> dirs = {root};
  while (!dirs.empty()) {
    const std::string dir = dirs.back();
    dirs.pop_back();
    tree.dirs.insert(dir);
    for (const std::string& name : cluster.List(dir)) {
      const std::string path = dir + "/" + name;
      if (cluster.Stat(path).attr.type() == fs::FTDirectory) {
        dirs.push_back(path);
      } else {
        tree.files[path] = cluster.Get(path);
      }
    }
  }
  return tree;
}

class Worker {
 public:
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
    model_.dirs.insert(root_);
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
    while (Clock::now() < until && !run_.failed()) {
      if (OneIn(20)) {
        Peek();
      } else {
        const std::lock_guard lock(mutex_);
        Step();
      }
      // Let a peer that waits in.
      if (peekers_ > 0) std::this_thread::sleep_for(1ms);
      ++run_.operations;
    }
  }

  // With the cluster healthy: the servers hold the model, and the library reads it back.
  void Verify() {
    const Tree stored = Stored(run_.cluster, root_);
    if (const std::string difference = Difference(model_, stored); !difference.empty()) {
      return run_.Fail("the servers' tree differs from the model: " + difference);
    }
    for (const auto& [path, contents] : model_.files) ReadAll(path);
    for (const std::string& dir : model_.dirs) ListOne(dir);
  }

 private:
  template <typename T>
  T Uniform(T low, T high) {
    return std::uniform_int_distribution<T>(low, high)(random_);
  }
  bool OneIn(int n) { return Uniform(1, n) == 1; }

  std::string Bytes(size_t length) {
    std::string bytes(length, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random_());
    return bytes;
  }

  size_t WriteLength() { return OneIn(8) ? Uniform<size_t>(1, 200'000) : Uniform<size_t>(1, 9000); }

  template <typename Container>
  auto Pick(const Container& items) {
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
    for (const std::string& dir : model_.dirs) {
      if (dir != root_) entries.push_back(dir);
    }
    if (entries.empty()) return std::nullopt;
    return Pick(entries);
  }
  int Depth(const std::string& path) {
    return static_cast<int>(std::ranges::count(path.substr(root_.size()), '/'));
  }

  void Step() {
    const int choice = Uniform(0, 99);
    if (choice < 22) return Write(false);
    if (choice < 32) return Write(true);
    if (choice < 50) return Read();
    if (choice < 58) return Mkdir();
    if (choice < 66) return Rename();
    if (choice < 72) return Delete();
    if (choice < 78) return Truncate();
    if (choice < 90) return List();
    return Stat();
  }

  // An operation that changed the tree failed: it may have done nothing or all it should, but no
  // more and nothing else.
  // A recursive delete goes entry by entry and stops at the first failure, so it may also leave
  // part of what is below `partly`.
  void Settle(const std::string& call, int err, const Tree& after, const std::string& partly = {}) {
    run_.Refused(call.substr(0, call.find(' ')), err);
    const Tree stored = Stored(run_.cluster, root_);
    if (stored == after) {
      ++run_.lostSuccesses;
    } else if (!partly.empty() && IsPartlyRemoved(model_, stored, partly)) {
    } else if (stored != model_) {
      run_.Fail(Describe(call, err) + " and left the tree neither as it was nor as it should be: " +
                Difference(after, stored) + "; against the old one, " + Difference(model_, stored));
    }
    model_ = stored;
  }

  // A write, flush or close failed: what was acknowledged must be there all the same.
  void SettleFile(const std::string& call, int err, const std::string& path,
                  const std::string& acked, const std::vector<Pending>& pending) {
    run_.Refused(call.substr(0, call.find(' ')), err);
    Tree stored = Stored(run_.cluster, root_);
    Tree expected = model_;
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

  void Write(bool append) {
    std::string path;
    if (append) {
      const auto file = PickFile();
      if (!file) return;
      path = *file;
    } else {
      path = PickDir() + "/f" + std::to_string(Uniform(0, 4));
      if (model_.IsDir(path)) return;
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
      if (!append) after.files[path].clear();
      return Settle(call, err, after);
    }
    std::string acked = append ? model_.files[path] : "";
    model_.files[path] = acked;
    std::string current = acked;
    std::vector<Pending> pending;
    uint64_t position = current.size();
    std::optional<std::pair<std::string, int>> broken;

    for (int steps = Uniform(1, 6); steps > 0 && !broken; --steps) {
      const int kind = Uniform(0, 9);
      if (kind < 7 && current.size() < kLargestFile) {
        const bool at = !append && kind >= 5;
        const uint64_t offset = at ? Uniform<uint64_t>(0, current.size() + 70'000) : position;
        const std::string data = Bytes(WriteLength());
        const std::string what = (at ? "pwrite " : "write ") + path + " at " +
                                 std::to_string(offset) + " of " + std::to_string(data.size());
        Timed timed(slot_, what);
        const tSize wrote =
            at ? hdfsPwrite(fs_, file, static_cast<tOffset>(offset), data.data(), data.size())
               : hdfsWrite(fs_, file, data.data(), data.size());
        if (wrote != static_cast<tSize>(data.size())) {
          broken.emplace(what, errno);
          // A refused write may still have reached the servers in part.
          pending.push_back({offset, data});
          break;
        }
        if (current.size() < offset + data.size()) current.resize(offset + data.size());
        current.replace(offset, data.size(), data);
        pending.push_back({offset, data});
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
        acked = current;
        pending.clear();
        model_.files[path] = acked;
        if (OneIn(2)) ReadAll(path);
      }
    }
    const std::string what = "close " + path;
    int closed;
    {
      Timed timed(slot_, what);
      closed = hdfsCloseFile(fs_, file);
    }
    if (closed != 0 && !broken) broken.emplace(what, errno);
    if (broken) return SettleFile(broken->first, broken->second, path, acked, pending);
    model_.files[path] = current;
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
    ReadAll(path, contents);
    ++run_.peeks;
  }

  void ReadAll(const std::string& path, const std::string& expected) {
    hdfsFile file;
    {
      Timed timed(slot_, "open " + path + " to read");
      file = hdfsOpenFile(fs_, path.c_str(), O_RDONLY, 0, 0, 0);
    }
    if (file == nullptr) return run_.Fail(Describe("open " + path + " to read", errno));
    std::string buffer(256 * 1024, '\0');
    uint64_t position = 0;
    while (true) {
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
      const uint64_t wanted = std::min<uint64_t>(length, expected.size() - position);
      if (static_cast<uint64_t>(got) != wanted ||
          buffer.compare(0, got, expected, position, got) != 0) {
        run_.Fail(what + " returned " + std::to_string(got) + " bytes that differ from the " +
                  std::to_string(wanted) + " written: " +
                  Difference(expected.substr(position, wanted), buffer.substr(0, got)));
        break;
      }
      position += got;
      if (got == 0) break;
    }
    for (int preads = Uniform(0, 3); preads > 0; --preads) {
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
      const std::string want =
          offset < expected.size() ? expected.substr(offset, length) : std::string();
      if (buffer.compare(0, got, want) != 0) {
        run_.Fail(what + " returned wrong bytes: " + Difference(want, buffer.substr(0, got)));
      }
    }
    hdfsReadStatistics* statistics = nullptr;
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
    const std::string path = PickDir() + "/d" + std::to_string(Uniform(0, 2));
    if (model_.IsFile(path) || Depth(path) > kDepth) return;
    const std::string call = "mkdir " + path;
    Tree after = model_;
    after.Mkdir(path);
    Timed timed(slot_, call);
    if (hdfsCreateDirectory(fs_, path.c_str()) != 0) return Settle(call, errno, after);
    model_ = after;
  }

  void Rename() {
    const auto from = PickEntry();
    if (!from) return;
    const std::string to = PickDir() + (OneIn(2) ? "/d" : "/f") + std::to_string(Uniform(0, 4));
    if (to == *from || to.starts_with(*from + "/") || model_.IsDir(to) ||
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
    const uint64_t length = Uniform<uint64_t>(0, model_.files[*path].size());
    const std::string call = "truncate " + *path + " to " + std::to_string(length);
    Tree after = model_;
    after.files[*path].resize(length);
    Timed timed(slot_, call);
    if (hdfsTruncateFile(fs_, path->c_str(), static_cast<tOffset>(length)) != 1) {
      return Settle(call, errno, after);
    }
    model_ = after;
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
      listed[name.substr(name.rfind('/') + 1)] = {entries[i].mKind == kObjectKindDirectory,
                                                  static_cast<uint64_t>(entries[i].mSize)};
    }
    if (count > 0) hdfsFreeFileInfo(entries, count);
    std::map<std::string, std::pair<bool, uint64_t>> expected;
    for (const auto& [name, isDir] : model_.Children(dir)) {
      expected[name] = {isDir, isDir ? 0 : model_.files[dir + "/" + name].size()};
    }
    for (auto& [name, entry] : listed) {
      if (entry.first) entry.second = 0;  // What a directory's size is, the model does not say.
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
    std::string path = PickDir() + "/" + (OneIn(2) ? "d" : "f") + std::to_string(Uniform(0, 4));
    const bool cached = OneIn(2);
    const std::string exists = (cached ? "exists " : "exists on the servers ") + path;
    {
      Timed timed(slot_, exists);
      errno = 0;
      const int found = cached ? hdfsExists(fs_, path.c_str()) : hdfsExists2(fs_, path.c_str());
      const int err = errno;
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
    const uint64_t size = info->mSize;
    hdfsFreeFileInfo(info, 1);
    if (!model_.Exists(path)) return run_.Fail(call + " found what is not there");
    if (isDir != model_.IsDir(path) || (!isDir && size != model_.files[path].size())) {
      run_.Fail(call + " gave a " + (isDir ? "directory" : "file of " + std::to_string(size)) +
                " in place of the model's");
    }
  }

  Run& run_;
  hdfsFS fs_;
  const uint32_t uid_;  // Whom the worker's handle acts for.
  const std::string root_;
  std::mt19937_64 random_;
  Slot slot_;
  const std::vector<std::unique_ptr<Worker>>* peers_ = nullptr;
  // Held while the worker operates, so that between its operations all its files are closed.
  std::mutex mutex_;
  std::atomic<int> peekers_ = 0;  // Waiting for mutex_.
  Tree model_;                    // Guarded by mutex_ while peers run.
};

// What must return to its start. Idle threads of the library end a while after their last work
// (those of the blocking pool after 30 s), and connections of nodes that went down linger until
// noticed.
std::string Returned(const Holdings& start) {
  const auto deadline = Clock::now() + 45s;
  while (true) {
    const Holdings now = Count();
    const bool back = now.files <= start.files && now.threads <= start.threads &&
                      now.halfClosed == 0 && now.heapPages <= start.heapPages &&
                      now.freeSegmentPages >= start.freeSegmentPages;
    if (back) return {};
    if (Clock::now() > deadline) {
      return "the process holds " + now.ToString() + ", but held " + start.ToString();
    }
    std::this_thread::sleep_for(100ms);
  }
}

// Lets this process act for other users on a cluster that is not secure, as a secure cluster's
// ticket lets it: the switch in the environment and an entry for the process's user in a
// directory that root owns.
void AllowImpersonation() {
  setenv("VEKT_IMPERSONATION_ENABLED", "1", 1);
  const std::filesystem::path proxy = std::filesystem::path(getenv("VEKT_HOME")) / "conf/proxy";
  std::filesystem::create_directories(proxy);
  chmod(proxy.c_str(), 0755);
  std::ofstream(proxy / getpwuid(geteuid())->pw_name);
}

}  // namespace

SoakResult RunSoak(const SoakOptions& options) {
  if (options.async) setenv("VEKT_USE_ASYNC_DATA_PROCS", "1", 1);
  fs::MiniCluster cluster({.zivus = 2, .secure = options.secure, .local = options.local});
  Run run(options, cluster);
  SoakResult result;

  constexpr char kOther[] = "daemon";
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
    const bool isSelf = i % 2 == 0;
    workers.push_back(std::make_unique<Worker>(run, i, isSelf ? self : other,
                                               isSelf ? geteuid() : getpwnam(kOther)->pw_uid));
    slots.push_back(&workers.back()->slot());
  }
  Watchdog watchdog(options, slots);
  cluster.MakeDir("/soak");
  for (auto& worker : workers) worker->Begin();
  const Holdings start = Count();

  Chaos chaos(cluster, {.seed = options.seed});
  chaos.Start();
  const Clock::time_point until =
      Clock::now() +
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  std::vector<std::thread> threads;
  for (auto& worker : workers) {
    threads.emplace_back([&worker, &workers, until] { worker->Work(until, workers); });
  }
  std::this_thread::sleep_until(until);
  // The calls that are still under way must end now that the cluster is healthy.
  chaos.Stop();
  for (std::thread& thread : threads) thread.join();
  const auto worked = Clock::now();

  run.healthy = true;
  if (!run.failed()) {
    for (auto& worker : workers) worker->Verify();
  }
  if ((run.localBytes > 0) != options.local) {
    run.Fail(std::to_string(run.localBytes) + " bytes were read through shared memory");
  }
  if (!run.failed()) {
    if (const std::string leak = Returned(start); !leak.empty()) run.Fail(leak);
  }
  if (hdfsDisconnect(other) != 0 || hdfsDisconnect(self) != 0) {
    run.Fail(Describe("disconnect", errno));
  }
  std::pair<Clock::duration, std::string> longest;
  for (Slot* slot : slots) longest = std::max(longest, slot->Longest());
  const auto seconds = [](Clock::duration duration) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count() /
                          1000.0);
  };
  result.operations = run.operations;
  result.faults = chaos.total();
  result.summary = std::to_string(result.operations) + " operations (" +
                   std::to_string(run.peeks.load()) + " reads of others' files), " +
                   chaos.Summary() + "; failed calls:" + run.Refusals() + "; " +
                   std::to_string(run.lostSuccesses.load()) + " failed but happened; work ended " +
                   seconds(worked - until) + " s late, the longest call took " +
                   seconds(longest.first) + " s (" + longest.second + ")";
  result.failures = run.failures();
  return result;
}

}  // namespace vekt::soak
