// The natives through which Java starts the RPC layer, serves programs and makes bindings. None of
// them throws: a failure is a result of 0 or a negative errno, or nothing happens.

#include <jni.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "api/common/entry.h"
#include "api/jni/java_vm.h"
#include "api/jni/jni_holders.h"
#include "api/jni/reply_pool.h"
#include "base/cpu_queue.h"
#include "proto/common.pb.h"
#include "proto/security.pb.h"
#include "rpc/binding/binding.h"
#include "rpc/front/rpc_stats.h"
#include "rpc/front/rpc_thr.h"
#include "rpc/server/context_pool.h"
#include "rpc/server/ip_stats.h"
#include "rpc/server/server.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};

bool IsServerIndex(int serverIdx) {
  return serverIdx >= 0 && serverIdx < MAX_RPC_THREADS_PER_INSTANCE;
}

int RpcJniInit(JNIEnv* env, jstring processName, jint port, jstring clusterName,
               jintArray programIds, jint serverIdx, jlong ipStatsAddr, jint ipStatsMemSize) {
  return kEntry.Run([&] {
    if (!IsServerIndex(serverIdx)) return -EINVAL;
    JavaVM* jvm = nullptr;
    if (env->GetJavaVM(&jvm) == JNI_OK) SetJavaVm(jvm);
    const UtfChars name(env, processName);
    const UtfChars cluster(env, clusterName);
    const IntElements programs(env, programIds);
    const bool statsGiven = ipStatsAddr != 0 && ipStatsMemSize > 0;
    return RpcThr::InitializeIndex(
        serverIdx, {
                       .processName = name.get(),
                       .port = static_cast<uint16_t>(port),
                       .clusterName = cluster.get(),
                       .numThreads = 0,  // Java threads take the calls with waitForRequest.
                       .progIds = {programs.data(), programs.size()},
                       .jvm = jvm,
                       .enableAsyncSendReply = true,
                       .ipStatsMem = statsGiven ? reinterpret_cast<uint8_t*>(ipStatsAddr) : nullptr,
                       .ipStatsMemSize = statsGiven ? static_cast<uint32_t>(ipStatsMemSize) : 0,
                   });
  });
}

std::optional<ServerKeyType> KeyType(jint keyType) {
  if (!ServerKeyType_IsValid(keyType)) return std::nullopt;
  return static_cast<ServerKeyType>(keyType);
}

// Adds the address in `bytes`; one that is neither 4 nor 16 bytes long adds the empty address.
void AddAddress(JNIEnv* env, jbyteArray bytes, RpcBindingRequest* request) {
  const ByteElements elements(env, bytes, JNI_ABORT);
  IpAddr ip;
  if (elements.ok()) BytesToIpAddr(elements.data(), static_cast<uint32_t>(elements.size()), &ip);
  ip.toIPAddress(request->add_ip());
}

struct BindingOptions {
  jstring clusterName;
  jint keyType;
  jint flags = 0;
  std::optional<jint> serverIdx;  // Absent: index 0, not named in the request.
  std::optional<jint> srcPort;
};

// Null when Java gives nothing to bind to, or an invalid key type.
RpcBinding* Bind(JNIEnv* env, RpcBindingRequest& request, jint port,
                 const BindingOptions& options) {
  const UtfChars cluster(env, options.clusterName);
  const std::optional<ServerKeyType> keyType = KeyType(options.keyType);
  if (request.ip_size() == 0 || cluster.get() == nullptr || !keyType) return nullptr;
  if (options.serverIdx && !IsServerIndex(*options.serverIdx)) return nullptr;
  request.set_port(static_cast<uint32_t>(port));
  request.set_clustername(cluster.get());
  request.set_flags(static_cast<uint32_t>(options.flags));
  request.set_keytype(*keyType);
  if (options.serverIdx) request.set_serverid(*options.serverIdx);
  if (options.srcPort) request.set_srcport(static_cast<uint32_t>(*options.srcPort));
  return RpcBinding::GetBindingTo(&request);
}

jlong Handle(RpcBinding* binding) {
  return static_cast<jlong>(reinterpret_cast<uintptr_t>(binding));
}
RpcBinding* FromHandle(jlong handle) {
  return reinterpret_cast<RpcBinding*>(static_cast<uintptr_t>(handle));
}

jlong CreateBindingFor(JNIEnv* env, jbyteArray ipaddr, jint port, const BindingOptions& options) {
  return kEntry.Run([&]() -> jlong {
    if (ipaddr == nullptr || env->GetArrayLength(ipaddr) == 0) return 0;
    RpcBindingRequest request;
    AddAddress(env, ipaddr, &request);
    return Handle(Bind(env, request, port, options));
  });
}

// `keepEmpty` lets an empty element add the empty address; otherwise it makes no binding.
jlong CreateBindingForIps(JNIEnv* env, jobjectArray ipaddrs, jint port,
                          const BindingOptions& options, bool keepEmpty) {
  return kEntry.Run([&]() -> jlong {
    if (ipaddrs == nullptr) return 0;
    RpcBindingRequest request;
    const jsize count = env->GetArrayLength(ipaddrs);
    for (jsize i = 0; i < count; ++i) {
      const LocalRef element(env, static_cast<jbyteArray>(env->GetObjectArrayElement(ipaddrs, i)));
      const bool empty = element.get() == nullptr || env->GetArrayLength(element.get()) == 0;
      if (empty && !keepEmpty) return 0;
      AddAddress(env, element.get(), &request);
    }
    return Handle(Bind(env, request, port, options));
  });
}

void WriteReplyPoolCounts() {
  ZIVURpcStats* stats = zivuRpcStats();
  if (stats == nullptr) return;
  const JniReplyPool::Counts counts = JniReplyPool::Get().counts();
  stats->jniReplyWASlab = {counts.activeCount, counts.availCount, counts.unitSize};
}

// The programs that Java serves: nothing but their numbers. Never freed.
class JavaProgram final : public RpcProgram {
 public:
  using RpcProgram::RpcProgram;
};

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RpcNative_init(JNIEnv* env, jclass, jint port,
                                                           jstring clusterName) {
  return RpcJniInit(env, nullptr, port, clusterName, nullptr, 0, 0, 0);
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RpcNative_initServer(JNIEnv* env, jclass,
                                                                 jint serverIdx, jint port,
                                                                 jstring clusterName) {
  return RpcJniInit(env, nullptr, port, clusterName, nullptr, serverIdx, 0, 0);
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RpcNative_initAndExport(JNIEnv* env, jclass, jint port,
                                                                    jstring clusterName,
                                                                    jintArray programIds) {
  if (programIds == nullptr) return -EINVAL;
  return RpcJniInit(env, nullptr, port, clusterName, programIds, 0, 0, 0);
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RpcNative_initAndExportServer(
    JNIEnv* env, jclass, jstring processName, jint serverIdx, jint port, jstring clusterName,
    jintArray programIds, jlong ipStatsAddr, jint ipStatsMemSize) {
  return RpcJniInit(env, processName, port, clusterName, programIds, serverIdx, ipStatsAddr,
                    ipStatsMemSize);
}

JNIEXPORT void JNICALL Java_com_vekt_fs_jni_RpcNative_registerProgramId(JNIEnv*, jclass,
                                                                        jint programId,
                                                                        jint serverIdx) {
  kEntry.Run([&] {
    if (!IsServerIndex(serverIdx) || RpcServer::Find(0, serverIdx) == nullptr) return;
    RpcThr::ExportProgram(new JavaProgram(static_cast<uint16_t>(programId)), serverIdx);
  });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RpcNative_initializeRpcDials(JNIEnv*, jclass,
                                                                         jlong shmAddr) {
  return kEntry.Run([&] { return shmAddr != 0 ? RpcThr::InitZIVURpcStats(shmAddr) : -EINVAL; });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RpcNative_getIPStatSize(JNIEnv*, jclass) {
  return sizeof(IPStat);
}

JNIEXPORT void JNICALL Java_com_vekt_fs_jni_RpcNative_shrinkSlabs(JNIEnv*, jclass) {
  kEntry.Run([] {
    ContextPool::ShrinkSlab();
    std::printf("JniReplyWA Shrink: Released memory %zu avail\n", JniReplyPool::Get().Shrink());
    std::fflush(stdout);
  });
}

JNIEXPORT void JNICALL Java_com_vekt_fs_jni_RpcNative_copyRpcSlabInfo(JNIEnv*, jclass) {
  kEntry.Run([] {
    RpcThr::CopyRpcSlabInfo();
    WriteReplyPoolCounts();
  });
}

JNIEXPORT jlong JNICALL Java_com_vekt_fs_jni_RpcNative_createBindingFor(
    JNIEnv* env, jclass, jbyteArray ipaddr, jint port, jstring clusterName, jint keyType) {
  return CreateBindingFor(env, ipaddr, port, {.clusterName = clusterName, .keyType = keyType});
}

JNIEXPORT jlong JNICALL Java_com_vekt_fs_jni_RpcNative_createBindingOnServerFor(
    JNIEnv* env, jclass, jbyteArray ipaddr, jint port, jstring clusterName, jint keyType,
    jint serverIdx) {
  return CreateBindingFor(env, ipaddr, port,
                          {.clusterName = clusterName, .keyType = keyType, .serverIdx = serverIdx});
}

JNIEXPORT jlong JNICALL Java_com_vekt_fs_jni_RpcNative_createBindingFor2(JNIEnv* env, jclass,
                                                                         jbyteArray ipaddr,
                                                                         jint port,
                                                                         jstring clusterName,
                                                                         jint keyType, jint flags) {
  return CreateBindingFor(env, ipaddr, port,
                          {.clusterName = clusterName, .keyType = keyType, .flags = flags});
}

JNIEXPORT jlong JNICALL Java_com_vekt_fs_jni_RpcNative_createBindingForIps(
    JNIEnv* env, jclass, jobjectArray ipaddrs, jint port, jstring clusterName, jint keyType) {
  return CreateBindingForIps(env, ipaddrs, port, {.clusterName = clusterName, .keyType = keyType},
                             false);
}

JNIEXPORT jlong JNICALL Java_com_vekt_fs_jni_RpcNative_createBindingForIps2(
    JNIEnv* env, jclass, jobjectArray ipaddrs, jint port, jstring clusterName, jint keyType,
    jint flags) {
  return CreateBindingForIps(
      env, ipaddrs, port, {.clusterName = clusterName, .keyType = keyType, .flags = flags}, false);
}

JNIEXPORT jlong JNICALL Java_com_vekt_fs_jni_RpcNative_createBindingForIpsWithSrcPort(
    JNIEnv* env, jclass, jobjectArray ipaddrs, jint port, jint srcPort, jstring clusterName,
    jint keyType) {
  return CreateBindingForIps(env, ipaddrs, port,
                             {.clusterName = clusterName, .keyType = keyType, .srcPort = srcPort},
                             true);
}

JNIEXPORT jlong JNICALL Java_com_vekt_fs_jni_RpcNative_createBindingForIpsWithSrcPort2(
    JNIEnv* env, jclass, jobjectArray ipaddrs, jint port, jint srcPort, jstring clusterName,
    jint keyType, jint flags) {
  return CreateBindingForIps(
      env, ipaddrs, port,
      {.clusterName = clusterName, .keyType = keyType, .flags = flags, .srcPort = srcPort}, true);
}

JNIEXPORT void JNICALL Java_com_vekt_fs_jni_RpcNative_closeBinding(JNIEnv*, jclass, jlong binding) {
  kEntry.Run([&] {
    if (binding != 0) (void)RpcThr::CloseBinding(FromHandle(binding));
  });
}

// The lowest peer address in the upper half, the peer's port in the lowest 16 bits.
JNIEXPORT jlong JNICALL Java_com_vekt_fs_jni_RpcNative_getIpPortFromBinding(JNIEnv*, jclass,
                                                                            jlong binding) {
  if (binding == 0) return 0;
  const RpcBinding& b = *FromHandle(binding);
  return static_cast<jlong>(uint64_t{b.LowestPeerIp()} << 32 | b.port_);
}

JNIEXPORT void JNICALL Java_com_vekt_fs_jni_RpcNative_doNotTimeout(JNIEnv*, jclass, jlong binding) {
  if (binding != 0) FromHandle(binding)->doNotTimeout_ = true;
}

JNIEXPORT void JNICALL Java_com_vekt_fs_jni_RpcNative_setAllowImpersonation(JNIEnv*, jclass,
                                                                            jlong binding) {
  if (binding != 0) FromHandle(binding)->allowImpersonation_ = true;
}

}  // extern "C"
