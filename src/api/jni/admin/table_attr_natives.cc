// The natives of com.vekt.fs.jni.ZazeRavent that change a table's attributes and read its basic
// flags. A change of a stream's log compaction is carried out here rather than sent with the
// attributes: the stream service is told, and the table's log-compaction index replica is added
// or removed.

#include <jni.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "api/common/entry.h"
#include "api/jni/admin/opened_table.h"
#include "api/jni/fs/native_args.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/error_reporter.h"
#include "api/jni/runtime/messages.h"
#include "api/jni/runtime/thread_user.h"
#include "client/connect.h"
#include "client/vek_client.h"
#include "proto/common.pb.h"
#include "proto/dbserver.pb.h"
#include "proto/error.pb.h"
#include "proto/runnelcommon.pb.h"
#include "proto/runnelserver.pb.h"
#include "stream/service/stream_service.h"
#include "table/ops/op_table.h"
#include "table/ops/table_admin_ops.h"
#include "table/tablet/table_state.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};

// Tells the stream service of the change and adds or removes the log-compaction index replica,
// which names the default cluster. 0 or the first failure; the event is not taken back when the
// replica change fails.
int ChangeLogCompaction(VekClient& client, const OpenedTable& table, CompactionConfig config,
                        uint64_t* vn) {
  // The replica's cluster is checked first: nothing is sent for a change that cannot be made.
  const char* const cluster = getDefaultClusterName();
  if (cluster == nullptr || *cluster == '\0') {
    VEKT_TRACE(JniCommon, Err,
               "ModifyTableAttr failed, no default cluster for the lcindex replica");
    return EINVAL;
  }
  const FidMsg fid = table.fid();
  if (const int err = StreamService(client).AddLogCompactionEvent(fid, config, nullptr, 0)) {
    return err;
  }
  TableReplicaDesc desc;
  desc.set_clustername(cluster);
  desc.set_replicaclassname(
      DBInternalDefaults::default_instance().replicaclassnameforrunnellogcompaction());
  TableAdmin& admin = client.tableAdmin();
  if (config == CompactionDisable) return admin.RemoveTableReplica(Fid(fid), desc);
  desc.set_rstate(REPLICA_STATE_WAIT_TILL_BULKLOAD);
  const std::string& messages = RunnelInternalDefaults::default_instance().cfmessages();
  OpTable op = client.OpTableOf(table.inode());
  int family = 0;
  if (const int err = apiCommonGetFamilyId(op, messages.data(), messages.size(), &family)) {
    return err;
  }
  desc.add_qualifiers()->set_family(family);
  desc.set_throttle(true);
  const TableReplAutoSetupInfo setup;
  return admin.AddTableReplica(Fid(fid), desc, &setup, vn, nullptr, nullptr, nullptr);
}

void ModifyTableAttr(JNIEnv* env, jlong clntPtr, jstring jtpath, jbyteArray jattr, jbyteArray jaces,
                     jboolean genUuid, jint policyOp, jobject errorValue, jobject userInfo) {
  const UtfChars chars(env, jtpath);
  const char* const path = Read(env, chars);
  VekClient* const client = ClientOf(clntPtr);
  TableAttr attr;
  TableAces aces;
  ExtendedError detail;
  std::string trailPath;
  int err = ArgChecks(env, "ModifyTableAttr")
                .Given(path, "could not get path name ")
                .Given(jattr, "could not get AttrNameValue")
                .Parses(jattr, &attr, "Attr could not be parsed.")
                .Parses(jaces, &aces, "Aces could not be parsed.")
                .err();
  if (err == 0 && client == nullptr) err = EINVAL;
  if (err == 0 && (err = SetThreadUser(env, client, userInfo)) == 0) {
    OpenedTable table(*client);
    uint64_t vn = 0;
    if ((err = table.Open(path, &trailPath)) == 0 && attr.has_runnelattr() &&
        attr.runnelattr().has_compactionconfig()) {
      err = ChangeLogCompaction(*client, table, attr.runnelattr().compactionconfig(), &vn);
      // Carried out: it does not go with the attributes.
      attr.mutable_runnelattr()->clear_compactionconfig();
    }
    if (err == 0) {
      err = client->tableAdmin().ModifyTableAttr(
          Fid(table.fid()), &attr, &aces, genUuid == JNI_TRUE, policyOp, &vn, nullptr, &detail);
      if (err == 0) client->tableOpener().RefreshTabletsSchema(Fid(table.fid()), vn);
    }
  }
  ReportTableError(env, err, errorValue, detail, trailPath);
}

jbyteArray GetTableBasicAttrs(JNIEnv* env, jlong clntPtr, jstring jtablePath, jobject errorValue,
                              jobject userInfo) {
  const UtfChars chars(env, jtablePath);
  VekClient* const client = ClientOf(clntPtr);
  std::string trailPath;
  jbyteArray result = nullptr;
  int err = 0;
  if (jtablePath == nullptr) {
    VEKT_TRACE(JniCommon, Err, "GetTableBasicAttrs failed, table path cannot be null");
    err = EINVAL;
  } else if (Read(env, chars) == nullptr) {
    VEKT_TRACE(JniCommon, Err, "GetTableBasicAttrs failed, could not get table path");
    err = EINVAL;
  } else if (client == nullptr) {
    err = EINVAL;
  } else if ((err = SetThreadUser(env, client, userInfo)) == 0) {
    OpenedTable table(*client);
    if ((err = table.Open(chars.get(), &trailPath)) == 0) {
      // Flags that were never loaded read as none set.
      OpenBasicAttrs flags;
      (void)client->TableStateOf(table.inode()).getTableBasicAttrs(&flags);
      result = SerializeToJava(env, flags);
    }
  }
  if (err != 0) FillErrorAndTrailPath(env, Positive(err), errorValue, trailPath);
  return result;
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

// Applies `jattr` and `jaces` to the table, `jsecuritypolicyop` saying what its policy tags do,
// and has every tablet reload the schema after a change that took.
JNIEXPORT void JNICALL Java_com_vekt_fs_jni_ZazeRavent_modifytableattr(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jbyteArray jattr, jbyteArray jaces,
    jboolean genUuid, jint jsecuritypolicyop, jobject errorValue, jobject userInfo) {
  kEntry.Run([&] {
    ModifyTableAttr(env, clntPtr, jtpath, jattr, jaces, genUuid, jsecuritypolicyop, errorValue,
                    userInfo);
  });
}

// The table's basic flags, a serialized OpenBasicAttrs; null after a failure.
JNIEXPORT jbyteArray JNICALL Java_com_vekt_fs_jni_ZazeRavent_gettablebasicattrs(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtablePath, jobject errorValue, jobject userInfo) {
  return kEntry.Run(
      [&] { return GetTableBasicAttrs(env, clntPtr, jtablePath, errorValue, userInfo); });
}

}  // extern "C"
