// The natives through which the Java file-system client opens and closes the client of a cluster.
//
// Every open of a cluster hands out the same client, counting one connection; a close ends one
// connection and never destroys the client itself, since other file systems of the cluster may
// still use it. The sweep of idle clients unlists a client without connections, clears the entry
// that names it and only then destroys it.

#include <jni.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "api/common/entry.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/class_cache.h"
#include "api/jni/runtime/error_reporter.h"
#include "base/ip_addr.h"
#include "client/client_registry.h"
#include "client/cluster_conf_parser.h"
#include "client/process_startup.h"
#include "client/vek_client.h"
#include "client/zivu_accounts.h"
#include "cluster/client_options.h"
#include "cluster/identity/accounts.h"
#include "cluster/settings/client_tracing.h"
#include "cluster/settings/java_init_params.h"
#include "cluster/settings/java_vm.h"
#include "cluster/settings/zivu_addresses.h"
#include "trace/trace.h"
#include "vekt/version.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};

// Serialises what an open changes on a client that others share.
std::mutex g_openMutex;

bool SkipsLibraryCheck() {
  const char* disable = std::getenv("DISABLE_LIB_MISMATCH");
  if (disable == nullptr || std::strcmp(disable, "true") != 0) return false;
  VEKT_TRACE(JniCommon, Info,
             "Skipping the library mismatch check as environment variable DISABLE_LIB_MISMATCH "
             "is true");
  return true;
}

void TraceAddress(const IpAddr& ip, uint16_t port, int node, int index) {
  char text[kIpTextSize] = "Invalid IP";
  if (ip.isValid()) ip.toString(text, sizeof(text));
  VEKT_TRACE(JniCommon, Debug, "Ipport info: zivu: [%s]:%u index=[%d] iport index=[%d]", text, port,
             node, index);
}

// 0, or EINVAL when the Java arrays do not describe at most 100 addresses of at most 50 nodes:
// a negative count, counts that run past the addresses, or fewer ports than nodes. An address
// that is neither 4 nor 16 bytes is traced and left out of its node.
int PopulateZivuIpPortInfo(JNIEnv* env, ZivuIpPortInfo* info, jobjectArray ipaddrs, jintArray ports,
                           jlongArray numIpsPerZivu) {
  const jsize numIps = ipaddrs != nullptr ? env->GetArrayLength(ipaddrs) : 0;
  const LongElements counts(env, numIpsPerZivu, JNI_ABORT);
  const IntElements portList(env, ports, JNI_ABORT);
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return EINVAL;
  }
  const size_t numZivu = counts.size();
  if (static_cast<size_t>(numIps) > ZivuIpPortInfo::kMaxAddresses ||
      numZivu > ZivuIpPortInfo::kMaxZivus || portList.size() < numZivu) {
    VEKT_TRACE(JniCommon, Err, "Ipport info: %d addresses of %d nodes with %d ports", numIps,
               static_cast<int>(numZivu), static_cast<int>(portList.size()));
    return EINVAL;
  }
  int64_t total = 0;
  for (const jlong count : counts.span()) {
    if (count < 0 || (total += count) > numIps) {
      VEKT_TRACE(JniCommon, Err, "Ipport info: node counts do not fit %d addresses", numIps);
      return EINVAL;
    }
  }

  std::vector<IpAddr> ips(static_cast<size_t>(numIps));
  for (jsize i = 0; i < numIps; ++i) {
    const LocalRef element(env, static_cast<jbyteArray>(env->GetObjectArrayElement(ipaddrs, i)));
    const ByteElements bytes(env, element.get(), JNI_ABORT);
    if (!BytesToIpAddr(bytes.data(), static_cast<uint32_t>(bytes.size()), &ips[i])) {
      VEKT_TRACE(JniCommon, Err, "Ipport info: Invalid zivu index=[%d]", i);
    }
  }
  if (env->ExceptionCheck()) env->ExceptionClear();
  VEKT_TRACE(JniCommon, Debug, "Num zivus: %d, numIps: %d ", static_cast<int>(numZivu), numIps);

  size_t next = 0;
  for (size_t j = 0; j < numZivu; ++j) {
    ZivuIpPortInfo::Node node{.port = static_cast<uint16_t>(portList.data()[j])};
    for (jlong k = 0; k < counts.data()[j]; ++k, ++next) {
      if (VEKT_TRACE_ON(JniCommon, Debug)) {
        TraceAddress(ips[next], node.port, static_cast<int>(j), static_cast<int>(k));
      }
      if (ips[next].isValid()) node.ips.push_back(ips[next]);
    }
    if (!node.ips.empty()) info->zivus.push_back(std::move(node));
  }
  return 0;
}

int NumRpcThreadsFromEnvironment() {
  const char* text = std::getenv("VEKT_CLIENT_NUM_RPC_THREADS");
  if (text == nullptr) return 0;
  const auto number = static_cast<int>(std::strtol(text, nullptr, 10));
  return number > 0 ? number : 0;
}

FCClusterConfEntry* FindCluster(const char* name) {
  const std::string_view wanted = name != nullptr ? name : "";
  if (FCClusterConfEntry* entry = ccp()->LookupCluster(wanted)) return entry;
  // Only a client that exists already is asked: an open makes no client of another cluster.
  ccp()->UpdateClustersFromGNS([](const char*, int*) -> VekClient* { return nullptr; });
  ccp()->RefreshClusters();
  if (FCClusterConfEntry* entry = ccp()->LookupCluster(wanted)) return entry;
  if (!wanted.empty()) ccp()->LookupClusterInDns(std::string(wanted));
  if (FCClusterConfEntry* entry = ccp()->LookupCluster(wanted)) return entry;
  VEKT_TRACE(JniCommon, Debug, "OpenClientInternal: LookupCluster failed to find cluster entry %s",
             name != nullptr ? name : "(null)");
  return nullptr;
}

VekClient* Open(JNIEnv* env, jstring cluster, jobjectArray ipaddrs, jintArray ports,
                jlongArray numIpsPerZivu, jstring auth, jboolean dontCache,
                jobject jclientInitParams, int* error) {
  const VekClientInitParams params = InitParamsFromJava(env, jclientInitParams);
  if (CacheAndRefClass(env) != 0) {
    VEKT_TRACE(JniCommon, Err, "CacheAndRef failed during configuration init");
    UnRefClass(env);
    *error = 1;
    return nullptr;
  }
  VEKT_TRACE(JniCommon, Debug, " -- Enter JNI OpenClientInternal -- ");
  const UtfChars name(env, cluster);
  if (env->ExceptionCheck()) env->ExceptionClear();

  ZivuIpPortInfo zivus;
  if (const int err = PopulateZivuIpPortInfo(env, &zivus, ipaddrs, ports, numIpsPerZivu)) {
    ClassesLeft();
    *error = err;
    return nullptr;
  }

  const int numRpcThreads = NumRpcThreadsFromEnvironment();
  if (const int err = JavaInit(&params, env, numRpcThreads > 0 ? numRpcThreads : 1)) {
    VEKT_TRACE(JniCommon, Err, "OpenClientInternal: JavaInit failed with err %lld",
               static_cast<long long>(err));
    UnRefClass(env);
    *error = err;
    return nullptr;
  }

  // Names that this machine does not know are the default cluster's to resolve.
  SetAccountFallBack(&ZivuAccountFallBack());
  // Closed clients are destroyed by the sweep, if the site asks for one.
  static std::once_flag sweep;
  std::call_once(sweep, [] {
    if (const int interval = ccp()->site().staleClientCleanInt; interval > 0) {
      if (StartStaleClientCleaner(interval) != 0) {
        VEKT_TRACE(JniCommon, Err, "OpenClientInternal: the sweep of idle clients did not start");
      }
    }
  });
  FCClusterConfEntry* const entry = FindCluster(name.get());
  InitGlobalJVM(env);

  // The authority reference goes to a client that this open makes; otherwise it is dropped.
  jobject authority = auth != nullptr ? env->NewGlobalRef(auth) : nullptr;
  const ClientOptions options = {.clusterName = name.get() != nullptr ? name.get() : "",
                                 .zivus = std::move(zivus),
                                 .params = &params,
                                 .numRpcThreads = numRpcThreads > 0 ? numRpcThreads : 1,
                                 .dontCache = dontCache == JNI_TRUE,
                                 .jniEnv = env,
                                 .authority = authority};
  int err = 0;
  bool made = false;
  VekClient* const client = GetClient(options, entry, &err, &made);
  if (!made && authority != nullptr) env->DeleteGlobalRef(authority);
  if (client == nullptr) {
    VEKT_TRACE(JniCommon, Err, "GetClient: Failed, numRpcThreads: %d", numRpcThreads);
    ClassesLeft();
    *error = err != 0 ? err : EINVAL;
    return nullptr;
  }
  ClassesInUse();
  {
    const std::lock_guard lock(g_openMutex);
    // The last open of a shared client decides.
    client->SetSeperateAuditPath(params.setSeperateAuditPath);
  }
  *error = 0;
  return client;
}

VekClient* OpenClientInternal(JNIEnv* env, jstring cluster, jobjectArray ipaddrs, jintArray ports,
                              jlongArray numIpsPerZivu, jstring auth, jboolean dontCache,
                              jobject jclientInitParams, jobject errorValue) {
  int error = 0;
  VekClient* const client =
      Open(env, cluster, ipaddrs, ports, numIpsPerZivu, auth, dontCache, jclientInitParams, &error);
  VEKT_TRACE(JniCommon, Debug, " -- Exit JNI OpenClientInternal -- ");
  SetErrorField(env, errorValue, error);
  return client;
}

jlong Handle(VekClient* client) { return static_cast<jlong>(reinterpret_cast<uintptr_t>(client)); }

// Whether the Java library is of this library's build; traces why not.
bool VersionsMatch(JNIEnv* env, jstring buildVersion, jstring patchVersion) {
  if (buildVersion == nullptr || patchVersion == nullptr) {
    VEKT_TRACE(JniCommon, Err,
               "Probable mismatch of java and native libraries as java build and patch version "
               "are unknown");
    return false;
  }
  const UtfChars build(env, buildVersion), patch(env, patchVersion);
  if (build.get() == nullptr || patch.get() == nullptr) {
    env->ExceptionClear();
    return false;
  }
  if (std::strcmp(build.get(), getVektBuildVersion()) == 0 &&
      std::strcmp(patch.get(), getVektBuildVersionId()) == 0) {
    return true;
  }
  VEKT_TRACE(JniCommon, Err,
             "Mismatch found for java and native libraries java build version %s, native build "
             "version %s java patch version %s, native patch version %s",
             build.get(), getVektBuildVersion(), patch.get(), getVektBuildVersionId());
  return false;
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

// Exported only under its C++ name, so no Java method binds to it.
JNIEXPORT jlong JNICALL Java_com_vekt_fs_jni_ZazeRavent_OpenClient(
    JNIEnv* env, jobject, jstring cluster, jobjectArray ipaddrs, jintArray ports,
    jlongArray numIpsPerZivu, jstring auth, jboolean dontCache, jobject jclientInitParams,
    jobject errorValue) {
  return Handle(kEntry.Run([&]() -> VekClient* {
    if (!SkipsLibraryCheck()) {
      const FCClusterConfParser settings;
      if (settings.site().bailOutOnLibMismatch) {
        VEKT_TRACE(JniCommon, Err,
                   "Client initialization failed due to mismatch of libraries. Please make sure "
                   "that the java library version matches the native build version %s and native "
                   "patch version %s",
                   getVektBuildVersion(), getVektBuildVersionId());
        return nullptr;
      }
    }
    return OpenClientInternal(env, cluster, ipaddrs, ports, numIpsPerZivu, auth, dontCache,
                              jclientInitParams, errorValue);
  }));
}

extern "C" {

JNIEXPORT jlong JNICALL Java_com_vekt_fs_jni_ZazeRavent_OpenClient2(
    JNIEnv* env, jobject, jstring cluster, jobjectArray ipaddrs, jintArray ports,
    jlongArray numIpsPerZivu, jstring auth, jboolean dontCache, jobject jclientInitParams,
    jstring buildVersion, jstring patchVersion, jboolean bailOutOnLibMismatch, jobject errorValue) {
  return Handle(kEntry.Run([&]() -> VekClient* {
    (void)InitGT(nullptr, 64);
    const bool matched = VersionsMatch(env, buildVersion, patchVersion);
    if (!SkipsLibraryCheck() && bailOutOnLibMismatch == JNI_TRUE && !matched) {
      VEKT_TRACE(JniCommon, Err, "Client initialization failed.");
      return nullptr;
    }
    return OpenClientInternal(env, cluster, ipaddrs, ports, numIpsPerZivu, auth, dontCache,
                              jclientInitParams, errorValue);
  }));
}

// Ends this file system's connection; the client lives on for the others.
JNIEXPORT void JNICALL Java_com_vekt_fs_jni_ZazeRavent_CloseClient(JNIEnv*, jobject,
                                                                   jlong clntPtr) {
  if (clntPtr == 0) return;
  kEntry.Run([&] {
    VEKT_TRACE(JniCommon, Debug, " -- Enter JNI CloseClient -- ");
    ReleaseClient(reinterpret_cast<VekClient*>(static_cast<uintptr_t>(clntPtr)));
    VEKT_TRACE(JniCommon, Debug, " -- Exit JNI CloseClient -- ");
  });
}

}  // extern "C"
