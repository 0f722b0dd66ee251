// ZIVU's object-store program: accounts in two phases and the buckets that file servers complete;
// and the two requests of ZIVU itself that place buckets and list an account's volumes.
//
// Where an account's buckets go: a volume of its own, one for each kind of bucket (plain, WORM,
// inline erasure-coded), named and mounted after the account. ZIVU answers ENOENT with the
// properties to make it with until it exists.
#include <algorithm>

#include "minicluster/model/catalog.h"
#include "minicluster/model/inodes.h"
#include "minicluster/model/tree.h"
#include "minicluster/services/services.h"
#include "minicluster/store/keys.h"
#include "proto/zivuobjectstore.pb.h"
#include "proto/zivus3server.pb.h"

namespace vekt::fs::minicluster {
namespace {

// A page of an account's volume list, small so that a test needs few to see more than one.
constexpr int kVolumesPerPage = 4;

std::string AccountKey(std::string_view domain, std::string_view name) {
  return KeyIn(Table::kS3Account, domain, std::string_view("\0", 1), name);
}

std::string BucketKey(std::string_view domain, std::string_view bucket) {
  return KeyIn(Table::kS3Bucket, domain, std::string_view("\0", 1), bucket);
}

std::vector<S3AccountRecord> AllAccounts(const Txn& txn) {
  return txn.LoadAll<S3AccountRecord>(KeyIn(Table::kS3Account));
}

std::optional<S3AccountRecord> AccountById(const Txn& txn, int32_t id) {
  for (S3AccountRecord& account : AllAccounts(txn)) {
    if (account.id() == id) return std::move(account);
  }
  return std::nullopt;
}

void Save(Txn& txn, const S3AccountRecord& account) {
  txn.Save(AccountKey(account.domain(), account.name()), account);
}

// The names that the object store's defaults give, read once. A message's default string is
// made at its first read and published in a way that the thread sanitizer cannot follow, so two
// workers reading one for the first time at once were reported as a race.
struct DefaultNames {
  std::string accountRootVolume, bucketVolume, pathDomain, pathAccount, pathBucket;
};

const DefaultNames& Names() {
  static const DefaultNames names = [] {
    const VektClusterS3Defaults defaults;
    return DefaultNames{.accountRootVolume = defaults.accountrootvolprefix(),
                        .bucketVolume = defaults.s3bucketvolnameaccountprefix(),
                        .pathDomain = defaults.s3bucketvolpathdomainprefix(),
                        .pathAccount = defaults.s3bucketvolpathaccountprefix(),
                        .pathBucket = defaults.s3bucketvolpathbucketprefix()};
  }();
  return names;
}

std::string RootVolumeOf(int32_t id) { return Names().accountRootVolume + std::to_string(id); }

std::string BucketVolumePrefix(int32_t id) { return Names().bucketVolume + std::to_string(id); }

// Whether `volume` belongs to account `id`: its root volume or one of its bucket volumes.
bool OfAccount(std::string_view volume, int32_t id) {
  if (volume == RootVolumeOf(id)) return true;
  const std::string prefix = BucketVolumePrefix(id);
  return volume.starts_with(prefix) &&
         (volume.size() == prefix.size() || volume[prefix.size()] == '.');
}

std::optional<VolumeRecord> FindVolume(const Txn& txn, std::string_view name) {
  for (VolumeRecord& volume : AllVolumes(txn)) {
    if (volume.name() == name) return std::move(volume);
  }
  return std::nullopt;
}

zivu::AeObjectStoreProperties PropertiesFor(std::string_view domain, std::string_view name,
                                            const S3StorageClassProps& storage) {
  zivu::AeObjectStoreProperties props;
  props.set_domainname(std::string(domain));
  props.set_accountname(std::string(name));
  if (storage.has_labelname()) props.set_labelname(storage.labelname());
  if (storage.has_metalabelname()) props.set_metalabelname(storage.metalabelname());
  if (storage.has_eclabelname()) props.set_eclabelname(storage.eclabelname());
  if (storage.has_minrepl()) props.set_minreplication(storage.minrepl());
  if (storage.has_desiredrepl()) props.set_desiredreplication(storage.desiredrepl());
  if (storage.has_numecdatacolumns()) props.set_numecdatacolumns(storage.numecdatacolumns());
  if (storage.has_numecparitycolumns()) props.set_numecparitycolumns(storage.numecparitycolumns());
  if (storage.has_numeclocalparitycolumns()) {
    props.set_numeclocalparitycolumns(storage.numeclocalparitycolumns());
  }
  if (storage.has_dareenabled()) props.set_dareenabled(storage.dareenabled());
  if (storage.has_topology()) props.set_topology(storage.topology());
  if (storage.has_ectopology()) props.set_ectopology(storage.ectopology());
  return props;
}

// A second init of an account that was never confirmed takes it up again, with the same id.
void CreateInit(Call& call, const S3AccountCreateInitRequest& request,
                S3AccountCreateInitResponse& reply) {
  Require(!request.domainname().empty() && !request.accountname().empty(), EINVAL);
  const std::string key = AccountKey(request.domainname(), request.accountname());
  std::optional<S3AccountRecord> account = call.txn.Find<S3AccountRecord>(key);
  if (account) {
    Require(!account->confirmed() && !account->removing(), EEXIST);
  } else {
    ClusterRecord cluster = LoadCluster(call.txn);
    account.emplace();
    account->set_domain(request.domainname());
    account->set_name(request.accountname());
    account->set_id(cluster.nextaccount());
    cluster.set_nextaccount(cluster.nextaccount() + 1);
    Save(call.txn, cluster);
  }
  account->set_accountprops(request.accountprops().SerializeAsString());
  const zivu::AeObjectStoreProperties props = PropertiesFor(
      request.domainname(), request.accountname(), request.accountprops().storageclassprops());
  account->set_aeprops(props.SerializeAsString());
  Save(call.txn, *account);
  reply.set_accountid(account->id());
  *reply.mutable_aeprops() = props;
}

// Only once the account's storage is there.
void CreateConfirm(Call& call, const S3AccountCreateConfirmRequest& request,
                   S3AccountCreateConfirmResponse& reply) {
  auto account =
      call.txn.Find<S3AccountRecord>(AccountKey(request.domainname(), request.accountname()));
  Require(account.has_value() && !account->removing(), EINVAL);
  if (!FindVolume(call.txn, RootVolumeOf(account->id()))) {
    reply.set_errstring("the account has no root volume");
    throw Refusal{EINVAL};
  }
  account->set_confirmed(true);
  Save(call.txn, *account);
}

void RemoveInit(Call& call, const S3AccountRemoveInitRequest& request,
                S3AccountRemoveInitResponse& reply) {
  auto account =
      call.txn.Find<S3AccountRecord>(AccountKey(request.domainname(), request.accountname()));
  Require(account.has_value(), ENOENT);
  account->set_removing(true);
  Save(call.txn, *account);
  reply.set_accountid(account->id());
}

// Only once every volume of the account is gone; its buckets go with it.
void RemoveConfirm(Call& call, const S3AccountRemoveConfirmRequest& request,
                   S3AccountRemoveConfirmResponse&) {
  const auto account = AccountById(call.txn, request.accountid());
  Require(account.has_value(), ENOENT);
  Require(account->removing(), EINVAL);
  for (const VolumeRecord& volume : AllVolumes(call.txn)) {
    Require(!OfAccount(volume.name(), account->id()), EBUSY);
  }
  for (const S3BucketRecord& bucket :
       call.txn.LoadAll<S3BucketRecord>(KeyIn(Table::kS3Bucket, account->domain()))) {
    if (bucket.domain() == account->domain() && bucket.account() == account->name()) {
      call.txn.Erase(BucketKey(bucket.domain(), bucket.name()));
    }
  }
  call.txn.Erase(AccountKey(account->domain(), account->name()));
}

void LookupBucket(Call& call, const S3LookupBucketRequest& request, S3LookupBucketResponse& reply) {
  const auto bucket =
      call.txn.Find<S3BucketRecord>(BucketKey(request.domainname(), request.bucketname()));
  Require(bucket.has_value(), ENOENT);
  S3BucketProperties& props = *reply.mutable_bucketprops();
  props.ParseFromString(bucket->props());
  props.set_accountname(bucket->account());
}

void RemoveBucket(Call& call, const S3RemoveBucketRequest& request, S3RemoveBucketResponse&) {
  const std::string key = BucketKey(request.domainname(), request.bucketname());
  const auto bucket = call.txn.Find<S3BucketRecord>(key);
  Require(bucket.has_value(), ENOENT);
  Require(bucket->account() == request.accountname(), EPERM);
  call.txn.Erase(key);
}

void LocateBucket(Call& call, const zivu::GetBucketCreateLocationRequest& request,
                  zivu::GetBucketCreateLocationResponse& reply) {
  std::optional<S3AccountRecord> account;
  for (S3AccountRecord& candidate : AllAccounts(call.txn)) {
    if (candidate.domain() == request.domainname() && candidate.id() == request.accountid()) {
      account = std::move(candidate);
    }
  }
  if (!account || !account->confirmed() || account->removing()) {
    reply.set_errmsg("no such account");
    throw Refusal{EINVAL};
  }
  const bool inline_ =
      request.ecbuckettype() == zivu::GetBucketCreateLocationRequest_ECBucketType_INLINE_EC;
  const std::string name = BucketVolumePrefix(account->id()) +
                           (request.needsworm() ? ".worm" : "") + (inline_ ? ".iec" : "");
  const DefaultNames& names = Names();
  reply.set_volumename(name);
  reply.set_volumepath(names.pathDomain + account->domain() + names.pathAccount +
                       std::to_string(account->id()) + names.pathBucket + name);
  reply.set_isinlineec(inline_);
  if (FindVolume(call.txn, name)) return;
  reply.mutable_aeproperties()->ParseFromString(account->aeprops());
  reply.set_status(ENOENT);
}

void ListAccountVolumes(Call& call, const zivu::AeLookupVolumeListRequest& request,
                        zivu::AeLookupVolumeListResponse& reply) {
  const int32_t id = request.key().objectstoreaccountid();
  Require(AccountById(call.txn, id).has_value(), ENOENT);
  for (const VolumeRecord& volume : AllVolumes(call.txn)) {
    if (!OfAccount(volume.name(), id)) continue;
    if (reply.volprops_size() == kVolumesPerPage) return reply.set_hasmore(true);
    zivu::VolumeProperties& props = *reply.add_volprops();
    props.set_volumename(volume.name());
    props.set_mounted(volume.has_mountpoint());
    if (volume.name() == RootVolumeOf(id)) props.set_iss3accountsroot(true);
  }
}

}  // namespace

// The finish names the account but not its domain, which the parent's volume tells: an account's
// root volume and the volumes of its buckets are named after its id. A finish that names no
// account, from a caller that knew only the id with which ZIVU placed the bucket, is the account's
// of that volume. A parent elsewhere, which the caller named, is taken for the account of the name
// if there is only one.
void RecordBucket(Call& call, const S3BucketCreateFinishRequest& request,
                  S3BucketCreateFinishResponse& reply) {
  const auto refuse = [&reply](const std::string& reason) {
    reply.set_errstring(reason);
    throw Refusal{EINVAL};
  };
  const std::string volume = VolumeOf(call.txn, request.parentfid().cid()).name();
  const bool byVolume = request.accountname().empty();
  std::vector<S3AccountRecord> named;
  for (S3AccountRecord& candidate : AllAccounts(call.txn)) {
    const bool chosen =
        byVolume ? OfAccount(volume, candidate.id()) : candidate.name() == request.accountname();
    if (chosen && candidate.confirmed()) named.push_back(std::move(candidate));
  }
  const auto owner = std::ranges::find_if(
      named, [&volume](const S3AccountRecord& account) { return OfAccount(volume, account.id()); });
  if (named.empty() && byVolume) {
    refuse("the finish names no account, and the parent's volume is no confirmed account's");
  }
  if (named.empty()) refuse("no confirmed account " + request.accountname());
  if (owner == named.end() && named.size() > 1) {
    refuse("account " + request.accountname() +
           " is in more than one domain, and the parent's volume is none of theirs");
  }
  const S3AccountRecord& account = owner != named.end() ? *owner : named.front();
  const std::string key = BucketKey(account.domain(), request.bucketname());
  if (call.txn.Find<S3BucketRecord>(key)) throw Refusal{EEXIST};
  S3BucketRecord bucket;
  bucket.set_domain(account.domain());
  bucket.set_account(account.name());
  bucket.set_name(request.bucketname());
  bucket.set_props(request.bucketprops().SerializeAsString());
  call.txn.Save(key, bucket);
}

void AddObjectStoreProcedures(Program& program) {
  program.Add(S3RemoveBucketProc, Access::kUpdate, RemoveBucket);
  program.Add(S3LookupBucketProc, Access::kRead, LookupBucket);
  program.Add(S3AccountCreateInitProc, Access::kUpdate, CreateInit);
  program.Add(S3AccountCreateConfirmProc, Access::kUpdate, CreateConfirm);
  program.Add(S3AccountRemoveInitProc, Access::kUpdate, RemoveInit);
  program.Add(S3AccountRemoveConfirmProc, Access::kUpdate, RemoveConfirm);
}

void AddObjectStoreLocationProcedures(Program& program) {
  program.Add(zivu::GetBucketCreateLocationProc, Access::kRead, LocateBucket);
  program.Add(zivu::AeLookupVolumeListProc, Access::kRead, ListAccountVolumes);
}

}  // namespace vekt::fs::minicluster
