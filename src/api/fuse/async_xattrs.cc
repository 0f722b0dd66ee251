// Extended attributes by fid, without blocking. The callbacks hear 0 or the error number.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/fuse/async_frame.h"
#include "client/vek_client.h"
#include "proto/fileserver.pb.h"

using namespace vekt::fs;  // NOLINT(google-build-using-namespace)

namespace {

// Reads, lists, sets and removes extended attributes in four coroutines, which three exported
// functions check the arguments for and launch. A refused argument is answered at once through
// CallBackNow with EINVAL. Otherwise the handle becomes a Fid and Launch, called inside Guarded,
// ties the coroutine's result to the callback. Each coroutine passes through OnQueue(fid) before
// its client call and again after it. Names and values are taken as strings by value, because a
// coroutine can outlive the call that launched it, while val and valLen are raw pointers that must
// stay valid until the callback.
Async GetXAttrLL(VekClient* client, Fid fid, std::string name, char** val, int* valLen, size_t size,
                 const CredentialsMsg* creds) {
  co_await OnQueue(fid);
  *valLen = 0;
  GetXAttrResponse reply;
  const int err = co_await client->GetXAttrAsync(fid, name, &reply, creds);
  co_await OnQueue(fid);
  // On an error *valLen stays at the 0 stored above and *val is not written, so there is nothing
  // for the caller to free.
  if (err != 0) co_return XAttrReadError(err, fid);
  const std::string& value = reply.value();
  // The length goes out as an int, so a value of more than 2147483647 bytes is refused before the
  // cast could turn it into another number.
  if (value.size() > INT_MAX) co_return E2BIG;
  *valLen = static_cast<int>(value.size());
  // A value longer than `size` is no failure: *valLen tells the caller the room it needs.
  if (size != 0 && value.size() <= size) {
    // The copy is needed because reply dies with the coroutine; the malloc'd memory passes to the
    // caller. It holds exactly the value's bytes, with no terminator. A 10-byte value asked for
    // with size 4 skips this block: *valLen is 10, *val is untouched and the result is 0.
    char* const buffer = static_cast<char*>(std::malloc(value.size()));
    // malloc(0) may return null, which is no failure: an empty value can go out as a null pointer
    // with length 0, and the copy below is skipped for it.
    if (buffer == nullptr && !value.empty()) co_return ENOMEM;
    if (!value.empty()) std::memcpy(buffer, value.data(), value.size());
    *val = buffer;
  }
  VEKT_ASYNC_TRACE(Debug, " -- Exit  FUSE support async getxattr -- %llu.%llu.%llu", VEKT_FID(fid));
  co_return 0;
}

Async ListXAttrLL(VekClient* client, Fid fid, char** val, int* valLen, size_t size,
                  const CredentialsMsg* creds) {
  co_await OnQueue(fid);
  *valLen = 0;
  ListXAttrResponse reply;
  const int err = co_await client->ListXAttrAsync(fid, &reply, creds);
  co_await OnQueue(fid);
  // A file without attributes has an empty list.
  if (err != 0 && err != ENOENT) co_return XAttrReadError(err, fid);
  // With size 0 nothing is allocated and PackXAttrNames gets a null buffer; what it returns still
  // becomes *valLen.
  char* buffer = nullptr;
  if (size != 0) {
    // Allocated at the caller's size, since the length of the packed names comes only from
    // PackXAttrNames afterwards. The caller takes ownership through *val.
    buffer = static_cast<char*>(std::malloc(size));
    if (buffer == nullptr) co_return ENOMEM;
  }
  *valLen = PackXAttrNames(reply, buffer, size);
  *val = buffer;
  VEKT_ASYNC_TRACE(Debug, " -- Exit  FUSE support async listxattr -- %llu.%llu.%llu",
                   VEKT_FID(fid));
  co_return 0;
}

// The client's error number is returned as it is, whereas the two reads pass theirs through
// XAttrReadError.
Async SetXAttrLL(VekClient* client, Fid fid, std::string name, std::string value,
                 const CredentialsMsg* creds) {
  co_await OnQueue(fid);
  const int err = co_await client->SetXAttrAsync(fid, name, value, {}, creds);
  co_await OnQueue(fid);
  if (err != 0) {
    VEKT_ASYNC_TRACE(Err, "setxattr async failed: rpc error %s(%lld) for file %llu.%llu.%llu",
                     STRERROR(err), err, VEKT_FID(fid));
  } else {
    VEKT_ASYNC_TRACE(Debug, " -- Exit  FUSE support async setxattr key %s %llu.%llu.%llu--",
                     name.c_str(), VEKT_FID(fid));
  }
  co_return err;
}

Async RemoveXAttrLL(VekClient* client, Fid fid, std::string name, const CredentialsMsg* creds) {
  co_await OnQueue(fid);
  int err = co_await client->RemoveXAttrAsync(fid, name, creds);
  co_await OnQueue(fid);
  // ENODATA is what Linux reports for removing an attribute that is not there. The change comes
  // before the trace, so the log line and the callback show the same number.
  if (err == ENOENT) err = ENODATA;
  if (err != 0) {
    VEKT_ASYNC_TRACE(Err, "removexattr failed: rpc error %s(%lld) for file %llu.%llu.%llu",
                     STRERROR(err), err, VEKT_FID(fid));
  } else {
    VEKT_ASYNC_TRACE(Debug, " -- Exit  FUSE support removexattr key %s %llu.%llu.%llu--",
                     name.c_str(), VEKT_FID(fid));
  }
  co_return err;
}

}  // namespace

void getxattr_async_ll(hdfsFS fs, FuseFid* fid, const char* name, char** val, int* valLen,
                       size_t size, bool listxattr, void* creds, CallbackFunc* cb, void* cbArg,
                       void* /*gxwa*/) {
  VekClient* const client = GetVekClntFromFS(fs);
  if (client == nullptr) {
    VEKT_ASYNC_TRACE(Err, "fs object is NULL");
    return CallBackNow(Reply::kErrorNumber, cb, cbArg, EINVAL);
  }
  // Only a listing may come without a name, as it never reads one; the other branch builds a
  // std::string from it, which a null pointer does not allow.
  if (fid == nullptr || (name == nullptr && !listxattr) || valLen == nullptr ||
      (size != 0 && val == nullptr)) {
    VEKT_ASYNC_TRACE(Err, "getxattr_async_ll/listxattr_async_ll failed for NULL fid/name");
    return CallBackNow(Reply::kErrorNumber, cb, cbArg, EINVAL);
  }
  // Taken by value before the launch, so the coroutine does not depend on the daemon's handle once
  // this call has returned.
  const Fid file = FidOf(fid);
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    if (listxattr) {
      VEKT_ASYNC_TRACE(Debug, " -- Enter FUSE support async listxattr -- %llu.%llu.%llu",
                       VEKT_FID(file));
      Launch(ListXAttrLL(client, file, val, valLen, size, CredsOf(creds)), Reply::kErrorNumber, cb,
             cbArg, WAPool::kGetXAttrLL);
    } else {
      VEKT_ASYNC_TRACE(Debug, " -- Enter FUSE support async getxattr -- %llu.%llu.%llu",
                       VEKT_FID(file));
      Launch(GetXAttrLL(client, file, name, val, valLen, size, CredsOf(creds)), Reply::kErrorNumber,
             cb, cbArg, WAPool::kGetXAttrLL);
    }
  });
}

void setxattr_async_ll(hdfsFS fs, FuseFid* fid, const char* name, const char* value, size_t size,
                       void* creds, CallbackFunc* cb, void* cbArg, void* /*swa*/) {
  VekClient* const client = GetVekClntFromFS(fs);
  if (client == nullptr) {
    VEKT_ASYNC_TRACE(Err, "fs object is NULL");
    return CallBackNow(Reply::kErrorNumber, cb, cbArg, EINVAL);
  }
  // A null value is refused even with size 0, so setting an empty value takes a non-null pointer.
  // The size limit is the one GetXAttrLL keeps when it reads a value back.
  if (fid == nullptr || name == nullptr || value == nullptr || size > INT_MAX) {
    VEKT_ASYNC_TRACE(Err, "setxattr_async_ll failed for NULL fid/name/value");
    return CallBackNow(Reply::kErrorNumber, cb, cbArg, EINVAL);
  }
  const Fid file = FidOf(fid);
  VEKT_ASYNC_TRACE(Debug, " -- Enter FUSE support async setxattr -- %s, in parent %llu.%llu.%llu",
                   name, VEKT_FID(file));
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    // The value is copied by length, so it may contain zero bytes and needs no terminator, while
    // the name is copied up to its terminator.
    Launch(SetXAttrLL(client, file, name, std::string(value, size), CredsOf(creds)),
           Reply::kErrorNumber, cb, cbArg, WAPool::kSetXAttrLL);
  });
}

void removexattr_async_ll(hdfsFS fs, FuseFid* fid, const char* name, void* creds, CallbackFunc* cb,
                          void* cbArg, void* /*rmxwa*/) {
  VekClient* const client = GetVekClntFromFS(fs);
  if (client == nullptr || fid == nullptr || name == nullptr) {
    VEKT_ASYNC_TRACE(Err, "removexattr failed for NULL fs/fid/name");
    return CallBackNow(Reply::kErrorNumber, cb, cbArg, EINVAL);
  }
  const Fid file = FidOf(fid);
  VEKT_ASYNC_TRACE(Debug, " -- Enter FUSE support removexattr key %s %llu.%llu.%llu-- ", name,
                   VEKT_FID(file));
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    Launch(RemoveXAttrLL(client, file, name, CredsOf(creds)), Reply::kErrorNumber, cb, cbArg,
           WAPool::kRemoveXAttrLL);
  });
}
