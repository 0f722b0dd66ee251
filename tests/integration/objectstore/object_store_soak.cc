// The object-store soak. Each worker owns a few buckets of one account and makes, looks up and
// removes them through the object store's administration while Chaos deals out faults, ZIVU's
// object-store calls among them; between those it puts objects into the buckets that it holds, as
// the object gateway would. The first worker also makes and removes an account of its own. A model
// keeps what each bucket may be (there, gone, or either after a call that failed) and the objects
// that it must or may hold: a lookup may not find a bucket that must be gone or miss one that must
// be there, a removal takes the bucket's directory with everything in it, and a bucket that is
// there holds its three tables and its objects, each with the bytes last put. Once the cluster is
// healthy every bucket is looked up and read, and the account removed.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "minicluster/fixture/mini_cluster.h"
#include "objectstore/bucket/error_text.h"
#include "proto/fileserver.pb.h"
#include "proto/zivus3server.pb.h"
#include "tests/integration/chaos.h"
#include "tests/integration/resources.h"
#include "tests/integration/run.h"
#include "tests/integration/soak.h"
#include "tests/objectstore/admin/volume_host.h"
#include "tests/support/test_client.h"

namespace vekt::soak {
namespace {

constexpr char kDomain[] = "primary";
constexpr char kAccount[] = "acct";  // The first of the cluster: its id is 1.
constexpr int kAccountId = 1;
// Where ZIVU places the plain buckets of account 1.
constexpr char kBuckets[] =
    "/var/objstore/domains/primary/accounts/1/bucketVols/vekt.s3bucketVol.1";
constexpr int kBucketsPerWorker = 5;
constexpr int kObjectsPerBucket = 4;
constexpr size_t kMaxObject = 2000;
constexpr uint64_t kOwner = 4242;
// The bucket whose completion the plant answers as done and drops.
constexpr char kPlantBucket[] = "w0-planted";
const std::set<std::string> kTables = {"f2o", "odt", "olt"};
const fs::MiniCluster::Proc kFinish(fs::FileServerProgramId, fs::S3BucketCreateFinishProc);
const fs::MiniCluster::Proc kLookup(fs::ProgramId::ZivuS3Server, fs::S3LookupBucketProc);

class ObjectStoreRun : public SoakRun {
 public:
  using SoakRun::SoakRun;

  std::atomic<uint64_t> creates = 0, removes = 0, lookups = 0, puts = 0, reads = 0, accounts = 0;
};

// What a bucket or an account may be.
enum class Known { kGone, kThere, kEither };

const char* Name(Known known) {
  switch (known) {
    case Known::kGone:
      return "gone";
    case Known::kThere:
      return "there";
    default:
      return "there or gone";
  }
}

struct Object {
  std::string bytes;
  bool sure = true;  // False: a removal that failed may or may not have taken it.
};

struct Bucket {
  std::string name;
  Known known = Known::kGone;
  std::map<std::string, Object> objects;
};

class BucketWorker {
 public:
  BucketWorker(ObjectStoreRun& run, int index, fs::VekClient* client)
      : run_(run),
        client_(client),
        index_(index),
        account_("churn" + std::to_string(index)),
        random_(run.options.seed * 1000003 + index) {
    for (int i = 0; i < kBucketsPerWorker; ++i) {
      buckets_.push_back({.name = "w" + std::to_string(index) + "-b" + std::to_string(i)});
    }
  }

  Slot& slot() { return slot_; }

  // Makes half of the worker's buckets. With the plant, the file server answers the completion of
  // one more bucket as done and drops it, so ZIVU never hears of the bucket; the model takes it as
  // made.
  void Begin(bool plant) {
    for (int i = 0; i < kBucketsPerWorker && !run_.failed(); i += 2) Create(buckets_[i]);
    if (!plant) return;
    run_.cluster.On(kFinish)
        .If(std::function<bool(const fs::S3BucketCreateFinishRequest&)>(
            [](const fs::S3BucketCreateFinishRequest& request) {
              return request.bucketname() == kPlantBucket;
            }))
        .Once()
        .Answer<fs::S3BucketCreateFinishRequest, fs::S3BucketCreateFinishResponse>(
            [](const fs::S3BucketCreateFinishRequest&, fs::S3BucketCreateFinishResponse& reply) {
              reply.set_status(0);
            });
    buckets_.push_back({.name = kPlantBucket});
    Create(buckets_.back());
  }

  void Work(Clock::time_point until) {
    while (Clock::now() < until && !run_.failed()) {
      const int kind = Uniform(0, 99);
      // The planted bucket, last, is left to the final check.
      Bucket& bucket = buckets_[Uniform(0, kBucketsPerWorker - 1)];
      if (kind < 2 && index_ == 0) {
        Account();
      } else if (kind < 25) {
        Create(bucket);
      } else if (kind < 40) {
        Remove(bucket);
      } else if (kind < 70) {
        Put(bucket);
      } else if (kind < 90) {
        Lookup(bucket);
      } else {
        Read(bucket);
      }
      ++run_.operations;
    }
  }

  // With the cluster healthy: each bucket is as the model says, and the account goes.
  void Verify() {
    for (Bucket& bucket : buckets_) {
      if (run_.failed()) return;
      Lookup(bucket);
      Read(bucket);
    }
    if (index_ == 0 && !run_.failed()) RemoveAccount();
  }

 private:
  template <typename T>
  T Uniform(T low, T high) {
    return std::uniform_int_distribution<T>(low, high)(random_);
  }

  std::string Bytes() {
    std::string bytes(Uniform<size_t>(0, kMaxObject), '\0');
    for (char& c : bytes) c = static_cast<char>(random_());
    return bytes;
  }

  static std::string Directory(const Bucket& bucket) {
    std::string dir = kBuckets;
    dir.append("/").append(bucket.name);
    return dir;
  }
  static std::string What(const Bucket& bucket) { return "bucket " + bucket.name; }

  // Objects that a removal which failed part way may have left.
  static void Unsure(Bucket& bucket) {
    for (auto& [name, object] : bucket.objects) object.sure = false;
  }

  void Create(Bucket& bucket) {
    char args[5120] = {};
    char error[fs::kObjectStoreErrorLen + 1] = {};
    int err = 0;
    {
      Timed timed(slot_, "creation of " + What(bucket));
      err = client_->createS3Bucket(nullptr, bucket.name.c_str(), kDomain, kAccount, kAccountId,
                                    false, kOwner, nullptr, args, sizeof(args), error);
    }
    ++run_.creates;
    if (err == 0) {
      bucket.known = Known::kThere;
      return;
    }
    if (err == EEXIST) {
      // Made by an earlier creation that failed, or by an earlier try of this one whose answer
      // was lost; the lookups tell whether it is there.
      if (bucket.known == Known::kGone) ++run_.lostSuccesses;
      bucket.known = Known::kThere;
      return;
    }
    run_.Refused("bucket creation", err);
    if (bucket.known == Known::kGone) bucket.known = Known::kEither;
  }

  void Remove(Bucket& bucket) {
    char error[fs::kObjectStoreErrorLen + 1] = {};
    int err = 0;
    {
      Timed timed(slot_, "removal of " + What(bucket));
      err = client_->removeS3Bucket(bucket.name.c_str(), kDomain, error);
    }
    ++run_.removes;
    if (err == 0) {
      if (bucket.known == Known::kGone) {
        return run_.Fail("removal of " + What(bucket) + ", which must be gone, removed it");
      }
      bucket.known = Known::kGone;
      bucket.objects.clear();
      if (run_.cluster.Exists(Directory(bucket))) {
        run_.Fail("removal of " + What(bucket) + " left its directory, holding " +
                  std::to_string(run_.cluster.List(Directory(bucket)).size()) + " entries");
      }
      return;
    }
    if (err == ENOENT) {
      // ZIVU did not know it: a try whose answer was lost may have had ZIVU forget it and left
      // its directory.
      if (bucket.known == Known::kThere) ++run_.lostSuccesses;
      bucket.known = Known::kGone;
      Unsure(bucket);
      return;
    }
    run_.Refused("bucket removal", err);
    if (bucket.known == Known::kThere) bucket.known = Known::kEither;
    Unsure(bucket);
  }

  // An object put into a bucket that must be there, as the object gateway writes it.
  void Put(Bucket& bucket) {
    if (bucket.known != Known::kThere) return;
    const std::string name = "o" + std::to_string(Uniform(0, kObjectsPerBucket - 1));
    std::string bytes = Bytes();
    run_.cluster.Put(Directory(bucket) + "/" + name, bytes);
    bucket.objects[name] = {std::move(bytes), true};
    ++run_.puts;
  }

  void Lookup(Bucket& bucket) {
    fs::S3LookupBucketResponse reply;
    int err = 0;
    {
      Timed timed(slot_, "lookup of " + What(bucket));
      err = client_->lookupBucket(kDomain, bucket.name.c_str(), &reply);
    }
    ++run_.lookups;
    if (err != 0) return run_.Refused("bucket lookup", err);
    if (reply.status() != 0 && reply.status() != ENOENT) {
      return run_.Refused("bucket lookup", reply.status());
    }
    const Known found = reply.status() == 0 ? Known::kThere : Known::kGone;
    if (bucket.known != Known::kEither && bucket.known != found) {
      return run_.Fail("lookup of " + What(bucket) + " found it " + Name(found) +
                       " where it must be " + Name(bucket.known));
    }
    if (found == Known::kGone) return;
    const fs::S3BucketProperties& props = reply.bucketprops();
    if (props.accountname() != kAccount || props.owneruid() != kOwner) {
      return run_.Fail("lookup of " + What(bucket) + " gave account " + props.accountname() +
                       " and owner " + std::to_string(props.owneruid()));
    }
    if (!run_.cluster.Exists(Directory(bucket))) {
      return run_.Fail("lookup of " + What(bucket) + " found it, but it has no directory");
    }
    if (props.bucketdirfid().SerializeAsString() !=
        run_.cluster.Stat(Directory(bucket)).fid.SerializeAsString()) {
      run_.Fail("lookup of " + What(bucket) + " names a directory other than its own");
    }
  }

  // What a bucket that must be there holds: its tables, every object it must hold and perhaps
  // those a failed removal left, each with the bytes last put.
  void Read(Bucket& bucket) {
    if (bucket.known != Known::kThere) return;
    ++run_.reads;
    const std::string dir = Directory(bucket);
    if (!run_.cluster.Exists(dir)) {
      return run_.Fail(What(bucket) + ", which must be there, has no directory");
    }
    const std::vector<std::string> entries = run_.cluster.List(dir);
    const std::set<std::string> present(entries.begin(), entries.end());
    for (const std::string& table : kTables) {
      if (!present.contains(table)) return run_.Fail(What(bucket) + " lacks its table " + table);
    }
    for (const std::string& entry : present) {
      if (kTables.contains(entry)) continue;
      const auto object = bucket.objects.find(entry);
      if (object == bucket.objects.end()) {
        return run_.Fail(What(bucket) + " holds " + entry + ", which was never put in it");
      }
      const std::string bytes = run_.cluster.Get(dir + "/" + entry);
      if (bytes != object->second.bytes) {
        return run_.Fail("object " + entry + " of " + What(bucket) + " holds " +
                         std::to_string(bytes.size()) + " bytes that differ from the " +
                         std::to_string(object->second.bytes.size()) + " put");
      }
    }
    for (const auto& [name, object] : bucket.objects) {
      if (object.sure && !present.contains(name)) {
        return run_.Fail("object " + name + " of " + What(bucket) + " is gone");
      }
    }
  }

  // Makes the worker's account when it must or may be gone, else removes it.
  void Account() {
    if (account_known_ == Known::kThere) return RemoveAccount();
    fs::S3AccountProperties props;
    props.mutable_storageclassprops()->set_desiredrepl(3);
    char args[5120] = {};
    char error[fs::kObjectStoreErrorLen + 1] = {};
    int err = 0;
    {
      Timed timed(slot_, "creation of account " + account_);
      err = client_->createS3Account(kDomain, account_.c_str(), props, args, sizeof(args), error);
    }
    ++run_.accounts;
    if (err == 0) {
      account_known_ = Known::kThere;
      return;
    }
    // A removal that failed part way leaves the account in removal, which no creation takes up.
    if (err == EEXIST && account_known_ == Known::kGone) {
      return run_.Fail("creation of account " + account_ + ", which must be gone, found it (" +
                       error + ")");
    }
    run_.Refused("account creation", err);
    account_known_ = Known::kEither;
  }

  void RemoveAccount() {
    char args[5120] = {};
    char error[fs::kObjectStoreErrorLen + 1] = {};
    int err = 0;
    {
      Timed timed(slot_, "removal of account " + account_);
      err = client_->deleteS3Account(kDomain, account_.c_str(), args, sizeof(args), error);
    }
    ++run_.accounts;
    if (err == 0 || err == ENOENT) {
      const Known found = err == 0 ? Known::kThere : Known::kGone;
      if (account_known_ != Known::kEither && account_known_ != found) {
        if (run_.healthy || found == Known::kThere) {
          return run_.Fail("removal of account " + account_ + " found it " + Name(found) +
                           " where it must be " + Name(account_known_));
        }
        ++run_.lostSuccesses;  // A try whose answer was lost removed it.
      }
      account_known_ = Known::kGone;
      return;
    }
    run_.Refused("account removal", err);
    account_known_ = Known::kEither;
  }

  ObjectStoreRun& run_;
  fs::VekClient* client_;
  const int index_;
  const std::string account_;
  std::mt19937_64 random_;
  Slot slot_;
  std::vector<Bucket> buckets_;
  Known account_known_ = Known::kGone;
};

}  // namespace

SoakResult RunObjectStoreSoak(const SoakOptions& options) {
  fs::MiniCluster cluster({.zivus = 2, .secure = options.secure});
  SoakResult result;
  ObjectStoreRun run(options, cluster);
  std::optional<fs::VolumeHost> host;
  std::optional<fs::TestClient> client;
  try {
    host.emplace(cluster);
    client.emplace(cluster);
  } catch (const std::exception& e) {
    result.failures.push_back(std::string("start: ") + e.what());
    return result;
  }
  {
    fs::S3AccountProperties props;
    props.mutable_storageclassprops()->set_desiredrepl(3);
    char args[5120] = {};
    char error[fs::kObjectStoreErrorLen + 1] = {};
    if (const int err =
            (*client)->createS3Account(kDomain, kAccount, props, args, sizeof(args), error);
        err != 0) {
      result.failures.push_back(Describe(std::string("account: ") + error, err));
      return result;
    }
  }
  std::vector<std::unique_ptr<BucketWorker>> workers;
  std::vector<Slot*> slots;
  for (int i = 0; i < options.workers; ++i) {
    workers.push_back(std::make_unique<BucketWorker>(run, i, client->get()));
    slots.push_back(&workers.back()->slot());
  }
  Clock::time_point until;
  Clock::time_point worked;
  uint64_t faults = 0;
  std::string faultSummary;
  {
    Watchdog watchdog(run, slots);
    for (size_t i = 0; i < workers.size(); ++i) {
      workers[i]->Begin(i == 0 && options.plantLostBucket);
    }
    const Holdings start = Count();

    Chaos chaos(cluster, {.seed = options.seed,
                          .objectStore = true,
                          .spared = {"hoststats"},
                          .record = options.record,
                          .replay = options.replay});
    chaos.Start();
    until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(options.seconds));
    std::vector<std::thread> threads;
    if (!run.failed()) {
      for (auto& worker : workers) threads.emplace_back([&worker, until] { worker->Work(until); });
    }
    std::this_thread::sleep_until(until);
    chaos.Stop();
    // The faults' end takes every rule, the stand-in's answers with them.
    host->Serve();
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
      std::to_string(result.operations) + " operations (" + std::to_string(run.creates.load()) +
      " creations, " + std::to_string(run.removes.load()) + " removals and " +
      std::to_string(run.lookups.load()) + " lookups of buckets, " +
      std::to_string(run.puts.load()) + " objects put, " + std::to_string(run.reads.load()) +
      " buckets read, " + std::to_string(run.accounts.load()) + " account calls, " +
      std::to_string(cluster.Count(kLookup)) + " lookup calls), " + faultSummary +
      "; failed calls:" + run.Refusals() + "; work ended " + Seconds(worked - until) +
      " s late, the longest call took " + Seconds(longest.first) + " s (" + longest.second + ")";
  result.failures = run.failures();
  workers.clear();
  return result;
}

}  // namespace vekt::soak
