// The native of com.vekt.fs.jni.ZazeRavent that says which servers hold the pieces of a range of
// a file. The pieces are planned as for the C API; a first piece that the file's own fid holds can
// be asked for beside the chunk that holds the same bytes.

#include <jni.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "api/common/entry.h"
#include "api/jni/fs/native_args.h"
#include "api/jni/fs/status_objects.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/class_cache.h"
#include "api/jni/runtime/error_reporter.h"
#include "api/jni/runtime/long_trace.h"
#include "client/paths/block_locations.h"
#include "client/vek_client.h"
#include "cluster/containers/container_queries.h"
#include "file/inode/file_attr.h"
#include "file/inode/inode.h"
#include "file/inode/inode_ref.h"
#include "proto/common.pb.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};
constexpr uint64_t kPrimaryBytes = 65536;  // What a file may keep in its own fid.

// One element to be: the bytes it covers and how to ask for its fid.
struct Piece {
  uint64_t offset;  // Of the bytes, as Java is told.
  uint64_t length;
  uint64_t askAt;  // Where the fid map is asked.
  bool primary;    // The fid map is asked for the file's own fid.
  bool priming;    // Covers bytes that the next piece covers again from the chunks.
};

std::string Master(const HostPort& master) {
  char text[255];
  snprintf(text, sizeof(text), "%s:%d", master.hostname.c_str(), master.port);
  return text;
}

jobject Element(JNIEnv* env, const std::vector<HostPort>& hosts, const std::string& master,
                const Piece& piece, const Fid& fid, uint64_t diskBlocks) {
  std::vector<char*> names;
  std::vector<uint16_t> ports;
  for (const HostPort& host : hosts) {
    names.push_back(const_cast<char*>(host.hostname.c_str()));
    ports.push_back(host.port);
  }
  FidMsg msg;
  fid.CopyTo(&msg);
  return createJNIBlockLocation(env, names, ports, master.c_str(), piece.offset, piece.length, msg,
                                diskBlocks, false);
}

jobjectArray Locate(JNIEnv* env, VekClient* client, const Inode& inode, const char* name,
                    int64_t start, int64_t len, bool usePrimaryFid, bool needDiskBlocks,
                    bool fullBlockInfo, int* error) {
  const VekClntFileAttr fattr = inode.fattr();
  const bool regular = fattr.isRegular();
  const bool inPrimary = inode.dataInPrimaryFid();
  const uint64_t chunkSize = inode.chunkSize();
  const uint64_t fileSize = regular ? inode.fileSize() : 0;
  const bool primaryFlag = usePrimaryFid || (chunkSize <= kPrimaryBytes && inPrimary);
  uint64_t numPieces = 1;
  if (regular) {
    if (fileSize == 0 && !primaryFlag) return nullptr;
    if (static_cast<uint64_t>(start) > fileSize) return nullptr;
    numPieces = inode.NumChunks(start, len, primaryFlag);
  }
  std::vector<HostPort> primaryHosts;
  HostPort primaryMaster;
  Fid primaryFid;
  if (const int err =
          client->GetFidMap(inode, 0, &primaryHosts, &primaryMaster, true, &primaryFid)) {
    JniLongTrace(TraceLevel::Err, "getBlockInfo failed for file %s, could not get primary's fidmap",
                 name);
    *error = err;
    return nullptr;
  }
  const std::string primaryMasterText = Master(primaryMaster);
  JniLongTrace(TraceLevel::Debug, "getBlockInfo: %s, numChunks %llu, fsize %llu", name,
               static_cast<unsigned long long>(numPieces),
               static_cast<unsigned long long>(fileSize));

  // The pieces are planned first, so that the array holds exactly the elements made. The count
  // allows for a first piece from the file's own fid, which a range beyond it does not have: the
  // plan ends with the range rather than add an empty piece.
  std::vector<Piece> pieces;
  uint64_t cur = start, left = len;
  for (uint64_t index = 0; index != numPieces && (index == 0 || left != 0); ++index) {
    const BlockPiece block = PieceAt(inode, cur, primaryFlag);
    const uint64_t length = std::min(block.limit - cur, left);
    const bool primary = index == 0 && cur < kPrimaryBytes;
    const bool priming = primary && !inPrimary;
    JniLongTrace(TraceLevel::Debug,
                 "getBlockInfo: File %s, chunk %lld offset %llu, reqOff %llu, fidlen %llu, toWrite "
                 "%llu, chunkSize %llu, chunkRemaining %llu",
                 name, static_cast<long long>(index), static_cast<unsigned long long>(cur),
                 static_cast<unsigned long long>(block.askAt),
                 static_cast<unsigned long long>(length), static_cast<unsigned long long>(left),
                 static_cast<unsigned long long>(chunkSize),
                 static_cast<unsigned long long>(chunkSize == 0 ? 0 : chunkSize - cur % chunkSize));
    if (!priming || fullBlockInfo) pieces.push_back({cur, length, block.askAt, primary, priming});
    if (!priming) {
      left -= length;
      cur += length;
    }
  }

  jobjectArray array = env->NewObjectArray(static_cast<jsize>(pieces.size()),
                                           Classes().vektblockLocationClass.load(), nullptr);
  if (array == nullptr) {
    env->ExceptionClear();
    JniLongTrace(TraceLevel::Err,
                 "getBlockInfo failed for file %s, numBlocks %llu, filesize %llucould not create "
                 "JNIBlockLocation object array",
                 name, static_cast<unsigned long long>(numPieces),
                 static_cast<unsigned long long>(fileSize));
    return nullptr;
  }
  jsize stored = 0;
  for (const Piece& piece : pieces) {
    std::vector<HostPort> hosts;
    HostPort master;
    Fid fid;
    if (const int err =
            client->GetFidMap(inode, piece.askAt, &hosts, &master, piece.primary, &fid)) {
      JniLongTrace(TraceLevel::Err, "getBlockInfo failed for file %s, could not get fidmap", name);
      env->DeleteLocalRef(array);
      *error = err;
      return nullptr;
    }
    jobject element = nullptr;
    if (hosts.empty()) {
      JniLongTrace(TraceLevel::Debug,
                   "getBlockInfo: File %s, NO LOCATION for chunk %lld, offset %llu, setting to "
                   "pfid's",
                   name, static_cast<long long>(stored),
                   static_cast<unsigned long long>(piece.askAt));
      element = Element(env, primaryHosts, primaryMasterText, piece, fid, 0);
    } else {
      JniLongTrace(TraceLevel::Debug,
                   "getBlockInfo: File %s, Location %s:%lld for chunk %lld, offset %llu", name,
                   hosts[0].hostname.c_str(), static_cast<long long>(hosts[0].port),
                   static_cast<long long>(stored), static_cast<unsigned long long>(piece.askAt));
      uint64_t diskBlocks = 0;
      if (needDiskBlocks) {
        if (piece.askAt < kPrimaryBytes && inPrimary) {
          diskBlocks = fattr.nblocks;
        } else {
          VekClntFileAttr chunk;
          if (const int err = client->GetAttr(fid, &chunk)) {
            JniLongTrace(TraceLevel::Err,
                         "getBlockInfo: failed for file %s, Error %s( %d), Could not get "
                         "attributes for fid at offset%llu",
                         name, STRERROR(err), err, static_cast<unsigned long long>(piece.askAt));
          } else {
            diskBlocks = chunk.nblocks;
          }
        }
      }
      element = Element(env, hosts, Master(master), piece, fid, diskBlocks);
    }
    if (element == nullptr) {
      if (env->ExceptionCheck()) env->ExceptionClear();
      continue;
    }
    env->SetObjectArrayElement(array, stored++, element);
    env->DeleteLocalRef(element);
  }
  return array;
}

jobjectArray GetBlockInfo(JNIEnv* env, jlong clntPtr, jstring path, jlong start, jlong len,
                          jboolean usePrimaryFid, jboolean needDiskBlocks, jboolean fullBlockInfo,
                          jobject errorValue) {
  const UtfChars name(env, path);
  if (Read(env, name) == nullptr) {
    VEKT_TRACE(JniCommon, Err, "getBlockInfo failed, could not get name for path");
    return nullptr;
  }
  if (name.get()[0] == '\0') {
    VEKT_TRACE(JniCommon, Err, "getBlockInfo failed, invalid path, path name length of 0");
    FillErrorAndTrailPath(env, EINVAL, errorValue);
    return nullptr;
  }
  JniLongTrace(TraceLevel::Debug,
               "-- Enter JNI getBlockInfo --  %s, start %lld, len %lld, usePri %lld", name.get(),
               static_cast<long long>(start), static_cast<long long>(len),
               static_cast<long long>(usePrimaryFid));
  VekClient* const client = ClientOf(clntPtr);
  if (client == nullptr) {
    FillErrorAndTrailPath(env, EINVAL, errorValue);
    return nullptr;
  }
  // The open does not follow a path into another cluster; its failure reaches Java only as null.
  std::string trailPath;
  InodeRef inode;
  const int openErr =
      client->Open(name.get(), &inode, {.failIfNotRegular = false, .trailpath = &trailPath});
  if (openErr != 0) {
    JniLongTrace(
        openErr == 0 || openErr == ENOSYS || openErr == 20022 ? TraceLevel::Debug : TraceLevel::Err,
        "getBlockInfo failed, Could not open file %s", name.get());
    return nullptr;
  }
  int err = 0;
  jobjectArray array =
      Locate(env, client, *inode, name.get(), start, len, usePrimaryFid == JNI_TRUE,
             needDiskBlocks == JNI_TRUE, fullBlockInfo == JNI_TRUE, &err);
  JniLongTrace(TraceLevel::Debug, "-- Exit getBlockInfo --  %s, start %lld, len %lld, usePri %d",
               name.get(), static_cast<long long>(start), static_cast<long long>(len),
               usePrimaryFid == JNI_TRUE ? 1 : 0);
  FillErrorAndTrailPath(env, err, errorValue);
  (void)client->Close(std::move(inode), true);
  return array;
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

JNIEXPORT jobjectArray JNICALL Java_com_vekt_fs_jni_ZazeRavent_getBlockInfo(
    JNIEnv* env, jobject, jlong clntPtr, jstring path, jlong start, jlong len,
    jboolean usePrimaryFid, jboolean needDiskBlocks, jboolean fullBlockInfo, jobject errorValue) {
  return kEntry.Run([&] {
    return GetBlockInfo(env, clntPtr, path, start, len, usePrimaryFid, needDiskBlocks,
                        fullBlockInfo, errorValue);
  });
}

}  // extern "C"
