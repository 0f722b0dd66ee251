// The user for whom a native acts, taken from the Java user-info object of the call.
//
// Unlike the library's own threads, which take a user for one operation and give it back, a Java
// caller's thread keeps the user that a native set until a later native sets another: some
// natives take no user-info object and act for the thread's last user. Only natives set it, on
// the Java caller's thread, so no thread of the library's own ever carries such a user.
#pragma once

#include <jni.h>
#include <sys/types.h>

#include <cstdint>

#include "cluster/identity/api_user.h"

namespace vekt::fs {

class ClientIdentity;
class CredentialsMsg;

// The ids of the Java user-info class, from the first object seen whose class has every member.
// Null for a null object, for an object whose class lacks a member and, once built, for an object
// of another class.
struct UGIFieldsInfo {
  jfieldID JFID_UGIuserName;
  jfieldID JFID_UGIfullUserName;
  jmethodID JMID_IsImpersonatedUser;
  jmethodID JMID_SetUserID;
  jmethodID JMID_GetUserID;
  jmethodID JMID_SetGroupIDList;
  jmethodID JMID_GetGroupIDList;
  jmethodID JMID_SetEncryptedImpersonationMsg;
  jmethodID JMID_GetEncryptedImpersonationMsg;

  static const UGIFieldsInfo* GetInfo(JNIEnv* env, jobject userInfo);
};

// A Java user-info object seen through the identity services' interface. Lives on the stack of
// one native call and is used on its thread only; what it pins is released with it. A Java
// exception thrown by a method of the object is cleared and counts as no answer.
class VektJniUserInfo final : public ApiCommonUserInfo {
 public:
  // `ids` is not null.
  VektJniUserInfo(JNIEnv* env, jobject userInfo, const UGIFieldsInfo* ids);
  VektJniUserInfo(const VektJniUserInfo&) = delete;
  VektJniUserInfo& operator=(const VektJniUserInfo&) = delete;
  ~VektJniUserInfo() override;

  bool isImpersonatedUser() override;
  uint32_t getUserID() override;
  void setUserID(uint32_t uid) override;
  const uint32_t* getGroupIDList() override;
  uint32_t getNumGroupIDs() override { return groupIDListLen; }
  int setGroupIDList(const uint32_t* gids, uint32_t count) override;
  int setEncryptedImpersonationMsg(const uint8_t* bytes, int len) override;
  const uint8_t* getEncryptedImpMsg() override;
  int getEncryptedLen() override { return encryptedLen; }
  const char* getUserName() override { return Chars(ids->JFID_UGIuserName, jUserName, userName); }
  const char* getFullUserName() override {
    return Chars(ids->JFID_UGIfullUserName, jFullUserName, fullUserName);
  }

 private:
  bool Cleared();  // Whether a Java exception was pending, which is now cleared.
  const char* Chars(jfieldID field, jstring& text, const char*& chars);

  JNIEnv* const jniEnv;
  const jobject userInfo;
  const UGIFieldsInfo* const ids;
  jintArray jGroupIDList = nullptr;
  jint* groupIDList = nullptr;
  uint32_t groupIDListLen = 0;
  jstring jUserName = nullptr;
  const char* userName = nullptr;
  jstring jFullUserName = nullptr;
  const char* fullUserName = nullptr;
  jbyteArray jEncryptedImpMsg = nullptr;
  jbyte* encryptedImpersonationMsg = nullptr;
  int encryptedLen = 0;
};

// Makes the calling thread act for `userInfo`, or for the client's default user when it is null.
// 0; -1 when the ids of the user-info class cannot be had (or `identity` is null); else
// apiCommonSetThreadUser's result, such as -13 for a refused impersonation. A VekClient is a
// ClientIdentity.
int SetThreadUser(JNIEnv* env, ClientIdentity* identity, jobject userInfo);

// From credentials that a caller kept, without an impersonation check: 0, or -1 when null.
int SetThreadUser(ClientIdentity* identity, const CredentialsMsg* usrCreds);

}  // namespace vekt::fs
