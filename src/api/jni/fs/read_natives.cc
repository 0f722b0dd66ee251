// The native of com.vekt.fs.jni.ZazeRavent that reads file data straight into Java's pages.
//
// The file is the open inode that Java holds, or else a name below a directory that Java names
// by fid; the read then opens the file, and the inode's hold goes to Java with the result, which
// gives it back through closeFile.

#include <jni.h>
#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "api/common/entry.h"
#include "api/jni/fs/java_servers.h"
#include "api/jni/fs/native_args.h"
#include "api/jni/fs/page_fields.h"
#include "api/jni/fs/page_runs.h"
#include "api/jni/fs/status_objects.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/error_reporter.h"
#include "api/jni/runtime/id_cache.h"
#include "api/jni/runtime/long_trace.h"
#include "api/jni/runtime/names.h"
#include "api/jni/runtime/thread_user.h"
#include "client/vek_client.h"
#include "file/data/fidmap.h"
#include "file/data/page.h"
#include "file/data/read_args.h"
#include "file/handle/direct_read.h"
#include "file/inode/file_attr.h"
#include "file/inode/inode.h"
#include "proto/common.pb.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};

// Pages that follow each other go in one read of at most this many.
constexpr size_t kRunPages = 64;
// Any failure; other results are byte counts or their complement.
constexpr jint kReadFailed = std::numeric_limits<jint>::max();

// The chunk hint that Java keeps between reads: the chunk's index and its fid.
struct SFidIds {
  jfieldID cid;
  jfieldID cinum;
  jfieldID uniq;
  jfieldID offset;
  explicit SFidIds(IdLookup& l)
      : cid(l.Field("cid", "I", "GetSFidFieldIDs: Unable to obtain the cid field")),
        cinum(l.Field("cinum", "I", "GetSFidFieldIDs: Unable to obtain the cinum field")),
        uniq(l.Field("uniq", "I", "GetSFidFieldIDs: Unable to obtain the uniq field")),
        offset(l.Field("offset", "J", "GetSFidFieldIDs: Unable to obtain the offset field")) {}
};

IdCache<SFidIds> g_sfidIds;

SecondaryFid ReadHint(JNIEnv* env, jobject sFid, const SFidIds* ids) {
  SecondaryFid hint;
  if (sFid == nullptr || ids == nullptr) return hint;
  hint.chunkIdx = static_cast<uint64_t>(env->GetLongField(sFid, ids->offset));
  hint.fid = {static_cast<uint32_t>(env->GetIntField(sFid, ids->cid)),
              static_cast<uint32_t>(env->GetIntField(sFid, ids->cinum)),
              static_cast<uint32_t>(env->GetIntField(sFid, ids->uniq))};
  return hint;
}

void WriteHint(JNIEnv* env, jobject sFid, const SFidIds* ids, const SecondaryFid& hint) {
  if (sFid == nullptr || ids == nullptr) return;
  env->SetLongField(sFid, ids->offset, static_cast<jlong>(hint.chunkIdx));
  env->SetIntField(sFid, ids->cid, static_cast<jint>(hint.fid.cid));
  env->SetIntField(sFid, ids->cinum, static_cast<jint>(hint.fid.cinum));
  env->SetIntField(sFid, ids->uniq, static_cast<jint>(hint.fid.uniq));
}

// The file offset of a page's first wanted byte.
uint64_t StartOf(const PageSlice& page) {
  return static_cast<uint64_t>(page.pageId) * BlockSize + static_cast<uint64_t>(page.validStart);
}

// Element `index` of the pages, as far as there is one to read.
enum class Element { kPage, kEnd, kBad };

Element Take(JNIEnv* env, jobjectArray pages, jsize count, jsize index, const PageFieldIds& ids,
             PageSlice* slice) {
  if (index >= count) return Element::kEnd;
  const LocalRef page(env, env->GetObjectArrayElement(pages, index));
  if (page.get() == nullptr) return Element::kEnd;
  return ReadPageSlice(env, page.get(), index, ids, slice) ? Element::kPage : Element::kBad;
}

struct ReadRpcArgs {
  jlong clntPtr;
  jlong filePtr;
  jobjectArray pageArray;
  jlong intendReadTillOffset;
  jobject sFid;
  jstring pFidStr;
  jobjectArray ips;
  jintArray ports;
  jstring file;
  jobject errorValue;
  jobject iattr;
  jobject userInfo;
};

// A name for the lines: the inode's, or what the read is for without one.
std::string LineName(const Inode* inode) {
  return inode != nullptr ? inode->name() : std::string("for openFid2");
}

jint ReadRpc(JNIEnv* env, const ReadRpcArgs& a) {
  VekClient* const client = ClientOf(a.clntPtr);
  InodeRef opened;  // The inode that the read opens by name, while it is ours.
  const InodeInUse use(a.filePtr);
  Inode* inode = use.get();
  const std::string name = LineName(inode);
  JniLongTrace(TraceLevel::Debug, " -- Enter JNI readRPC -- %s ", name.c_str());
  if (client == nullptr) return kReadFailed;
  // A handle that names no open file, closed or made up, is refused as an invalid inode is.
  if ((a.filePtr != 0 && inode == nullptr) ||
      (inode != nullptr &&
       (!inode->valid() || inode->attr(&VekClntFileAttr::fileType) != FTRegular))) {
    JniLongTrace(TraceLevel::Debug, " -- Exit JNI readRPC -- %s, Invalid inode", name.c_str());
    return kReadFailed;
  }
  const jsize count = a.pageArray != nullptr ? env->GetArrayLength(a.pageArray) : 0;
  if (count <= 0) {
    JniLongTrace(TraceLevel::Debug, " -- Exit JNI readRPC -- %s numPages <= 0", name.c_str());
    return 0;
  }
  const LocalRef first(env, env->GetObjectArrayElement(a.pageArray, 0));
  if (first.get() == nullptr) {
    JniLongTrace(TraceLevel::Debug, " -- Exit JNI readRPC -- %s NULL page", name.c_str());
    return 0;
  }
  // Both are declared Object: one that cannot take what the read gives back is refused before
  // anything is read.
  const SFidIds* sfidIds = a.sFid != nullptr ? g_sfidIds.Get(env, a.sFid) : nullptr;
  if ((a.sFid != nullptr && sfidIds == nullptr) ||
      (a.errorValue != nullptr && !TakesFilePtr(env, a.errorValue))) {
    JniLongTrace(TraceLevel::Debug, " -- Exit JNI readRPC -- %s err = %d", name.c_str(), -EINVAL);
    return kReadFailed;
  }
  if (const int err = SetThreadUser(env, client, a.userInfo)) return err;

  Fid parent;
  const UtfChars parentText(env, a.pFidStr);
  if (a.pFidStr != nullptr) {
    FidMsg msg;
    if (Read(env, parentText) == nullptr || createFidFromStr(parentText.get(), &msg) != 0) {
      JniLongTrace(TraceLevel::Debug, " -- Exit JNI readRPC -- Invalid pfid %s",
                   parentText.get() != nullptr ? parentText.get() : "(nil)");
      return 0;
    }
    parent = Fid(msg);
  }
  if (a.ips != nullptr && a.ports != nullptr && parent.cid != 0) {
    const JavaServers servers(env, a.ips, a.ports);
    client->AddIpsToCache(parent.cid, servers.get(), "readRPC for OpenFid2");
  }
  const UtfChars fileName(env, a.file);
  if (a.file != nullptr) (void)Read(env, fileName);

  const PageFieldIds* ids = GetPageFieldIDs(env, first.get());
  if (ids == nullptr) return kReadFailed;
  SecondaryFid hint = ReadHint(env, a.sFid, sfidIds);

  // A run never holds more pages than this, however many Java passes.
  std::array<iovec, kRunPages> iov;
  bool eof = false;
  uint64_t bytesRead = 0;
  jsize index = 0;
  PageSlice next;
  Element ahead = Take(env, a.pageArray, count, index, *ids, &next);
  while (ahead == Element::kPage) {
    const uint64_t runStart = StartOf(next);
    uint64_t runEnd = runStart;
    size_t pieces = 0;
    do {
      iov[pieces++] = {next.bytes.data(), next.bytes.size()};
      runEnd += next.bytes.size();
      ahead = Take(env, a.pageArray, count, ++index, *ids, &next);
    } while (ahead == Element::kPage && pieces < kRunPages && StartOf(next) == runEnd &&
             runEnd - runStart + next.bytes.size() <= std::numeric_limits<uint32_t>::max());
    const uint64_t runLength = runEnd - runStart;
    // The result counts bytes in an int, and its largest value means failure.
    if (bytesRead + runLength >= static_cast<uint64_t>(kReadFailed)) break;

    if (inode != nullptr && runLength > 0) {
      FlushBeforeDirectRead(*inode, runStart, static_cast<uint32_t>(runLength));
    }
    uint64_t localBytes = 0;
    ReadArgs read = {.inode = inode,
                     .startOff = runStart,
                     .reqLength = static_cast<uint32_t>(runLength),
                     .iov = {iov.data(), pieces},
                     .eofp = &eof,
                     .sfid = &hint,
                     .localBytesReadp = &localBytes,
                     .intendReadTillOffset = static_cast<uint64_t>(a.intendReadTillOffset)};
    if (inode == nullptr) {
      read.dirFid = parent;
      read.file = fileName.get();
      read.retInode = &opened;
    }
    const int result = client->ReadRPC(read);
    VEKT_TRACE(JniCommon, Debug, "1:RPC: off %lld, pages %lld, byteRead %lld, eof %lld",
               static_cast<long long>(runStart), static_cast<long long>(pieces),
               static_cast<long long>(result), static_cast<long long>(eof));
    if (inode == nullptr) inode = opened.get();
    if (result < 0) {
      // An inode that this call opened goes back with the failure.
      JniLongTrace(TraceLevel::Debug, " -- Exit JNI readRPC -- %s err = %d", name.c_str(), result);
      return kReadFailed;
    }
    bytesRead += static_cast<uint64_t>(result);
    if (static_cast<uint64_t>(result) < runLength) eof = true;
    if (eof) break;
  }
  if (ahead == Element::kBad && !eof) {
    JniLongTrace(TraceLevel::Debug, " -- Exit JNI readRPC -- %s err = %d", name.c_str(), -EINVAL);
    return kReadFailed;
  }

  WriteHint(env, a.sFid, sfidIds, hint);
  // Java holds the opened inode now, by a handle of its own in either object; without both nobody
  // could give it back, so it is not kept.
  jlong handle = inode != nullptr ? a.filePtr : 0;
  if (opened && (a.errorValue != nullptr || a.iattr != nullptr)) {
    // The open's reference, now the handle's, keeps the inode; without a handle it has gone.
    handle = HandOut(std::move(opened));
    if (handle == 0) inode = nullptr;
  }
  if (a.errorValue != nullptr) SetFilePtrField(env, a.errorValue, handle);
  if (a.iattr != nullptr && inode != nullptr) {
    (void)GetInodeAttrFieldIDs(env, a.iattr, inode, handle);
  }
  JniLongTrace(TraceLevel::Debug, " -- Exit JNI readRPC -- %s ", name.c_str());
  const auto total = static_cast<jint>(bytesRead);
  return eof ? ~total : total;
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

// The bytes read, or their complement when the file ended; 2147483647 for a handle that is no
// open regular file, a page whose wanted range lies outside its direct buffer, or a failed read.
// A null page ends the batch.
JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_ZazeRavent_readRPC(
    JNIEnv* env, jobject, jlong clntPtr, jlong filePtr, jobjectArray pageArray,
    jlong intendReadTillOffset, jobject sFid, jstring pFidStr, jobjectArray ips, jintArray ports,
    jstring file, jobject errorValue, jobject iattr, jobject userInfo) {
  const ReadRpcArgs args = {clntPtr, filePtr, pageArray, intendReadTillOffset, sFid,  pFidStr,
                            ips,     ports,   file,      errorValue,           iattr, userInfo};
  return kEntry.Run([&] { return ReadRpc(env, args); });
}

}  // extern "C"
