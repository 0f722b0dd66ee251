// The natives of com.vekt.security.UnixUserGroupHelper and the lookups beneath them. They take no
// client and set no thread user; only a name or id that this machine does not know costs a
// request, to the default cluster. Bad arguments and unknown names reach Java as
// java/lang/SecurityException.

#include <jni.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "api/common/entry.h"
#include "api/jni/jni_holders.h"
#include "api/jni/security/unix_accounts.h"
#include "client/zivu_accounts.h"
#include "cluster/identity/accounts.h"
#include "cluster/identity/user_info.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};

char* Copy(const std::string& text) {
  char* copy = new char[text.size() + 1];
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

void throwSecurityException(JNIEnv* env, const char* message) {
  const jclass cls = env->FindClass("java/lang/SecurityException");
  if (cls != nullptr) {
    env->ThrowNew(cls, message);
    env->DeleteLocalRef(cls);
  }
}

// -1 for a null or unreadable string; else getUserIdInternal's result.
int getUserId(JNIEnv* env, jstring userName, int* uid, int* gid) {
  const UtfChars name(env, userName);
  if (name.get() == nullptr) {
    if (env->ExceptionCheck()) env->ExceptionClear();
    return -1;
  }
  return getUserIdInternal(name.get(), uid, gid);
}

jstring NewString(JNIEnv* env, const char* text) {
  jstring result = env->NewStringUTF(text);
  return result;  // Null with the exception pending, which Java then sees.
}

jobjectArray GetGroupInfo(JNIEnv* env, jstring groupName) {
  if (groupName == nullptr) {
    throwSecurityException(env, "Missing group name");
    return nullptr;
  }
  const UtfChars name(env, groupName);
  if (name.get() == nullptr) {
    env->ExceptionClear();
    throwSecurityException(env, "Missing groupname");
    return nullptr;
  }
  Account group;
  if (LookUpLocalGroup(name.get(), &group) != 0) {
    throwSecurityException(env, "Unknown groupname");
    return nullptr;
  }
  if (group.members.empty()) return nullptr;
  const LocalRef stringClass(env, env->FindClass("java/lang/String"));
  if (stringClass.get() == nullptr) return nullptr;
  jobjectArray members =
      env->NewObjectArray(static_cast<jsize>(group.members.size()), stringClass.get(), nullptr);
  for (size_t i = 0; members != nullptr && i < group.members.size(); ++i) {
    const LocalRef member(env, NewString(env, group.members[i].c_str()));
    if (member.get() == nullptr) return nullptr;
    env->SetObjectArrayElement(members, static_cast<jsize>(i), member.get());
  }
  return members;
}

jintArray IntArray(JNIEnv* env, const std::vector<uint32_t>& ids) {
  jintArray array = env->NewIntArray(static_cast<jsize>(ids.size()));
  if (array != nullptr && !ids.empty()) {
    env->SetIntArrayRegion(array, 0, static_cast<jsize>(ids.size()),
                           reinterpret_cast<const jint*>(ids.data()));
  }
  return array;
}

jintArray GetGroups(JNIEnv* env, jstring userName) {
  const UtfChars name(env, userName);
  if (name.get() == nullptr) {
    if (env->ExceptionCheck()) env->ExceptionClear();
    throwSecurityException(env, "Missing username");
    return nullptr;
  }
  // A user of this machine: its groups here, the primary one first.
  if (Account local; LookUpLocalUser(name.get(), &local) == 0) {
    UserInfo user;
    if (CompleteLocalUser(std::move(local), &user) != 0) {
      throwSecurityException(env, "Unknown username");
      return nullptr;
    }
    return IntArray(env, user.gids);
  }
  // Known only to the cluster: all the groups that it gives.
  const std::optional<ZivuUser> user = ResolveUserAtZivu(name.get(), 0);
  if (!user || (!user->uid && user->gids.empty())) {
    throwSecurityException(env, "Unknown username");
    return nullptr;
  }
  if (user->gids.empty()) {
    throwSecurityException(env, "Unknown username given");
    return nullptr;
  }
  return IntArray(env, user->gids);
}

jint GetUserIdOrThrow(JNIEnv* env, jstring userName, bool setProcessUid) {
  int uid = -1;
  const int err = getUserId(env, userName, &uid, nullptr);
  if (err == -1) {
    throwSecurityException(env, "Missing username");
    return -1;
  }
  if (err != 0) {
    throwSecurityException(env, "Unknown username");
    return -1;
  }
  if (setProcessUid && setuid(static_cast<uid_t>(uid)) != 0) {
    throwSecurityException(env, "Cannot setuid for the process");
    return -1;
  }
  return uid;
}

jint GetGroupIdOrThrow(JNIEnv* env, jstring groupName) {
  if (groupName == nullptr) {
    throwSecurityException(env, "Missing group name");
    return -1;
  }
  const UtfChars name(env, groupName);
  if (name.get() == nullptr) {
    env->ExceptionClear();
    throwSecurityException(env, "Missing groupname");
    return -1;
  }
  int gid = -1;
  if (getGroupIdInternal(name.get(), &gid) != 0) {
    throwSecurityException(env, "Unknown groupname");
    return -1;
  }
  return gid;
}

// `lookUp` is getUsernameInternal or getGroupnameInternal.
jstring NameOrThrow(JNIEnv* env, int id, char* (*lookUp)(int), const char* unknown) {
  char* name = lookUp(id);
  if (name == nullptr) {
    throwSecurityException(env, unknown);
    return nullptr;
  }
  jstring result = NewString(env, name);
  delete[] name;
  return result;
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

int getUserIdInternal(const char* userName, int* uid, int* gid) {
  if (userName == nullptr) return -2;
  if (Account local; LookUpLocalUser(userName, &local) == 0) {
    if (uid != nullptr) *uid = static_cast<int>(local.id);
    if (gid != nullptr) *gid = static_cast<int>(local.primaryGid);
    return 0;
  }
  const std::optional<ZivuUser> user = ResolveUserAtZivu(userName, 0);
  if (!user) return -2;
  if (user->uid && uid != nullptr) *uid = static_cast<int>(*user->uid);
  if (!user->gids.empty() && gid != nullptr) *gid = static_cast<int>(user->gids.front());
  if (user->uid) return 0;
  // Groups without a uid answer only a caller that asks for no uid.
  return !user->gids.empty() && uid == nullptr ? 0 : -2;
}

char* getUsernameInternal(int uid) {
  if (Account local; LookUpLocalUser(static_cast<uint32_t>(uid), &local) == 0) {
    return Copy(local.name);
  }
  const std::optional<ZivuUser> user = ResolveUserAtZivu(nullptr, static_cast<uint32_t>(uid));
  return user && user->name ? Copy(*user->name) : nullptr;
}

int getGroupIdInternal(const char* groupName, int* gid) {
  if (groupName == nullptr) return -1;
  if (Account local; LookUpLocalGroup(groupName, &local) == 0) {
    *gid = static_cast<int>(local.id);
    return 0;
  }
  const std::optional<ZivuGroup> group = ResolveGroupAtZivu(groupName, 0);
  if (!group || !group->gid) return -1;
  *gid = static_cast<int>(*group->gid);
  return 0;
}

char* getGroupnameInternal(int gid) {
  if (Account local; LookUpLocalGroup(static_cast<uint32_t>(gid), &local) == 0) {
    return Copy(local.name);
  }
  const std::optional<ZivuGroup> group = ResolveGroupAtZivu(nullptr, static_cast<uint32_t>(gid));
  return group && !group->name.empty() ? Copy(group->name) : nullptr;
}

// The login name of the process's real uid, or that uid in decimal. Never asks the cluster.
JNIEXPORT jstring JNICALL
Java_com_vekt_security_UnixUserGroupHelper_getLoggedinUsername(JNIEnv* env, jobject) {
  return kEntry.Run([&] { return NewString(env, LocalUserName(getuid()).c_str()); });
}

// The group's listed members, or null when it lists none. Never asks the cluster.
JNIEXPORT jobjectArray JNICALL
Java_com_vekt_security_UnixUserGroupHelper_getGroupInfo(JNIEnv* env, jobject, jstring group) {
  return kEntry.Run([&] { return GetGroupInfo(env, group); });
}

JNIEXPORT jint JNICALL Java_com_vekt_security_UnixUserGroupHelper_getUserId(JNIEnv* env, jobject,
                                                                            jstring user) {
  return kEntry.Run([&] { return GetUserIdOrThrow(env, user, /*setProcessUid=*/false); });
}

// Changes the user of the whole process.
JNIEXPORT void JNICALL Java_com_vekt_security_UnixUserGroupHelper_setUID(JNIEnv* env, jobject,
                                                                         jstring user) {
  kEntry.Run([&] { (void)GetUserIdOrThrow(env, user, /*setProcessUid=*/true); });
}

JNIEXPORT jintArray JNICALL Java_com_vekt_security_UnixUserGroupHelper_getGroups(JNIEnv* env,
                                                                                 jobject,
                                                                                 jstring user) {
  return kEntry.Run([&] { return GetGroups(env, user); });
}

JNIEXPORT jstring JNICALL Java_com_vekt_security_UnixUserGroupHelper_getUsername(JNIEnv* env,
                                                                                 jobject,
                                                                                 jint uid) {
  return kEntry.Run([&] { return NameOrThrow(env, uid, getUsernameInternal, "Unknown uid"); });
}

JNIEXPORT jint JNICALL Java_com_vekt_security_UnixUserGroupHelper_getGroupId(JNIEnv* env, jobject,
                                                                             jstring group) {
  return kEntry.Run([&] { return GetGroupIdOrThrow(env, group); });
}

JNIEXPORT jstring JNICALL Java_com_vekt_security_UnixUserGroupHelper_getGroupname(JNIEnv* env,
                                                                                  jobject,
                                                                                  jint gid) {
  return kEntry.Run([&] { return NameOrThrow(env, gid, getGroupnameInternal, "Unknown gid"); });
}

}  // extern "C"
