/*
 * Scans a key-value table one page at a time with asynchronous requests from kvStartKey_ to
 * kvEndKey_. The two Init forms choose the mode: DoScan serves a KvScannerCallback and allocates a
 * work area for each page, while Next serves a plain callback and reuses the caller's work area.
 * Both take the busy_ slot before they touch the list or work area, and both end in ScanDone. That
 * moves the entries to the list, advances the start key or ends the scan, frees the slot and
 * reports; the caller then asks for the next page.
 */
#include "kv/kv_scanner.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "client/vek_client.h"
#include "file/volume/kv_paging.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

const char* PathOrNil(const char* path) { return path != nullptr ? path : "(nil)"; }

}  // namespace

// Supplies the path and the file id itself, so each format must begin with their four conversions.
#define SCAN_TRACE(level, format, ...)                   \
  VEKT_TRACE(KVTable, level, format, PathOrNil(kvPath_), \
             VEKT_FID(kvFid_) __VA_OPT__(, ) __VA_ARGS__)

// Building the request and response anew keeps fields of the previous page out of this one. kvCb
// and holdsSlot are reset, so callers set them after this call.
void KVScannerWA<unsigned int>::Init(CallbackFunc* callback, KvList* list,
                                     KVScanner<unsigned int>* owner) {
  cb = callback;
  kvList = list;
  scanner = owner;
  req.emplace();
  resp.emplace();
  kvCb = nullptr;
  holdsSlot = false;
}

KVScanner<unsigned int>::~KVScanner() { free(kvPath_); }

// The list form, driven by Next. A repeated call returns 0 and ignores its arguments. `wa` may be
// null here, but Next then reports EINVAL.
int KVScanner<unsigned int>::Init(KVTable<unsigned int>* kvTable, const CredentialsMsg* creds,
                                  VekClient* vekClient, RpcEventQueue* eventQueue, KvList* kvList,
                                  KVScannerWA<unsigned int>* wa, CallbackFunc* cb, void* cbarg) {
  if (kvScanInited_) return 0;
  if (kvTable == nullptr || creds == nullptr || vekClient == nullptr || eventQueue == nullptr ||
      kvList == nullptr || cb == nullptr) {
    return EINVAL;
  }
  if (!kvTable->Exist()) return EINVAL;
  char* path = nullptr;
  if (kvTable->GetKVFid(&kvFid_) != 0 || kvTable->GetKvPath(&path) != 0) return EINVAL;
  kvTable_ = kvTable;
  free(kvPath_);
  kvPath_ = path;
  vekClient_ = vekClient;
  eventQueue_ = eventQueue;
  endScan_ = false;
  kvStartKey_ = kvTable->BuildMinKVKey();
  kvEndKey_ = kvTable->BuildMaxKVKey();
  kvList_ = kvList;
  scanWa_ = wa;
  cb_ = cb;
  cbarg_ = cbarg;
  creds_ = *creds;
  // Set last, so an Init that failed can be tried again.
  kvScanInited_ = true;
  return 0;
}

// The callback form, driven by DoScan, which is where a null `kvCb` or `kvList` is refused. A
// table that does not exist gives EPERM here, but EINVAL in the other form.
int KVScanner<unsigned int>::Init(KVTable<unsigned int>* kvTable, const CredentialsMsg* creds,
                                  VekClient* vekClient, RpcEventQueue* eventQueue,
                                  KvScannerCallback* kvCb, KvList* kvList) {
  if (kvScanInited_) return 0;
  if (kvTable == nullptr || creds == nullptr || vekClient == nullptr || eventQueue == nullptr) {
    return EINVAL;
  }
  if (!kvTable->Exist()) return EPERM;
  kvTable_ = kvTable;
  vekClient_ = vekClient;
  eventQueue_ = eventQueue;
  creds_ = *creds;
  endScan_ = false;
  kvStartKey_ = kvTable->BuildMinKVKey();
  kvEndKey_ = kvTable->BuildMaxKVKey();
  kvScanInited_ = true;
  kvCb_ = kvCb;
  kvList_ = kvList;
  return 0;
}

// Turns busy_ from false to true in one atomic step, so of two callers at once one gets 0 and the
// other EBUSY. The winner's slot is given back by ScanDone, or by DoScan when it fails before it
// has a work area.
int KVScanner<unsigned int>::CheckAndGrantSlot() {
  bool free = false;
  return busy_.compare_exchange_strong(free, true, std::memory_order_acquire) ? 0 : EBUSY;
}

void KVScanner<unsigned int>::BuildRequest(KVScannerWA<unsigned int>* wa, const FidMsg& fid) const {
  KvstoreScanRequest& request = *wa->req;
  request.set_keysonly(false);
  request.set_scandir(true);
  *request.mutable_startkey() = kvStartKey_;
  *request.mutable_endkey() = kvEndKey_;
  *request.mutable_creds() = creds_;
  request.set_fromzidor(false);
  *request.mutable_fid() = fid;
}

// Finishes a page without a request by calling ScanDone directly, so the caller's callback runs
// before DoScan or Next returns.
void KVScanner<unsigned int>::CompleteAtOnce(KVScannerWA<unsigned int>* wa, int status, int err) {
  wa->resp->set_status(status);
  ScanDone(wa, err);
}

int KVScanner<unsigned int>::DoScan() {
  if (!kvScanInited_ || scanWa_ != nullptr || cb_ != nullptr || kvCb_ == nullptr ||
      kvList_ == nullptr) {
    return EINVAL;
  }
  if (const int err = CheckAndGrantSlot(); err != 0) {
    SCAN_TRACE(
        Err, "KvTable:%s, KvFid:%llu.%llu.%llu, DoScan, scanner busy, err:%d, try after some time",
        err);
    return err;
  }
  FidMsg fid;
  if (const int err = kvTable_->GetKVFid(&fid); err != 0) {
    // No work area exists yet to carry the slot to ScanDone, so it is released here.
    releaseSlot();
    return err;
  }
  kvList_->Clear();
  auto* wa = new KVScannerWA<unsigned int>;
  wa->dbgInfo.Record();
  wa->Init(nullptr, kvList_, this);
  wa->kvCb = kvCb_;
  wa->holdsSlot = true;
  BuildRequest(wa, fid);
  // A scan that has ended still calls back: EntriesReceived with an empty list and status 0, then
  // ScanFinished with ENOENT.
  if (ScanComplete()) {
    CompleteAtOnce(wa, 0, ENOENT);
    return 0;
  }
  // The request, response and event live in `wa` until ScanDone deletes it, so `wa` must not be
  // touched after this call.
  vekClient_->SendAsyncRpcRequest(
      fid, VEKT_FS_PROC(KvstoreScanProc), &*wa->req, &*wa->resp, eventQueue_, &wa->event,
      {.access = Access::kRead, .forceSoftMount = true, .cb = ScanDone, .cbarg = wa});
  return 0;
}

// Returns nothing: errors reach the caller through cb_, except when there is no cb_ to call.
void KVScanner<unsigned int>::Next() {
  if (!kvScanInited_ || cb_ == nullptr) {
    VEKT_TRACE(KVTable, Err, "DoScan Next on a scanner without a completion callback");
    return;
  }
  if (scanWa_ == nullptr) return cb_(cbarg_, EINVAL);
  // The slot comes first: a page in flight owns the work area that the others would prepare.
  if (const int err = CheckAndGrantSlot(); err != 0) {
    SCAN_TRACE(
        Err,
        "KvTable:%s, KvFid:%llu.%llu.%llu, DoScan Next, scanner busy, err:%d, try after some time",
        err);
    return cb_(cbarg_, ENODEV);
  }
  KVScannerWA<unsigned int>* wa = scanWa_;
  wa->Init(cb_, kvList_, this);
  wa->cbarg = cbarg_;
  wa->dbgInfo.Record();
  wa->holdsSlot = true;
  kvList_->Clear();
  // The end of the scan shows as a callback with 0 and an empty list.
  if (ScanComplete()) {
    SCAN_TRACE(Debug, "KvTable:%s, KvFid:%llu.%llu.%llu, DoScan Next, already finished");
    return CompleteAtOnce(wa, 0, 0);
  }
  FidMsg fid;
  if (const int err = kvTable_->GetKVFid(&fid); err != 0) {
    SCAN_TRACE(Err, "KvTable:%s, KvFid:%llu.%llu.%llu, DoScan Next, unable to get fid for kvstore");
    // Goes through ScanDone so that the slot is freed before the callback hears of the error.
    return CompleteAtOnce(wa, err, err);
  }
  BuildRequest(wa, fid);
  vekClient_->SendAsyncRpcRequest(
      fid, VEKT_FS_PROC(KvstoreScanProc), &*wa->req, &*wa->resp, eventQueue_, &wa->event,
      {.access = Access::kRead, .forceSoftMount = true, .cb = ScanDone, .cbarg = wa});
}

// The cookie is the next start key as the server sent it, whatever its width; a number that came
// without its type is a key of the table's own.
void KVScanner<unsigned int>::setCookie(const KvStoreKey& cookie, KvStoreKey next) {
  if (cookie.has_intkey()) {
    SCAN_TRACE(Debug, "KvTable:%s, KvFid:%llu.%llu.%llu, Setting cookies for kvScan, key : %d",
               static_cast<int>(cookie.intkey()));
  }
  kvStartKey_ = std::move(next);
}

void KVScanner<unsigned int>::ScanDone(void* arg, int err) {
  auto* wa = static_cast<KVScannerWA<unsigned int>*>(arg);
  KVScanner<unsigned int>* self = wa->scanner;
  KvstoreScanResponse& reply = *wa->resp;
  const Fid fid = wa->req->fid();
  // A failure of the call itself takes precedence; the server's status counts only when the call
  // succeeded.
  if (err == 0) err = reply.status();
  // ENOSPC is handled like a good page: its entries are kept and the start key moves on, though
  // the callbacks still see the code. Other errors leave the start key alone, so the next call
  // asks for the same page again.
  if (err != 0 && err != ENOSPC) {
    VEKT_TRACE(KVTable, Err, "ScanDone, kvFid:%llu.%llu.%llu, err: %d", VEKT_FID(fid), err);
  } else {
    VEKT_TRACE(KVTable, Debug,
               "ScanDone, kvFid:%llu.%llu.%llu, err:%d, total entries in response : %d",
               VEKT_FID(fid), err, reply.kvmsg_size());
    // The reply is done with, so its entries move rather than copy.
    for (KvMsg& entry : *reply.mutable_kvmsg()) wa->kvList->add_entries()->Swap(&entry);
    KvStoreKey from;
    const KvPage next = NextKvPage(reply, wa->req->startkey(), self->kvEndKey_, &from);
    if (next == KvPage::kMore) {
      self->setCookie(reply.cookie(), std::move(from));
    } else {
      VEKT_TRACE(KVTable, Debug, "ScanDone, kvFid:%llu.%llu.%llu, marking scan as completed",
                 VEKT_FID(fid));
      self->EndScan();
      // A page without a cookie is the last, whatever it says; one whose cookie leads nowhere
      // but back leaves the rest of the store out of reach: the scan ends, but not as a whole one.
      if (next == KvPage::kLostCookie && reply.has_cookie()) err = EIO;
    }
  }
  // Whatever the callbacks do, the work area of a page of the callback form is ours to free, and
  // the list form's is the caller's again once the slot is free.
  const int status = reply.status();
  // Copied out before the slot is released, because from then on another Next may reinitialise the
  // list form's work area.
  KvScannerCallback* kvCb = wa->kvCb;
  KvList* list = wa->kvList;
  CallbackFunc* cb = wa->cb;
  void* cbarg = wa->cbarg;
  const bool owned = kvCb != nullptr;
  if (owned) {
    // Released before the callbacks, so that ScanFinished can call DoScan for the next page
    // without getting EBUSY.
    if (wa->holdsSlot) self->releaseSlot();
    // This receives the server's status, while ScanFinished receives `err`, which also covers a
    // failed call or a lost cookie.
    kvCb->EntriesReceived(list, status);
    kvCb->ScanFinished(err);
    delete wa;
    return;
  }
  if (wa->holdsSlot) self->releaseSlot();
  // Comes last and uses only the copies, since the callback may call Next and so reuse `wa`.
  cb(cbarg, err);
}

#undef SCAN_TRACE

}  // namespace vekt::fs
