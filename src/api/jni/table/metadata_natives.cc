// What Java asks of an open table besides its rows: the time of its latest flushed put, its
// schema when newer than Java's, its families by id and by name; and the freeing of the arenas
// that a get handed to Java. None sets the caller's user or tests the background flush; the
// schema and the families come from the table's schema cache.

#include <jni.h>

#include <cerrno>
#include <memory>
#include <string>

#include "api/common/entry.h"
#include "api/jni/java_handles.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/error_reporter.h"
#include "api/jni/runtime/long_trace.h"
#include "api/jni/table/table_frame.h"
#include "table/admin/table_schema.h"
#include "table/ops/get_calls.h"
#include "table/ops/table_admin_ops.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};

// -22 for a handle that is no open table's: a time stamp is never negative. The client is the
// inode's own, as Java passes none.
jlong LastUpdateTime(jlong filePtr) {
  const InodeInUse held(filePtr);
  Inode* const inode = held.get();
  // Each test guards the next, and the last one guards the OpTableOf call below, which needs the
  // inode's client.
  if (inode == nullptr || !inode->valid() || !inode->isTable() || inode->client() == nullptr) {
    return -EINVAL;
  }
  const std::string name = inode->name();
  JniLongTrace(TraceLevel::Debug, " -- Enter JNI GetLastUpdateTime -- table %s", name.c_str());
  const OpTable table = inode->client()->OpTableOf(*inode);
  const auto time = static_cast<jlong>(apiCommonGetLastUpdateTime(table));
  JniLongTrace(TraceLevel::Debug, " -- Exit JNI GetLastUpdateTime -- table %s", name.c_str());
  return time;
}

// Null has several meanings for Java: unusable handles, no schema to hand out, or an array that
// could not be made. This code leaves no exception for any of them.
jbyteArray Schema(JNIEnv* env, jlong clntPtr, jlong filePtr, jlong version) {
  const TableInUse held(clntPtr, filePtr);
  if (!held.usable()) return nullptr;
  Inode& inode = held.inode();
  const std::string name = inode.name();
  JniLongTrace(TraceLevel::Debug, " -- Enter JNI GetSchema -- table %s", name.c_str());
  const OpTable table = ClientOf(clntPtr)->OpTableOf(inode);
  const TableSchema* schema = table.state.schema();
  // The version is passed on as unsigned, so a negative one arrives as a very large number: -1
  // becomes 18446744073709551615. Without a cached schema the bytes stay empty and null is
  // returned.
  const std::string bytes =
      schema != nullptr ? schema->GetSerializedSchemaNewerThan(static_cast<uint64_t>(version))
                        : std::string();
  jbyteArray array = nullptr;
  if (!bytes.empty()) {
    array = NewByteArray(env, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    if (array == nullptr) {
      // Clearing the exception makes a failed allocation look to Java like having no newer schema;
      // only the trace line tells the two apart.
      env->ExceptionClear();
      VEKT_TRACE(JniCommon, Err, "Failed to allocate jni byte array of size %lld",
                 static_cast<long long>(bytes.size()));
    }
  }
  JniLongTrace(TraceLevel::Debug, " -- Exit JNI GetSchema -- table %s", name.c_str());
  return array;
}

// The reason for a null result is put into `errorValue`: EINVAL for unusable handles, ENOENT when
// there is no name to return. A success leaves `errorValue` alone.
jstring FamilyName(JNIEnv* env, jlong clntPtr, jlong filePtr, jint id, jobject errorValue) {
  const TableInUse held(clntPtr, filePtr);
  if (!held.usable()) {
    FillErrorAndTrailPath(env, EINVAL, errorValue);
    return nullptr;
  }
  Inode& inode = held.inode();
  const std::string path = inode.name();
  JniLongTrace(TraceLevel::Debug, " -- Enter JNI GetColumnFamilyName -- table %s", path.c_str());
  OpTable table = ClientOf(clntPtr)->OpTableOf(inode);
  // The name's bytes are owned here and freed at return, which is possible because NewStringUTF
  // makes a Java string of its own from them.
  const std::unique_ptr<char[]> name = apiCommonGetFamilyName(table, id);
  jstring text = name != nullptr ? env->NewStringUTF(name.get()) : nullptr;
  // An exception from NewStringUTF is cleared before the error object is filled through the same
  // environment. The failure is then reported as ENOENT, like an unknown id.
  if (text == nullptr && env->ExceptionCheck()) env->ExceptionClear();
  const int err = text == nullptr ? ENOENT : 0;
  if (err != 0) FillErrorAndTrailPath(env, err, errorValue);
  JniLongTrace(TraceLevel::Debug, " -- Exit JNI GetColumnFamilyName -- table %s, error = %lld",
               path.c_str(), static_cast<long long>(err));
  return text;
}

// Each failure returns 0 and fills `errorValue`, so the caller has to look there rather than at
// the id.
jint FamilyId(JNIEnv* env, jlong clntPtr, jlong filePtr, jstring jcfname, jobject errorValue) {
  const UtfChars name(env, jcfname);
  // A failed conversion may leave an exception pending, which must be gone before other JNI calls.
  // The null name itself is refused with EINVAL below, together with unusable handles.
  if (name.get() == nullptr && env->ExceptionCheck()) env->ExceptionClear();
  const TableInUse held(clntPtr, filePtr);
  if (!held.usable() || name.get() == nullptr) {
    FillErrorAndTrailPath(env, EINVAL, errorValue);
    return 0;
  }
  VekClient& client = *ClientOf(clntPtr);
  Inode& inode = held.inode();
  const std::string path = inode.name();
  JniLongTrace(TraceLevel::Debug, " -- Enter JNI GetColumnFamilyId -- table %s", path.c_str());
  OpTable table = client.OpTableOf(inode);
  int id = 0;
  // The length counts the bytes of JNI's modified UTF-8, not Java characters: a name of the single
  // character é has length 2.
  const int err =
      apiCommonGetFamilyId(table, name.get(), std::char_traits<char>::length(name.get()), &id);
  if (err != 0) {
    // Only ESTALE drops the path from the client's cache, so that a later lookup by path does not
    // meet the stale entry. This call still fails; nothing is retried here.
    if (err == ESTALE) client.DeletePathFromCache(path);
    FillErrorAndTrailPath(env, err, errorValue);
    // Keeps the failure result at 0, whatever the lookup may have stored in `id`.
    id = 0;
  }
  JniLongTrace(TraceLevel::Debug, " -- Exit JNI GetColumnFamilyId -- table %s", path.c_str());
  return id;
}

// 0 frees nothing; any value but a live arena handle that the get natives gave out is refused.
jint FreeArena(jlong clntPtr, jlong filePtr, jlong arenaPtr) {
  const TableInUse held(clntPtr, filePtr);
  // The name is taken before usable() is tested, so that refused calls are traced too; the null
  // test is needed because inode() is then asked of a table not yet checked.
  const std::string path = held.get() != nullptr ? held.inode().name() : std::string();
  JniLongTrace(TraceLevel::Debug, "-- Enter JNI FreeArena -- table %s, sizeof(jlong)=%d",
               path.c_str(), static_cast<int>(sizeof(jlong)));
  // The table is checked before the arena handle is taken. A call refused here leaves the arena
  // handle live, and a later call with a usable table can still free it.
  if (!held.usable()) return -EINVAL;
  // Of frees that race on one handle, one is given the arenas.
  Arena* const arenas =
      arenaPtr != 0 ? TakeJavaHandle<Arena>(arenaPtr, JavaHandleKind::kArena) : nullptr;
  // Taking a handle uses it up, so a second free of the same value ends here with -EINVAL. A
  // handle of 0 skips the take, goes on with null arenas and returns 0.
  if (arenaPtr != 0 && arenas == nullptr) {
    VEKT_TRACE(JniCommon, Err, "FreeArena of %lld, not a live arena handle, for table %s",
               static_cast<long long>(arenaPtr), path.c_str());
    return -EINVAL;
  }
  JniLongTrace(TraceLevel::Debug, "-- FreeArena -- table %s", path.c_str());
  apiCommonFreeArenas(arenas);
  JniLongTrace(TraceLevel::Debug, "-- Exit JNI FreeArena -- table %s", path.c_str());
  return 0;
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

JNIEXPORT jlong JNICALL Java_com_vekt_fs_jni_VektTableTools_GetLastUpdateTime(JNIEnv*, jclass,
                                                                              jlong filePtr) {
  // The lambda captures the native's arguments by reference, so it has to finish within Run; what
  // it returns is what Java gets. The other natives follow the same form.
  return kEntry.Run([&] { return LastUpdateTime(filePtr); });
}

JNIEXPORT jbyteArray JNICALL Java_com_vekt_fs_jni_VektTableTools_GetSchema(JNIEnv* env, jclass,
                                                                           jlong clntPtr,
                                                                           jlong filePtr,
                                                                           jlong version) {
  return kEntry.Run([&] { return Schema(env, clntPtr, filePtr, version); });
}

JNIEXPORT jstring JNICALL Java_com_vekt_fs_jni_VektTableTools_GetColumnFamilyName(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jint id, jobject errorValue) {
  return kEntry.Run([&] { return FamilyName(env, clntPtr, filePtr, id, errorValue); });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_VektTableTools_GetColumnFamilyId(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jstring jcfname, jobject errorValue) {
  return kEntry.Run([&] { return FamilyId(env, clntPtr, filePtr, jcfname, errorValue); });
}

// There is no `errorValue` here, unlike in the two family natives: a refusal is the negative errno
// in the return value.
JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_VektTableTools_FreeArena(JNIEnv*, jclass, jlong clntPtr,
                                                                     jlong filePtr,
                                                                     jlong arenaPtr) {
  return kEntry.Run([&] { return FreeArena(clntPtr, filePtr, arenaPtr); });
}

}  // extern "C"
