// The natives of com.vekt.fs.jni.ZazeRavent that add, change and remove a table's replicas and
// upstreams. Java hands each descriptor over serialized; it goes to the table service as it
// parsed. Only an added or changed replica has the table's tablets take up the new schema (an
// added upstream has them do so inside the table client already).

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
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};

// The refusals of one native, each a single ERROR line.
struct DescriptorLines {
  const char* noPath;
  const char* noDescriptor;
  const char* unparsed;
  bool checkBeforeParse = false;  // The native's own refusals come before the parse's.
};

// Reads the path and the descriptor, runs `check()` for the native's other arguments, sets the
// caller's user, opens the table and runs `operation(VekClient&, const Fid& table)` on it; the
// table is closed after it whatever it answered. A failure goes to `errorValue`. 0 or the code.
template <typename Descriptor, typename Check, typename Operation>
int WithDescriptor(const DescriptorLines& lines, JNIEnv* env, jlong clntPtr, jstring jtpath,
                   jbyteArray bytes, Descriptor* desc, jobject errorValue, jobject userInfo,
                   Check check, Operation operation) {
  const UtfChars chars(env, jtpath);
  const char* const path = Read(env, chars);
  VekClient* const client = ClientOf(clntPtr);
  std::string trailPath;
  int err = 0;
  // The elements are taken only once the native's own checks passed where it has them first: a
  // failed check may leave the machine's exception pending, and nothing more may be asked then.
  JavaMessage read = JavaMessage::kUnavailable;
  const auto readDescriptor = [&] { return read = ReadFromJava(env, bytes, desc); };
  if (path == nullptr) {
    VEKT_TRACE(JniCommon, Err, "%s", lines.noPath);
    err = EINVAL;
  } else if (bytes == nullptr) {
    VEKT_TRACE(JniCommon, Err, "%s", lines.noDescriptor);
    err = EINVAL;
  } else if (lines.checkBeforeParse && (err = check()) != 0) {
  } else if (readDescriptor() == JavaMessage::kUnavailable) {
    VEKT_TRACE(JniCommon, Err, "%s", lines.noDescriptor);
    err = EINVAL;
  } else if (read == JavaMessage::kUnparsed) {
    VEKT_TRACE(JniCommon, Err, "%s", lines.unparsed);
    err = EINVAL;
  } else if (!lines.checkBeforeParse && (err = check()) != 0) {
  } else if (client == nullptr) {
    err = EINVAL;
  } else if ((err = SetThreadUser(env, client, userInfo)) == 0) {
    OpenedTable table(*client);
    if ((err = table.Open(path, &trailPath)) == 0) err = operation(*client, Fid(table.fid()));
  }
  if (err != 0) FillErrorAndTrailPath(env, Positive(err), errorValue, trailPath);
  return err;
}

inline int NoCheck() { return 0; }

// Which link information the caller learns: the change log's, the index's or the copy's, by the
// replica's class.
int LinkInfoOf(const TableReplicaDesc& desc, int dcinfo, int cloginfo, int siInfo) {
  if (!desc.has_replicaclassname()) return dcinfo;
  const DBInternalDefaults& names = DBInternalDefaults::default_instance();
  if (desc.replicaclassname() == names.replicaclassnameforchangelog()) return cloginfo;
  if (desc.replicaclassname() == names.replicaclassnameforsindex()) return siInfo;
  return dcinfo;
}

jint AddReplica(JNIEnv* env, jlong clntPtr, jstring jtpath, jbyteArray jreplicadesc,
                jbyteArray jautosetupinfo, jobject errorValue, jobject userInfo) {
  constexpr DescriptorLines kLines = {
      "AddTableReplica failed, could not get path name ",
      "AddTableReplica failed, could not get TableReplicaDesc",
      "AddTableReplica failed, TableReplicaDesc could not be parsed."};
  TableReplicaDesc desc;
  TableReplAutoSetupInfo setup;
  int dcinfo = 0, cloginfo = 0, siInfo = 0;
  const auto check = [&] {
    if (jautosetupinfo == nullptr) return 0;
    switch (ReadFromJava(env, jautosetupinfo, &setup)) {
      case JavaMessage::kParsed:
        return 0;
      case JavaMessage::kUnavailable:
        VEKT_TRACE(JniCommon, Err, "AddTableReplica failed, could not get TableRepAutoSetupInfo");
        return EINVAL;
      case JavaMessage::kUnparsed:
        break;
    }
    VEKT_TRACE(JniCommon, Err,
               "AddTableReplica failed, TableReplAutoSetupInfo could not be parsed.");
    return EINVAL;
  };
  const int err = WithDescriptor(kLines, env, clntPtr, jtpath, jreplicadesc, &desc, errorValue,
                                 userInfo, check, [&](VekClient& client, const Fid& table) {
                                   uint64_t vn = 0;
                                   const int added = client.tableAdmin().AddTableReplica(
                                       table, desc, jautosetupinfo ? &setup : nullptr, &vn, &dcinfo,
                                       &cloginfo, &siInfo);
                                   if (added == 0)
                                     client.tableOpener().RefreshTabletsSchema(table, vn);
                                   return added;
                                 });
  return err != 0 ? 0 : LinkInfoOf(desc, dcinfo, cloginfo, siInfo);
}

void EditReplica(JNIEnv* env, jlong clntPtr, jstring jtpath, jstring jcname, jstring jrpath,
                 jstring jtopicname, jboolean jallowallcfs, jbyteArray jreplicadesc,
                 jobject errorValue, jobject userInfo) {
  constexpr DescriptorLines kLines = {
      "EditTableReplica failed, could not get path name ",
      "EditTableReplica failed, could not get TableReplicaDesc",
      "EditTableReplica failed, TableReplicaDesc could not be parsed.", true};
  const UtfPair names(env, jcname, jrpath);
  // The topic is read only after both names were: a failed read ends the native.
  const UtfChars topic(
      env, names.first() != nullptr && names.second() != nullptr ? jtopicname : nullptr);
  TableReplicaDesc desc;
  const auto check = [&] {
    if (names.first() == nullptr || names.second() == nullptr) {
      VEKT_TRACE(JniCommon, Err,
                 "EditTableReplica failed, either clustername or replica-path not provided");
      return EINVAL;
    }
    if (Read(env, topic) == nullptr) {
      VEKT_TRACE(JniCommon, Err, "EditTableReplica failed, topic name not provided");
      return EINVAL;
    }
    return 0;
  };
  (void)WithDescriptor(kLines, env, clntPtr, jtpath, jreplicadesc, &desc, errorValue, userInfo,
                       check, [&](VekClient& client, const Fid& table) {
                         uint64_t vn = 0;
                         const char* const topicName = *topic.get() != '\0' ? topic.get() : nullptr;
                         const int edited = client.tableAdmin().EditTableReplica(
                             table, names.first(), names.second(), topicName, desc,
                             jallowallcfs != JNI_FALSE, &vn);
                         if (edited == 0) client.tableOpener().RefreshTabletsSchema(table, vn);
                         return edited;
                       });
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

// The link information of the new replica that its class asks about: a change log's, a
// secondary index's, or else the direct copy's. 0 after a failure, which `errorValue` holds.
JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_ZazeRavent_addtablereplica(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jbyteArray jreplicadesc,
    jbyteArray jautosetupinfo, jobject errorValue, jobject userInfo) {
  return kEntry.Run([&] {
    return AddReplica(env, clntPtr, jtpath, jreplicadesc, jautosetupinfo, errorValue, userInfo);
  });
}

// An empty `jtopicname` names no topic.
JNIEXPORT void JNICALL Java_com_vekt_fs_jni_ZazeRavent_edittablereplica(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jstring jcname, jstring jrpath,
    jstring jtopicname, jboolean jallowallcfs, jbyteArray jreplicadesc, jobject errorValue,
    jobject userInfo) {
  kEntry.Run([&] {
    EditReplica(env, clntPtr, jtpath, jcname, jrpath, jtopicname, jallowallcfs, jreplicadesc,
                errorValue, userInfo);
  });
}

JNIEXPORT void JNICALL Java_com_vekt_fs_jni_ZazeRavent_removetablereplica(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jbyteArray jreplicadesc,
    jobject errorValue, jobject userInfo) {
  kEntry.Run([&] {
    constexpr DescriptorLines kLines = {
        "RemoveTableReplica failed, could not get path name ",
        "RemoveTableReplica failed, could not get TableReplicaDesc",
        "RemoveTableReplica failed: TableReplicaDesc could not be parsed."};
    TableReplicaDesc desc;
    (void)WithDescriptor(kLines, env, clntPtr, jtpath, jreplicadesc, &desc, errorValue, userInfo,
                         NoCheck, [&](VekClient& client, const Fid& table) {
                           return client.tableAdmin().RemoveTableReplica(table, desc);
                         });
  });
}

JNIEXPORT void JNICALL Java_com_vekt_fs_jni_ZazeRavent_addtableupstream(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jbyteArray jupstreamdesc,
    jobject errorValue, jobject userInfo) {
  kEntry.Run([&] {
    constexpr DescriptorLines kLines = {
        "AddTableUpstream failed, could not get path name ",
        "AddTableUpstream failed, could not get TableUpstreamDesc",
        "AddTableUpstream failed, TableUpstreamDesc could not be parsed."};
    TableUpstreamDesc desc;
    (void)WithDescriptor(kLines, env, clntPtr, jtpath, jupstreamdesc, &desc, errorValue, userInfo,
                         NoCheck, [&](VekClient& client, const Fid& table) {
                           uint64_t vn = 0;
                           return client.tableAdmin().AddTableUpstream(table, desc, &vn);
                         });
  });
}

JNIEXPORT void JNICALL Java_com_vekt_fs_jni_ZazeRavent_removetableupstream(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jbyteArray jupstreamdesc,
    jobject errorValue, jobject userInfo) {
  kEntry.Run([&] {
    constexpr DescriptorLines kLines = {
        "RemoveTableUpstream failed, could not get path name ",
        "RemoveTableUpstream failed, could not get TableUpstreamDesc",
        "RemoveTableUpstream failed: TableUpstreamDesc could not be parsed."};
    TableUpstreamDesc desc;
    (void)WithDescriptor(kLines, env, clntPtr, jtpath, jupstreamdesc, &desc, errorValue, userInfo,
                         NoCheck, [&](VekClient& client, const Fid& table) {
                           return client.tableAdmin().RemoveTableUpstream(table, desc);
                         });
  });
}

}  // extern "C"
