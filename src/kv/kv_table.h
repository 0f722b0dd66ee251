// A key-value store of one cluster, keyed by unsigned 32-bit numbers: finding or making it, and
// its inserts, lookups and deletes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/callback.h"
#include "base/wa_debug_info.h"
#include "cluster/call/rpc_event_queue.h"
#include "cluster/fid.h"
#include "proto/common.pb.h"
#include "proto/fileserver.pb.h"
#include "vekt/export.h"

namespace vekt::fs {

class VekClient;

template <typename Key>
class KVTable;

// The caller's state of one asynchronous insert or delete. It belongs to the table from the call
// until its callback has returned; the request and reply are built in it afresh by every call.
struct VEKT_EXPORT KVStoreMultiopWA {
  WADebugInfo dbgInfo;
  RpcEvent event;
  std::optional<KvStoreMultiopRequest> req;
  std::optional<KvStoreMultiopResponse> resp;
  CallbackFunc* cb = nullptr;
  void* cbarg = nullptr;
};

// The same for a lookup; `value` and `length` must stay valid as long.
struct VEKT_EXPORT KVStoreLookupWA {
  WADebugInfo dbgInfo;
  RpcEvent event;
  std::optional<KvstoreLookupRequest> req;
  std::optional<KvstoreLookupResponse> resp;
  CallbackFunc* cb = nullptr;
  void* cbarg = nullptr;
  void* value = nullptr;
  size_t* length = nullptr;
};

// The handle on one store. Init, DeleteKv and the destructor overlap nothing else on the table;
// between them any number of threads may run the other calls at once. The client and the event
// queue are borrowed and outlive the table and every operation still in flight.
//
// Each operation comes in three forms: blocking (Insert), asynchronous (InsertAsync: the callback
// gets the result, on the sender's dispatch queue if it has one, else on an RPC thread, or on the
// caller's thread before the call returns), and waiting (SyncInsert: the asynchronous form, waited
// for; refused with EDEADLK on a dispatch or RPC thread, whose queue would deliver the answer). An
// uninitialised table refuses the blocking forms with EPERM and the others with EINVAL.
template <>
class VEKT_EXPORT KVTable<unsigned int> {
 public:
  static constexpr size_t MaxPathSize = 4096;

  KVTable() = default;
  KVTable(const KVTable&) = delete;
  KVTable& operator=(const KVTable&) = delete;
  ~KVTable();

  // Finds the store `kvName` in the directory `kvDir`, which must exist, or makes it with
  // `keyType`, UintKey or LongKey. Requests carry `creds`. EEXIST on an initialised table; 0 or
  // EEXIST when it found the store.
  [[nodiscard]] int Init(VekClient* vekClient, const char* kvDir, const char* kvName,
                         FSKeyType keyType, const CredentialsMsg* creds, RpcEventQueue* eventQueue);
  bool Exist() const { return kvInited_; }

  // Whether the store holds nothing, by its size. Needs no table.
  [[nodiscard]] static int IsEmpty(VekClient* vekClient, const char* kvDir, const char* kvName,
                                   bool* empty);

  // EINVAL on an uninitialised table. The path is a malloc'd copy that the caller frees.
  [[nodiscard]] int GetKVFid(FidMsg* kvFid) const;
  [[nodiscard]] int GetKvPath(char** kvPath) const;
  // Removes the store; the table is then uninitialised.
  [[nodiscard]] int DeleteKv();

  void BuildKVKey(unsigned int key, KvStoreKey* kvKey) const;
  KvStoreKey BuildKVKey(unsigned int key) const;
  KvStoreKey BuildMinKVKey() const;
  KvStoreKey BuildMaxKVKey() const;

  // A null value is refused with EINVAL unless `length` is 0.
  [[nodiscard]] int Insert(unsigned int key, const uint8_t* value, size_t length);
  // `*length` is the buffer's size; it becomes the value's, also with ERANGE for a short buffer,
  // which is left untouched.
  [[nodiscard]] int Lookup(unsigned int key, uint8_t* value, size_t* length);
  [[nodiscard]] int Delete(unsigned int key);

  void InsertAsync(unsigned int key, const uint8_t* value, size_t length, CallbackFunc* cb,
                   void* cbarg, KVStoreMultiopWA* wa);
  void LookupAsync(unsigned int key, uint8_t* value, size_t* length, CallbackFunc* cb, void* cbarg,
                   KVStoreLookupWA* wa);
  void DeleteAsync(unsigned int key, CallbackFunc* cb, void* cbarg, KVStoreMultiopWA* wa);

  [[nodiscard]] int SyncInsert(unsigned int key, const uint8_t* value, size_t length);
  [[nodiscard]] int SyncLookup(unsigned int key, uint8_t* value, size_t* length);
  [[nodiscard]] int SyncDelete(unsigned int key);

  // The completions that the event queue runs, on the work area.
  static void InsertDone(void* arg, int err);
  static void LookupDone(void* arg, int err);
  static void DeleteDone(void* arg, int err);

  // For the scanner.
  VekClient* client() const { return vekClient_; }
  RpcEventQueue* eventQueue() const { return eventQueue_; }

 private:
  void Forget();
  // Whether an asynchronous call must complete at once, with EINVAL: it has no table or queue.
  bool RefusesAsync() const;
  void SendMutation(unsigned int key, const std::span<const uint8_t>* value, CallbackFunc* done,
                    KVStoreMultiopWA* wa);
  [[nodiscard]] int Mutate(unsigned int key, const std::span<const uint8_t>* value);

  char* kvDir_ = nullptr;   // Owned, malloc'd.
  char* kvName_ = nullptr;  // Owned, malloc'd.
  char* kvPath_ = nullptr;  // Owned, malloc'd: the directory, a slash and the name.
  FSKeyType keyType_ = UintKey;
  VekClient* vekClient_ = nullptr;
  bool kvInited_ = false;
  Fid parentFid_;
  Fid kvFid_;
  CredentialsMsg creds_;
  RpcEventQueue* eventQueue_ = nullptr;
};

}  // namespace vekt::fs
