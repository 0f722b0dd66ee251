/*
 * Finds or makes one key-value store by path, then turns inserts, lookups and deletes into
 * requests addressed to its fid. Init fills the members and sets kvInited_ last; the key
 * operations test that flag first, and DeleteKv clears it. A blocking call sends and waits on the
 * client directly, while an asynchronous one builds its request in the caller's work area and ends
 * in InsertDone, DeleteDone or LookupDone, which call the caller back. The waiting forms wrap the
 * asynchronous ones with a work area on their own stack. In all of them a transport error takes
 * precedence over the status in the reply.
 */
#include "kv/kv_table.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/cpu_queue.h"
#include "base/sync_wrapper.h"
#include "client/vek_client.h"
#include "kv/kv_keys.h"
#include "kv/kv_messages.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Traces print the path with %s, and it is still null when a call is refused before Init has built
// it.
const char* OrNil(const char* text) { return text != nullptr ? text : "(nil)"; }

// The copy comes from malloc, which is why Replace can free it; it is null when memory runs out.
char* CopyOf(const char* text) { return strdup(text); }

// Takes ownership of `fresh`, which must not be the pointer already kept, since that one is freed
// first. Freeing null does nothing, so the first assignment needs no special case.
void Replace(char** kept, char* fresh) {
  free(*kept);
  *kept = fresh;
}

// The fid of whatever `path` names, with no hold kept on it.
int FidOfPath(VekClient* client, const char* path, Fid* fid) {
  // The reference lasts only for this function, so callers keep a plain fid; `fid` is left as it
  // was when the open fails.
  InodeRef inode;
  const int err = client->Open(path, &inode, {.failIfNotRegular = false});
  if (err == 0) *fid = inode->primaryFid();
  return err;
}

// A waiting form on a dispatch or RPC thread would wait for its own queue.
bool MayWait() {
  // Only queue id 0 may block; any other id means the thread serves a queue that may have to
  // deliver the very answer awaited.
  if (GetMyQid() == 0) return true;
  VEKT_TRACE(KVTable, Err, "A waiting key-value call on dispatch queue %u is refused", GetMyQid());
  return false;
}

}  // namespace

// Every trace of a table names its store.
#define KV_TRACE(level, format, ...) \
  VEKT_TRACE(KVTable, level, format, OrNil(kvPath_), VEKT_FID(kvFid_) __VA_OPT__(, ) __VA_ARGS__)

KVTable<unsigned int>::~KVTable() { Forget(); }

// Frees the three strings and leaves them null, so running it again is harmless. It does not touch
// kvInited_ or the fids.
void KVTable<unsigned int>::Forget() {
  Replace(&kvDir_, nullptr);
  Replace(&kvName_, nullptr);
  Replace(&kvPath_, nullptr);
}

// Members are filled in step by step, so a failed Init leaves some of them set but kvInited_
// false. It can then be called again: the strings are replaced, not leaked, and the same holds
// after DeleteKv.
int KVTable<unsigned int>::Init(VekClient* vekClient, const char* kvDir, const char* kvName,
                                FSKeyType keyType, const CredentialsMsg* creds,
                                RpcEventQueue* eventQueue) {
  if (kvInited_) {
    KV_TRACE(Err, "KvTable:%s, KvFid:%llu.%llu.%llu, Kv store already initialized");
    return EEXIST;
  }
  if (vekClient == nullptr) return EINVAL;
  vekClient_ = vekClient;
  if (creds != nullptr) {
    creds_ = *creds;
  } else {
    // An earlier Init that failed, or a deleted store, may have left credentials here.
    creds_.Clear();
  }
  if (kvDir == nullptr || *kvDir == '\0') {
    VEKT_TRACE(KVTable, Err, "Kv store directory name cannot be empty");
    return EINVAL;
  }
  Replace(&kvDir_, CopyOf(kvDir));
  // The parent's fid is needed later both to create the store and to unlink it.
  if (const int err = FidOfPath(vekClient_, kvDir_, &parentFid_); err == ENOENT) {
    VEKT_TRACE(KVTable, Err, "Kv store parent directory does not exists, directory:%s", kvDir_);
    return ENOENT;
  } else if (err != 0) {
    VEKT_TRACE(KVTable, Err,
               "Could not figure out kv store directory presence, directory:%s, err:%d", kvDir_,
               err);
    return err;
  }
  if (kvName == nullptr || *kvName == '\0') {
    VEKT_TRACE(KVTable, Err, "Kv store name cannot be empty");
    return EINVAL;
  }
  Replace(&kvName_, CopyOf(kvName));
  // The 2 is for the slash and the terminating zero: "/a" and "kv" need 2 + 2 + 2 = 6 bytes for
  // "/a/kv".
  const size_t pathSize = strlen(kvDir_) + strlen(kvName_) + 2;
  char* path = static_cast<char*>(malloc(pathSize));
  if (path == nullptr) return ENOMEM;
  snprintf(path, pathSize, "%s%c%s", kvDir_, '/', kvName_);
  Replace(&kvPath_, path);
  // Checked before the store is looked up, so an unsupported key type never creates one.
  if (keyType != UintKey && keyType != LongKey) {
    KV_TRACE(Err,
             "KvTable:%s, KvFid:%llu.%llu.%llu, Only key type UintKey and UintKey is supported");
    return EINVAL;
  }
  keyType_ = keyType;

  // Any lookup error leads to an attempt to create, not just ENOENT. On success kvFid_ is already
  // filled in and the key type asked for is not compared with the store's.
  if (FidOfPath(vekClient_, kvPath_, &kvFid_) != 0) {
    VEKT_TRACE(KVTable, Info,
               "Kv store does not exists, will create one under directory:%s with name:%s", kvDir_,
               kvName_);
    VekClntFileAttr fattr;
    // Decimal, as every store of this kind has always been made.
    fattr.mode = 660;
    fattr.keytype = keyType_;
    Fid child;
    // Another client may make the store between the lookup above and this call. The EEXIST that
    // results counts as success once a fid is known, either from the reply or from a second
    // lookup.
    int err = vekClient_->CreateKvStore(parentFid_, kvName_, fattr, &child);
    if (err == EEXIST) {
      KV_TRACE(Info, "KvTable:%s, KvFid:%llu.%llu.%llu, kvstore already exists");
      // A server that refuses without naming what holds the name leaves it to be looked up.
      err = child != Fid() ? 0 : FidOfPath(vekClient_, kvPath_, &child) == 0 ? 0 : EEXIST;
    }
    if (err != 0) {
      KV_TRACE(Err, "KvTable:%s, KvFid:%llu.%llu.%llu, create kvstore failed, err:%d", err);
      return err;
    }
    // Set only now, so a failed create leaves no half-known fid in the table.
    kvFid_ = child;
  }
  // The queue may be null: the blocking forms do not use it, and RefusesAsync turns the others
  // away.
  eventQueue_ = eventQueue;
  kvInited_ = true;
  KV_TRACE(Info, "KvTable:%s, KvFid:%llu.%llu.%llu, kvstore successfully initialized");
  return 0;
}

// Opens the path for its fid, then asks for the attributes of that fid; a size of 0 means empty.
// On any error `*empty` is not written, so callers must check the result first.
int KVTable<unsigned int>::IsEmpty(VekClient* vekClient, const char* kvDir, const char* kvName,
                                   bool* empty) {
  if (vekClient == nullptr || kvDir == nullptr || kvName == nullptr || empty == nullptr) {
    return EINVAL;
  }
  char path[MaxPathSize];
  snprintf(path, sizeof(path), "%s/%s", kvDir, kvName);
  Fid fid;
  if (const int err = FidOfPath(vekClient, path, &fid); err != 0) {
    VEKT_TRACE(KVTable, Info, "Kv store:%s at path: %s does not exist, err: %d", kvName, kvDir,
               err);
    return err;
  }
  VekClntFileAttr fattr;
  if (const int err = vekClient->GetAttr(fid, &fattr, {.isTable = true}); err != 0) {
    VEKT_TRACE(KVTable, Err, "filesize: %d, store: %s at %s", static_cast<int>(fattr.fileSize),
               kvName, kvDir);
    return err;
  }
  *empty = fattr.fileSize == 0;
  return 0;
}

int KVTable<unsigned int>::GetKVFid(FidMsg* kvFid) const {
  if (!kvInited_) {
    KV_TRACE(Err,
             "KvTable:%s, KvFid:%llu.%llu.%llu, kv table not initialized, operation not allowed "
             "without initization");
    return EINVAL;
  }
  kvFid_.CopyTo(kvFid);
  return 0;
}

int KVTable<unsigned int>::GetKvPath(char** kvPath) const {
  if (!kvInited_) {
    KV_TRACE(Err,
             "KvTable:%s, KvFid:%llu.%llu.%llu, kv table not initialized, operation not allowed "
             "without initization");
    return EINVAL;
  }
  *kvPath = CopyOf(kvPath_);
  return *kvPath != nullptr ? 0 : ENOMEM;
}

// Only a successful unlink ends the use of the table; after a failure it stays initialised and the
// call can be repeated. The cached parent directory is dropped either way.
int KVTable<unsigned int>::DeleteKv() {
  if (!kvInited_) {
    KV_TRACE(Err,
             "KvTable:%s, KvFid:%llu.%llu.%llu, kv table not initialized, operation not allowed "
             "without initization");
    return EINVAL;
  }
  const int err = vekClient_->Unlink(parentFid_, kvName_);
  if (err == 0) kvInited_ = false;
  vekClient_->InvalidateInode(parentFid_);
  return err;
}

// The key type given to Init decides the encoding, so keys must be built by the table they are
// used with.
void KVTable<unsigned int>::BuildKVKey(unsigned int key, KvStoreKey* kvKey) const {
  BuildKvKey(keyType_, key, kvKey);
}

KvStoreKey KVTable<unsigned int>::BuildKVKey(unsigned int key) const {
  KvStoreKey kvKey;
  BuildKvKey(keyType_, key, &kvKey);
  return kvKey;
}

// The bounds depend on the key type too, and mean nothing for a table of the other type.
KvStoreKey KVTable<unsigned int>::BuildMinKVKey() const { return MinKvKey(keyType_); }
KvStoreKey KVTable<unsigned int>::BuildMaxKVKey() const { return MaxKvKey(keyType_); }

// A null `value` means delete; a pointer to an empty span still means insert, of an empty value.
int KVTable<unsigned int>::Mutate(unsigned int key, const std::span<const uint8_t>* value) {
  if (!kvInited_) {
    KV_TRACE(Err,
             "KvTable:%s, KvFid:%llu.%llu.%llu, kv table not initialized, operation not permitted");
    return EPERM;
  }
  KvStoreMultiopRequest request;
  FillKvMutation(kvFid_, BuildKVKey(key), value, creds_, &request);
  KvStoreMultiopResponse reply;
  int err = vekClient_->SendKVStoreMultiOpRequest(kvFid_, request, &reply);
  // Error 0 from the send says only that a reply came; the store's own verdict is in its status.
  if (err == 0) err = reply.status();
  if (err != 0) {
    if (value != nullptr) {
      KV_TRACE(Err, "KvTable:%s, KvFid:%llu.%llu.%llu, KV Insert failed, err : %d\n", err);
    } else {
      KV_TRACE(Err, "KvTable:%s, KvFid:%llu.%llu.%llu, KV Delete failed : status %d\n", err);
    }
  }
  return err;
}

int KVTable<unsigned int>::Insert(unsigned int key, const uint8_t* value, size_t length) {
  if (value == nullptr && length != 0) return EINVAL;
  // Passed by address even when empty, so that Mutate does not take a zero-length insert for a
  // delete.
  const std::span<const uint8_t> bytes(value, length);
  return Mutate(key, &bytes);
}

int KVTable<unsigned int>::Delete(unsigned int key) { return Mutate(key, nullptr); }

int KVTable<unsigned int>::Lookup(unsigned int key, uint8_t* value, size_t* length) {
  if (!kvInited_) {
    KV_TRACE(Err,
             "KvTable:%s, KvFid:%llu.%llu.%llu, kv table not initialized, operation not permitted");
    return EPERM;
  }
  // A null buffer is allowed with `*length` 0, which serves to ask for the size: a 12-byte value
  // then gives ERANGE and sets `*length` to 12.
  if (length == nullptr || (value == nullptr && *length != 0)) return EINVAL;
  KvstoreLookupResponse reply;
  int err = vekClient_->LookupKV(kvFid_, BuildKVKey(key), &reply);
  if (err == 0) err = reply.status();
  if (err != 0) {
    KV_TRACE(Err, "KvTable:%s, KvFid:%llu.%llu.%llu, KV Lookup failed, err : %d\n", err);
    return err;
  }
  // Kept because CopyValueOut overwrites `*length` with the value's size, and the trace reports
  // both.
  const size_t room = *length;
  err = CopyValueOut(reply.value(), value, length);
  if (err != 0) {
    KV_TRACE(Err,
             "KvTable:%s, KvFid:%llu.%llu.%llu, KV Lookup, buffer size provided not enough to hold "
             "value,  provided buffer size : "
             "%d, actual buffer size: %d",
             static_cast<int>(room), static_cast<int>(*length));
  }
  return err;
}

bool KVTable<unsigned int>::RefusesAsync() const {
  if (!kvInited_) {
    KV_TRACE(Err,
             "KvTable:%s, KvFid:%llu.%llu.%llu, kv table not initialized, operation not allowed "
             "without initization");
    return true;
  }
  if (eventQueue_ == nullptr) {
    KV_TRACE(Err, "KvTable:%s, KvFid:%llu.%llu.%llu, kv table has no event queue");
    return true;
  }
  return false;
}

// Shared by insert and delete; the caller has already set cb and cbarg, because `done` may run
// before this returns.
void KVTable<unsigned int>::SendMutation(unsigned int key, const std::span<const uint8_t>* value,
                                         CallbackFunc* done, KVStoreMultiopWA* wa) {
  // Built before the refusal below, since `done` reads the request for its trace even when nothing
  // was sent.
  wa->req.emplace();
  wa->resp.emplace();
  wa->dbgInfo.Record();
  // Completes on the caller's thread, and `wa` is not touched after that.
  if (RefusesAsync()) return done(wa, EINVAL);
  FillKvMutation(kvFid_, BuildKVKey(key), value, creds_, &*wa->req);
  vekClient_->SendAsyncRpcRequest(
      kvFid_, VEKT_FS_PROC(KvMultiopProc), &*wa->req, &*wa->resp, eventQueue_, &wa->event,
      {.access = Access::kUpdate, .forceSoftMount = true, .cb = done, .cbarg = wa});
}

void KVTable<unsigned int>::InsertAsync(unsigned int key, const uint8_t* value, size_t length,
                                        CallbackFunc* cb, void* cbarg, KVStoreMultiopWA* wa) {
  wa->cb = cb;
  wa->cbarg = cbarg;
  // This path skips SendMutation, so it must build the request that InsertDone reads.
  if (value == nullptr && length != 0) {
    wa->req.emplace();
    wa->resp.emplace();
    return InsertDone(wa, EINVAL);
  }
  const std::span<const uint8_t> bytes(value, length);
  SendMutation(key, &bytes, InsertDone, wa);
}

void KVTable<unsigned int>::DeleteAsync(unsigned int key, CallbackFunc* cb, void* cbarg,
                                        KVStoreMultiopWA* wa) {
  wa->cb = cb;
  wa->cbarg = cbarg;
  SendMutation(key, nullptr, DeleteDone, wa);
}

void KVTable<unsigned int>::LookupAsync(unsigned int key, uint8_t* value, size_t* length,
                                        CallbackFunc* cb, void* cbarg, KVStoreLookupWA* wa) {
  // As for mutations, LookupDone reads the request's fid on every path, so it exists before any
  // refusal.
  wa->req.emplace();
  wa->resp.emplace();
  wa->dbgInfo.Record();
  wa->cb = cb;
  wa->cbarg = cbarg;
  wa->value = value;
  wa->length = length;
  if (RefusesAsync()) return LookupDone(wa, EINVAL);
  // A null `length` can be passed on here because LookupDone returns on an error before it looks
  // at it.
  if (length == nullptr || (value == nullptr && *length != 0)) return LookupDone(wa, EINVAL);
  FillKvLookup(kvFid_, BuildKVKey(key), creds_, &*wa->req);
  vekClient_->SendAsyncRpcRequest(
      kvFid_, VEKT_FS_PROC(KvstoreLookupProc), &*wa->req, &*wa->resp, eventQueue_, &wa->event,
      {.access = Access::kRead, .forceSoftMount = true, .cb = LookupDone, .cbarg = wa});
}

namespace {

// The fid of the request's one mutation, for a trace.
Fid MutationFid(const KvStoreMultiopRequest& request) {
  // A request refused before it was filled has no mutation; the trace then shows a default fid.
  if (request.kvmutationmsg_size() == 0) return {};
  const KvMutationMsg& mutation = request.kvmutationmsg(0);
  return mutation.setop() ? Fid(mutation.kvsetmsg().fid()) : Fid(mutation.kvdeletemsg().fid());
}

// The reply counts only when the call itself went through: err 5 gives 5 whatever the status, err
// 0 with status 17 gives 17.
int ResultOf(const KVStoreMultiopWA& wa, int err) { return err != 0 ? err : wa.resp->status(); }

}  // namespace

void KVTable<unsigned int>::InsertDone(void* arg, int err) {
  auto* wa = static_cast<KVStoreMultiopWA*>(arg);
  const int result = ResultOf(*wa, err);
  VEKT_TRACE(KVTable, Debug, "InsertDone, err: %d, kvFid:%llu.%llu.%llu", result,
             VEKT_FID(MutationFid(*wa->req)));
  // The last use of `wa`: in the waiting forms this wakes a thread whose stack holds it.
  wa->cb(wa->cbarg, result);
}

void KVTable<unsigned int>::DeleteDone(void* arg, int err) {
  auto* wa = static_cast<KVStoreMultiopWA*>(arg);
  const int result = ResultOf(*wa, err);
  VEKT_TRACE(KVTable, Debug, "DeleteDone, err: %d, kvFid:%llu.%llu.%llu", result,
             VEKT_FID(MutationFid(*wa->req)));
  wa->cb(wa->cbarg, result);
}

void KVTable<unsigned int>::LookupDone(void* arg, int err) {
  auto* wa = static_cast<KVStoreLookupWA*>(arg);
  const int result = err != 0 ? err : wa->resp->status();
  const Fid fid = wa->req->fid();
  if (result != 0) {
    VEKT_TRACE(KVTable, Err, "LookupDone, err:%d, KvFid: %llu.%llu.%llu", result, VEKT_FID(fid));
    // On failure the caller's buffer and length are not written here.
    return wa->cb(wa->cbarg, result);
  }
  const size_t room = *wa->length;
  const int copied = CopyValueOut(wa->resp->value(), wa->value, wa->length);
  if (copied != 0) {
    VEKT_TRACE(KVTable, Err,
               "KV Lookup, buffer size provided not enough to hold value,  provided buffer size : "
               "%d, actual buffer size: %d, KvFid:%llu.%llu.%llu",
               static_cast<int>(room), static_cast<int>(*wa->length), VEKT_FID(fid));
  }
  // A reply that arrived can still end in an error, when the value does not fit the buffer.
  wa->cb(wa->cbarg, copied);
}

// The wrapper and the work area live on this stack, so the function must not return before Wait
// does. A refused insert signals on this same thread, before Wait is reached.
int KVTable<unsigned int>::SyncInsert(unsigned int key, const uint8_t* value, size_t length) {
  if (!MayWait()) return EDEADLK;
  SyncWrapper sync;
  KVStoreMultiopWA wa;
  InsertAsync(key, value, length, SyncWrapper::Signal, &sync, &wa);
  return sync.Wait();
}

int KVTable<unsigned int>::SyncLookup(unsigned int key, uint8_t* value, size_t* length) {
  if (!MayWait()) return EDEADLK;
  SyncWrapper sync;
  KVStoreLookupWA wa;
  // The completion writes `value` and `*length`, so they are ready to read only once Wait has
  // returned.
  LookupAsync(key, value, length, SyncWrapper::Signal, &sync, &wa);
  return sync.Wait();
}

int KVTable<unsigned int>::SyncDelete(unsigned int key) {
  if (!MayWait()) return EDEADLK;
  SyncWrapper sync;
  KVStoreMultiopWA wa;
  DeleteAsync(key, SyncWrapper::Signal, &sync, &wa);
  return sync.Wait();
}

#undef KV_TRACE

}  // namespace vekt::fs
