// The key-value soak. Each worker owns one store, keyed by 32-bit numbers or, every other one, by
// 64-bit ones, and runs seeded inserts, lookups, deletes and whole scans on it through the table
// and scanner that embedding programs use, in their blocking, waiting and asynchronous forms and
// the scanner's list and callback forms, while Chaos deals out faults. A model keeps, for each key,
// the values that it may hold: only the last acknowledged one, or that and those of the calls that
// failed since. Nothing a lookup or scan returns may lie outside it, a scan runs in rising order
// and leaves out no key that must be there, and every callback runs once. Once the cluster is
// healthy, every key reads back and one more scan of each store must agree.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "kv/kv_scanner.h"
#include "kv/kv_table.h"
#include "minicluster/fixture/mini_cluster.h"
#include "tests/integration/chaos.h"
#include "tests/integration/model.h"
#include "tests/integration/resources.h"
#include "tests/integration/run.h"
#include "tests/integration/soak.h"
#include "tests/support/test_client.h"

namespace vekt::soak {
namespace {

constexpr char kDir[] = "/kv";
// Keys crowd at both ends of the 32-bit range, and a floor of keys between them, made before the
// faults begin, fills three pages of a scan, whose ends move as the keys around them come and go.
// The planted insert's key lies above all of them.
constexpr uint32_t kEdgeKeys = 48;
constexpr uint32_t kFloorKeys = 230;
constexpr uint32_t kFloorStart = 1u << 20;
constexpr uint32_t kKeys = kEdgeKeys + kFloorKeys;
constexpr uint32_t kPlantKey = 0xFFFFFFFFu;
constexpr uint32_t kAbsentKey = 1u << 31;  // Never inserted.
constexpr size_t kMaxValue = 300;
const fs::MiniCluster::Proc kMultiop(fs::FileServerProgramId, fs::KvMultiopProc);
const fs::MiniCluster::Proc kScan(fs::FileServerProgramId, fs::KvstoreScanProc);

// The bytes of the planted insert, which no other insert carries.
const std::string& PlantBytes() {
  static const std::string bytes = "planted: answered as stored, never stored";
  return bytes;
}

class KvRun : public SoakRun {
 public:
  using SoakRun::SoakRun;

  std::atomic<uint64_t> inserts = 0, lookups = 0, deletes = 0, scans = 0, pages = 0, scanned = 0,
                        calledBack = 0;
};

// The completion of an asynchronous call, or of every page of a list-form scan, kept until the
// end of the run so that a second call of its callback is counted, not a use of freed memory.
struct Completion {
  static void Done(void* arg, int err) {
    auto* self = static_cast<Completion*>(arg);
    std::lock_guard lock(self->mutex);
    self->err = err;
    ++self->calls;
    self->cv.notify_all();
  }
  // One more call is awaited.
  void Expect() {
    std::lock_guard lock(mutex);
    ++expected;
  }
  // The error of the last call once as many have come as are awaited; `came`, if given, says how
  // many came by then.
  int Wait(int* came = nullptr) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return calls >= expected; });
    if (came != nullptr) *came = calls;
    return err;
  }

  std::mutex mutex;
  std::condition_variable cv;
  int calls = 0;  // Guarded by mutex, as are err and expected.
  int expected = 1;
  int err = 0;
  fs::KVStoreMultiopWA multiop;
  fs::KVStoreLookupWA lookup;
};

// The callback form's answers to the pages of one scan, each call counted over the scan's whole
// life: a page asked for is answered by one call of each.
class PageCallback : public fs::KvScannerCallback {
 public:
  void EntriesReceived(fs::KvList* list, int status) override {
    std::lock_guard lock(mutex_);
    ++received_;
    status_ = status;
    entries_.assign(list->entries().begin(), list->entries().end());
  }
  void ScanFinished(int err) override {
    std::lock_guard lock(mutex_);
    ++finished_;
    err_ = err;
    cv_.notify_all();
  }

  // One more page is asked for; `refused` takes it back when the scanner would not send it.
  void Ask() {
    std::lock_guard lock(mutex_);
    ++asked_;
    entries_.clear();
  }
  void Refused() {
    std::lock_guard lock(mutex_);
    --asked_;
  }
  // The page's error once every page asked for is finished; what else the callbacks were given
  // goes to the rest.
  int Wait(int* status, std::vector<fs::KvMsg>* entries) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return finished_ >= asked_; });
    *status = status_;
    *entries = std::move(entries_);
    return err_;
  }
  // Empty while each page asked for had its entries given once and was finished once.
  std::string Miscounted() {
    std::lock_guard lock(mutex_);
    if (received_ == asked_ && finished_ == asked_) return {};
    return "had its entries given " + std::to_string(received_) + " times and was finished " +
           std::to_string(finished_) + " times for " + std::to_string(asked_) + " pages";
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int asked_ = 0, received_ = 0, finished_ = 0;  // Guarded by mutex_, as is the rest.
  int status_ = 0, err_ = 0;
  std::vector<fs::KvMsg> entries_;
};

// What one scan hands the scanner, kept until the end of the run with the counts of its callbacks.
struct ScanState {
  fs::KVScanner<unsigned int> scanner;
  fs::KVScannerWA<unsigned int> wa;
  fs::KvList list;
  Completion done{.expected = 0};
  PageCallback pageCallback;
  bool calledBack = false;
};

// How a refused call was made, for the summary.
std::string FormOf(int form) { return form == 0 ? "" : form == 1 ? "waiting " : "asynchronous "; }

// The blocking forms go on while the client is hard-mounted, as the soak's is: only the
// asynchronous and waiting ones, soft by design, give up after their few tries with EAGAIN. The
// servers here never answer a key-value call with EAGAIN of their own.
bool GaveUpOnAHardMount(int form, int err) { return form == 0 && err == EAGAIN; }

// A value for a failure's text: its length and its first bytes in hexadecimal.
std::string Shown(const std::optional<std::string>& value) {
  if (!value) return "absent";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = std::to_string(value->size()) + " bytes";
  if (!value->empty()) out += " ";
  for (size_t i = 0; i < std::min<size_t>(value->size(), 12); ++i) {
    const auto byte = static_cast<unsigned char>((*value)[i]);
    out += {kHex[byte >> 4], kHex[byte & 15]};
  }
  return value->size() > 12 ? out + "..." : out;
}

class KvWorker {
 public:
  KvWorker(KvRun& run, int index, fs::VekClient* client, const fs::CredentialsMsg& creds,
           fs::RpcEventQueue& queue)
      : run_(run),
        client_(client),
        creds_(creds),
        queue_(queue),
        name_("w" + std::to_string(index)),
        keyType_(index % 2 == 0 ? fs::UintKey : fs::LongKey),
        path_(std::string(kDir) + "/" + name_),
        random_(run.options.seed * 1000003 + index) {}

  Slot& slot() { return slot_; }

  // Makes the worker's store. With the plant, the servers answer the insert that carries the
  // planted bytes as stored and drop it; the model takes it as acknowledged.
  void Begin(bool plant) {
    {
      Timed timed(slot_, "init " + path_);
      const int err = table_.Init(client_, kDir, name_.c_str(), keyType_, &creds_, &queue_);
      if (err != 0 && err != EEXIST) return run_.Fail(Describe("init " + path_, err));
    }
    for (uint32_t i = kEdgeKeys; i < kKeys && !run_.failed(); ++i) Insert(KeyAt(i), Value(), 0);
    if (!plant) return;
    run_.cluster.On(kMultiop)
        .If(std::function<bool(const fs::KvStoreMultiopRequest&)>(
            [](const fs::KvStoreMultiopRequest& request) {
              for (const fs::KvMutationMsg& m : request.kvmutationmsg()) {
                if (m.setop() && m.kvsetmsg().value() == PlantBytes()) return true;
              }
              return false;
            }))
        .Once()
        .Answer<fs::KvStoreMultiopRequest, fs::KvStoreMultiopResponse>(
            [](const fs::KvStoreMultiopRequest&, fs::KvStoreMultiopResponse& reply) {
              reply.set_status(0);
            });
    Insert(kPlantKey, PlantBytes(), 0);
  }

  // One asynchronous lookup of a key that the store lacks: the client judges a reply with a
  // status on the thread that runs its deferred retries, which it starts then, once, and keeps as
  // long as it lives, so that it runs before the process's holdings are counted.
  void WarmUp() { Lookup(kAbsentKey, 2); }

  void Work(Clock::time_point until) {
    while (Clock::now() < until && !run_.failed()) {
      const int kind = Uniform(0, 99);
      const uint32_t key = PickKey();
      const int form = Uniform(0, 2);
      if (kind < 40) {
        Insert(key, Value(), form);
      } else if (kind < 70) {
        Lookup(key, form);
      } else if (kind < 85) {
        Delete(key, form);
      } else {
        Scan(Uniform(0, 1) == 1);
      }
      ++run_.operations;
    }
  }

  // With the cluster healthy: every key of the model reads back, and a scan agrees.
  void Verify() {
    for (uint32_t i = 0; i < kKeys && !run_.failed(); ++i) Lookup(KeyAt(i), 0);
    if (!run_.failed()) Lookup(kPlantKey, 0);
    if (!run_.failed()) Scan(false);
    if (!run_.failed()) Scan(true);
    for (const auto& completion : completions_) {
      std::lock_guard lock(completion->mutex);
      if (completion->calls != 1) {
        run_.Fail("a callback on " + path_ + " ran " + std::to_string(completion->calls) +
                  " times");
        break;
      }
    }
    for (const auto& state : scans_) {
      std::string wrong = state->pageCallback.Miscounted();
      if (!state->calledBack) {
        std::lock_guard lock(state->done.mutex);
        if (state->done.calls != state->done.expected) {
          wrong = "had its callback run " + std::to_string(state->done.calls) + " times for " +
                  std::to_string(state->done.expected) + " pages";
        }
      }
      if (!wrong.empty()) {
        run_.Fail(std::string(state->calledBack ? "a called-back" : "a") + " scan of " + path_ +
                  " " + wrong);
        break;
      }
    }
  }

 private:
  template <typename T>
  T Uniform(T low, T high) {
    return std::uniform_int_distribution<T>(low, high)(random_);
  }

  static uint32_t KeyAt(uint32_t i) {
    if (i < kEdgeKeys / 2) return i;
    if (i < kEdgeKeys) return 0xFFFFFFFEu - (i - kEdgeKeys / 2);
    return kFloorStart + (i - kEdgeKeys);
  }
  // Mostly the edges, whose keys see many calls each.
  uint32_t PickKey() {
    return KeyAt(Uniform(0, 4) > 0 ? Uniform<uint32_t>(0, kEdgeKeys - 1)
                                   : Uniform<uint32_t>(kEdgeKeys, kKeys - 1));
  }

  std::string Value() {
    std::string value(Uniform<size_t>(0, kMaxValue), '\0');
    for (char& c : value) c = static_cast<char>(random_());
    return value;
  }

  std::vector<std::optional<std::string>>& Possible(uint32_t key) {
    auto [it, made] = possible_.try_emplace(key);
    if (made) it->second.push_back(std::nullopt);
    return it->second;
  }
  bool MayBe(uint32_t key, const std::optional<std::string>& value) {
    const auto& values = Possible(key);
    return std::ranges::find(values, value) != values.end();
  }
  std::string Expected(uint32_t key) {
    std::string out;
    for (const auto& value : Possible(key)) out += (out.empty() ? "" : " or ") + Shown(value);
    return out;
  }
  std::string What(uint32_t key) { return "key " + std::to_string(key) + " of " + path_; }

  Completion& Track() { return *completions_.emplace_back(std::make_unique<Completion>()); }

  void Insert(uint32_t key, const std::string& value, int form) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(value.data());
    const std::string call = "insert of " + std::to_string(value.size()) + " bytes at " + What(key);
    int err = 0;
    {
      Timed timed(slot_, call);
      if (form == 0) {
        err = table_.Insert(key, bytes, value.size());
      } else if (form == 1) {
        err = table_.SyncInsert(key, bytes, value.size());
      } else {
        Completion& done = Track();
        table_.InsertAsync(key, bytes, value.size(), Completion::Done, &done, &done.multiop);
        err = done.Wait();
      }
    }
    ++run_.inserts;
    if (err == 0) {
      Possible(key) = {value};
      return;
    }
    if (GaveUpOnAHardMount(form, err)) run_.Fail(call + " gave up with EAGAIN");
    run_.Refused(FormOf(form) + "insert", err);
    Possible(key).push_back(value);
  }

  void Delete(uint32_t key, int form) {
    const std::string call = "delete of " + What(key);
    int err = 0;
    {
      Timed timed(slot_, call);
      if (form == 0) {
        err = table_.Delete(key);
      } else if (form == 1) {
        err = table_.SyncDelete(key);
      } else {
        Completion& done = Track();
        table_.DeleteAsync(key, Completion::Done, &done, &done.multiop);
        err = done.Wait();
      }
    }
    ++run_.deletes;
    if (err == 0 || err == ENOENT) {
      // A key that must have been there and is said to be missing was deleted by an earlier try
      // of this call whose answer was lost.
      if (err == ENOENT && !MayBe(key, std::nullopt)) ++run_.lostSuccesses;
      Possible(key) = {std::nullopt};
      return;
    }
    if (GaveUpOnAHardMount(form, err)) run_.Fail(call + " gave up with EAGAIN");
    run_.Refused(FormOf(form) + "delete", err);
    Possible(key).push_back(std::nullopt);
  }

  void Lookup(uint32_t key, int form) {
    std::string buffer(kMaxValue + 16, '\x5A');
    auto* bytes = reinterpret_cast<uint8_t*>(buffer.data());
    size_t length = buffer.size();
    const std::string call = "lookup of " + What(key);
    int err = 0;
    {
      Timed timed(slot_, call);
      if (form == 0) {
        err = table_.Lookup(key, bytes, &length);
      } else if (form == 1) {
        err = table_.SyncLookup(key, bytes, &length);
      } else {
        Completion& done = Track();
        table_.LookupAsync(key, bytes, &length, Completion::Done, &done, &done.lookup);
        err = done.Wait();
      }
    }
    ++run_.lookups;
    std::optional<std::string> got;
    if (err == 0) {
      if (length > buffer.size()) {
        return run_.Fail(call + " said its value has " + std::to_string(length) +
                         " bytes, more than the buffer's " + std::to_string(buffer.size()));
      }
      got = buffer.substr(0, length);
    } else if (err != ENOENT) {
      if (GaveUpOnAHardMount(form, err)) run_.Fail(call + " gave up with EAGAIN");
      return run_.Refused(FormOf(form) + "lookup", err);
    }
    if (!MayBe(key, got)) {
      run_.Fail(call + " read " + Shown(got) + " where it was acknowledged as " + Expected(key));
    }
  }

  // The key of a scanned entry, which must be of the store's type.
  std::optional<uint32_t> KeyOf(const fs::KvMsg& entry) const {
    if (entry.key().type() != keyType_) return std::nullopt;
    if (keyType_ == fs::UintKey) return entry.key().intkey();
    if (entry.key().longkey() > UINT32_MAX) return std::nullopt;  // No insert makes one.
    return static_cast<uint32_t>(entry.key().longkey());
  }

  // One scan of the whole store, page by page, in the list form or the callback form.
  void Scan(bool calledBack) {
    ScanState& state = *scans_.emplace_back(std::make_unique<ScanState>());
    state.calledBack = calledBack;
    // Each page's entries are copied out, and the list is emptied once the scan is done with, so
    // that the states kept hold little.
    struct Emptied {
      ~Emptied() { fs::KvList().Swap(&list); }
      fs::KvList& list;
    } emptied{state.list};
    fs::KVScanner<unsigned int>& scanner = state.scanner;
    const std::string call = std::string(calledBack ? "called-back " : "") + "scan of " + path_;
    const int init = calledBack ? scanner.Init(&table_, &creds_, client_, &queue_,
                                               &state.pageCallback, &state.list)
                                : scanner.Init(&table_, &creds_, client_, &queue_, &state.list,
                                               &state.wa, Completion::Done, &state.done);
    if (init != 0) return run_.Fail(Describe(call, init));
    ++run_.scans;
    if (calledBack) ++run_.calledBack;
    // One page: its error, with its entries in `entries`. Every callback of the scan so far is
    // counted, so a second one for an earlier page shows here or, if it comes later, in Verify.
    std::vector<fs::KvMsg> entries;
    const auto page = [&](const std::string& what) -> std::optional<int> {
      Timed timed(slot_, what);
      if (!calledBack) {
        state.done.Expect();
        scanner.Next();
        int calls = 0;
        const int err = state.done.Wait(&calls);
        if (calls != state.done.expected) {
          run_.Fail(what + " brought the scan's callback to " + std::to_string(calls) +
                    " calls for " + std::to_string(state.done.expected) + " pages");
          return std::nullopt;
        }
        entries.assign(state.list.entries().begin(), state.list.entries().end());
        return err;
      }
      state.pageCallback.Ask();
      if (const int err = scanner.DoScan(); err != 0) {
        state.pageCallback.Refused();
        run_.Fail(Describe(what + " was refused", err));
        return std::nullopt;
      }
      int status = 0;
      const int err = state.pageCallback.Wait(&status, &entries);
      if (const std::string wrong = state.pageCallback.Miscounted(); !wrong.empty()) {
        run_.Fail(what + ": the scan " + wrong);
        return std::nullopt;
      }
      // A page that failed delivers no entries.
      if (err != 0 && err != ENOSPC && !entries.empty()) {
        run_.Fail(what + " failed with " + ErrorName(err) + " but gave " +
                  std::to_string(entries.size()) + " entries with status " +
                  std::to_string(status));
        return std::nullopt;
      }
      return err;
    };
    std::map<uint32_t, std::string> seen;
    std::optional<uint32_t> last;
    for (int number = 0;; ++number) {
      const std::optional<int> result = page(call + ", page " + std::to_string(number));
      if (!result) return;
      const int err = *result;
      if (err != 0 && err != ENOSPC)
        return run_.Refused(calledBack ? "called-back scan" : "scan", err);
      ++run_.pages;
      for (const fs::KvMsg& entry : entries) {
        const std::optional<uint32_t> key = KeyOf(entry);
        if (!key || (last && *key <= *last)) {
          return run_.Fail(call + " gave key " + std::to_string(entry.key().intkey()) + "/" +
                           std::to_string(entry.key().longkey()) + " of type " +
                           std::to_string(entry.key().type()) + " after " +
                           (last ? std::to_string(*last) : std::string("none")) +
                           ": out of order or not of the store's type");
        }
        last = key;
        seen[*key] = entry.value();
      }
      run_.scanned += static_cast<uint64_t>(entries.size());
      if (err == 0) break;
      if (scanner.ScanComplete()) return run_.Fail(call + " ended with more pages to come");
      if (number > static_cast<int>(kKeys)) return run_.Fail(call + " goes on without end");
    }
    if (!scanner.ScanComplete()) return run_.Fail(call + " gave its last page but is not ended");
    {
      // An ended scan asks for nothing more and says so: the callback form with ENOENT, the list
      // form with an empty page.
      const std::optional<int> after = page(call + ", after its end");
      if (!after) return;
      if (*after != (calledBack ? ENOENT : 0) || !entries.empty()) {
        return run_.Fail(call + ", asked again after its end, ended with " + ErrorName(*after) +
                         " and " + std::to_string(entries.size()) + " entries");
      }
    }
    for (const auto& [key, value] : seen) {
      if (!MayBe(key, value)) {
        return run_.Fail(call + " gave " + What(key) + " as " + Shown(value) +
                         " where it was acknowledged as " + Expected(key));
      }
    }
    for (auto& [key, values] : possible_) {
      if (!seen.contains(key) && !MayBe(key, std::nullopt)) {
        return run_.Fail(call + " left out " + What(key) + ", acknowledged as " + Expected(key));
      }
    }
  }

  KvRun& run_;
  fs::VekClient* client_;
  const fs::CredentialsMsg& creds_;
  fs::RpcEventQueue& queue_;
  const std::string name_;
  const fs::FSKeyType keyType_;
  const std::string path_;
  std::mt19937_64 random_;
  Slot slot_;
  fs::KVTable<unsigned int> table_;
  // What each key may hold; a key not here is absent.
  std::map<uint32_t, std::vector<std::optional<std::string>>> possible_;
  std::deque<std::unique_ptr<Completion>> completions_;
  std::deque<std::unique_ptr<ScanState>> scans_;
};

}  // namespace

SoakResult RunKvSoak(const SoakOptions& options) {
  fs::MiniCluster cluster({.zivus = 2, .secure = options.secure});
  SoakResult result;
  cluster.MakeDir(kDir);
  KvRun run(options, cluster);
  std::optional<fs::TestClient> client;
  try {
    client.emplace(cluster);
  } catch (const std::exception& e) {
    result.failures.push_back(std::string("connect: ") + e.what());
    return result;
  }
  fs::CredentialsMsg creds;
  if (const int err = (*client)->AddCredentials(&creds); err != 0) {
    result.failures.push_back(Describe("credentials", err));
    return result;
  }
  std::optional<fs::RpcEventQueue> queue;
  queue.emplace(**client);
  std::vector<std::unique_ptr<KvWorker>> workers;
  std::vector<Slot*> slots;
  for (int i = 0; i < options.workers; ++i) {
    workers.push_back(std::make_unique<KvWorker>(run, i, client->get(), creds, *queue));
    slots.push_back(&workers.back()->slot());
  }
  Clock::time_point until;
  Clock::time_point worked;
  uint64_t faults = 0;
  std::string faultSummary;
  {
    Watchdog watchdog(run, slots);
    for (size_t i = 0; i < workers.size(); ++i) {
      workers[i]->Begin(i == 0 && options.plantDroppedInsert);
    }
    if (!workers.empty()) workers.front()->WarmUp();
    const Holdings start = Count();

    Chaos chaos(cluster,
                {.seed = options.seed, .record = options.record, .replay = options.replay});
    chaos.Start();
    until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(options.seconds));
    std::vector<std::thread> threads;
    if (!run.failed()) {
      for (auto& worker : workers) threads.emplace_back([&worker, until] { worker->Work(until); });
    }
    std::this_thread::sleep_until(until);
    chaos.Stop();
    watchdog.Healthy();
    for (std::thread& thread : threads) thread.join();
    worked = Clock::now();
    faults = chaos.total();
    faultSummary = chaos.Summary();

    run.healthy = true;
    for (auto& worker : workers) worker->Verify();
    if (!run.failed()) {
      if (const std::string leak = Returned(start); !leak.empty()) run.Fail(leak);
    }
  }
  std::pair<Clock::duration, std::string> longest;
  for (Slot* slot : slots) longest = std::max(longest, slot->Longest());
  result.operations = run.operations;
  result.faults = faults;
  result.summary =
      std::to_string(result.operations) + " operations (" + std::to_string(run.inserts.load()) +
      " inserts, " + std::to_string(run.lookups.load()) + " lookups, " +
      std::to_string(run.deletes.load()) + " deletes, " + std::to_string(run.scans.load()) +
      " scans (" + std::to_string(run.calledBack.load()) + " called back) of " +
      std::to_string(run.pages.load()) + " pages and " + std::to_string(run.scanned.load()) +
      " entries, " + std::to_string(cluster.Count(kMultiop)) + " mutation calls, " +
      std::to_string(cluster.Count(kScan)) + " scan calls), " + faultSummary +
      "; failed calls:" + run.Refusals() + "; work ended " + Seconds(worked - until) +
      " s late, the longest call took " + Seconds(longest.first) + " s (" + longest.second + ")";
  result.failures = run.failures();
  workers.clear();
  queue.reset();
  return result;
}

}  // namespace vekt::soak
