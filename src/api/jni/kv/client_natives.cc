// The natives of com.vekt.kvstore.KvStoreClient that open and close the key-value client of a
// cluster, set its trace level and the no-delete mark of a container, and look paths and fids up.
//
// A key-value client is a client of its own beside the cluster's ordinary one, made from the root
// container that the open names and the file server that holds it. Every open of a cluster hands
// out the same client and counts a connection; the close of the last one clears the cluster's
// entry and destroys the client, so that a closed client is never handed out again.
//
// None of these take a user from Java: they act for the Java thread's last user
// (api/jni/runtime/thread_user.h), as the file-system natives that take none do.

#include <jni.h>

#include <cstdint>
#include <string>

#include "api/common/entry.h"
#include "api/jni/fs/native_args.h"
#include "api/jni/jni_holders.h"
#include "api/jni/kv/kv_root.h"
#include "api/jni/runtime/messages.h"
#include "base/ip_addr.h"
#include "client/client_config.h"
#include "client/client_registry.h"
#include "client/cluster_conf_parser.h"
#include "client/connect.h"
#include "client/process_startup.h"
#include "client/vek_client.h"
#include "cluster/client_options.h"
#include "cluster/containers/cid_cache.h"
#include "cluster/settings/client_tracing.h"
#include "cluster/settings/java_init_params.h"
#include "cluster/settings/zivu_addresses.h"
#include "file/inode/inode.h"
#include "proto/common.pb.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon, Convention::kErrorNumber};

// The single ZIVU that a key-value client knows: at the root server's address, if a port is given.
ZivuIpPortInfo ZivuOf(const Server& server, int zivuPort) {
  IpAddr ip;
  if (zivuPort != 0) {
    const IPAddress& first = server.ips(0);
    if (first.has_hostipaddr()) {
      ip.CopyFrom(&first.hostipaddr());
    } else {
      ip = IpAddr::FromIpv4(static_cast<uint32_t>(first.host()));
    }
  }
  return ZivuIpPortInfo::PopulateOneIpPortInfoOfZivu(ip, static_cast<uint16_t>(zivuPort));
}

VekClient* OpenWithCid(JNIEnv* env, jstring cluster, jint rootCid, jbyteArray locData,
                       jint zivuPort, jint numRpcThreads, jstring coreSiteXmlPath) {
  VekClientInitParams params;
  (void)InitGT(nullptr, 64);
  const UtfChars name(env, cluster);
  const UtfChars coreSite(env, coreSiteXmlPath);
  const char* const clusterName = Read(env, name);
  const char* const coreSitePath = Read(env, coreSite);
  if (coreSitePath != nullptr && *coreSitePath != '\0' &&
      parseOptions(&params, coreSitePath) != 0) {
    VEKT_TRACE(JniCommon, Err, "parseOptions Failed for coreSiteXmlPath: %s", coreSitePath);
  }
  if (const int err = JavaInit(&params, env, numRpcThreads > 0 ? numRpcThreads : 1)) {
    VEKT_TRACE(JniCommon, Err, "OpenClientWithCid: JavaInit failed with err %lld",
               static_cast<long long>(err));
    return nullptr;
  }
  FCClusterConfEntry* const entry =
      clusterName != nullptr && *clusterName != '\0' ? FindByName(clusterName) : nullptr;
  if (entry == nullptr) {
    VEKT_TRACE(JniCommon, Debug, "OpenClientWithCid: LookupCluster failed to find cluster entry %s",
               clusterName != nullptr ? clusterName : "(null)");
    return nullptr;
  }
  const uint32_t root = FixKvRootCid(clusterName, static_cast<uint32_t>(rootCid));
  if (VekClient* shared = ShareKvClient(*entry)) return shared;

  // Read only by the caller that makes the client, under the creation lock: one that finds the
  // client made meanwhile shares it whatever its own description says.
  Server server;
  bool described = false;
  const auto describe = [&](ClientOptions* options) {
    if (!ParseFromJava(env, locData, &server) || server.ips_size() == 0) {
      if (env->ExceptionCheck()) env->ExceptionClear();
      VEKT_TRACE(JniCommon, Err, "OpenClientWithCid: invalid server Server info");
      return EINVAL;
    }
    *options = {.clusterName = clusterName,
                .zivus = ZivuOf(server, zivuPort),
                .params = &params,
                .numRpcThreads = 1,
                .isKVStoreClient = true,
                .rootCid = static_cast<uint32_t>(rootCid),
                .rootCidServer = &server,
                .jniEnv = env};
    described = true;
    return 0;
  };
  int err = 0;
  bool made = false;
  VekClient* const client = GetKvClient(*entry, KvRootOf(root), describe, &err, &made);
  if (client == nullptr) {
    if (described) {
      VEKT_TRACE(JniCommon, Err, "OpenClientWithCid: GetClient Failed cluster %s", clusterName);
    }
    return nullptr;
  }
  return client;
}

// The attributes of the fid that Java serialized, or the error.
int AttributesOf(JNIEnv* env, jlong clntPtr, jbyteArray fid, VekClntFileAttr* fattr) {
  VekClient* const client = ClientOf(clntPtr);
  if (client == nullptr) return EINVAL;
  FidMsg msg;
  // What did not parse is looked up as it stands.
  if (!ParseFromJava(env, fid, &msg) && env->ExceptionCheck()) env->ExceptionClear();
  return client->GetAttr(Fid(msg), fattr);
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

// The handle of the cluster's key-value client, or 0. The first open of a cluster fixes the root
// container of its paths for the life of the process.
JNIEXPORT jlong JNICALL Java_com_vekt_kvstore_KvStoreClient_OpenClientWithCid(
    JNIEnv* env, jobject, jstring cluster, jint rootCid, jbyteArray locData, jint zivuPort,
    jint numRpcThreads, jstring coreSiteXmlPath) {
  VekClient* const client = kEntry.Run([&] {
    return OpenWithCid(env, cluster, rootCid, locData, zivuPort, numRpcThreads, coreSiteXmlPath);
  });
  return static_cast<jlong>(reinterpret_cast<uintptr_t>(client));
}

// Ends the connection of one open; 0 does nothing.
JNIEXPORT void JNICALL Java_com_vekt_kvstore_KvStoreClient_CloseClient(JNIEnv*, jobject,
                                                                       jlong clntPtr) {
  kEntry.Run([&] {
    if (VekClient* client = ClientOf(clntPtr)) ReleaseKvClient(client);
  });
}

// Marks a container that the client has cached; one it has not is left alone, as is a 0 handle.
JNIEXPORT void JNICALL Java_com_vekt_kvstore_KvStoreClient_setNoDelete(JNIEnv*, jobject,
                                                                       jlong clntPtr, jint cid,
                                                                       jboolean val) {
  kEntry.Run([&] {
    if (VekClient* client = ClientOf(clntPtr)) {
      client->GetCidCache().setNoDelete(static_cast<uint32_t>(cid), val == JNI_TRUE);
    }
  });
}

// A level name for every client-side module; null changes nothing.
JNIEXPORT void JNICALL Java_com_vekt_kvstore_KvStoreClient_setLogLevel(JNIEnv* env, jobject,
                                                                       jstring logLevel) {
  kEntry.Run([&] {
    const UtfChars level(env, logLevel);
    if (const char* text = Read(env, level)) SetTracing(text);
  });
}

// The fid of what the path names below the key-value root, serialized; null if there is none or
// the handle is 0.
JNIEXPORT jbyteArray JNICALL Java_com_vekt_kvstore_KvStoreClient_lookup(JNIEnv* env, jobject,
                                                                        jlong clntPtr,
                                                                        jstring path) {
  return kEntry.Run([&]() -> jbyteArray {
    VekClient* const client = ClientOf(clntPtr);
    if (client == nullptr) return nullptr;
    const UtfChars chars(env, path);
    const char* const text = Read(env, chars);
    if (text == nullptr) {
      VEKT_TRACE(JniCommon, Err, "Open failed, could not get path name");
      return nullptr;
    }
    InodeRef inode;
    if (client->Open(text, &inode, {.failIfNotRegular = false, .startFid = KvStartFid(client)}) !=
        0) {
      return nullptr;
    }
    FidMsg fid;
    inode->primaryFid().CopyTo(&fid);
    return SerializeToJava(env, fid);
  });
}

// The key type of a store; 0 if its attributes cannot be had.
JNIEXPORT jint JNICALL Java_com_vekt_kvstore_KvStoreClient_gettype(JNIEnv* env, jobject,
                                                                   jlong clntPtr, jbyteArray fid) {
  return kEntry.Run([&] {
    VekClntFileAttr fattr;
    if (const int err = AttributesOf(env, clntPtr, fid, &fattr)) {
      VEKT_TRACE(JniCommon, Err, "Gettype failed, Getattr error %s(%lld)", STRERROR(err),
                 static_cast<long long>(err));
      return 0;
    }
    return fattr.keytype;
  });
}

// The file type; 0 if the attributes cannot be had.
JNIEXPORT jint JNICALL Java_com_vekt_kvstore_KvStoreClient_getfiletype(JNIEnv* env, jobject,
                                                                       jlong clntPtr,
                                                                       jbyteArray fid) {
  return kEntry.Run([&] {
    VekClntFileAttr fattr;
    if (const int err = AttributesOf(env, clntPtr, fid, &fattr)) {
      VEKT_TRACE(JniCommon, Err, "Getfiletype failed, Getattr error %s(%lld)", STRERROR(err),
                 static_cast<long long>(err));
      return 0;
    }
    return static_cast<jint>(fattr.fileType);
  });
}

}  // extern "C"
