#include "api/jni/fs/status_objects.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/jni/fs/result_objects.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/class_cache.h"
#include "api/jni/runtime/id_cache.h"
#include "api/jni/runtime/names.h"
#include "client/vek_client.h"
#include "compress/compression_type.h"
#include "file/inode/file_attr.h"
#include "file/inode/inode.h"
#include "proto/common.pb.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr const char* kFileStatusSignature =
    "(JZZZIJJJSLjava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/"
    "lang/String;ZLjava/lang/String;ZIIILjava/lang/String;IIIIZZILjava/lang/String;Ljava/lang/"
    "String;IIIIIJJJZ)V";
constexpr const char* kBlockLocationSignature =
    "([Ljava/lang/String;[Ljava/lang/String;Ljava/lang/String;JJIIIJ)V";

constinit std::atomic<jmethodID> JNIFileStatusCtor = nullptr;
constinit std::atomic<jmethodID> vektblockLocationCtor = nullptr;
constexpr const char* kFileStatusLiteSignature =
    "(IIILjava/lang/String;Ljava/lang/String;ZZJJJLjava/lang/String;)V";
constinit std::atomic<jmethodID> JNIFileStatusCtor2 = nullptr;

struct InodeAttrIds {
  jfieldID FID_InodeAttrCid;
  jfieldID FID_InodeAttrCinum;
  jfieldID FID_InodeAttrUniq;
  jfieldID FID_InodeAttrFileSize;
  jfieldID FID_InodeAttrChunkSize;
  jfieldID FID_InodeAttrCompress;
  jfieldID FID_InodeAttrFilePtr;

  explicit InodeAttrIds(IdLookup& l)
      : FID_InodeAttrCid(l.Field("cid", "I", "GetInodeAttrFieldIDs: Unable to obtain cid")),
        FID_InodeAttrCinum(l.Field("cinum", "I", "GetInodeAttrFieldIDs: Unable to obtain cinum")),
        FID_InodeAttrUniq(l.Field("uniq", "I", "GetInodeAttrFieldIDs: Unable to obtain uniq")),
        FID_InodeAttrFileSize(
            l.Field("filesize", "J", "GetInodeAttrFieldIDs: Unable to obtain filesize")),
        FID_InodeAttrChunkSize(
            l.Field("chunksize", "J", "GetInodeAttrFieldIDs: Unable to obtain chunksize")),
        FID_InodeAttrCompress(
            l.Field("compress", "Z", "GetInodeAttrFieldIDs: Unable to obtain compress")),
        FID_InodeAttrFilePtr(
            l.Field("filePtr", "J", "GetInodeAttrFieldIDs: Unable to obtain filePtr")) {}
};

IdCache<InodeAttrIds> g_inodeAttrIds;

// A new string of `text`; null for null, or when it cannot be made.
jstring NewString(JNIEnv* env, const char* text) {
  if (text == nullptr) return nullptr;
  jstring result = env->NewStringUTF(text);
  if (result == nullptr) env->ExceptionClear();
  return result;
}

jboolean Bool(bool value) { return value ? JNI_TRUE : JNI_FALSE; }
jint Int(uint32_t value) { return static_cast<jint>(value); }
jlong Long(uint64_t value) { return static_cast<jlong>(value); }

}  // namespace

jobject createJNIFileStatusLite(JNIEnv* env, VekClient* clnt, jstring fullPath,
                                const VekClntFileAttr& fattr, jclass FileStatusClass,
                                const char* auth) {
  VEKT_TRACE(JniCommon, Debug, " -- Enter createJNIFileStatusLite -- ");
  const jmethodID ctor =
      CachedConstructor(env, FileStatusClass, JNIFileStatusCtor2, kFileStatusLiteSignature);
  if (ctor == nullptr) {
    VEKT_TRACE(JniCommon, Err, "Could not find JNIFileStatus constructor");
    std::fputs("Could not find JNIFileStatus constructor", stderr);
    return nullptr;
  }
  const bool ownAuthority = auth != nullptr && auth[0] != '\0';
  const LocalRef authority(env, ownAuthority ? NewString(env, auth) : nullptr);
  const jstring clientAuthority =
      clnt != nullptr ? static_cast<jstring>(clnt->authority()) : nullptr;
  const LocalRef typeName(env, GetTypeName(env, fattr.fileType));
  jobject status = env->NewObject(
      FileStatusClass, ctor, Int(fattr.fid.cid), Int(fattr.fid.cinum), Int(fattr.fid.uniq),
      fullPath, typeName.get(), Bool(fattr.fileType == FTDirectory),
      Bool(fattr.fileType == FTRegular), Long(fattr.mtime), Long(fattr.ctime), Long(fattr.offset),
      ownAuthority ? authority.get() : clientAuthority);
  if (status == nullptr) env->ExceptionClear();
  VEKT_TRACE(JniCommon, Debug, " -- Exit createJNIFileStatusLite -- ");
  return status;
}

jobject createJNIFileStatus(JNIEnv* env, VekClient* clnt, jstring path,
                            const VekClntFileAttr* fattr, jclass FileStatusClass, jstring sympath,
                            bool needSlashVekt, const char* pathname, const char* auth) {
  VEKT_TRACE(JniCommon, Debug, " -- Enter createJNIFileStatus -- ");
  const jmethodID ctor =
      CachedConstructor(env, FileStatusClass, JNIFileStatusCtor, kFileStatusSignature);
  if (ctor == nullptr || fattr == nullptr) {
    VEKT_TRACE(JniCommon, Err, "Could not find JNIFileStatus constructor");
    std::fputs("Could not find JNIFileStatus constructor", stderr);
    return nullptr;
  }
  const LocalRef owner(env, GetUserName(env, fattr->uid));
  if (owner.get() == nullptr) {
    VEKT_TRACE(JniCommon, Err, "createJNIFileStatus failed, could not get uidstr for uid %llu",
               static_cast<unsigned long long>(static_cast<uint32_t>(fattr->uid)));
  }
  const LocalRef group(env, GetGroupName(env, fattr->gid));
  if (group.get() == nullptr) {
    VEKT_TRACE(JniCommon, Err, "createJNIFileStatus failed, could not get gidstr for gid %llu",
               static_cast<unsigned long long>(static_cast<uint32_t>(fattr->gid)));
  }
  const LocalRef compression(env, GetCompressionName(env, fattr->compressorType));
  if (compression.get() == nullptr) {
    VEKT_TRACE(JniCommon, Err,
               "createJNIFileStatus failed, could not get comrpessionTypeStr for compressionType "
               "%llu",
               static_cast<unsigned long long>(fattr->compressorType));
  }
  const VekClntVolAttr* volume = fattr->volAttr.get();
  const LocalRef volumeName(env,
                            volume != nullptr ? NewString(env, volume->volName.c_str()) : nullptr);

  jstring built = nullptr;
  if (needSlashVekt && clnt != nullptr) {
    char text[4096];
    std::snprintf(text, sizeof(text), "%s%s", clnt->clusterPathSlash().c_str(),
                  pathname != nullptr ? pathname : "");
    built = NewString(env, text);
  }
  const LocalRef slashPath(env, built);
  const bool ownAuthority = auth != nullptr && auth[0] != '\0';
  const LocalRef authority(env, ownAuthority ? NewString(env, auth) : nullptr);
  const jstring clientAuthority =
      clnt != nullptr ? static_cast<jstring>(clnt->authority()) : nullptr;
  const LocalRef typeName(env, GetTypeName(env, fattr->fileType));
  const LocalRef subTypeName(env, GetSubTypeName(env, fattr->fileType, fattr->filesubType));

  const bool isTable = fattr->fileType == FTKvstore &&
                       (fattr->filesubType == FSTKvTable || fattr->filesubType == FSTKvIndexTable);
  jobject status = env->NewObject(
      FileStatusClass, ctor, Long(fattr->fileSize), Bool(fattr->fileType == FTDirectory),
      Bool(isTable), Bool(fattr->fileType == FTRegular),
      static_cast<jint>(static_cast<int16_t>(fattr->replication)), Long(fattr->chunkSize),
      Long(fattr->mtime), Long(fattr->atime), static_cast<jshort>(fattr->mode & 0xffff),
      owner.get(), group.get(), ownAuthority ? authority.get() : clientAuthority, sympath,
      needSlashVekt ? slashPath.get() : path, Bool(fattr->canCompress), compression.get(),
      Bool(fattr->hasAce), Int(fattr->fid.cid), Int(fattr->fid.cinum), Int(fattr->fid.uniq),
      volumeName.get(), Int(volume != nullptr ? volume->link.cid : 0),
      Int(volume != nullptr ? volume->link.cinum : 0),
      Int(volume != nullptr ? volume->link.uniq : 0),
      static_cast<jint>(volume != nullptr ? volume->volLinkAttrType : 0),
      Bool(fattr->wireSecurityEnabled), Bool(fattr->audit), static_cast<jint>(fattr->nlink),
      typeName.get(), subTypeName.get(), Int(fattr->parentFid.cid), Int(fattr->parentFid.cinum),
      Int(fattr->parentFid.uniq), Int(fattr->major), Int(fattr->minor), Long(fattr->nblocks),
      Long(fattr->ctime), jlong{0}, Bool(fattr->diskFlushEnabled));
  if (status != nullptr) {
    VEKT_TRACE(JniCommon, Debug, "Created JNIFileStatus obj");
  } else {
    env->ExceptionClear();
  }
  VEKT_TRACE(JniCommon, Debug, " -- Exit createJNIFileStatus -- ");
  return status;
}

jobject createJNIBlockLocation(JNIEnv* env, const std::vector<char*>& hostnames,
                               const std::vector<uint16_t>& ports, const char* master,
                               uint64_t offset, uint64_t len, const FidMsg& p, uint64_t nDiskBlocks,
                               bool freeHostname) {
  const auto giveBack = [&] {
    if (!freeHostname) return;
    for (char* host : hostnames) std::free(host);
  };
  const jmethodID ctor = CachedConstructor(env, Classes().vektblockLocationClass.load(),
                                           vektblockLocationCtor, kBlockLocationSignature);
  if (ctor == nullptr) {
    VEKT_TRACE(JniCommon, Err, "Could not find JNIBlockLocation constructor");
    giveBack();
    return nullptr;
  }
  // A host without a port is left out.
  const size_t numHosts = std::min(hostnames.size(), ports.size());
  VEKT_TRACE(JniCommon, Debug, "createJNIBlockLocation: numHosts = %llu offset = %llu len = %llu",
             static_cast<unsigned long long>(numHosts), static_cast<unsigned long long>(offset),
             static_cast<unsigned long long>(len));
  const jclass stringClass = Classes().stringClass.load();
  const LocalRef names(env,
                       env->NewObjectArray(static_cast<jsize>(numHosts), stringClass, nullptr));
  if (names.get() == nullptr) {
    env->ExceptionClear();
    VEKT_TRACE(JniCommon, Err, "createJNIBlockLocation failed, could not create hostname array");
    giveBack();
    return nullptr;
  }
  const LocalRef hosts(env,
                       env->NewObjectArray(static_cast<jsize>(numHosts), stringClass, nullptr));
  if (hosts.get() == nullptr) {
    env->ExceptionClear();
    VEKT_TRACE(JniCommon, Err, "createJNIBlockLocation failed, could not create hosts array");
    giveBack();
    return nullptr;
  }
  const LocalRef primary(env, NewString(env, master != nullptr ? master : ""));
  if (primary.get() == nullptr) {
    VEKT_TRACE(JniCommon, Err, "createJNIBlockLocation failed, could not create master string %s",
               master != nullptr ? master : "(null)");
    giveBack();
    return nullptr;
  }
  for (size_t j = 0; j < numHosts; ++j) {
    const char* host = hostnames[j] != nullptr ? hostnames[j] : "";
    char name[255];
    std::snprintf(name, sizeof(name), "%s:%u", host, static_cast<unsigned>(ports[j]));
    const LocalRef nameString(env, NewString(env, name));
    if (nameString.get() == nullptr) {
      VEKT_TRACE(JniCommon, Err, "createJNIBlockLocation failed, could not create host string %s",
                 name);
    }
    const LocalRef hostString(env, NewString(env, host));
    if (hostString.get() == nullptr) {
      VEKT_TRACE(JniCommon, Err, "createJNIBlockLocation failed, could not create host string %s",
                 host);
    }
    VEKT_TRACE(JniCommon, Debug,
               "createJNIBlockLocation: Name/Host = %s, Host = %s, offset = %llu, len = %llu, "
               "Host# %lld",
               name, host, static_cast<unsigned long long>(offset),
               static_cast<unsigned long long>(len), static_cast<long long>(j));
    env->SetObjectArrayElement(names.get(), static_cast<jsize>(j), nameString.get());
    env->SetObjectArrayElement(hosts.get(), static_cast<jsize>(j), hostString.get());
  }
  giveBack();
  jobject location = env->NewObject(Classes().vektblockLocationClass.load(), ctor, names.get(),
                                    hosts.get(), primary.get(), Long(offset), Long(len),
                                    Int(p.cid()), Int(p.cinum()), Int(p.uniq()), Long(nDiskBlocks));
  if (location != nullptr) {
    VEKT_TRACE(JniCommon, Debug,
               "createJNIBlockLocation: new objected created, numHosts = %llu offset = %llu len = "
               "%llu",
               static_cast<unsigned long long>(numHosts), static_cast<unsigned long long>(offset),
               static_cast<unsigned long long>(len));
  } else {
    env->ExceptionClear();
  }
  return location;
}

uint64_t GetInodeAttrFieldIDs(JNIEnv* env, jobject iattr, const Inode* inode, jlong handle) {
  if (inode == nullptr) return 0;
  const uint64_t fileSize = inode->fileSize();
  const InodeAttrIds* ids = g_inodeAttrIds.Get(env, iattr);
  const Fid& fid = inode->primaryFid();
  VEKT_TRACE(JniCommon, Debug,
             "GetInodeAttrFieldIDs: File %s, Fid: %llu.%llu.%llu, fileSize: %llu, chunkSize: %llu",
             inode->name().c_str(), static_cast<unsigned long long>(fid.cid),
             static_cast<unsigned long long>(fid.cinum), static_cast<unsigned long long>(fid.uniq),
             static_cast<unsigned long long>(fileSize),
             static_cast<unsigned long long>(inode->chunkSize()));
  if (ids == nullptr) return fileSize;
  env->SetIntField(iattr, ids->FID_InodeAttrCid, Int(fid.cid));
  env->SetIntField(iattr, ids->FID_InodeAttrCinum, Int(fid.cinum));
  env->SetIntField(iattr, ids->FID_InodeAttrUniq, Int(fid.uniq));
  env->SetLongField(iattr, ids->FID_InodeAttrFileSize, Long(fileSize));
  env->SetLongField(iattr, ids->FID_InodeAttrChunkSize, Long(inode->chunkSize()));
  env->SetBooleanField(iattr, ids->FID_InodeAttrCompress, Bool(inode->iscompress()));
  env->SetLongField(iattr, ids->FID_InodeAttrFilePtr, handle);
  return fileSize;
}

jstring GetCompressionName(JNIEnv* env, uint8_t compressionType) {
  return NewString(env, CompressionName(compressionType));
}

int GetCompressionId(JNIEnv* env, jstring compressionName, uint8_t* compressionType) {
  const UtfChars name(env, compressionName);
  if (name.get() == nullptr) {
    if (env->ExceptionCheck()) env->ExceptionClear();
    VEKT_TRACE(JniCommon, Err, "GetCompressionId failed, could not get name from java string ");
    return -1;
  }
  *compressionType = 0;
  for (uint8_t type = 0; type <= CompressionType::MaxVal; ++type) {
    if (std::strcmp(name.get(), CompressionName(type)) == 0) {
      *compressionType = type;
      return 0;
    }
  }
  VEKT_TRACE(JniCommon, Err, "get compressorType failed, invalid compression type");
  return -1;
}

}  // namespace vekt::fs
