#include "api/jni/runtime/thread_user.h"

#include <span>
#include <vector>

#include "api/jni/runtime/id_cache.h"
#include "cluster/identity/client_identity.h"
#include "proto/security.pb.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

UGIFieldsInfo LookUp(IdLookup& l) {
  l.Class("UGIFieldsInfo: Unable to obtain the VektUserInfo class");
  UGIFieldsInfo ids{};
  ids.JFID_UGIuserName = l.Field(
      "userName", "Ljava/lang/String;",
      "UGIFieldsInfo: Unable to obtain userName field ID of the VektUserInfo object from Java");
  ids.JFID_UGIfullUserName = l.Field(
      "fullUserName", "Ljava/lang/String;",
      "UGIFieldsInfo: Unable to obtain fullUserName field ID of the VektUserInfo object from Java");
  ids.JMID_IsImpersonatedUser =
      l.Method("IsImpersonatedUser", "()Z", "UGIFieldsInfo: Unable to obtain IsImpersonatedUser");
  ids.JMID_SetUserID = l.Method(
      "SetUserID", "(I)V",
      "UGIFieldsInfo: Unable to get the SetUserID method ID of the VektUserInfo object from Java");
  ids.JMID_GetUserID =
      l.Method("GetUserID", "()I",
               "UGIFieldsInfo: Unable to obtain GetUserID method ID for the VektUserInfo class");
  ids.JMID_SetGroupIDList = l.Method("SetGroupIDList", "([I)V",
                                     "UGIFieldsInfo: Unable to get the SetGroupIDList method ID of "
                                     "the VektUserInfo object from Java");
  ids.JMID_GetGroupIDList = l.Method(
      "GetGroupIDList", "()[I",
      "UGIFieldsInfo: Unable to obtain GetGroupIDList method ID for the VektUserInfo class");
  ids.JMID_SetEncryptedImpersonationMsg =
      l.Method("SetEncryptedImpersonationMsg", "([B)V",
               "UGIFieldsInfo: Unable to get the SetEncryptedImpersonationMsg method ID of the "
               "VektUserInfo object from Java");
  ids.JMID_GetEncryptedImpersonationMsg =
      l.Method("GetEncryptedImpersonationMsg", "()[B",
               "UGIFieldsInfo: Unable to obtain GetEncryptedImpersonationMsg method ID for the "
               "VektUserInfo class");
  return ids;
}

struct UserInfoIds {
  UGIFieldsInfo ids;
  explicit UserInfoIds(IdLookup& lookup) : ids(LookUp(lookup)) {}
};

IdCache<UserInfoIds> g_userInfoIds;

}  // namespace

const UGIFieldsInfo* UGIFieldsInfo::GetInfo(JNIEnv* env, jobject userInfo) {
  const UserInfoIds* cached = g_userInfoIds.Get(env, userInfo);
  return cached != nullptr ? &cached->ids : nullptr;
}

VektJniUserInfo::VektJniUserInfo(JNIEnv* env, jobject object, const UGIFieldsInfo* fieldIds)
    : jniEnv(env), userInfo(object), ids(fieldIds) {}

VektJniUserInfo::~VektJniUserInfo() {
  if (groupIDList != nullptr) jniEnv->ReleaseIntArrayElements(jGroupIDList, groupIDList, 0);
  if (userName != nullptr) jniEnv->ReleaseStringUTFChars(jUserName, userName);
  if (fullUserName != nullptr) jniEnv->ReleaseStringUTFChars(jFullUserName, fullUserName);
  if (encryptedImpersonationMsg != nullptr) {
    jniEnv->ReleaseByteArrayElements(jEncryptedImpMsg, encryptedImpersonationMsg, 0);
  }
}

bool VektJniUserInfo::Cleared() {
  if (!jniEnv->ExceptionCheck()) return false;
  jniEnv->ExceptionClear();
  VEKT_TRACE(JniCommon, Err, "VektUserInfo: a method of the object threw");
  return true;
}

bool VektJniUserInfo::isImpersonatedUser() {
  const bool impersonated =
      jniEnv->CallBooleanMethod(userInfo, ids->JMID_IsImpersonatedUser) == JNI_TRUE;
  return !Cleared() && impersonated;
}

uint32_t VektJniUserInfo::getUserID() {
  const jint uid = jniEnv->CallIntMethod(userInfo, ids->JMID_GetUserID);
  return Cleared() ? 0 : static_cast<uint32_t>(uid);
}

void VektJniUserInfo::setUserID(uint32_t uid) {
  jniEnv->CallVoidMethod(userInfo, ids->JMID_SetUserID, static_cast<jint>(uid));
  Cleared();
}

const uint32_t* VektJniUserInfo::getGroupIDList() {
  if (groupIDList == nullptr) {
    auto array =
        static_cast<jintArray>(jniEnv->CallObjectMethod(userInfo, ids->JMID_GetGroupIDList));
    if (Cleared() || array == nullptr) return nullptr;
    jint* elements = jniEnv->GetIntArrayElements(array, nullptr);
    if (elements == nullptr) {
      jniEnv->ExceptionClear();
      jniEnv->DeleteLocalRef(array);
      return nullptr;
    }
    jGroupIDList = array;
    groupIDList = elements;
    groupIDListLen = static_cast<uint32_t>(jniEnv->GetArrayLength(array));
  }
  return reinterpret_cast<const uint32_t*>(groupIDList);
}

int VektJniUserInfo::setGroupIDList(const uint32_t* gids, uint32_t count) {
  jintArray array = nullptr;
  if (count > 0) {
    array = jniEnv->NewIntArray(static_cast<jsize>(count));
    if (array == nullptr) {
      jniEnv->ExceptionClear();
      return -1;
    }
    jniEnv->SetIntArrayRegion(array, 0, static_cast<jsize>(count),
                              reinterpret_cast<const jint*>(gids));
  }
  jniEnv->CallVoidMethod(userInfo, ids->JMID_SetGroupIDList, array);
  if (array != nullptr) jniEnv->DeleteLocalRef(array);
  return Cleared() ? -1 : 0;
}

int VektJniUserInfo::setEncryptedImpersonationMsg(const uint8_t* bytes, int len) {
  if (len < 1) return 0;
  jbyteArray array = jniEnv->NewByteArray(len);
  if (array == nullptr) {
    jniEnv->ExceptionClear();
    return -1;
  }
  jniEnv->SetByteArrayRegion(array, 0, len, reinterpret_cast<const jbyte*>(bytes));
  jniEnv->CallVoidMethod(userInfo, ids->JMID_SetEncryptedImpersonationMsg, array);
  jniEnv->DeleteLocalRef(array);
  return Cleared() ? -1 : 0;
}

const uint8_t* VektJniUserInfo::getEncryptedImpMsg() {
  if (encryptedImpersonationMsg == nullptr) {
    auto array = static_cast<jbyteArray>(
        jniEnv->CallObjectMethod(userInfo, ids->JMID_GetEncryptedImpersonationMsg));
    if (Cleared() || array == nullptr) return nullptr;
    jbyte* elements = jniEnv->GetByteArrayElements(array, nullptr);
    if (elements == nullptr) {
      jniEnv->ExceptionClear();
      jniEnv->DeleteLocalRef(array);
      return nullptr;
    }
    jEncryptedImpMsg = array;
    encryptedImpersonationMsg = elements;
    encryptedLen = jniEnv->GetArrayLength(array);
  }
  return reinterpret_cast<const uint8_t*>(encryptedImpersonationMsg);
}

const char* VektJniUserInfo::Chars(jfieldID field, jstring& text, const char*& chars) {
  if (chars == nullptr) {
    auto value = static_cast<jstring>(jniEnv->GetObjectField(userInfo, field));
    if (value == nullptr) return nullptr;
    const char* got = jniEnv->GetStringUTFChars(value, nullptr);
    if (got == nullptr) {
      jniEnv->ExceptionClear();
      jniEnv->DeleteLocalRef(value);
      return nullptr;
    }
    text = value;
    chars = got;
  }
  return chars;
}

int SetThreadUser(JNIEnv* env, ClientIdentity* identity, jobject userInfo) {
  if (identity == nullptr) return -1;
  // A null object is the default user: it needs no ids, and builds none.
  if (userInfo == nullptr) return apiCommonSetThreadUser(*identity, nullptr);
  const UGIFieldsInfo* ids = UGIFieldsInfo::GetInfo(env, userInfo);
  if (ids == nullptr) {
    VEKT_TRACE(JniCommon, Err, "SetThreadUser: Unable to decode VektUserInfo class");
    return -1;
  }
  VektJniUserInfo user(env, userInfo, ids);
  return apiCommonSetThreadUser(*identity, &user);
}

int SetThreadUser(ClientIdentity* /*identity*/, const CredentialsMsg* usrCreds) {
  if (usrCreds == nullptr) {
    VEKT_TRACE(JniCommon, Err, "SetThreadUser: usrCreds is NULL");
    return -1;
  }
  VEKT_TRACE(JniCommon, Debug, "SetThreadUser: usrCreds uid %u", usrCreds->uid());
  const std::vector<uint32_t> gids(usrCreds->gids().begin(), usrCreds->gids().end());
  ClientIdentity::SetThreadLocalUserInfo(usrCreds->uid(), gids);
  return 0;
}

}  // namespace vekt::fs
