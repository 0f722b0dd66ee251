// The natives of com.vekt.fs.jni.ZazeRavent that scan a key-value store, a range of it by path
// as many pages as it takes or one page by the store's fid, and that look one key up. Each hands
// Java the reply message whole, serialized. They take no user: the requests go as the Java
// thread's last one.

#include <jni.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "api/common/entry.h"
#include "api/jni/admin/opened_table.h"
#include "api/jni/fs/native_args.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/error_reporter.h"
#include "api/jni/runtime/long_trace.h"
#include "api/jni/runtime/messages.h"
#include "api/jni/runtime/names.h"
#include "client/vek_client.h"
#include "file/namespace/stale_retry.h"
#include "proto/common.pb.h"
#include "proto/fileserver.pb.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};

// A bound of a range: none for a null or empty array, else the key as far as it parses.
std::optional<KvStoreKey> BoundOf(JNIEnv* env, jbyteArray bytes) {
  const ByteElements elements(env, bytes, JNI_ABORT);
  if (!elements.ok() || elements.size() == 0) {
    if (env->ExceptionCheck()) env->ExceptionClear();
    return std::nullopt;
  }
  KvStoreKey key;
  (void)key.ParsePartialFromArray(elements.data(), static_cast<int>(elements.size()));
  return key;
}

jbyteArray ScanKv(JNIEnv* env, jlong clntPtr, jstring jpath, jbyteArray start, jbyteArray end,
                  jint maxkeys, jboolean fromZidor, jobject errorValue) {
  const UtfChars chars(env, jpath);
  const char* const path = Read(env, chars);
  if (path == nullptr) {
    VEKT_TRACE(JniCommon, Err, "scankv failed: Could not get name");
    FillErrorAndTrailPath(env, EINVAL, errorValue);
    return nullptr;
  }
  VekClient* const client = ClientOf(clntPtr);
  std::string trailPath;
  KvList list;
  int err = 0;
  if (*path == '\0') {
    VEKT_TRACE(JniCommon, Err, "scankv failed, invalid path");
    err = EINVAL;
  } else if (client == nullptr) {
    err = EINVAL;
  } else {
    JniLongTrace(TraceLevel::Debug, " -- Enter JNI scankv -- %s", path);
    const std::optional<FidPath> byFid = getFidFromName(path, static_cast<int>(strlen(path)));
    const std::optional<KvStoreKey> from = BoundOf(env, start);
    const std::optional<KvStoreKey> to = BoundOf(env, end);
    int lookupErr = 0;
    err = RetryOnceIfStale(
        {ESTALE, ENOENT, -ESTALE, -ENOENT},
        [&] {
          Fid store;
          trailPath.clear();
          if (byFid && (byFid->rest.empty() || byFid->rest == "/")) {
            store = byFid->fid;
          } else {
            const std::string_view rest = byFid ? byFid->rest : std::string_view(path);
            lookupErr = client->LookupFid(
                rest, &store,
                {.startFid = byFid ? std::optional<Fid>(byFid->fid) : std::nullopt,
                 .resolveLast = true,
                 .trailpath = &trailPath});
            if (lookupErr != 0) return 0;
          }
          return client->ScanKV(store, path, from ? &*from : nullptr, to ? &*to : nullptr, maxkeys,
                                fromZidor != JNI_FALSE, &list);
        },
        [&] { client->DeletePathFromCache(path); });
    if (lookupErr != 0) {
      err = lookupErr;
      JniLongTrace(TraceLevel::Debug, "scankv: LookupFid rpc failed for dir %s, error = %d", path,
                   Positive(err));
    } else if (err != 0) {
      JniLongTrace(TraceLevel::Err, "scanKv failed for kvstore %s, error = %s(%d)", path,
                   STRERROR(Positive(err)), Positive(err));
    }
  }
  JniLongTrace(TraceLevel::Debug, " -- Exit JNI kvscan -- %s", path);
  FillErrorAndTrailPath(env, Positive(err), errorValue, trailPath);
  return err == 0 ? SerializeToJava(env, list) : nullptr;
}

jbyteArray ScanKvGivenFid(JNIEnv* env, jlong clntPtr, jbyteArray jfid, jbyteArray jstkey,
                          jbyteArray jenkey, jobject errorValue) {
  VekClient* const client = ClientOf(clntPtr);
  FidMsg fid;
  KvStoreKey from;
  std::optional<KvStoreKey> to;
  int err = ArgChecks(env, "ScanKV")
                .Given(jfid, "could not get Fid.")
                .Given(jstkey, "could not get start key ")
                .Parses(jfid, &fid, "fid could not be parsed.")
                .Parses(jstkey, &from, "start key could not be parsed.")
                .ParsesIfGiven(jenkey, &to, "end key could not be parsed.")
                .err();
  if (err == 0 && client == nullptr) err = EINVAL;
  if (err != 0) {
    FillErrorAndTrailPath(env, err, errorValue);
    return nullptr;
  }
  VEKT_TRACE(JniCommon, Debug, " --- Enter JNI ScanKV --%llu.%llu.%llu", VEKT_FID(Fid(fid)));
  KvstoreScanResponse reply;
  err = Positive(client->ScanKVBatch(Fid(fid), from, to ? &*to : nullptr, &reply));
  // A page cut short comes with what it holds.
  if (err == ENOSPC) err = 0;
  if (err == 0 && reply.status() != ENOSPC) err = Positive(reply.status());
  if (err != 0) {
    FillErrorAndTrailPath(env, err, errorValue);
    return nullptr;
  }
  return SerializeToJava(env, reply);
}

jbyteArray LookupKv(JNIEnv* env, jlong clntPtr, jstring jpath, jbyteArray jkey,
                    jobject errorValue) {
  const UtfChars chars(env, jpath);
  const char* const path = Read(env, chars);
  VekClient* const client = ClientOf(clntPtr);
  KvStoreKey key;
  std::string trailPath;
  jbyteArray result = nullptr;
  int err = ArgChecks(env, "LookupKV")
                .Given(path, "could not get path name ")
                .Given(jkey, "could not get key ")
                .Parses(jkey, &key, "KvStoreKey could not be parsed.")
                .err();
  if (err == 0 && client == nullptr) err = EINVAL;
  if (err == 0) {
    VEKT_TRACE(JniCommon, Debug, " --- Enter JNI LookupKV -- %s", path);
    OpenedTable table(*client);
    if ((err = table.Open(path, &trailPath)) == 0) {
      KvstoreLookupResponse reply;
      err = client->LookupKV(Fid(table.fid()), key, &reply);
      if (err == 0) err = reply.status();
      if (err == 0) result = SerializeToJava(env, reply);
    }
  }
  if (err != 0) FillErrorAndTrailPath(env, Positive(err), errorValue, trailPath);
  return result;
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

// The entries of the store at `path` (or a fid path) from `start` to `end`, each null or empty
// for no bound, at most `maxkeys` of them unless it is 0: a KvList, serialized.
JNIEXPORT jbyteArray JNICALL Java_com_vekt_fs_jni_ZazeRavent_scanKV(
    JNIEnv* env, jobject, jlong clntPtr, jstring path, jbyteArray start, jbyteArray end,
    jint maxkeys, jboolean fromZidor, jobject errorValue) {
  return kEntry.Run(
      [&] { return ScanKv(env, clntPtr, path, start, end, maxkeys, fromZidor, errorValue); });
}

// One page of the store `jfid` from `jstkey`: the server's reply, serialized. Go on from its
// cookie while it has more.
JNIEXPORT jbyteArray JNICALL Java_com_vekt_fs_jni_ZazeRavent_scankvgivenfid(
    JNIEnv* env, jobject, jlong clntPtr, jbyteArray jfid, jbyteArray jstkey, jbyteArray jenkey,
    jobject errorValue) {
  return kEntry.Run([&] { return ScanKvGivenFid(env, clntPtr, jfid, jstkey, jenkey, errorValue); });
}

// The store's reply for `jkey`, a serialized KvStoreKey: its value and attributes, serialized;
// null after a failure, a status of the reply's among them.
JNIEXPORT jbyteArray JNICALL Java_com_vekt_fs_jni_ZazeRavent_lookupkv(JNIEnv* env, jobject,
                                                                      jlong clntPtr, jstring jpath,
                                                                      jbyteArray jkey,
                                                                      jobject errorValue) {
  return kEntry.Run([&] { return LookupKv(env, clntPtr, jpath, jkey, errorValue); });
}

}  // extern "C"
