// The natives of com.vekt.fs.jni.ZazeRavent that concern the process rather than one client's
// life: local name resolution, the table layer's spoofed user and the read-ahead page counts.

#include <jni.h>

#include <atomic>
#include <mutex>

#include "api/common/entry.h"
#include "api/jni/jni_holders.h"
#include "client/vek_client.h"
#include "cluster/identity/api_user.h"
#include "file/data/shmem.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};

constinit std::atomic<bool> clientInitSpoofedUser = false;
std::mutex g_spoofedUserMutex;

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

// For good: the client resolves user names on this host from then on.
JNIEXPORT void JNICALL Java_com_vekt_fs_jni_ZazeRavent_forceLocalResolution(JNIEnv*, jobject,
                                                                            jlong clntPtr) {
  if (clntPtr == 0) return;
  VEKT_TRACE(JniCommon, Debug, " -- Enter JNI ForceLocalResolution -- ");
  reinterpret_cast<VekClient*>(static_cast<uintptr_t>(clntPtr))->ForceLocalResolution(true);
  VEKT_TRACE(JniCommon, Debug, " -- Exit JNI ForceLocalResolution -- ");
}

// Once per process; the names are not kept, since the hook keeps nothing.
JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_ZazeRavent_initSpoofedUser(JNIEnv* env, jclass,
                                                                       jstring spoofedUser,
                                                                       jint spoofedUid,
                                                                       jstring spoofedGroup,
                                                                       jint spoofedGid) {
  if (clientInitSpoofedUser) return 0;
  return kEntry.Run([&]() -> jint {
    std::lock_guard lock(g_spoofedUserMutex);
    if (clientInitSpoofedUser) return 0;
    const UtfChars user(env, spoofedUser), group(env, spoofedGroup);
    if (env->ExceptionCheck()) env->ExceptionClear();
    const int err = apiCommonInitSpoofedUser(user.get(), static_cast<uint32_t>(spoofedUid),
                                             group.get(), static_cast<uint32_t>(spoofedGid));
    if (err == 0) clientInitSpoofedUser = true;
    return err;
  });
}

JNIEXPORT void JNICALL Java_com_vekt_fs_jni_ZazeRavent_cleanup(JNIEnv*, jclass) {
  apiCommonCleanupSpoofedUser();
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_ZazeRavent_getNumRAPages(JNIEnv*, jclass) {
  return shmem().GetNumRAPages();
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_ZazeRavent_getNumAvailRAPages(JNIEnv*, jclass) {
  return shmem().GetNumAvailRAPages();
}

}  // extern "C"
