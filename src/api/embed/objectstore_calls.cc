// Buckets and accounts of the object store, made and removed for the server: the blocking
// operations of the client's object-store area, each run on an executor thread.
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "api/embed/entries.h"
#include "api/embed/prologue.h"
#include "client/vek_client.h"
#include "proto/zivus3server.pb.h"

namespace vekt::fs {
namespace {

constexpr size_t kNameRoom = 64;  // Of a bucket's, domain's or account's name, its NUL included.
constexpr size_t kParentRoom = 1024;
constexpr size_t kErrRoom = 512;
constexpr int kArgRoom = 5120;

// What one call keeps until its callback has returned: the error text that the server reads
// through its errRespPtr, and the operation's scratch space.
struct ObjectStoreCall {
  static void Done(void* arg, int err) {
    const std::unique_ptr<ObjectStoreCall> self(static_cast<ObjectStoreCall*>(arg));
    self->cb(self->cbArg, err);
    if (!self->bucket.empty()) {
      VEKT_TRACE(Client, Debug, "<CreateS3Bucket %s Done %d", self->bucket.c_str(), err);
    }
  }

  CallbackFunc* cb;
  void* cbArg;
  std::string bucket = {};  // Of a bucket's creation, for its last trace.
  char errResp[kErrRoom] = {};
  char argBuf[kArgRoom] = {};
};

// 0, EINVAL for a missing text, or ENAMETOOLONG for one that does not fit `room` with its NUL.
int CheckText(const char* text, size_t room) {
  if (text == nullptr) return EINVAL;
  return strnlen(text, room) >= room ? ENAMETOOLONG : 0;
}

// The first refusal of the checks, in order, then that of the handle and of the executor. Without
// a callback nothing is run: the operation's end would have nobody to tell.
int Refusal(std::initializer_list<int> checks, char** errRespPtr, CallbackFunc* cb, uint64_t fs,
            VekClient** client) {
  for (const int err : checks) {
    if (err != 0) return err;
  }
  if (errRespPtr == nullptr || cb == nullptr) return EINVAL;
  if (const int err = ClientOf(fs, client); err != 0) return err;
  return ExecutorRuns();
}

// Hands the server the call's error text and runs `operation` on an executor thread.
template <typename Operation>
void Run(CallbackFunc* cb, void* cbArg, char** errRespPtr, WAPool pool, std::string bucket,
         Operation operation) {
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    auto call = std::make_unique<ObjectStoreCall>(ObjectStoreCall{cb, cbArg, std::move(bucket)});
    ObjectStoreCall* const kept = call.get();
    Async op = [](Operation body, ObjectStoreCall* call) -> Async {
      co_return co_await EndOnExecutor([&] { return body(*call); });
    }(std::move(operation), kept);
    *errRespPtr = kept->errResp;
    Start(std::move(op), ObjectStoreCall::Done, call.release(), pool);
  });
}

}  // namespace

void CreateS3Bucket(uint64_t fs, const char* parent, const char* bucketName, const char* domainName,
                    const char* accountName, uint32_t accountId, bool worm, uint64_t onwerUid,
                    bool* isStorageOptimizedEC, char** errRespPtr, CallbackFunc* cb, void* cbArg) {
  VekClient* client = nullptr;
  const int err = Refusal(
      {CheckText(bucketName, kNameRoom), CheckText(domainName, kNameRoom),
       CheckText(accountName, kNameRoom), parent == nullptr ? 0 : CheckText(parent, kParentRoom)},
      errRespPtr, cb, fs, &client);
  if (err != 0) return Refuse("CreateS3Bucket", err, cb, cbArg);
  Run(cb, cbArg, errRespPtr, WAPool::kCreateBucket, bucketName,
      [client, parent = std::string(parent == nullptr ? "" : parent),
       bucket = std::string(bucketName), domain = std::string(domainName),
       account = std::string(accountName), accountId, worm, onwerUid,
       isStorageOptimizedEC](ObjectStoreCall& call) {
        VEKT_TRACE(Client, Debug, ">CreateS3Bucket %s", bucket.c_str());
        return client->createS3Bucket(parent.c_str(), bucket.c_str(), domain.c_str(),
                                      account.c_str(), static_cast<int>(accountId), worm, onwerUid,
                                      isStorageOptimizedEC, call.argBuf, kArgRoom, call.errResp);
      });
}

void RemoveS3Bucket(uint64_t fs, const char* bucketName, const char* domainName, char** errRespPtr,
                    CallbackFunc* cb, void* cbArg) {
  VekClient* client = nullptr;
  const int err = Refusal({CheckText(bucketName, kNameRoom), CheckText(domainName, kNameRoom)},
                          errRespPtr, cb, fs, &client);
  if (err != 0) return Refuse("RemoveS3Bucket", err, cb, cbArg);
  Run(cb, cbArg, errRespPtr, WAPool::kRemoveBucket, {},
      [client, bucket = std::string(bucketName),
       domain = std::string(domainName)](ObjectStoreCall& call) {
        return client->removeS3Bucket(bucket.c_str(), domain.c_str(), call.errResp);
      });
}

void CreateS3Account(uint64_t fs, const char* domainName, const char* accountName,
                     const void* accountPropsBuf, int accountPropsLen, char** errRespPtr,
                     CallbackFunc* cb, void* cbArg) {
  VekClient* client = nullptr;
  int err = Refusal({CheckText(domainName, kNameRoom), CheckText(accountName, kNameRoom),
                     accountPropsBuf == nullptr ? EINVAL : 0},
                    errRespPtr, cb, fs, &client);
  // Bytes that do not parse would make an account of what was read before they stopped.
  auto props = std::make_shared<S3AccountProperties>();
  if (err == 0 &&
      (accountPropsLen < 0 ||
       (accountPropsLen > 0 && !props->ParseFromArray(accountPropsBuf, accountPropsLen)))) {
    err = EBADE;
  }
  if (err != 0) return Refuse("CreateS3Account", err, cb, cbArg);
  Run(cb, cbArg, errRespPtr, WAPool::kCreateAccount, {},
      [client, domain = std::string(domainName), account = std::string(accountName),
       props](ObjectStoreCall& call) {
        return client->createS3Account(domain.c_str(), account.c_str(), *props, call.argBuf,
                                       kArgRoom, call.errResp);
      });
}

void DeleteS3Account(uint64_t fs, const char* domainName, const char* accountName,
                     char** errRespPtr, CallbackFunc* cb, void* cbArg) {
  VekClient* client = nullptr;
  const int err = Refusal({CheckText(domainName, kNameRoom), CheckText(accountName, kNameRoom)},
                          errRespPtr, cb, fs, &client);
  if (err != 0) return Refuse("DeleteS3Account", err, cb, cbArg);
  Run(cb, cbArg, errRespPtr, WAPool::kDeleteAccount, {},
      [client, domain = std::string(domainName),
       account = std::string(accountName)](ObjectStoreCall& call) {
        return client->deleteS3Account(domain.c_str(), account.c_str(), call.argBuf, kArgRoom,
                                       call.errResp);
      });
}

}  // namespace vekt::fs
