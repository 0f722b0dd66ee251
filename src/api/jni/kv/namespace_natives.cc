// The natives of com.vekt.kvstore.KvStoreClient that make directories and stores, and remove and
// rename stores. Every path is resolved below the client's key-value root, and must hold a "/"
// before the name it ends in. They take no user from Java (see client_natives.cc). A 0 handle,
// which a failed open returns, is refused with EINVAL before anything is read.
//
// A reply of 116 or 2 may come from a cache that still maps a path to what another client has
// moved, or from a server that did the work before the reply was lost: a removal looks again once,
// and a rename tries once more and then checks whether the destination names the moved file.

#include <jni.h>

#include <cerrno>
#include <string>

#include "api/common/entry.h"
#include "api/jni/fs/entry_move.h"
#include "api/jni/fs/native_args.h"
#include "api/jni/fs/remove_target.h"
#include "api/jni/jni_holders.h"
#include "api/jni/kv/kv_root.h"
#include "client/paths/path_cursor.h"
#include "client/vek_client.h"
#include "file/inode/file_attr.h"
#include "proto/common.pb.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon, Convention::kErrorNumber};

// A directory that exists counts as made.
int MakeDirs(VekClient* client, std::string_view path, int mode, Fid* made) {
  const std::optional<Fid> root = KvStartFid(client);
  return Positive(client->TraverseAndCreateDirs(path, {}, {.mode = mode, .compress = true}, made,
                                                /*createIntermediate=*/true,
                                                root ? &*root : nullptr));
}

jint CreateDirs(JNIEnv* env, jlong cptr, jstring path, jint mode) {
  VekClient* const client = ClientOf(cptr);
  if (client == nullptr) return EINVAL;
  const UtfChars chars(env, path);
  const char* const text = Read(env, chars);
  if (text == nullptr || *text == '\0') {
    VEKT_TRACE(JniCommon, Err, "Create failed, could not get path name");
    return EINVAL;
  }
  Fid made;
  const int err = MakeDirs(client, text, mode, &made);
  if (err != 0) {
    VEKT_TRACE(JniCommon, Err, "create failed for file %s, mkdir error %lld", text,
               static_cast<long long>(err));
  }
  return err;
}

jint Create(JNIEnv* env, jlong cptr, jstring path, jint mode, jint keytype) {
  VekClient* const client = ClientOf(cptr);
  if (client == nullptr) return EINVAL;
  const UtfChars chars(env, path);
  const char* const text = Read(env, chars);
  if (text == nullptr) {
    VEKT_TRACE(JniCommon, Err, "Create failed, could not get path name");
    return EINVAL;
  }
  const PathCursor at(client, text);
  // Refused before any parent is made: a store needs a name after a "/", and a key type.
  if (!at.NamesAnEntry() || !FSKeyType_IsValid(keytype)) {
    VEKT_TRACE(JniCommon, Err, "create failed for file %s, invalid path or key type %d", text,
               static_cast<int>(keytype));
    return EINVAL;
  }
  VekClntFileAttr fattr;
  fattr.mode = mode;
  fattr.keytype = keytype;
  Fid parent;
  if (const int err = MakeDirs(client, at.parent(), mode, &parent)) {
    VEKT_TRACE(JniCommon, Err, "create failed for file %s, parent mkdir error %lld", text,
               static_cast<long long>(err));
    return err;
  }
  Fid child;
  return Positive(client->CreateKvStore(parent, at.leaf(), fattr, &child));
}

jint Remove(JNIEnv* env, jlong clntPtr, jstring path) {
  VekClient* const client = ClientOf(clntPtr);
  if (client == nullptr) return EINVAL;
  const UtfChars chars(env, path);
  const char* const text = Read(env, chars);
  if (text == nullptr) {
    VEKT_TRACE(JniCommon, Err, "remove failed, could not get path name ");
    return -1;
  }
  const PathCursor at(client, text);
  if (!at.NamesAnEntry()) return EINVAL;
  RemoveTarget target;
  if (const int err = ResolveForRemove(client, at, KvStartFid(client), nullptr, &target)) {
    return err;
  }
  if (!target.fattr.isKvstore()) {
    VEKT_TRACE(JniCommon, Err, "remove failed for file %s, it is not a kvstore.", text);
    return EINVAL;
  }
  const int err = Positive(client->Unlink(target.parent, at.leaf()));
  if (err == 0) {
    client->PurgeFidCacheEntries({at.path()});
  } else {
    VEKT_TRACE(JniCommon, Err, "remove: File %s, rpc error, %s(%lld)", text, STRERROR(err),
               static_cast<long long>(err));
  }
  client->InvalidateInode(target.parent);
  return err;
}

jint Rename(JNIEnv* env, jlong clntPtr, jstring src, jstring dst) {
  VekClient* const client = ClientOf(clntPtr);
  if (client == nullptr) return EINVAL;
  const UtfChars srcChars(env, src);
  const UtfChars dstChars(env, dst);
  const char* const srcp = Read(env, srcChars);
  const char* const dstp = Read(env, dstChars);
  if (srcp == nullptr || dstp == nullptr) {
    VEKT_TRACE(JniCommon, Err, "rename failed, could not get name");
    return -1;
  }
  if (*srcp == '\0') {
    VEKT_TRACE(JniCommon, Err, "rename failed, invalid source, NULL source path name");
    return EINVAL;
  }
  if (*dstp == '\0') {
    VEKT_TRACE(JniCommon, Err, "rename failed, invalid destination, NULL destination path name");
    return EINVAL;
  }
  return MoveEntry(client, PathCursor(client, srcp), PathCursor(client, dstp),
                   {.startFid = KvStartFid(client), .keyValue = true});
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

// Makes every missing directory of the path with `mode`. 0 or the error.
JNIEXPORT jint JNICALL Java_com_vekt_kvstore_KvStoreClient_createdirs(JNIEnv* env, jobject,
                                                                      jlong cptr, jstring path,
                                                                      jint mode) {
  return kEntry.Run([&] { return CreateDirs(env, cptr, path, mode); });
}

// Makes the store's missing parents and then the store, with `mode` and a key type of 0 to 3.
// 0 or the error, EEXIST for a name that is taken.
JNIEXPORT jint JNICALL Java_com_vekt_kvstore_KvStoreClient_create(JNIEnv* env, jobject, jlong cptr,
                                                                  jstring path, jint mode,
                                                                  jint keytype) {
  return kEntry.Run([&] { return Create(env, cptr, path, mode, keytype); });
}

// Removes a store and nothing else: EINVAL for any other kind of entry. 0 or the error; -1 when
// the path cannot be read.
JNIEXPORT jint JNICALL Java_com_vekt_kvstore_KvStoreClient_remove(JNIEnv* env, jobject,
                                                                  jlong clntPtr, jstring path) {
  return kEntry.Run([&] { return Remove(env, clntPtr, path); });
}

// Into `dst` under the source's own name when that is a directory, else as `dst`. 0 or the
// error; -1 when a path cannot be read.
JNIEXPORT jint JNICALL Java_com_vekt_kvstore_KvStoreClient_rename(JNIEnv* env, jobject,
                                                                  jlong clntPtr, jstring src,
                                                                  jstring dst) {
  return kEntry.Run([&] { return Rename(env, clntPtr, src, dst); });
}

}  // extern "C"
