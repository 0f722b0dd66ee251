#include "api/common/handles.h"

#include <utility>

#include "api/common/entry.h"
#include "client/vek_client.h"
#include "cluster/identity/thread_user.h"

using namespace vekt::fs;  // NOLINT(google-build-using-namespace)

namespace {

constexpr Entry kEntry = {Module::LibHdfsApi};

int ResolveUser(VekClient& client, const char* name, uint32_t uid, UserInfo* user) {
  if (!client.ImpersonationEnabled()) return client.AddCredsForUsername(nullptr, user);
  if (uid == kNoUid) return client.AddCredsForUsername(name, user);
  return name == nullptr ? client.AddCredsForUid(uid, user) : EINVAL;
}

}  // namespace

hdfsFS GetFSFromClient(VekClient* client, const char* user, uint32_t uid) {
  return kEntry.Run([&]() -> hdfsFS {
    UserInfo info;
    if (const int err = client != nullptr ? ResolveUser(*client, user, uid, &info) : EINVAL) {
      VEKT_TRACE(LibHdfsApi, Err, "Unable to add creds of user %s / uid %d, to the client",
                 user != nullptr ? user : "[]", static_cast<int>(uid));
      return Fail(err);
    }
    return new hdfs_internal{.clnt = client,
                             .uid = info.uid,
                             .gids = std::move(info.gids),
                             .encryptedImpersonationMsg = info.impersonationMsg.value_or("")};
  });
}

void SetFSHandleType(hdfsFS fs, hdfsHandleType type) {
  if (fs != nullptr) fs->type = type;
}

VekClient* GetVekClntFromFS(hdfsFS fs) {
  return kEntry.Run([&]() -> VekClient* {
    if (fs == nullptr) return VEKT_REFUSE(kEntry, "NULL fs");
    if (fs->clnt == nullptr) return Fail(EINVAL);
    // Also for a user without groups, or the call would run as the user of the thread's last one.
    if (fs->type != FUSE) ThreadUser::Set(fs->uid, fs->gids, kNoGid, fs->encryptedImpersonationMsg);
    return fs->clnt;
  });
}

int GetVekClntFromFs(hdfsFS fs, VekClient** client) {
  if (fs == nullptr) return VEKT_REFUSE(kEntry, "NULL fs");
  if (!fs->isValid) {
    VEKT_TRACE(LibHdfsApi, Err, "File system has been disconnected");
    return Fail(ESTALE);
  }
  if (fs->clnt == nullptr) {
    return VEKT_REFUSE(kEntry, "Client reference not present in file system handle");
  }
  *client = fs->clnt;
  return 0;
}
