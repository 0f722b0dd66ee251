#include "api/jni/fs/result_objects.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "api/jni/fs/file_handles.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/class_cache.h"
#include "file/inode/inode.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constinit std::atomic<jmethodID> inodeAttrCtor = nullptr;
constinit std::atomic<jmethodID> fileTierStatusCtor = nullptr;
constinit std::atomic<jmethodID> fsStatusCtor = nullptr;
std::mutex g_ctorMutex;

}  // namespace

jmethodID CachedConstructor(JNIEnv* env, jclass cls, std::atomic<jmethodID>& cached,
                            const char* signature) {
  if (const jmethodID id = cached.load(std::memory_order_acquire)) return id;
  if (cls == nullptr) return nullptr;
  std::lock_guard lock(g_ctorMutex);
  if (const jmethodID id = cached.load(std::memory_order_relaxed)) return id;
  const jmethodID id = env->GetMethodID(cls, "<init>", signature);
  if (id == nullptr) {
    env->ExceptionClear();
    return nullptr;
  }
  cached.store(id, std::memory_order_release);
  return id;
}

namespace {

const char* OrNil(const char* text) { return text != nullptr ? text : "(nil)"; }

// Null for null, or when the string cannot be made.
jstring NewStringOrNull(JNIEnv* env, const char* text) {
  if (text == nullptr) return nullptr;
  jstring result = env->NewStringUTF(text);
  if (result == nullptr) env->ExceptionClear();
  return result;
}

jobject Made(JNIEnv* env, jobject object) {
  if (object == nullptr) env->ExceptionClear();
  return object;
}

}  // namespace

jobject createInodeAttr(JNIEnv* env, jclass inodeAttrClass, const Inode* inode, jlong handle) {
  if (inode == nullptr) return nullptr;
  const std::string name = inode->name();
  VEKT_TRACE(JniCommon, Debug, " -- Enter createInodeAttr -- file: %s", name.c_str());
  const jmethodID ctor = CachedConstructor(env, inodeAttrClass, inodeAttrCtor, "(IIIJJZJ)V");
  jobject attr = nullptr;
  if (ctor == nullptr) {
    VEKT_TRACE(JniCommon, Err, "Could not find InodeAttribute constructor");
    std::fputs("Could not find InodeAttribute constructor", stderr);
  } else {
    const Fid& fid = inode->primaryFid();
    VEKT_TRACE(JniCommon, Debug,
               "createInodeAttr: file: %s, fileSize: %llu, chunkSize: %llu, fid: %llu.%llu.%llu",
               name.c_str(), static_cast<unsigned long long>(inode->fileSize()),
               static_cast<unsigned long long>(inode->chunkSize()),
               static_cast<unsigned long long>(fid.cid), static_cast<unsigned long long>(fid.cinum),
               static_cast<unsigned long long>(fid.uniq));
    attr = Made(env, env->NewObject(inodeAttrClass, ctor, static_cast<jint>(fid.cid),
                                    static_cast<jint>(fid.cinum), static_cast<jint>(fid.uniq),
                                    static_cast<jlong>(inode->fileSize()),
                                    static_cast<jlong>(inode->chunkSize()),
                                    inode->iscompress() ? JNI_TRUE : JNI_FALSE, handle));
  }
  VEKT_TRACE(JniCommon, Debug, " -- Exit createInodeAttr -- file: %s", name.c_str());
  return attr;
}

jobject HandOutInodeAttr(JNIEnv* env, jclass inodeAttrClass, InodeRef inode) {
  const Inode* const file = inode.get();
  const jlong handle = HandOut(std::move(inode));
  if (handle == 0) return nullptr;
  // The open's reference, now the handle's, keeps the inode.
  jobject attr = createInodeAttr(env, inodeAttrClass, file, handle);
  // No one has seen the handle for this open: it goes back.
  if (attr == nullptr) (void)TakeOpenFile(handle);
  return attr;
}

jobject createJNIFsStatus(JNIEnv* env, uint64_t capacity, uint64_t used) {
  const jclass cls = Classes().fsStatusClass.load();
  if (cls == nullptr) return nullptr;
  VEKT_TRACE(JniCommon, Debug, " -- Enter createJNIFsStatus -- ");
  const jmethodID ctor = CachedConstructor(env, cls, fsStatusCtor, "(JJJ)V");
  if (ctor == nullptr) {
    VEKT_TRACE(JniCommon, Err, "Could not find JNIFsStatus constructor");
    std::fputs("Could not find JNIFsStatus constructor", stderr);
    return nullptr;
  }
  jobject status =
      Made(env, env->NewObject(cls, ctor, static_cast<jlong>(capacity), static_cast<jlong>(used),
                               static_cast<jlong>(capacity - used)));
  VEKT_TRACE(JniCommon, Debug, " -- Exit createJNIFsStatus -- ");
  return status;
}

jobject createFileTierStatus(JNIEnv* env, int tierOpStatus, const char* gw, int64_t shaHigh,
                             int64_t shaLow, int64_t uniq, const char* message, int cf, int ff,
                             int tf, int retOpcode) {
  VEKT_TRACE(JniCommon, Debug, " -- Enter createFileTierStatus -- gw: %s", OrNil(gw));
  const jmethodID ctor =
      CachedConstructor(env, Classes().fileTierStatusClass.load(), fileTierStatusCtor,
                        "(ILjava/lang/String;JJJLjava/lang/String;IIII)V");
  if (ctor == nullptr) {
    VEKT_TRACE(JniCommon, Err, "Could not find FileTierStatus constructor");
    return nullptr;
  }
  VEKT_TRACE(JniCommon, Debug, "createFileTierStatus: tops: %d, gw: %s, msg: %s, ", tierOpStatus,
             OrNil(gw), OrNil(message));
  VEKT_TRACE(JniCommon, Debug, "completedFids: %d, failedFids: %d, totalFids: %d, ", cf, ff, tf);
  VEKT_TRACE(JniCommon, Debug, "shaHigh: 0x%lx, shaLow: 0x%lx, uniq: 0x%lx",
             static_cast<unsigned long>(shaHigh), static_cast<unsigned long>(shaLow),
             static_cast<unsigned long>(uniq));
  const LocalRef gateway(env, NewStringOrNull(env, gw));
  const LocalRef text(env, NewStringOrNull(env, message));
  jobject status = Made(
      env,
      env->NewObject(Classes().fileTierStatusClass.load(), ctor, static_cast<jint>(tierOpStatus),
                     gateway.get(), static_cast<jlong>(shaHigh), static_cast<jlong>(shaLow),
                     static_cast<jlong>(uniq), text.get(), static_cast<jint>(cf),
                     static_cast<jint>(ff), static_cast<jint>(tf), static_cast<jint>(retOpcode)));
  VEKT_TRACE(JniCommon, Debug, " -- Exit createFileTierStatus -- gw: %s", OrNil(gw));
  return status;
}

}  // namespace vekt::fs
