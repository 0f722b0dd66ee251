// The natives of com.vekt.security.JNISecurity for cluster security options, the server key
// fetch, the blacklist of the process's RPC server, the key store's slots and the hardware key
// store. A refused argument throws IllegalArgumentException and the native returns at once.

#include <jni.h>
#include <strings.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "api/common/entry.h"
#include "api/jni/jni_holders.h"
#include "api/jni/security/security_natives.h"
#include "hsm/hsm_client.h"
#include "login/security_helper.h"
#include "proto/security.pb.h"
#include "rpc/secure/user_blacklist.h"
#include "security/security.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};
constexpr int kValueBufferLen = 4096;
constexpr int kKeyLen = 32;

Security& Core() { return *Security::GetSecurityInstance(); }

std::optional<ServerKeyType> KeyType(jint keyType) {
  if (keyType < 0 || keyType >= ServerKeyTypeMax) return std::nullopt;
  return static_cast<ServerKeyType>(keyType);
}

// Runs `query` on the cluster name once options are parsed; else throws and gives `refused`.
template <typename Result, typename Query>
Result OptionQuery(JNIEnv* env, jstring clusterNameStr, const char* nullMessage,
                   const char* earlyMessage, Result refused, Query query) {
  if (clusterNameStr == nullptr) {
    ThrowIllegalArgument(env, nullMessage);
    return refused;
  }
  const UtfChars cluster(env, clusterNameStr);
  if (cluster.get() == nullptr) {
    env->ExceptionClear();
    return refused;
  }
  if (!Core().IsParsingDone()) {
    ThrowIllegalArgument(env, earlyMessage);
    return refused;
  }
  return query(cluster.get());
}

jstring NewString(JNIEnv* env, const char* text) {
  jstring result = env->NewStringUTF(text);
  if (result == nullptr) env->ExceptionClear();
  return result;
}

bool Empty(JNIEnv* env, jarray array) {
  return array == nullptr || env->GetArrayLength(array) == 0;
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

JNIEXPORT jboolean JNICALL Java_com_vekt_security_JNISecurity_IsParsingDone(JNIEnv*, jclass) {
  return Core().IsParsingDone() ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT void JNICALL Java_com_vekt_security_JNISecurity_SetParsingDone(JNIEnv*, jclass) {
  Core().SetParsingDone();
}

JNIEXPORT jboolean JNICALL
Java_com_vekt_security_JNISecurity_IsSecurityEnabled(JNIEnv* env, jclass, jstring clusterNameStr) {
  return OptionQuery<jboolean>(env, clusterNameStr,
                               "JNISecurity_IsSecurityEnabled: NULL cluster name argument",
                               "JNISecurity_IsSecurityEnabled: called before Parsing Done",
                               JNI_FALSE, [](const char* cluster) -> jboolean {
                                 return Core().IsSecurityEnabled(cluster) ? JNI_TRUE : JNI_FALSE;
                               });
}

JNIEXPORT jboolean JNICALL
Java_com_vekt_security_JNISecurity_IsKerberosEnabled(JNIEnv* env, jclass, jstring clusterNameStr) {
  return OptionQuery<jboolean>(
      env, clusterNameStr, "JNISecurity_IsKerberosEnabled: NULL cluster name argument",
      "JNISecurity_IsKerberosEnabled: called before Parsing Done", JNI_FALSE,
      [](const char* cluster) -> jboolean {
        return Core().IsUseKerberoseEnabled(cluster) ? JNI_TRUE : JNI_FALSE;
      });
}

JNIEXPORT jboolean JNICALL Java_com_vekt_security_JNISecurity_IsReplayDetectionDisabled(
    JNIEnv* env, jclass, jstring clusterNameStr) {
  return OptionQuery<jboolean>(
      env, clusterNameStr, "JNISecurity_IsReplayDetectionDisabled: NULL cluster name argument",
      "JNISecurity_IsReplayDetectionDisabled: called before Parsing Done", JNI_FALSE,
      [](const char* cluster) -> jboolean {
        return Core().IsReplayDetectionDisabled(cluster) ? JNI_TRUE : JNI_FALSE;
      });
}

JNIEXPORT jint JNICALL Java_com_vekt_security_JNISecurity_GetZivuHttpsPort(JNIEnv* env, jclass,
                                                                           jstring clusterNameStr) {
  return OptionQuery<jint>(env, clusterNameStr,
                           "JNISecurity_GetZivuHttpsPort: NULL cluster name argument",
                           "JNISecurity_GetZivuHttpsPort: called before Parsing Done", -1,
                           [](const char* cluster) { return Core().GetZivuHttpsPort(cluster); });
}

JNIEXPORT jstring JNICALL
Java_com_vekt_security_JNISecurity_GetZivuPrincipal(JNIEnv* env, jclass, jstring clusterNameStr) {
  return OptionQuery<jstring>(env, clusterNameStr,
                              "JNISecurity_GetZivuPrincipal: NULL cluster name argument",
                              "JNISecurity_GetZivuPrincipal: called before Parsing Done", nullptr,
                              [&](const char* cluster) -> jstring {
                                char value[kValueBufferLen];
                                if (Core().GetZivuPrincipal(cluster, value, sizeof(value)) != 0) {
                                  return nullptr;
                                }
                                return NewString(env, value);
                              });
}

JNIEXPORT jstring JNICALL Java_com_vekt_security_JNISecurity_GetClusterOption(
    JNIEnv* env, jclass, jstring clusterNameStr, jstring keyStr) {
  constexpr const char* kNull = "JNISecurity_GetClusterOption: NULL cluster name argument";
  if (keyStr == nullptr) {
    ThrowIllegalArgument(env, kNull);
    return nullptr;
  }
  return OptionQuery<jstring>(
      env, clusterNameStr, kNull, "JNISecurity_GetClusterOption: called before Parsing Done",
      nullptr, [&](const char* cluster) -> jstring {
        const UtfChars key(env, keyStr);
        char value[kValueBufferLen];
        if (key.get() == nullptr ||
            Core().GetClusterOption(cluster, key.get(), value, sizeof(value)) != 0) {
          env->ExceptionClear();
          return nullptr;
        }
        return NewString(env, value);
      });
}

JNIEXPORT jint JNICALL Java_com_vekt_security_JNISecurity_SetClusterOption(JNIEnv* env, jclass,
                                                                           jstring clusterNameStr,
                                                                           jstring keyStr,
                                                                           jstring valueStr) {
  if (clusterNameStr == nullptr || keyStr == nullptr || valueStr == nullptr) {
    ThrowIllegalArgument(env, "JNISecurity_SetClusterOption: NULL cluster name argument");
    return -1;
  }
  return kEntry.Run([&]() -> jint {
    const UtfChars cluster(env, clusterNameStr), key(env, keyStr), value(env, valueStr);
    if (cluster.get() == nullptr || key.get() == nullptr || value.get() == nullptr) {
      env->ExceptionClear();
      return ENOMEM;
    }
    return Core().SetClusterOption(cluster.get(), key.get(), value.get());
  });
}

JNIEXPORT jint JNICALL Java_com_vekt_security_JNISecurity_PopulateServerKeyAndTicket(
    JNIEnv* env, jclass, jlongArray bindings, jstring clusterNameStr) {
  if (clusterNameStr == nullptr) {
    ThrowIllegalArgument(env, "JNISecurity_PopulateServerKeyAndTicket: NULL cluster name argument");
    return -1;
  }
  if (Empty(env, bindings)) {
    ThrowIllegalArgument(env,
                         "JNISecurity_PopulateServerKeyAndTicket: No Bindings passed in argument");
    return -1;
  }
  return kEntry.Run([&]() -> jint {
    std::vector<RpcBinding*> pointers;
    {
      const LongElements handles(env, bindings, JNI_ABORT);
      for (const jlong handle : handles.span()) {
        pointers.push_back(reinterpret_cast<RpcBinding*>(static_cast<uintptr_t>(handle)));
      }
    }
    const UtfChars cluster(env, clusterNameStr);
    if (cluster.get() == nullptr) {
      env->ExceptionClear();
      return ENOMEM;
    }
    return SecurityHelper::PopulateVektServerKeyAwait(
        pointers.data(), static_cast<int>(pointers.size()), cluster.get());
  });
}

JNIEXPORT void JNICALL Java_com_vekt_security_JNISecurity_BlacklistAndCloseConnections(
    JNIEnv* env, jclass, jintArray uids, jlongArray blacklistTimes, jboolean reinitBlacklist) {
  if (Empty(env, uids)) {
    ThrowIllegalArgument(
        env, "JNISecurity_BlacklistAndCloseConnections: No user ids to be blacklisted.");
    return;
  }
  if (Empty(env, blacklistTimes)) {
    ThrowIllegalArgument(env,
                         "JNISecurity_BlacklistAndCloseConnections: No blacklisting times "
                         "specified.");
    return;
  }
  if (env->GetArrayLength(uids) != env->GetArrayLength(blacklistTimes)) {
    ThrowIllegalArgument(env,
                         "JNISecurity_BlacklistAndCloseConnections: Number of user ids does not "
                         "equal number of blacklist times passed");
    return;
  }
  kEntry.Run([&] {
    const IntElements ids(env, uids, JNI_ABORT);
    const LongElements times(env, blacklistTimes, JNI_ABORT);
    BlacklistUpdate update = {.reinitBlacklist = reinitBlacklist == JNI_TRUE};
    for (const jint uid : ids.span()) update.uids.push_back(static_cast<uint32_t>(uid));
    for (const jlong time : times.span())
      update.blacklistTimes.push_back(static_cast<uint64_t>(time));
    if (update.uids.size() == update.blacklistTimes.size()) {
      UserBlacklist::BlacklistUsersAndCloseConnections(std::move(update), 0);
    }
    return 0;
  });
}

JNIEXPORT void JNICALL Java_com_vekt_security_JNISecurity_RemoveFromBlacklist(JNIEnv* env, jclass,
                                                                              jintArray uids) {
  if (Empty(env, uids)) {
    ThrowIllegalArgument(
        env, "JNISecurity_BlacklistAndCloseConnections: No user ids to be blacklisted.");
    return;
  }
  kEntry.Run([&] {
    const IntElements ids(env, uids, JNI_ABORT);
    std::vector<uint32_t> list;
    for (const jint uid : ids.span()) list.push_back(static_cast<uint32_t>(uid));
    UserBlacklist::RemoveFromBlacklist(std::move(list), 0);
    return 0;
  });
}

JNIEXPORT jint JNICALL Java_com_vekt_security_JNISecurity_SetKeyFileInternal(JNIEnv* env, jclass,
                                                                             jint keyType,
                                                                             jstring keyFile) {
  return kEntry.Run([&]() -> jint {
    const std::optional<ServerKeyType> type = KeyType(keyType);
    const UtfChars path(env, keyFile);
    if (!type || path.get() == nullptr) return EINVAL;
    return Core().SetKeyFile(*type, path.get());
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_vekt_security_JNISecurity_GetKeyInternal(JNIEnv* env, jclass,
                                                                               jint keytype,
                                                                               jobject errobj) {
  return kEntry.Run([&]() -> jbyteArray {
    const std::optional<ServerKeyType> type = KeyType(keytype);
    Key key;
    int err = type ? Core().GetKey(*type, &key) : EINVAL;
    if (err == 0) {
      if (jbyteArray bytes = NewByteArray(
              env, {reinterpret_cast<const uint8_t*>(key.key().data()), key.key().size()})) {
        return bytes;
      }
      env->ExceptionClear();
      err = ENOMEM;
    }
    SetMutableInt(env, errobj, err);
    return nullptr;
  });
}

// A key type outside the four slots stores nothing.
JNIEXPORT jint JNICALL Java_com_vekt_security_JNISecurity_SetKeyInternal(JNIEnv* env, jclass,
                                                                         jint keyType,
                                                                         jbyteArray keyArray) {
  return kEntry.Run([&]() -> jint {
    const std::optional<ServerKeyType> type = KeyType(keyType);
    if (!type || keyArray == nullptr) return 0;
    Key key;
    {
      const ByteElements bytes(env, keyArray, JNI_ABORT);
      key.set_key(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    (void)Core().SetKey(*type, key);
    return 0;
  });
}

JNIEXPORT jboolean JNICALL Java_com_vekt_security_JNISecurity_IsHSMFeatureEnabled(JNIEnv*, jclass) {
  return kEntry.Run([] { return VektHSMClient().isFeatureEnabled() ? JNI_TRUE : JNI_FALSE; });
}

JNIEXPORT jboolean JNICALL Java_com_vekt_security_JNISecurity_DoesDareKeyExist(JNIEnv*, jclass) {
  return kEntry.Run([] { return VektHSMClient().doesDareKeyExist() ? JNI_TRUE : JNI_FALSE; });
}

// Without the hardware key store there is no key: ENODEV, and nothing is handed out.
JNIEXPORT jbyteArray JNICALL Java_com_vekt_security_JNISecurity_GetKeyFromHSMInternal(
    JNIEnv* env, jclass, jboolean isDare, jobject errobj) {
  return kEntry.Run([&]() -> jbyteArray {
    VektHSMClient client;
    uint8_t key[kKeyLen] = {};
    uint32_t length = kKeyLen;
    VektHSMClient::hsm_key_src source{};
    int err = ENODEV;
    if (client.isFeatureEnabled()) {
      err = isDare ? client.getDareKey(key, &length, &source)
                   : client.getZivuKey(key, &length, &source);
    }
    jbyteArray bytes = err == 0 ? NewByteArray(env, {key, kKeyLen}) : nullptr;
    explicit_bzero(key, sizeof(key));
    if (err == 0 && bytes == nullptr) {
      env->ExceptionClear();
      err = ENOMEM;
    }
    if (err != 0) SetMutableInt(env, errobj, err);
    return bytes;
  });
}

}  // extern "C"
