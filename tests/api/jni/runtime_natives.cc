// The natives of com.vekt.fs.jni.RuntimeProbe: thin doors to the runtime that every native of
// the Java faces shares.

#include <jni.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/jni/fs/file_type_counter.h"
#include "api/jni/fs/native_args.h"
#include "api/jni/fs/result_objects.h"
#include "api/jni/fs/status_objects.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/class_cache.h"
#include "api/jni/runtime/error_reporter.h"
#include "api/jni/runtime/java_caches.h"
#include "api/jni/runtime/names.h"
#include "api/jni/runtime/thread_user.h"
#include "cluster/fid.h"
#include "cluster/identity/client_identity.h"
#include "file/data/regular_pages.h"
#include "file/data/shmem.h"
#include "file/inode/file_attr.h"
#include "proto/common.pb.h"
#include "proto/security.pb.h"

using namespace vekt::fs;

namespace {

// Both identities are built on the first call, whichever one is asked for, and nothing deletes
// them, so the returned reference stays valid for the life of the process. The natives below
// therefore share these two objects: whatever an identity remembers from one call is still there
// for the next.
ClientIdentity& Identity(bool secure) {
  static ClientIdentity* secureIdentity = new ClientIdentity(true, nullptr);
  static ClientIdentity* plainIdentity = new ClientIdentity(false, nullptr);
  return secure ? *secureIdentity : *plainIdentity;
}

}  // namespace

extern "C" {

// The sign of `cid` decides whether the reporter gets a fid: -1 passes a null pointer, while 0 and
// above pass the address of the local one. A null `trailPath` reaches the reporter as an empty
// string, not as null.
JNIEXPORT void JNICALL Java_com_vekt_fs_jni_RuntimeProbe_fillError(JNIEnv* env, jclass, jint error,
                                                                   jobject result,
                                                                   jstring trailPath, jlong cid,
                                                                   jlong cinum, jlong uniq,
                                                                   jint policy) {
  std::string trail;
  if (trailPath != nullptr) {
    const char* chars = env->GetStringUTFChars(trailPath, nullptr);
    // Copied into `trail` so that the characters can go back to the virtual machine before the
    // reporter runs.
    trail = chars;
    env->ReleaseStringUTFChars(trailPath, chars);
  }
  // The three parts come as jlong so that Java can pass the full unsigned 32-bit range: 4294967295
  // arrives positive and still counts as a fid. A negative `cid` wraps in the cast, but that fid
  // is not passed on.
  const Fid fid(static_cast<uint32_t>(cid), static_cast<uint32_t>(cinum),
                static_cast<uint32_t>(uniq));
  FillExtendedErrorAndTrailPath(env, error, result, trail, cid >= 0 ? &fid : nullptr, policy);
}

JNIEXPORT void JNICALL Java_com_vekt_fs_jni_RuntimeProbe_setFilePtr(JNIEnv* env, jclass,
                                                                    jobject result, jlong ptr) {
  SetFilePtrField(env, result, ptr);
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RuntimeProbe_setThreadUser(JNIEnv* env, jclass,
                                                                       jboolean secure,
                                                                       jobject userInfo) {
  return SetThreadUser(env, &Identity(secure), userInfo);
}

// A negative `uid` hands over a null message in place of credentials. The groups are read before
// that choice is made, so `gids` must be a real array even then; an empty one gives credentials
// without groups.
JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RuntimeProbe_setThreadUserFromCreds(JNIEnv* env, jclass,
                                                                                jint uid,
                                                                                jintArray gids) {
  CredentialsMsg creds;
  creds.set_uid(static_cast<uint32_t>(uid));
  const jsize count = env->GetArrayLength(gids);
  for (jsize i = 0; i < count; ++i) {
    jint gid;
    // Copies one element into a local, so no array elements are pinned and nothing has to be
    // released.
    env->GetIntArrayRegion(gids, i, 1, &gid);
    creds.add_gids(static_cast<uint32_t>(gid));
  }
  return SetThreadUser(&Identity(false), uid < 0 ? nullptr : &creds);
}

// Renders the current user as one line that Java can compare: uid 5 with groups 7 and 8 and no
// impersonation message gives "uid=5 gids=7,8 msg=0". Here msg is the size of the message, and
// "none" stands for no user at all.
JNIEXPORT jstring JNICALL Java_com_vekt_fs_jni_RuntimeProbe_threadUser(JNIEnv* env, jclass) {
  const UserInfo* user = ThreadUser::Get();
  if (user == nullptr) return env->NewStringUTF("none");
  std::string text = "uid=" + std::to_string(user->uid) + " gids=";
  for (size_t i = 0; i < user->gids.size(); ++i) {
    text += (i > 0 ? "," : "") + std::to_string(user->gids[i]);
  }
  text += " msg=" + std::to_string(user->impersonationMsg ? user->impersonationMsg->size() : 0);
  return env->NewStringUTF(text.c_str());
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RuntimeProbe_getUserInfo(JNIEnv* env, jclass,
                                                                     jobject userInfo) {
  const UGIFieldsInfo* ids = UGIFieldsInfo::GetInfo(env, userInfo);
  // -1 means that the field lookup for the user class gave nothing; otherwise the caller sees the
  // result of apiCommonGetUserInfo.
  if (ids == nullptr) return -1;
  VektJniUserInfo user(env, userInfo, ids);
  return apiCommonGetUserInfo(Identity(false), &user);
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RuntimeProbe_initShmem(JNIEnv*, jclass, jint pages,
                                                                   jint raPages) {
  return shmem().Init(pages, raPages, 0);
}

JNIEXPORT jstring JNICALL Java_com_vekt_fs_jni_RuntimeProbe_shmemCounts(JNIEnv* env, jclass) {
  const std::string text = "pages=" + std::to_string(shmem().GetNumAvailPages()) +
                           " ra=" + std::to_string(shmem().GetNumAvailRAPages());
  return env->NewStringUTF(text.c_str());
}

// The segment figure is the same one that shmemCounts prints as pages, so the two texts can be
// compared directly.
JNIEXPORT jstring JNICALL Java_com_vekt_fs_jni_RuntimeProbe_poolCounts(JNIEnv* env, jclass) {
  const std::string text = "heap=" + std::to_string(regularPages().PagesInUse()) +
                           " segment=" + std::to_string(shmem().GetNumAvailPages()) +
                           " lost=" + std::to_string(shmem().GetNumLostPages());
  return env->NewStringUTF(text.c_str());
}

JNIEXPORT jboolean JNICALL Java_com_vekt_fs_jni_RuntimeProbe_inShmem(JNIEnv* env, jclass,
                                                                     jobject buffer) {
  // Asks about 8192 bytes from the buffer's start, whatever its capacity. The buffer has to be a
  // direct one, since JNI gives no address for a heap buffer.
  return shmem().Contains(env->GetDirectBufferAddress(buffer), 8192) ? JNI_TRUE : JNI_FALSE;
}

// A negative `subType` selects the name of the type alone; from 0 up, both numbers go to the
// subtype lookup.
JNIEXPORT jstring JNICALL Java_com_vekt_fs_jni_RuntimeProbe_typeName(JNIEnv* env, jclass, jint type,
                                                                     jint subType) {
  return subType < 0 ? GetTypeName(env, type) : GetSubTypeName(env, type, subType);
}

JNIEXPORT jstring JNICALL Java_com_vekt_fs_jni_RuntimeProbe_idOf(JNIEnv* env, jclass, jstring name,
                                                                 jboolean user) {
  // Starts at -7 so that a lookup which leaves the id alone can be told from one that sets it:
  // error 2 with no id written reads "2:-7".
  int id = -7;
  const int err = user ? GetUid(env, name, &id) : GetGid(env, name, &id);
  return env->NewStringUTF((std::to_string(err) + ":" + std::to_string(id)).c_str());
}

JNIEXPORT jstring JNICALL Java_com_vekt_fs_jni_RuntimeProbe_nameOf(JNIEnv* env, jclass, jint id,
                                                                   jboolean user) {
  return user ? GetUserName(env, id) : GetGroupName(env, id);
}

JNIEXPORT jobject JNICALL Java_com_vekt_fs_jni_RuntimeProbe_tierStatus(JNIEnv* env, jclass,
                                                                       jboolean withStrings) {
  // The numbers all differ, so two arguments swapped on their way into the Java object would show.
  return createFileTierStatus(env, 3, withStrings ? "gw1" : nullptr, -2, 0x1234, 9,
                              withStrings ? "moved" : nullptr, 4, 5, 6, 7);
}

// One digit per lookup, in the order below, and a failed one does not stop the rest: "1110" means
// that only VektDataMask gave null.
JNIEXPORT jstring JNICALL Java_com_vekt_fs_jni_RuntimeProbe_valueCaches(JNIEnv* env, jclass) {
  std::string text;
  text += IPPortFieldsInfo::GetInfo(env) != nullptr ? '1' : '0';
  text += GatewaySourceFieldsInfo::GetInfo(env) != nullptr ? '1' : '0';
  text += VektSecurityPolicyFieldsInfo::GetInfo(env) != nullptr ? '1' : '0';
  text += VektDataMask::GetInfo(env) != nullptr ? '1' : '0';
  return env->NewStringUTF(text.c_str());
}

// `table` switches between two contrasting sets of attributes, a key-value table and a directory,
// so that most flags are seen both set and clear.
JNIEXPORT jobject JNICALL Java_com_vekt_fs_jni_RuntimeProbe_fileStatus(
    JNIEnv* env, jclass, jlong client, jboolean table, jstring path, jboolean needSlashVekt,
    jstring pathname, jstring auth) {
  VekClntFileAttr fattr;
  // The largest unsigned 32-bit value, which a Java int would show as -1. The replication of 70000
  // likewise exceeds 16 bits, and the major number of 4000000000 exceeds a signed int.
  fattr.fid = Fid(4294967295u, 16, 3);
  fattr.parentFid = Fid(2049, 17, 4);
  fattr.fileType = table ? FTKvstore : FTDirectory;
  fattr.filesubType = table ? FSTKvIndexTable : FSTInval;
  fattr.replication = 70000;
  // Octal POSIX modes: a regular file with rw-r--r--, or a directory with rwxr-xr-x.
  fattr.mode = table ? 0100644 : 040755;
  fattr.uid = 0;
  fattr.gid = 0;
  fattr.major = 4000000000u;
  fattr.minor = 7;
  fattr.chunkSize = 1 << 20;
  fattr.fileSize = 5;
  fattr.nblocks = 9;
  fattr.ctime = 11;
  fattr.mtime = 12;
  fattr.atime = 13;
  fattr.nlink = 2;
  fattr.compressorType = table ? 31 : 2;
  fattr.canCompress = !table;
  fattr.hasAce = table;
  fattr.wireSecurityEnabled = table;
  fattr.audit = !table;
  fattr.diskFlushEnabled = table;
  if (!table) fattr.setVolAttr("vol1", Fid(2050, 16, 65536), static_cast<VolLinkAttributeType>(1));
  // Named locals, because the pointers taken from them below must stay valid until
  // createJNIFileStatus returns.
  const UtfChars name(env, pathname), authority(env, auth);
  return createJNIFileStatus(env, reinterpret_cast<VekClient*>(static_cast<uintptr_t>(client)),
                             path, &fattr, Classes().JNIFileStatusClass.load(), nullptr,
                             needSlashVekt, name.get(), authority.get());
}

JNIEXPORT jobject JNICALL Java_com_vekt_fs_jni_RuntimeProbe_blockLocation(JNIEnv* env, jclass,
                                                                          jobjectArray hosts,
                                                                          jintArray ports,
                                                                          jstring master) {
  std::vector<char*> names;
  for (jsize i = 0; i < env->GetArrayLength(hosts); ++i) {
    const LocalRef host(env, static_cast<jstring>(env->GetObjectArrayElement(hosts, i)));
    const UtfChars chars(env, host.get());
    // Duplicated because `chars` ends with this iteration while the names are needed after the
    // loop. Nothing here frees the copies; `freeHostname` below asks the callee to do it.
    names.push_back(strdup(chars.get()));
  }
  // JNI_ABORT drops the elements without copying them back, which suits an array that is only
  // read.
  const IntElements numbers(env, ports, JNI_ABORT);
  // Each int is narrowed to 16 bits: 65535 is kept, 70000 would become 4464.
  const std::vector<uint16_t> portList(numbers.data(), numbers.data() + numbers.size());
  const UtfChars primary(env, master);
  FidMsg fid;
  fid.set_cid(2049);
  fid.set_cinum(32);
  fid.set_uniq(7);
  return createJNIBlockLocation(env, names, portList, primary.get(), 1 << 28, 1 << 27, fid, 3,
                                /*freeHostname=*/true);
}

JNIEXPORT jstring JNICALL Java_com_vekt_fs_jni_RuntimeProbe_compressionId(JNIEnv* env, jclass,
                                                                          jstring name) {
  // A starting value that shows through when the lookup does not set the type: the text then ends
  // in ":9".
  uint8_t type = 9;
  const int result = GetCompressionId(env, name, &type);
  return env->NewStringUTF((std::to_string(result) + ":" + std::to_string(type)).c_str());
}

JNIEXPORT jstring JNICALL Java_com_vekt_fs_jni_RuntimeProbe_compressionName(JNIEnv* env, jclass,
                                                                            jint type) {
  // Only the low 8 bits survive the cast, so -1 asks for type 255.
  return GetCompressionName(env, static_cast<uint8_t>(type));
}

JNIEXPORT jlong JNICALL Java_com_vekt_fs_jni_RuntimeProbe_fillInodeAttributes(JNIEnv* env, jclass,
                                                                              jobject attributes,
                                                                              jlong filePtr) {
  // Held in a local so that it spans the whole call below, which works on the inode it yields.
  const InodeInUse use(filePtr);
  return static_cast<jlong>(GetInodeAttrFieldIDs(env, attributes, use.get(), filePtr));
}

// Runs all the types through one set of counts, so the figures are totals for the whole list. A
// negative type stands for an entry without attributes and passes null to the counter.
JNIEXPORT jlongArray JNICALL Java_com_vekt_fs_jni_RuntimeProbe_fileCounts(JNIEnv* env, jclass,
                                                                          jintArray types) {
  FileTypeCounts counts;
  const IntElements list(env, types, JNI_ABORT);
  for (const jint type : list.span()) {
    // Fresh for each type, so nothing carries over from the entry before.
    VekClntFileAttr fattr;
    fattr.fileType = static_cast<FileType>(type);
    UpdateFileTypeCounter(type < 0 ? nullptr : &fattr, &counts);
  }
  // Java reads these by position, so their order is part of the contract. The 8 in the two calls
  // below must match their number.
  const jlong figures[] = {
      counts.totalCount,   counts.directoryCount, counts.regularFileCount, counts.symlinkCount,
      counts.vollinkCount, counts.deviceCount,    counts.kvstoreCount,     counts.size};
  jlongArray result = env->NewLongArray(8);
  env->SetLongArrayRegion(result, 0, 8, figures);
  return result;
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_RuntimeProbe_cacheClasses(JNIEnv* env, jclass) {
  return CacheAndRefClass(env);
}

JNIEXPORT void JNICALL Java_com_vekt_fs_jni_RuntimeProbe_unRefClasses(JNIEnv* env, jclass) {
  UnRefClass(env);
}

JNIEXPORT void JNICALL Java_com_vekt_fs_jni_RuntimeProbe_classesInUse(JNIEnv*, jclass) {
  ClassesInUse();
}

// Reports the cache as it stands, without filling it: nine digits in the order listed, then a word
// for the methods, judged by bytebufferLimitMethod alone. With everything loaded the text is
// "111111111 methods".
JNIEXPORT jstring JNICALL Java_com_vekt_fs_jni_RuntimeProbe_cachedClasses(JNIEnv* env, jclass) {
  const JavaClasses& c = Classes();
  std::string text;
  // Taken by address, so that each load reads the shared holder itself.
  for (const auto* entry : {&c.JNIFileStatusClass, &c.vektblockLocationClass, &c.inodeAttrClass,
                            &c.stringClass, &c.fsStatusClass, &c.bytebufferClass, &c.bufferClass,
                            &c.fileTierStatusClass, &c.mutableErrClass}) {
    text += entry->load() != nullptr ? '1' : '0';
  }
  text += c.bytebufferLimitMethod.load() != nullptr ? " methods" : " nomethods";
  return env->NewStringUTF(text.c_str());
}

}  // extern "C"
