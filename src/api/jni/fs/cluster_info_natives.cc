// The natives of com.vekt.fs.jni.ZazeRavent that answer questions about the cluster rather than
// about a path's contents: volume names, the coordination service's connect string, an open
// file's cached attributes, the servers of a container and the gateways of a file.

#include <jni.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/common/entry.h"
#include "api/jni/fs/native_args.h"
#include "api/jni/fs/status_objects.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/error_reporter.h"
#include "api/jni/runtime/java_caches.h"
#include "api/jni/runtime/long_trace.h"
#include "api/jni/runtime/thread_user.h"
#include "base/coarse_clock.h"
#include "base/ip_addr.h"
#include "client/vek_client.h"
#include "cluster/containers/cid_cache.h"
#include "file/inode/inode.h"
#include "table/admin/table_open.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Turns questions from Java into lookups on a client or an open inode and packs the answers into
// Java strings, longs, arrays or objects. The exported natives at the end run the helpers above
// them through `kEntry`. A helper first resolves its handle, and the volume name and gateway
// lookups also set the caller's user on the thread before they ask. Failures come back as null or
// -1; the gateway lookup alone also fills an error object. The one state kept between calls is the
// table of connect strings, which has its own lock.
constexpr Entry kEntry = {Module::JniCommon};
constexpr uint64_t kZkStringLifetimeSeconds = 1800;

// Null stands for each failure alike: a dead client handle, a user that could not be set, a volume
// without a name, or a Java string that could not be made.
jstring GetVolName(JNIEnv* env, jlong clntPtr, jint volId, jobject userInfo, bool useCache) {
  VEKT_TRACE(JniCommon, Debug, " -- Enter JNI getVolumeName -- %lld",
             static_cast<long long>(volId));
  VekClient* const client = ClientOf(clntPtr);
  jstring answer = nullptr;
  // The order matters: the null check guards the call that uses the client, and the user must be
  // on the thread before the lookup runs under it.
  if (client != nullptr && SetThreadUser(env, client, userInfo) == 0) {
    const std::optional<std::string> name =
        client->GetVolumeName(static_cast<uint32_t>(volId), useCache);
    if (name) {
      answer = env->NewStringUTF(name->c_str());
      // A failed NewStringUTF leaves an OutOfMemoryError pending. Clearing it lets Java see a
      // plain null instead of an exception.
      if (answer == nullptr) env->ExceptionClear();
      VEKT_TRACE(JniCommon, Debug, " -- getVolumeName -- %s", name->c_str());
    } else {
      VEKT_TRACE(JniCommon, Err, "getVolumeName Could not get VolumeName for volid %lld",
                 static_cast<long long>(volId));
    }
  }
  VEKT_TRACE(JniCommon, Debug, " -- Exit JNI getVolumeName -- %lld", static_cast<long long>(volId));
  return answer;
}

// The connect string of each client, as ZIVU last gave it. A client is known by its address and
// its cluster's name, so an entry never answers for a later client of another cluster.
class ZkStrings {
 public:
  // Answers from the table if `cached` and the entry is fresh, else asks the client first. An
  // answer is stored even when `cached` is false, so a forced lookup also renews what later cached
  // callers get.
  jstring Get(JNIEnv* env, VekClient& client, bool cached) {
    // Read before the request, so a slow answer ages from when it was asked for and expires early
    // rather than late.
    const uint64_t now = CoarseMonotonicSeconds();
    std::unique_lock lock(mutex_);
    Cached& entry = entries_[&client];
    // Resetting the whole entry drops the text as well, so even a failed fetch cannot fall back on
    // the other cluster's string. A newly inserted entry starts here with an empty name and no
    // text.
    if (entry.cluster != client.clusterName()) entry = {.cluster = client.clusterName()};
    // Text fetched at second 100 is fresh up to and including second 1900 and stale from 1901. An
    // empty string counts as text here, so an empty answer is also kept and gives cached callers
    // null until it ages.
    const bool fresh = entry.text && entry.fetched + kZkStringLifetimeSeconds >= now;
    if (!cached || !fresh) {
      // The lock is not held over the request, so a slow answer for one client does not hold up
      // callers for others. Two threads may therefore ask at once; the last to take the lock again
      // sets the entry.
      lock.unlock();
      std::optional<std::string> answer = client.GetCidCache().getZkConnectString();
      lock.lock();
      Cached& again = entries_[&client];
      // Without an answer the entry stays as it was, so an expired string is still returned in
      // preference to none.
      if (answer)
        again = {.cluster = client.clusterName(), .text = std::move(answer), .fetched = now};
    }
    const Cached& current = entries_[&client];
    // Made under the lock: another caller may replace the text meanwhile.
    if (!current.text || current.text->empty()) return nullptr;
    jstring result = env->NewStringUTF(current.text->c_str());
    if (result == nullptr) env->ExceptionClear();
    return result;
  }

 private:
  // `text` is absent until a fetch succeeds, which differs from an empty answer. `fetched` means
  // something only when `text` is set.
  struct Cached {
    std::string cluster;
    std::optional<std::string> text;
    uint64_t fetched = 0;  // CoarseMonotonicSeconds.
  };

  std::mutex mutex_;
  // The key serves only as an address to compare and is not followed, so an entry may outlive its
  // client.
  std::map<const VekClient*, Cached> entries_;
};

ZkStrings& ConnectStrings() {
  static ZkStrings* strings = new ZkStrings;  // Other threads may ask while the process ends.
  return *strings;
}

jlong GetAttrs(JNIEnv* env, jlong filePtr, jobject inoAttr) {
  // Holds the inode until this function returns; a close that races with it gets the inode only
  // after that.
  const InodeInUse use(filePtr);
  const Inode* const inode = use.get();
  // Taken before the null check so that the entry trace has a name to print either way.
  const std::string name = inode != nullptr ? inode->name() : "(null)";
  JniLongTrace(TraceLevel::Debug, " -- Enter JNI inode getAttrs -- %s ", name.c_str());
  if (inode == nullptr) {
    VEKT_TRACE(JniCommon, Err, "getAttrs: null inode");
    return -1;
  }
  if (inoAttr == nullptr) {
    JniLongTrace(TraceLevel::Err, "getAttrs: null attr for file %s", name.c_str());
    return -1;
  }
  // Besides the attribute object, the call yields the file's size, which becomes the native's
  // result.
  const uint64_t size = GetInodeAttrFieldIDs(env, inoAttr, inode, filePtr);
  JniLongTrace(TraceLevel::Debug, " -- Exit JNI inode getAttrs -- %s fileSize = %llu", name.c_str(),
               static_cast<unsigned long long>(size));
  return static_cast<jlong>(size);
}

// Each server as its IPv4 address above its port; a server known only by an IPv6 address is left
// out, since the packed form has no room for one.
jlongArray GetFidServers(JNIEnv* env, jlong clntPtr, jint cid) {
  VEKT_TRACE(JniCommon, Debug, " -- Enter JNI getFidServers -- cid = %lld",
             static_cast<long long>(cid));
  VekClient* const client = ClientOf(clntPtr);
  if (client == nullptr) return nullptr;
  // Parallel lists: `ips[i]` belongs with `ports[i]`. The loop below stops at the shorter one.
  std::vector<IpAddr> ips;
  std::vector<int> ports;
  (void)client->GetCidCache().GetIpPortsForCid(static_cast<uint32_t>(cid), &ips, &ports);
  std::vector<jlong> packed;
  for (size_t i = 0; i < ips.size() && i < ports.size(); ++i) {
    if (!ips[i].has_ipv4()) continue;
    // With `ipv4()` 0x0A000001 and port 8080 (0x1F90) the result is 0x0A00000100001F90. The
    // address is widened before the shift, since shifting 32 bits by 32 is undefined, and the port
    // is made unsigned so that no sign bits spill into the address. An address from 0x80000000 up
    // makes the jlong negative.
    packed.push_back(
        static_cast<jlong>((uint64_t{ips[i].ipv4()} << 32) | static_cast<uint32_t>(ports[i])));
  }
  // Java gets null, not an empty array, when no server has an IPv4 address.
  if (packed.empty()) return nullptr;
  jlongArray answer = env->NewLongArray(static_cast<jsize>(packed.size()));
  if (answer == nullptr) {
    env->ExceptionClear();
    VEKT_TRACE(JniCommon, Err, "getFidServers failed for cid %lld, could not create Long array",
               static_cast<long long>(cid));
    return nullptr;
  }
  env->SetLongArrayRegion(answer, 0, static_cast<jsize>(packed.size()), packed.data());
  VEKT_TRACE(JniCommon, Debug, " -- Exit JNI getFidServers -- cid = %lld, numHosts  = %lld",
             static_cast<long long>(cid), static_cast<long long>(packed.size()));
  return answer;
}

// The gateways as Java objects, in the lookup's order. A gateway takes the port of its first
// address, or 0 without one; addresses beyond those that the lookup gave are not read. On a
// failure `*answer` holds what was built so far.
int BuildGateways(JNIEnv* env, const IPPortFieldsInfo& info, const GatewayIps& gateways,
                  jobjectArray* answer) {
  // The element type of each gateway's address array: one byte[] per address.
  const LocalRef bytesClass(env, env->FindClass("[B"));
  *answer = bytesClass.get() != nullptr
                ? env->NewObjectArray(static_cast<jsize>(gateways.hosts.size()), info.ipPortClass,
                                      nullptr)
                : nullptr;
  // Covers both a missing class and a failed array; either leaves an exception pending that must
  // be cleared before further JNI calls.
  if (*answer == nullptr) {
    env->ExceptionClear();
    VEKT_TRACE(JniCommon, Err, "getGatewayIps failed, could not create IPPort array");
    return EINVAL;
  }
  // Runs through the flat address list across all gateways, while `hosts[i]` says how many belong
  // to gateway i. With hosts {2, 1}, gateway 0 takes addresses 0 and 1, and gateway 1 takes
  // address 2.
  size_t k = 0;
  for (size_t i = 0; i < gateways.hosts.size(); ++i) {
    const LocalRef gateway(env, env->NewObject(info.ipPortClass, info.JMID_Ctor));
    if (gateway.get() == nullptr) {
      env->ExceptionClear();
      VEKT_TRACE(JniCommon, Err, "getGatewayIps failed, could not create IPPort java object");
      return EINVAL;
    }
    // The cap keeps `k` from passing the end of the list, so the subtraction cannot wrap. With
    // hosts {2, 2} and three addresses the second gateway gets min(2, 1) = 1.
    const size_t count = std::min<size_t>(gateways.hosts[i], gateways.ips.size() - k);
    const LocalRef addresses(
        env, env->NewObjectArray(static_cast<jsize>(count), bytesClass.get(), nullptr));
    if (addresses.get() == nullptr) {
      env->ExceptionClear();
      VEKT_TRACE(JniCommon, Err, "getGatewayIps failed, could not create Object array");
      return EINVAL;
    }
    // Read before the loop moves `k` on. It relies on `ports` running parallel to `ips`.
    const jint port = count > 0 ? gateways.ports[k] : 0;
    // Both indexes advance even when an address is skipped, so a skipped one leaves a null at its
    // place and the rest keep theirs.
    for (size_t j = 0; j < count; ++j, ++k) {
      const IpAddr& ip = gateways.ips[k];
      uint8_t bytes[16];
      // An address that has an IPv4 form is given as those 4 bytes only; otherwise 16 bytes are
      // asked for.
      const uint32_t length = ip.has_ipv4() ? 4 : 16;
      if (!IpAddrToBytes(&ip, bytes, length)) continue;
      const LocalRef element(env, NewByteArray(env, {bytes, length}));
      if (element.get() == nullptr) {
        env->ExceptionClear();
        continue;
      }
      env->SetObjectArrayElement(addresses.get(), static_cast<jsize>(j), element.get());
    }
    env->SetObjectField(gateway.get(), info.JFID_ips, addresses.get());
    env->SetIntField(gateway.get(), info.JFID_port, port);
    env->SetObjectArrayElement(*answer, static_cast<jsize>(i), gateway.get());
  }
  return 0;
}

// The gateways that lead from `jfile` to `jdstCluster`, or to this cluster without one, as the
// server of the file's container knows them. `jsource` learns where the server found them.
jobjectArray GetGatewayIps(JNIEnv* env, jlong clntPtr, jstring jfile, jstring jdstCluster,
                           jboolean skipCache, jobject jsource, jobject errorValue,
                           jobject userInfo) {
  const UtfChars path(env, jfile);
  if (Read(env, path) == nullptr) {
    VEKT_TRACE(JniCommon, Err, "getGatewayIps failed, could not get file path");
    FillErrorAndTrailPath(env, EINVAL, errorValue);
    return nullptr;
  }
  const UtfChars cluster(env, jdstCluster);
  JniLongTrace(TraceLevel::Debug, " -- Enter JNI getGatewayIps -- %s", path.get());
  VekClient* const client = ClientOf(clntPtr);
  // Fetched before the lookup, so that missing Java classes end the call before anything is asked.
  const IPPortFieldsInfo* const ipPort = IPPortFieldsInfo::GetInfo(env);
  const GatewaySourceFieldsInfo* const source = GatewaySourceFieldsInfo::GetInfo(env);
  jobjectArray answer = nullptr;
  int err = 0;
  // A null `jdstCluster` is allowed, but one that cannot be read is refused rather than taken for
  // this cluster.
  if (client == nullptr || ipPort == nullptr || source == nullptr ||
      (jdstCluster != nullptr && Read(env, cluster) == nullptr)) {
    err = EINVAL;
  } else if ((err = SetThreadUser(env, client, userInfo)) == 0) {
    GatewayIps gateways;
    uint32_t from = 0;
    err = client->tableOpener().GetGatewayIps(cluster.get(), path.get(), skipCache == JNI_TRUE,
                                              &gateways, &from);
    // Set whether or not the lookup succeeded; it is 0 if the lookup left `from` alone.
    if (jsource != nullptr) env->SetIntField(jsource, source->JFID_source, static_cast<jint>(from));
    // A lookup that succeeds with no gateways becomes ENOENT, so Java does not get an empty array
    // without an error.
    if (err == 0 && gateways.hosts.empty()) {
      VEKT_TRACE(JniCommon, Info,
                 "getGatewayIps: Did not get any gateway IP addresses from server");
      err = ENOENT;
    } else if (err == 0) {
      err = BuildGateways(env, *ipPort, gateways, &answer);
    }
  }
  // If building stopped midway, Java gets both this error and the partly filled array, so the
  // error object has to be checked first.
  if (err != 0) FillErrorAndTrailPath(env, Positive(err), errorValue);
  JniLongTrace(TraceLevel::Debug, "-- Exit JNI getGatewayIps -- %s, err %d", path.get(),
               Positive(err));
  return answer;
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

JNIEXPORT jstring JNICALL Java_com_vekt_fs_jni_ZazeRavent_getVolNameCached(JNIEnv* env, jobject,
                                                                           jlong clntPtr,
                                                                           jint volId,
                                                                           jobject userInfo) {
  return kEntry.Run([&] { return GetVolName(env, clntPtr, volId, userInfo, /*useCache=*/true); });
}

JNIEXPORT jstring JNICALL Java_com_vekt_fs_jni_ZazeRavent_getVolName(JNIEnv* env, jobject,
                                                                     jlong clntPtr, jint volId,
                                                                     jobject userInfo) {
  return kEntry.Run([&] { return GetVolName(env, clntPtr, volId, userInfo, /*useCache=*/false); });
}

// Kept for half an hour when `cached`; an empty string is none.
JNIEXPORT jstring JNICALL Java_com_vekt_fs_jni_ZazeRavent_getZkConnectString(JNIEnv* env, jclass,
                                                                             jlong clntPtr,
                                                                             jboolean cached) {
  // Checked here because the helper takes the client by reference.
  VekClient* const client = ClientOf(clntPtr);
  if (client == nullptr) return nullptr;
  return kEntry.Run([&] { return ConnectStrings().Get(env, *client, cached == JNI_TRUE); });
}

// The attributes that the open file caches; nothing is sent.
JNIEXPORT jlong JNICALL Java_com_vekt_fs_jni_ZazeRavent_getAttrs(JNIEnv* env, jclass, jlong,
                                                                 jlong filePtr, jobject inoAttr) {
  // The client handle is left unnamed: the file handle alone leads to the inode.
  const jlong result = kEntry.Run([&] { return GetAttrs(env, filePtr, inoAttr); });
  return result;
}

JNIEXPORT jlongArray JNICALL Java_com_vekt_fs_jni_ZazeRavent_getFidServers(JNIEnv* env, jclass,
                                                                           jlong clntPtr,
                                                                           jint cid) {
  return kEntry.Run([&] { return GetFidServers(env, clntPtr, cid); });
}

JNIEXPORT jobjectArray JNICALL Java_com_vekt_fs_jni_ZazeRavent_getGatewayIps(
    JNIEnv* env, jclass, jlong clntPtr, jstring jfile, jstring jdstCluster, jboolean skipCache,
    jobject jsource, jobject errorValue, jobject userInfo) {
  return kEntry.Run([&] {
    return GetGatewayIps(env, clntPtr, jfile, jdstCluster, skipCache, jsource, errorValue,
                         userInfo);
  });
}

}  // extern "C"
