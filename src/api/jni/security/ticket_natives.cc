// The ticket natives of com.vekt.security.JNISecurity: the process's ticket store, and tickets
// made, opened, cloned and renewed by the security core. A key type outside the four slots is
// EINVAL, bytes that are no ticket-and-key EBADMSG; a native with an error holder reports there
// and returns null.

#include <jni.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "api/common/entry.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/messages.h"
#include "api/jni/security/security_natives.h"
#include "base/ip_addr.h"
#include "proto/security.pb.h"
#include "security/security.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};
constexpr size_t kMaxPathLen = 4096;

std::optional<ServerKeyType> KeyType(jint keyType) {
  if (keyType < 0 || keyType >= ServerKeyTypeMax) return std::nullopt;
  return static_cast<ServerKeyType>(keyType);
}

std::vector<uint32_t> Ids(JNIEnv* env, jintArray array) {
  const IntElements elements(env, array, JNI_ABORT);
  return {elements.span().begin(), elements.span().end()};
}

std::optional<std::string> OptionalName(JNIEnv* env, jstring name) {
  const UtfChars chars(env, name);
  if (chars.get() == nullptr) return std::nullopt;
  return std::string(chars.get());
}

std::vector<IpAddr> Addresses(JNIEnv* env, jobjectArray ipaddrs) {
  std::vector<IpAddr> ips;
  if (ipaddrs == nullptr) return ips;
  const jsize count = env->GetArrayLength(ipaddrs);
  ips.resize(static_cast<size_t>(count));
  for (jsize i = 0; i < count; ++i) {
    const LocalRef element(env, static_cast<jbyteArray>(env->GetObjectArrayElement(ipaddrs, i)));
    const ByteElements bytes(env, element.get(), JNI_ABORT);
    if (bytes.ok()) {
      BytesToIpAddr(bytes.data(), static_cast<uint32_t>(bytes.size()),
                    &ips[static_cast<size_t>(i)]);
    }
  }
  return ips;
}

// The reply of a native with an error holder.
jbyteArray Reply(JNIEnv* env, jobject errobj, int err, const google::protobuf::MessageLite& reply) {
  if (err == 0) {
    if (jbyteArray array = SerializeToJava(env, reply)) return array;
    err = ENOMEM;
  }
  SetMutableInt(env, errobj, err);
  return nullptr;
}

jbyteArray Refuse(JNIEnv* env, jobject errobj, int err) {
  SetMutableInt(env, errobj, err);
  return nullptr;
}

Security& Core() { return *Security::GetSecurityInstance(); }

jbyteArray DecryptTicket(JNIEnv* env, jbyteArray encryptedTicketArray, jobject errobj,
                         uint32_t clientIp) {
  if (encryptedTicketArray == nullptr) return Refuse(env, errobj, EINVAL);
  const ByteElements encrypted(env, encryptedTicketArray, JNI_ABORT);
  const IpAddr address = IpAddr::FromIpv4(clientIp);
  Ticket ticket;
  const int err = Core().DecryptTicketAwait(reinterpret_cast<const uint8_t*>(encrypted.data()),
                                            static_cast<int>(encrypted.size()), &ticket, &address);
  return Reply(env, errobj, err, ticket);
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

JNIEXPORT jint JNICALL Java_com_vekt_security_JNISecurity_SetTicketAndKeyFileInternal(
    JNIEnv* env, jclass, jstring ticketFile) {
  return kEntry.Run([&]() -> jint {
    const UtfChars path(env, ticketFile);
    if (path.get() == nullptr) return EINVAL;
    return Core().SetTicketAndKeyFile(path.get());
  });
}

JNIEXPORT jint JNICALL
Java_com_vekt_security_JNISecurity_UseClusterTicketAsServerTicketInternal(JNIEnv*, jclass) {
  return kEntry.Run([] {
    Core().UseClusterTicketAsServerTicket();
    return 0;
  });
}

JNIEXPORT jstring JNICALL
Java_com_vekt_security_JNISecurity_GetUserTicketAndKeyFileLocation(JNIEnv* env, jclass) {
  return kEntry.Run([&]() -> jstring {
    const std::string path = Core().UserTicketFile();
    if (path.size() >= kMaxPathLen) return nullptr;
    jstring text = env->NewStringUTF(path.c_str());
    if (text == nullptr) env->ExceptionClear();
    return text;
  });
}

JNIEXPORT jint JNICALL Java_com_vekt_security_JNISecurity_SetTicketAndKeyInternal(
    JNIEnv* env, jclass, jint keytype, jstring clusterNameArray, jbyteArray ticketAndKeyArray) {
  return kEntry.Run([&]() -> jint {
    const std::optional<ServerKeyType> keyType = KeyType(keytype);
    if (!keyType) return EINVAL;
    const UtfChars cluster(env, clusterNameArray);
    if (cluster.get() == nullptr) return EINVAL;
    TicketAndKey ticketAndKey;
    if (!ParseFromJava(env, ticketAndKeyArray, &ticketAndKey)) return EBADMSG;
    return Core().SetTicketAndKey(*keyType, cluster.get(), ticketAndKey);
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_vekt_security_JNISecurity_GetTicketAndKeyForClusterInternal(
    JNIEnv* env, jclass, jint keytype, jstring clusterNameArray, jobject errobj) {
  return kEntry.Run([&]() -> jbyteArray {
    const std::optional<ServerKeyType> keyType = KeyType(keytype);
    const UtfChars cluster(env, clusterNameArray);
    if (!keyType || cluster.get() == nullptr) return Refuse(env, errobj, EINVAL);
    TicketAndKey ticketAndKey;
    const int err = Core().GetTicketAndKeyForCluster(*keyType, cluster.get(), &ticketAndKey);
    return Reply(env, errobj, err, ticketAndKey);
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_vekt_security_JNISecurity_DecryptTicketInternal(
    JNIEnv* env, jclass, jbyteArray encryptedTicketArray, jobject errobj) {
  return kEntry.Run([&] { return DecryptTicket(env, encryptedTicketArray, errobj, 0); });
}

JNIEXPORT jbyteArray JNICALL Java_com_vekt_security_JNISecurity_DecryptTicketInternal2(
    JNIEnv* env, jclass, jbyteArray encryptedTicketArray, jobject errobj, jint clientIp) {
  return kEntry.Run([&] {
    return DecryptTicket(env, encryptedTicketArray, errobj, static_cast<uint32_t>(clientIp));
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_vekt_security_JNISecurity_GenerateTicketAndKeyInternal(
    JNIEnv* env, jclass, jint keytype, jstring userNameStr, jint uid, jintArray gidArray,
    jintArray ridsArray, jlong expiryTime, jlong maxRenewableTimeSec, jboolean isExternal,
    jboolean canUserImpersonate, jboolean canUserGenerateTicket, jboolean isTenant,
    jobjectArray ipaddrs, jintArray impersonatedUidsArray, jintArray impersonatedGidsArray,
    jboolean isTempTicket, jlong clusterOpsMask, jobject errobj) {
  return kEntry.Run([&]() -> jbyteArray {
    const std::optional<ServerKeyType> keyType = KeyType(keytype);
    if (!keyType) return Refuse(env, errobj, EINVAL);
    const TicketOptionalParams params = {
        .canUserImpersonate = canUserImpersonate == JNI_TRUE,
        .canUserGenerateTicket = canUserGenerateTicket == JNI_TRUE,
        .isExternal = isExternal == JNI_TRUE,
        .isTenant = isTenant == JNI_TRUE,
        .ips = Addresses(env, ipaddrs),
        .impersonatedUids = Ids(env, impersonatedUidsArray),
        .impersonatedGids = Ids(env, impersonatedGidsArray),
        .rids = Ids(env, ridsArray),
        .isTempTicket = isTempTicket == JNI_TRUE,
        .clusterOpsMask = static_cast<uint64_t>(clusterOpsMask),
    };
    const TicketUser user = {.userName = OptionalName(env, userNameStr),
                             .uid = static_cast<uint32_t>(uid),
                             .gids = Ids(env, gidArray)};
    const TicketTimes times = {.expiryTime = static_cast<uint64_t>(expiryTime),
                               .maxRenewalTimeSec = static_cast<uint64_t>(maxRenewableTimeSec)};
    TicketAndKey ticketAndKey;
    const int err = Core().GenerateTicketAndKey(*keyType, user, times, params, &ticketAndKey);
    return Reply(env, errobj, err, ticketAndKey);
  });
}

JNIEXPORT jbyteArray JNICALL
Java_com_vekt_security_JNISecurity_GenerateTicketAndKeyUsingServerKeyInternal(
    JNIEnv* env, jclass, jint keytype, jbyteArray keyArray, jstring userNameStr, jint uid,
    jintArray gidArray, jlong expiryTime, jlong maxRenewableTimeSec, jboolean isExternal,
    jlong clusterOpsMask, jobject errobj) {
  return kEntry.Run([&]() -> jbyteArray {
    const std::optional<ServerKeyType> keyType = KeyType(keytype);
    if (!keyType || keyArray == nullptr) return Refuse(env, errobj, EINVAL);
    Key key;
    {
      const ByteElements bytes(env, keyArray, JNI_ABORT);
      key.set_key(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    const TicketOptionalParams params = {.isExternal = isExternal == JNI_TRUE,
                                         .clusterOpsMask = static_cast<uint64_t>(clusterOpsMask)};
    const TicketUser user = {.userName = OptionalName(env, userNameStr),
                             .uid = static_cast<uint32_t>(uid),
                             .gids = Ids(env, gidArray)};
    const TicketTimes times = {.expiryTime = static_cast<uint64_t>(expiryTime),
                               .maxRenewalTimeSec = static_cast<uint64_t>(maxRenewableTimeSec)};
    TicketAndKey ticketAndKey;
    const int err = Core().GenerateTicketAndKeyUsingServerKey(*keyType, key, user, times, params,
                                                              &ticketAndKey);
    return Reply(env, errobj, err, ticketAndKey);
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_vekt_security_JNISecurity_CloneAndGenerateTicket(
    JNIEnv* env, jclass, jint keytype, jbyteArray ticketAndKeyArray, jlong expiryTime,
    jlong maxRenewableTimeSec, jboolean isExternal, jobject errobj) {
  return kEntry.Run([&]() -> jbyteArray {
    const std::optional<ServerKeyType> keyType = KeyType(keytype);
    if (!keyType) return Refuse(env, errobj, EINVAL);
    TicketAndKey source;
    if (!ParseFromJava(env, ticketAndKeyArray, &source)) return Refuse(env, errobj, EBADMSG);
    TicketAndKey ticketAndKey;
    const int err = Core().CloneTicketAndKey(*keyType, source, static_cast<uint64_t>(expiryTime),
                                             static_cast<uint64_t>(maxRenewableTimeSec),
                                             isExternal == JNI_TRUE, &ticketAndKey);
    return Reply(env, errobj, err, ticketAndKey);
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_vekt_security_JNISecurity_RenewTicketAndKeyInternal(
    JNIEnv* env, jclass, jint keytype, jbyteArray ticketAndKeyArray, jintArray gidArray,
    jlong expiryTime, jobject errobj) {
  return kEntry.Run([&]() -> jbyteArray {
    const std::optional<ServerKeyType> keyType = KeyType(keytype);
    if (!keyType) return Refuse(env, errobj, EINVAL);
    TicketAndKey source;
    if (!ParseFromJava(env, ticketAndKeyArray, &source)) return Refuse(env, errobj, EBADMSG);
    const std::vector<uint32_t> gids = Ids(env, gidArray);
    TicketAndKey ticketAndKey;
    const int err = Core().RenewTicketAndKey(*keyType, source, gids,
                                             static_cast<uint64_t>(expiryTime), &ticketAndKey);
    return Reply(env, errobj, err, ticketAndKey);
  });
}

}  // extern "C"
