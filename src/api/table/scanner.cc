// A scanner's life: its creation on a client, each batch request, moving a started scan on to a
// row, and its destroy. The first batch request opens the scan on the caller's thread; every step
// after that runs on the scanner's work queue, or, in the older forms, on the normal worker pool.
#include "table/scan/scanner.h"

#include <cerrno>
#include <string_view>

#include "api/table/entry.h"
#include "api/table/request_args.h"
#include "api/table/runtime/client.h"
#include "api/table/runtime/scan_handle.h"
#include "api/table/scanner_old.h"
#include "table/request/scan.h"
#include "trace/error_text.h"
#include "vekt/table.h"

using namespace vekt::db;  // NOLINT(google-build-using-namespace)

namespace {

// The scanner behind a live handle, else null.
VektDBScanHandle* ScannerOf(vdb_scanner_t scanner) {
  return Live<VektDBScanHandle>(scanner, CKind::kScanner);
}

constexpr int32_t kScannerNotMade = -10000;

bool Pending(const VektDBScanHandle& handle) {
  return handle.scanNextCb != nullptr || handle.scanDestroyCb != nullptr || handle.destroyed;
}

// What a batch request checks and does before it is accepted, for a callback that is set: the
// scanner, a request still pending, and the opening of the scan at the first request or after a
// failed one. True when the request goes on; otherwise `cb` has been called.
bool ReadyForBatch(vdb_scanner_t scanner, VektDBScanHandle* live, hb_scanner_cb cb,
                   void* userContext) {
  if (scanner == nullptr || live == nullptr) {
    VEKT_TRACE(LibHdfsApi, Err, "scanner handle is %s", scanner == nullptr ? "NULL" : "invalid");
    cb(EINVAL, scanner, nullptr, 0, userContext);
    return false;
  }
  VektDBScanHandle& handle = *live;
  // The request in flight owns the handle: nothing of it is opened or changed.
  if (Pending(handle)) {
    VEKT_TRACE(LibHdfsApi, Err, "An asynchronous operation is already in progress.");
    cb(EINVAL, scanner, nullptr, 0, userContext);
    return false;
  }
  // The first request, or one after a failed opening: the settings can still be mended.
  if (handle.vdbInode == nullptr) {
    if (int err = handle.openScan(); err != 0) {
      // The table scanner itself could not be made: this API's own code, its cause traced by
      // the operation layer. Every other step traced its own failure.
      if (err == EIO) {
        const vekt::fs::VektCScan& scan = *handle.vektScan;
        VEKT_TRACE(LibHdfsApi, Err, "Failed to create scanner for table %s",
                   Named(scan.getTableName(), scan.getTableNameLen()));
        err = kScannerNotMade;
      }
      cb(err, scanner, nullptr, 0, userContext);
      return false;
    }
  }
  return true;
}

// The client a batch request works inside of, from the scan's opening on; null with the scanner.
VektDBClientHandle* ClientOf(const VektDBScanHandle* scanner) {
  return scanner == nullptr ? nullptr : scanner->vdbClient;
}

// What a destroy checks: the scanner and a request still pending. The scanner whose destroy goes
// on, its handle ended, so that no later call reaches it while the destroy runs; otherwise null,
// and `cb`, if set, has been called.
VektDBScanHandle* ReadyForDestroy(vdb_scanner_t scanner, hb_scanner_destroy_cb cb,
                                  void* userContext) {
  const VektDBScanHandle* const live = scanner != nullptr ? ScannerOf(scanner) : nullptr;
  if (live == nullptr) {
    VEKT_TRACE(LibHdfsApi, Err, "scanner handle is %s", scanner == nullptr ? "NULL" : "invalid");
    if (cb != nullptr) cb(EINVAL, scanner, userContext);
    return nullptr;
  }
  if (Pending(*live)) {
    VEKT_TRACE(LibHdfsApi, Warn, "An asynchronous operation is already in progress.");
    if (cb != nullptr) cb(EINVAL, scanner, userContext);
    return nullptr;
  }
  // Of destroys that race, one ends the handle; the others find it gone.
  VektDBScanHandle* const taken = TakeLive<VektDBScanHandle>(scanner, CKind::kScanner);
  if (taken == nullptr) {
    VEKT_TRACE(LibHdfsApi, Err, "scanner handle is invalid");
    if (cb != nullptr) cb(EINVAL, scanner, userContext);
  }
  return taken;
}

}  // namespace

int32_t vdb_scanner_create(vdb_client_t client, vdb_scanner_t* scanner_ptr) {
  return kTableApi.Run([&]() -> int32_t {
    VektDBClientHandle* const owner = LiveClient(client);
    if (const int32_t err = FirstRefusal({{client == nullptr, "client handle is NULL"},
                                          {owner == nullptr, "client handle is invalid"},
                                          {scanner_ptr == nullptr, "scanner pointer is NULL"}})) {
      return err;
    }
    auto* const made = new VektDBScanHandle(owner);
    if (!made->Publish(CKind::kScanner)) {
      delete made;
      return ENOMEM;
    }
    *scanner_ptr = made->cHandle();
    return 0;
  });
}

int32_t vdb_scanner_next(vdb_scanner_t scanner, hb_scanner_cb cb, void* userContext) {
  return kTableApi.Run([&]() -> int32_t {
    if (cb == nullptr) return VDB_REFUSE("callback is NULL");
    VektDBScanHandle* const live = ScannerOf(scanner);
    const VektDBClientHandle::Inside inside(ClientOf(live));
    if (ReadyForBatch(scanner, live, cb, userContext)) live->requestBatch(cb, userContext);
    return 0;
  });
}

int32_t vdb_scanner_set_next_row(vdb_scanner_t scanner, const byte_t* nextRow, size_t nextRowLen) {
  return kTableApi.Run([&]() -> int32_t {
    VektDBScanHandle* const live = ScannerOf(scanner);
    if (const int32_t err = FirstRefusal({{scanner == nullptr, "scanner handle is NULL"},
                                          {live == nullptr, "scanner handle is invalid"},
                                          {nextRow == nullptr, "next row is NULL"},
                                          {nextRowLen == 0, "next row len is 0"}})) {
      return err;
    }
    VektDBScanHandle& handle = *live;
    if (handle.scanner == nullptr) return VDB_REFUSE("scanner in scanner handle is NULL");
    handle.scanner->SetNextRowLocked(
        std::string_view(reinterpret_cast<const char*>(nextRow), nextRowLen));
    return 0;
  });
}

int32_t vdb_scanner_destroy(vdb_scanner_t scanner, hb_scanner_destroy_cb cb, void* userContext) {
  return kTableApi.Run([&]() -> int32_t {
    if (VektDBScanHandle* const handle = ReadyForDestroy(scanner, cb, userContext)) {
      handle->requestDestroy(cb, userContext);
    }
    return 0;
  });
}

namespace vekt::db {

int32_t vdb_scanner_next_old(vdb_scanner_t scanner, hb_scanner_cb cb, void* userContext) {
  return kTableApi.Run([&]() -> int32_t {
    if (cb == nullptr) return VDB_REFUSE("callback is NULL");
    VektDBScanHandle* const live = ScannerOf(scanner);
    const VektDBClientHandle::Inside inside(ClientOf(live));
    if (ReadyForBatch(scanner, live, cb, userContext) && !live->requestBatchOld(cb, userContext)) {
      cb(ENOBUFS, scanner, nullptr, 0, userContext);
    }
    return 0;
  });
}

int32_t vdb_scanner_destroy_old(vdb_scanner_t scanner, hb_scanner_destroy_cb cb,
                                void* userContext) {
  return kTableApi.Run([&]() -> int32_t {
    if (VektDBScanHandle* const handle = ReadyForDestroy(scanner, cb, userContext)) {
      handle->requestDestroyOld(cb, userContext);
    }
    return 0;
  });
}

}  // namespace vekt::db
