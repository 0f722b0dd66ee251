// The natives of com.vekt.fs.jni.ZazeRavent that write an open file's pages, flush and advise it,
// and close it. The file handle is the one the open natives gave out (native_args.h); after the
// close the handle is dead, and each native refuses it as it refuses 0.

#include <jni.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/common/entry.h"
#include "api/jni/fs/native_args.h"
#include "api/jni/fs/page_fields.h"
#include "api/jni/fs/page_runs.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/long_trace.h"
#include "api/jni/runtime/thread_user.h"
#include "client/vek_client.h"
#include "file/inode/file_attr.h"
#include "file/inode/inode.h"
#include "proto/common.pb.h"
#include "proto/fileserver.pb.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};
constexpr size_t kWriteRunPages = 16;

jint WriteRpc(JNIEnv* env, jlong clntPtr, jlong filePtr, jobjectArray pageArray, jlong flushToPos,
              jboolean flushToServer, jobject userInfo) {
  VekClient* const client = ClientOf(clntPtr);
  const InodeInUse use(filePtr);
  Inode* const inode = use.get();
  if (client == nullptr || inode == nullptr) return -EINVAL;
  if (!inode->valid() || inode->attr(&VekClntFileAttr::fileType) != FTRegular) {
    const Fid& fid = inode->primaryFid();
    VEKT_TRACE(JniCommon, Debug, "JNI writeRPC, Invalid inode: %llu.%llu.%llu",
               static_cast<unsigned long long>(fid.cid), static_cast<unsigned long long>(fid.cinum),
               static_cast<unsigned long long>(fid.uniq));
    return -EINVAL;
  }
  const std::string name = inode->name();
  JniLongTrace(TraceLevel::Debug, " -- Enter JNI writeRPC -- %s", name.c_str());
  if (const int err = SetThreadUser(env, client, userInfo)) return err;

  // Every page is checked before anything is sent.
  const LocalRef first(env, pageArray != nullptr && env->GetArrayLength(pageArray) > 0
                                ? env->GetObjectArrayElement(pageArray, 0)
                                : nullptr);
  const PageFieldIds* ids = GetPageFieldIDs(env, first.get());
  std::vector<PageSlice> pages;
  if (ids == nullptr || !ReadPageSlices(env, pageArray, *ids, &pages)) {
    JniLongTrace(TraceLevel::Debug, " -- Exit JNI writeRPC -- %s", name.c_str());
    return -EINVAL;
  }
  for (const PageRun& run : CoalescePages(pages, kWriteRunPages)) {
    const int written = client->WriteBuffered(*inode, run.offset, run.length, run.pieces);
    if (written < 0) {
      JniLongTrace(TraceLevel::Debug, " -- Exit JNI writeRPC -- %s", name.c_str());
      return written;
    }
  }
  JniLongTrace(TraceLevel::Debug, " -- Exit JNI writeRPC -- %s", name.c_str());
  if (flushToServer == JNI_TRUE) {
    (void)inode->FlushBuffers(static_cast<uint64_t>(flushToPos), /*wait=*/true);
  }
  return FileWriter::hasFlushError(*inode);
}

jint FlushJniBuffers(jlong filePtr, jlong flushToPos) {
  const InodeInUse use(filePtr);
  Inode* const inode = use.get();
  if (inode == nullptr) return -EINVAL;
  JniLongTrace(TraceLevel::Debug, " -- Enter JNI flushJniBuffers -- %s", inode->name().c_str());
  (void)inode->FlushBuffers(static_cast<uint64_t>(flushToPos), /*wait=*/true);
  VEKT_TRACE(JniCommon, Debug, " -- Exit JNI flushJniBuffers -- ");
  return FileWriter::hasFlushError(*inode);
}

jint AdviseFile(JNIEnv* env, jlong clntPtr, jlong filePtr, jint type, jlong offset, jlong count,
                jobject userInfo) {
  if (type != 0) return 0;
  VekClient* const client = ClientOf(clntPtr);
  const InodeInUse use(filePtr);
  Inode* const inode = use.get();
  if (client == nullptr || inode == nullptr || offset < 0 || count < 0) return -EINVAL;
  VEKT_TRACE(JniCommon, Debug, " -- Enter JNI advise DONTNEED-- %s", inode->name().c_str());
  if (const int err = SetThreadUser(env, client, userInfo)) return err;
  const int result = client->AdviseFile(*inode, ADVISE_FILE_DONTNEED, static_cast<uint64_t>(offset),
                                        static_cast<uint64_t>(count));
  VEKT_TRACE(JniCommon, Debug, " -- Exit JNI advise DONTNEED-- ");
  return result;
}

jint CloseFile(jlong clntPtr, jlong filePtr, jboolean doflush) {
  VekClient* const client = ClientOf(clntPtr);
  if (client == nullptr) return -EINVAL;
  // Of closes that race, one is given the inode, once the calls that hold it have ended.
  return CloseOpenFile(filePtr, [client, doflush](InodeRef inode) {
    const std::string name = inode->name();
    JniLongTrace(TraceLevel::Debug, " -- Enter JNI closeFile -- %s", name.c_str());
    const int result = client->Close(std::move(inode), doflush == JNI_TRUE);
    JniLongTrace(TraceLevel::Debug, " -- Exit JNI closeFile -- %s", name.c_str());
    DumpThreadTrace();
    return result;
  });
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

// -22 for a handle that is not an open regular file, or for a page whose valid bytes do not lie
// in its direct buffer; then nothing is sent.
JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_ZazeRavent_writeRPC(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jobjectArray pageArray, jlong flushToPos,
    jboolean flushToServer, jobject userInfo) {
  return kEntry.Run([&] {
    return WriteRpc(env, clntPtr, filePtr, pageArray, flushToPos, flushToServer, userInfo);
  });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_ZazeRavent_flushJniBuffers(JNIEnv*, jclass, jlong,
                                                                       jlong filePtr,
                                                                       jlong flushToPos) {
  return kEntry.Run([&] { return FlushJniBuffers(filePtr, flushToPos); });
}

// Only the advice that a range is no longer needed (type 0) is acted on.
JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_ZazeRavent_adviseFile(JNIEnv* env, jclass,
                                                                  jlong clntPtr, jlong filePtr,
                                                                  jint type, jlong offset,
                                                                  jlong count, jobject userInfo) {
  return kEntry.Run(
      [&] { return AdviseFile(env, clntPtr, filePtr, type, offset, count, userInfo); });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_ZazeRavent_closeFile(JNIEnv*, jclass, jlong clntPtr,
                                                                 jlong filePtr, jboolean doflush) {
  return kEntry.Run([&] { return CloseFile(clntPtr, filePtr, doflush); });
}

}  // extern "C"
