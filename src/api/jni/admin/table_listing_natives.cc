// The natives of com.vekt.fs.jni.ZazeRavent that hand Java what a table holds besides its rows:
// its upstreams, replicas or indexes, attributes and column families, each the reply message
// serialized. A zero-length array is a result: a table without upstreams, for one.

#include <google/protobuf/message_lite.h>
#include <jni.h>

#include <cerrno>
#include <string>

#include "api/common/entry.h"
#include "api/jni/admin/opened_table.h"
#include "api/jni/fs/native_args.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/error_reporter.h"
#include "api/jni/runtime/messages.h"
#include "api/jni/runtime/thread_user.h"
#include "client/vek_client.h"
#include "proto/common.pb.h"
#include "proto/dbserver.pb.h"
#include "table/admin/table_schema.h"
#include "table/tablet/table_state.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};

// Reads the path and runs `request` on the table it names (see RunOnTable).
template <typename Request>
jbyteArray OnTable(JNIEnv* env, jlong clntPtr, jstring jtpath, const char* noPathLine, bool flush,
                   jobject errorValue, jobject userInfo, Request request) {
  const UtfChars chars(env, jtpath);
  const char* const path = Read(env, chars);
  int err = 0;
  if (path == nullptr) {
    VEKT_TRACE(JniCommon, Err, "%s", noPathLine);
    err = EINVAL;
  }
  return RunOnTable(
      env, ClientOf(clntPtr), err, flush, errorValue, userInfo,
      [&](OpenedTable& table, std::string* trailPath) { return table.Open(path, trailPath); },
      request);
}

// `message` serialized into a new Java array, or ENOMEM with nothing pending.
int ToJava(JNIEnv* env, const google::protobuf::MessageLite& message, jbyteArray* result) {
  *result = SerializeToJava(env, message);
  return *result != nullptr ? 0 : ENOMEM;
}

// A copy of bytes that are already serialized, or ENOMEM with nothing pending.
int ToJava(JNIEnv* env, const std::string& bytes, jbyteArray* result) {
  *result = NewByteArray(env, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  if (*result != nullptr) return 0;
  env->ExceptionClear();
  return ENOMEM;
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

JNIEXPORT jbyteArray JNICALL Java_com_vekt_fs_jni_ZazeRavent_listtableupstreams(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jobject errorValue, jobject userInfo) {
  return kEntry.Run([&] {
    return OnTable(
        env, clntPtr, jtpath, "ListtableUpstreams failed, could not get path name ", true,
        errorValue, userInfo, [&](VekClient& client, OpenedTable& table, jbyteArray* result) {
          TableUpstreamListResponse reply;
          const int err = client.tableAdmin().ListTableUpstreams(Fid(table.fid()), &reply);
          if (err == 0) *result = SerializeToJava(env, reply);
          return err;
        });
  });
}

// The five wishes go to the table client as they are, with the schema version the table holds.
JNIEXPORT jbyteArray JNICALL Java_com_vekt_fs_jni_ZazeRavent_listtablereplicas(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jboolean wantStats,
    jboolean skipFieldsReadPermCheck, jboolean refreshNow, jboolean getSindexes,
    jboolean getCompactInfo, jobject errorValue, jobject userInfo) {
  return kEntry.Run([&] {
    return OnTable(env, clntPtr, jtpath, "ListtableReplicas failed, could not get path name ", true,
                   errorValue, userInfo,
                   [&](VekClient& client, OpenedTable& table, jbyteArray* result) {
                     TableReplicaListResponse reply;
                     const uint64_t vn = client.TableStateOf(table.inode()).schemaVersion();
                     const int err = client.tableOpener().ListTableReplicas(
                         Fid(table.fid()), wantStats == JNI_TRUE,
                         skipFieldsReadPermCheck == JNI_TRUE, refreshNow == JNI_TRUE,
                         getSindexes == JNI_TRUE, getCompactInfo == JNI_TRUE, vn, &reply);
                     if (err == 0) *result = SerializeToJava(env, reply);
                     return err;
                   });
  });
}

// The table's attributes as the server sent them, which also become the open table's; null
// with no error for an empty reply.
JNIEXPORT jbyteArray JNICALL Java_com_vekt_fs_jni_ZazeRavent_gettableattr(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jobject errorValue, jobject userInfo) {
  return kEntry.Run([&] {
    return OnTable(
        env, clntPtr, jtpath, "ListTableAttr failed, could not get path name ", true, errorValue,
        userInfo, [&](VekClient& client, OpenedTable& table, jbyteArray* result) {
          GetTableSchemaResponse reply;
          int err = client.tableAdmin().GetTableAttr(Fid(table.fid()), false, false, &reply);
          if (err != 0 || reply.ByteSizeLong() == 0) return err;
          err = ToJava(env, reply, result);
          client.TableStateOf(table.inode()).setTableAttr(reply.attr());
          return err;
        });
  });
}

// The column families: with `wantAces` as the server lists them with their access expressions,
// else the table's schema (from its cache when `useCached` allows). EBADF for nothing to give.
JNIEXPORT jbyteArray JNICALL Java_com_vekt_fs_jni_ZazeRavent_listcolumnfamily(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jboolean wantAces, jboolean useCached,
    jobject errorValue, jobject userInfo) {
  return kEntry.Run([&] {
    return OnTable(
        env, clntPtr, jtpath, "ListColumnFamily failed, could not get path name ", false,
        errorValue, userInfo, [&](VekClient& client, OpenedTable& table, jbyteArray* result) {
          if (wantAces == JNI_TRUE) {
            ColumnFamilyScanResponse reply;
            if (const int err =
                    client.tableAdmin().ListColumnFamily(Fid(table.fid()), true, false, &reply)) {
              return err;
            }
            if (!reply.has_tablefid()) *reply.mutable_tablefid() = table.fid();
            return ToJava(env, reply, result);
          }
          // The schema cache keeps the listing as it came, already serialized.
          const std::string bytes =
              client.SchemaOf(table.inode()).GetSerializedSchemaBytes(useCached == JNI_TRUE);
          if (bytes.empty()) return EBADF;
          return ToJava(env, bytes, result);
        });
  });
}

}  // extern "C"
