// The file server: key-value stores.
#include "minicluster/services/replies.h"
#include "minicluster/services/services.h"
#include "minicluster/store/keys.h"

namespace vekt::fs::minicluster {
namespace {

// Creates, changes, looks up and scans key-value stores, each an inode whose entries lie in the
// transaction under keys derived from its fid. An entry is reached in two steps: OpenKvStore
// checks the inode and the caller's permission, then EntryKey checks the key and builds the one it
// is stored under. Both batch calls hand their mutations one by one to Apply, which keeps the
// store's entry count in step.
constexpr int kEntriesPerPage = 100;

// The permission demanded follows the access of the running call, so one opener serves readers and
// writers alike. A table shares the type FTKvstore and is told apart, and refused, by its subtype.
Inode OpenKvStore(Call& call, const FidMsg& fid) {
  const Inode store = call.Target(fid);
  Require(store.attr().type() == FTKvstore && store.attr().subtype() != FSTKvTable, EINVAL);
  RequirePermission(call.caller, store, call.access == Access::kRead ? kMayRead : kMayWrite);
  return store;
}

std::string EntryKey(const Inode& store, const KvStoreKey& key) {
  Require(key.type() != InvalidKey, EINVAL);
  // A store without a key type takes keys of any valid type, even mixed; one with a key type
  // refuses all others.
  Require(!store.attr().has_keytype() || key.type() == store.attr().keytype(), EINVAL);
  if (key.type() == VarKey) return KeyOf(store.fid(), Facet::kKv, key.varkey());
  return KeyOf(store.fid(), Facet::kKv, key.type() == UintKey ? key.intkey() : key.longkey());
}

void CreateKvStore(Call& call, const CreateKvstoreRequest& request, CreateKvstoreResponse& reply) {
  Inode directory = call.Target(request.parent());
  // A taken name does not end the call: the existing fid goes into the reply, MakeEntry still
  // runs, and if it succeeds its fid replaces this one.
  if (const auto existing = Lookup(call.txn, call.caller, directory, request.name())) {
    *reply.mutable_child() = existing->fid();
  }
  const Inode store =
      MakeEntry(call.txn, call.caller, directory, request.name(), FTKvstore, request.sattr());
  *reply.mutable_child() = store.fid();
}

// A store's size is the number of entries it holds.
void CountEntries(Call& call, Inode store, int change) {
  store.mutable_attr()->set_size(store.attr().size() + change);
  Save(call.txn, store);
}

void Apply(Call& call, const KvMutationMsg& mutation) {
  if (mutation.setop()) {
    Require(mutation.has_kvsetmsg(), EINVAL);
    const KvSetMsg& set = mutation.kvsetmsg();
    KvMsg entry;
    *entry.mutable_key() = set.key();
    entry.set_value(set.value());
    // Loaded anew for each mutation: two new keys in one batch take a size of 5 to 6 and then to
    // 7, which an inode kept from before the batch would miss.
    const Inode store = OpenKvStore(call, set.fid());
    const std::string key = EntryKey(store, set.key());
    // Asked before the save, after which the key would be found in any case. Overwriting an entry
    // leaves the size as it is.
    const bool fresh = !call.txn.Get(key).has_value();
    call.txn.Save(key, entry);
    if (fresh) CountEntries(call, store, 1);
  } else {
    Require(mutation.has_kvdeletemsg(), EINVAL);
    const KvDeleteMsg& removal = mutation.kvdeletemsg();
    const Inode store = OpenKvStore(call, removal.fid());
    Require(call.txn.Erase(EntryKey(store, removal.key())), ENOENT);
    CountEntries(call, store, -1);
  }
}

void Mutate(Call& call, const KvStoreMultiopRequest& request, KvStoreMultiopResponse&) {
  Require(request.containermsg().empty(), EOPNOTSUPP);
  for (const KvMutationMsg& mutation : request.kvmutationmsg()) Apply(call, mutation);
}

// The refusal of one mutation undoes the others, and names it.
void MutateAll(Call& call, const KvStoreMultiOpDBRequest& request,
               KvStoreMultiOpDBResponse& reply) {
  for (int i = 0; i < request.kvmutationmsg_size(); ++i) {
    try {
      Apply(call, request.kvmutationmsg(i));
    } catch (const Refusal&) {
      // Counted from zero: if the second of three mutations is refused, this is 1.
      reply.set_failedindex(static_cast<uint32_t>(i));
      throw;
    }
  }
}

void LookupKey(Call& call, const KvstoreLookupRequest& request, KvstoreLookupResponse& reply) {
  const Inode store = OpenKvStore(call, request.fid());
  reply.set_value(call.txn.Load<KvMsg>(EntryKey(store, request.key()), ENOENT).value());
}

// Both ends of the range belong to it. A page cut short says so three ways: ENOSPC, `hasmore` and
// the next key as its cookie; the last page has none of them.
void ScanKeys(Call& call, const KvstoreScanRequest& request, KvstoreScanResponse& reply) {
  const Inode store = OpenKvStore(call, request.fid());
  // A bound that is not given stays empty; for the end, that switches off the check in `collect`.
  const std::string first = request.has_startkey() ? EntryKey(store, request.startkey()) : "";
  const std::string last = request.has_endkey() ? EntryKey(store, request.endkey()) : "";
  reply.set_hasmore(false);
  const auto collect = [&](std::string_view key, std::string_view value) {
    if (!last.empty() && key > last) return false;
    auto entry = Txn::Parse<KvMsg>(value);
    // Reached only when a further entry within the range turns up: exactly 100 matches are a
    // complete page, while a 101st is left out and lends its key as the cookie. Since a range
    // includes its start, a scan from the cookie begins with that very entry. The status is set,
    // not thrown as a Refusal, so the entries collected stay in the reply.
    if (reply.kvmsg_size() == kEntriesPerPage) {
      reply.set_status(ENOSPC);
      reply.set_hasmore(true);
      *reply.mutable_cookie() = entry.key();
      return false;
    }
    if (request.keysonly()) entry.clear_value();
    *reply.add_kvmsg() = std::move(entry);
    return true;
  };
  call.txn.Scan(KeyOf(store.fid(), Facet::kKv), collect, first);
}

}  // namespace

void AddKvProcedures(Program& program) {
  program.Add(CreateKvstoreProc, Access::kUpdate, CreateKvStore);
  program.Add(KvMultiopProc, Access::kUpdate, Mutate);
  program.Add(KvstoreLookupProc, Access::kRead, LookupKey);
  program.Add(KvstoreScanProc, Access::kRead, ScanKeys);
  program.Add(KvStoreMultiOpDBProc, Access::kUpdate, MutateAll);
}

}  // namespace vekt::fs::minicluster
