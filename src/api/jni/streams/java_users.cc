#include "api/jni/streams/java_users.h"

#include <jni.h>

#include <cerrno>
#include <utility>

#include "api/jni/runtime/thread_user.h"
#include "client/vek_client.h"
#include "cluster/identity/thread_user.h"
#include "stream/client/runnel_client.h"

namespace vekt::fs {
namespace {

// The user `userInfo` stands for towards `client`. The calling thread's own user is given back.
int ResolveJavaUser(JNIEnv* env, VekClient* client, jobject userInfo, UserInfo* user) {
  if (client == nullptr) return EINVAL;
  const ScopedUser restore;
  const int err = SetThreadUser(env, client, userInfo);
  if (err == -1) return EINVAL;  // the user-info class could not be decoded
  if (err != 0) return err < 0 ? -err : err;
  CapturedUser resolved = ThreadUser::Capture();
  if (!resolved) return EINVAL;
  *user = std::move(*resolved);
  return 0;
}

}  // namespace

void UseJavaUsers() { SetJavaUserResolver(&ResolveJavaUser); }

}  // namespace vekt::fs
