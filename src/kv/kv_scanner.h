// A whole key-value table, read page by page with one request outstanding at a time.
#pragma once

#include <atomic>
#include <optional>

#include "base/callback.h"
#include "base/wa_debug_info.h"
#include "cluster/call/rpc_event_queue.h"
#include "kv/kv_table.h"
#include "proto/fileserver.pb.h"
#include "vekt/export.h"

namespace vekt::fs {

template <typename Key>
class KVScanner;
template <typename Key>
struct KVScannerWA;

// What an embedding program is told of each page of the callback form: the page's entries with
// the reply's status, then the page's error. Either may ask for the next page.
class VEKT_EXPORT KvScannerCallback {
 public:
  virtual void EntriesReceived(KvList* kvList, int status) = 0;
  virtual void ScanFinished(int err) = 0;

 protected:
  ~KvScannerCallback() = default;
};

// The state of one page's request. The list form reuses the caller's; the callback form makes one
// per page.
template <>
struct VEKT_EXPORT KVScannerWA<unsigned int> {
  // A fresh request and reply, for `scanner`, whose entries go to `kvList`.
  void Init(CallbackFunc* callback, KvList* list, KVScanner<unsigned int>* owner);
  void DeInit() {}

  WADebugInfo dbgInfo;
  std::optional<KvstoreScanRequest> req;
  std::optional<KvstoreScanResponse> resp;
  CallbackFunc* cb = nullptr;
  void* cbarg = nullptr;
  KvList* kvList = nullptr;
  KVScanner<unsigned int>* scanner = nullptr;
  KvScannerCallback* kvCb = nullptr;
  bool holdsSlot = false;
  RpcEvent event;
};

// Reads a KVTable from its smallest key to its largest. One Init chooses the form: the list form
// (Next, whose callback finds the page in the list) or the callback form (DoScan, answered through
// a KvScannerCallback). A page's completion runs on the sender's dispatch queue if it has one,
// else on an RPC thread, or on the caller's thread for a page that needs no request; it frees the
// slot before calling back, so a callback may ask for the next page at once. Everything given to
// Init is borrowed and outlives the scanner. Once ended, a scan stays ended.
template <>
class VEKT_EXPORT KVScanner<unsigned int> {
 public:
  KVScanner() = default;
  KVScanner(const KVScanner&) = delete;
  KVScanner& operator=(const KVScanner&) = delete;
  ~KVScanner();

  // The list form. 0 without a change when already initialised; EINVAL for a missing argument or
  // an uninitialised table. `wa` must be given for Next to send.
  [[nodiscard]] int Init(KVTable<unsigned int>* kvTable, const CredentialsMsg* creds,
                         VekClient* vekClient, RpcEventQueue* eventQueue, KvList* kvList,
                         KVScannerWA<unsigned int>* wa, CallbackFunc* cb, void* cbarg);
  // The callback form; EPERM for an uninitialised table.
  [[nodiscard]] int Init(KVTable<unsigned int>* kvTable, const CredentialsMsg* creds,
                         VekClient* vekClient, RpcEventQueue* eventQueue, KvScannerCallback* kvCb,
                         KvList* kvList);

  // The next page of the callback form. EBUSY while a page is outstanding; EINVAL in the list form
  // or without a callback object or list.
  [[nodiscard]] int DoScan();
  // The next page of the list form: every outcome comes through the callback, ENODEV while a page
  // is outstanding. After the end it calls back at once with 0 and an empty list.
  void Next();
  bool ScanComplete() const { return endScan_.load(std::memory_order_acquire); }

 private:
  static void ScanDone(void* arg, int err);
  // `next` is the cookie as the next page's start key.
  void setCookie(const KvStoreKey& cookie, KvStoreKey next);
  [[nodiscard]] int CheckAndGrantSlot();
  void releaseSlot() { busy_.store(false, std::memory_order_release); }
  void EndScan() { endScan_.store(true, std::memory_order_release); }
  void BuildRequest(KVScannerWA<unsigned int>* wa, const FidMsg& fid) const;
  // Completes `wa` on the caller's thread, as a reply of `status` would.
  void CompleteAtOnce(KVScannerWA<unsigned int>* wa, int status, int err);

  VekClient* vekClient_ = nullptr;
  bool kvScanInited_ = false;
  CredentialsMsg creds_;
  std::atomic<bool> endScan_{false};
  KVTable<unsigned int>* kvTable_ = nullptr;
  char* kvPath_ = nullptr;  // Owned, malloc'd; the list form's, for traces.
  FidMsg kvFid_;            // The list form's, for traces.
  // Written by a page's completion while it holds the slot, read by the next page.
  KvStoreKey kvStartKey_;
  KvStoreKey kvEndKey_;
  RpcEventQueue* eventQueue_ = nullptr;
  KvScannerCallback* kvCb_ = nullptr;
  KvList* kvList_ = nullptr;
  KVScannerWA<unsigned int>* scanWa_ = nullptr;
  CallbackFunc* cb_ = nullptr;
  void* cbarg_ = nullptr;
  // The request slot: taken without waiting by whoever sends a page, freed by its completion,
  // which may run on another thread.
  std::atomic<bool> busy_{false};
};

}  // namespace vekt::fs
