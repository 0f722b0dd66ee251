// The frame of the asynchronous entries, and the conversion of a daemon's caller into credentials.
#include "api/fuse/async_frame.h"

#include <cstddef>
#include <memory>

#include "client/vek_client.h"
#include "cluster/identity/thread_user.h"
#include "dispatch/task_executor.h"
#include "dispatch/work_area/async_wa_slabs.h"
#include "file/inode/file_attr.h"
#include "proto/common.pb.h"

static_assert(sizeof(FuseCreds) == 12 && offsetof(FuseCreds, clientIp) == 8);

namespace vekt::fs {

Async LookupAttrAsync(VekClient& client, Fid fid, VekClntFileAttr* fattr,
                      const CredentialsMsg* creds) {
  VEKT_ASYNC_TRACE(Debug, " -- Enter FUSE support lookupattr -- %llu.%llu.%llu", VEKT_FID(fid));
  const uint32_t home = CurrentWorkQueue();
  int err = co_await client.GetAttrAsync(fid, fattr, {.userCreds = creds});
  if (home != 0) co_await OnQueue(home);
  if (err == 0) {
    ApplyOpenSize(client, fid, fattr);
  } else if (err != ESTALE) {
    VEKT_ASYNC_TRACE(Err, "lookupattr failed: rpc error %s(%lld) for file %llu.%llu.%llu",
                     STRERROR(err), err, VEKT_FID(fid));
    co_return err;
  }
  VEKT_ASYNC_TRACE(Debug,
                   " -- Exit FUSE support lookupattr -- error %s (%lld) for  file %llu.%llu.%llu",
                   STRERROR(err), err, VEKT_FID(fid));
  co_return err;
}

void CreateAsyncPools(bool nfsGateway, uint16_t kept) {
  g_asyncWASlabs.Init(nfsGateway ? AsyncWASlabs::Client::NFS_V4
                                 : AsyncWASlabs::Client::POSIX_CLIENT_FUSE);
  g_asyncWASlabs.SetMaxBufsForRWSlabs(kept);
}

}  // namespace vekt::fs

using namespace vekt::fs;  // NOLINT(google-build-using-namespace)

namespace {

// The caller's identity, made into a message as the handle's client would send it. Resolving the
// groups may wait for the name service or ZIVU, so it runs off the queue, and the thread that does
// it gets its own user back at the end.
Async MakeCredentials(VekClient* client, FuseCreds* inCreds, void** outCreds) {
  co_await OnQueue(GetFsrvCpuQid(0));
  auto message = std::make_unique<CredentialsMsg>();
  const FuseCreds caller = *inCreds;
  int err = co_await Blocking([&] {
    const ScopedUser restore;
    VekClient::SetThreadLocalUserInfo(caller.uid, {}, caller.gid, {}, caller.clientIp);
    return client->AddCredentials(message.get());
  });
  if (err != 0) {
    VEKT_ASYNC_TRACE(Err, "AddCreds err %d", err);
    co_return err;
  }
  *outCreds = message.release();
  co_return 0;
}

}  // namespace

void get_client_creds(hdfsFS fs, FuseCreds* inCreds, void** outCreds, CallbackFunc* cb, void* cbArg,
                      void* /*gcwa*/) {
  VekClient* const client = GetVekClntFromFS(fs);
  if (client == nullptr || inCreds == nullptr || outCreds == nullptr) {
    return CallBackNow(Reply::kMinusOne, cb, cbArg, EINVAL);
  }
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    Launch(MakeCredentials(client, inCreds, outCreds), Reply::kErrorNumber, cb, cbArg,
           WAPool::kCount);
  });
}

void clear_client_creds(hdfsFS /*fs*/, void* creds) { delete static_cast<CredentialsMsg*>(creds); }
