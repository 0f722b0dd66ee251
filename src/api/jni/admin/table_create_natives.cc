// The natives of com.vekt.fs.jni.ZazeRavent that create a table and create, change and delete
// its column families. Java hands the settings over as serialized table-service messages. A
// refusal that the service explained is reported with the service's code and the security policy
// concerned rather than the call's result.

#include <jni.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "api/common/entry.h"
#include "api/jni/admin/master_text.h"
#include "api/jni/admin/opened_table.h"
#include "api/jni/fs/native_args.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/error_reporter.h"
#include "api/jni/runtime/long_trace.h"
#include "api/jni/runtime/messages.h"
#include "api/jni/runtime/thread_user.h"
#include "base/string_ref.h"
#include "client/paths/file_info.h"
#include "client/vek_client.h"
#include "proto/common.pb.h"
#include "proto/dbserver.pb.h"
#include "proto/error.pb.h"
#include "table/ops/table_admin_ops.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Two workers do the job behind the exported functions: CreateTable makes a table from a path, and
// ChangeFamily opens an existing table and adds, alters or drops one of its column families. Each
// exported function packs its Java arguments into a small struct and calls its worker inside
// kEntry.Run. Both workers keep the first failure in `err` and skip the steps that remain, and
// both set the thread's user before they look up, open or change anything. The texts, messages and
// error detail live in the worker's own frame, so one call leaves none of them to the next.
constexpr Entry kEntry = {Module::JniCommon};

// The split keys of a creation, each copied out of Java once. Null for a null array, and for an
// array with an element that is null or cannot be read (a Java exception is then cleared).
class SplitKeys {
 public:
  // 0, or EINVAL for an element that cannot be had.
  int Read(JNIEnv* env, jobjectArray keys) {
    // No array is a success with no keys: present_ stays false, and data() then gives null.
    if (keys == nullptr) return 0;
    present_ = true;
    const jsize n = env->GetArrayLength(keys);
    bytes_.reserve(static_cast<size_t>(n));
    for (jsize i = 0; i < n; ++i) {
      const LocalRef<jbyteArray> key(env,
                                     static_cast<jbyteArray>(env->GetObjectArrayElement(keys, i)));
      // A null element comes back without an exception, so the exception is cleared only if there
      // is one; left pending, it would forbid most of the JNI calls that follow, such as those
      // that report the error. The keys copied so far stay in bytes_, but refs_ is still empty, so
      // size() is 0.
      if (key.get() == nullptr) {
        if (env->ExceptionCheck()) env->ExceptionClear();
        VEKT_TRACE(JniCommon, Err, "CreateTable failed, split key %d is null", static_cast<int>(i));
        return EINVAL;
      }
      // The length comes from the Java array and not from a terminator, so zero bytes survive: the
      // key {1, 0, 2} becomes a string of 3 bytes, and an empty key an empty string.
      std::string& copy =
          bytes_.emplace_back(static_cast<size_t>(env->GetArrayLength(key.get())), '\0');
      env->GetByteArrayRegion(key.get(), 0, static_cast<jsize>(copy.size()),
                              reinterpret_cast<jbyte*>(copy.data()));
    }
    // Built in one pass after the last key is added: growing bytes_ could move its strings, and a
    // reference taken earlier could then point at freed memory.
    refs_.assign(bytes_.begin(), bytes_.end());
    return 0;
  }

  // The pointer belongs to this object, which must therefore outlive the creation call that is
  // given it.
  const StringRef* data() const { return present_ ? refs_.data() : nullptr; }
  uint32_t size() const { return static_cast<uint32_t>(refs_.size()); }

 private:
  bool present_ = false;
  std::vector<std::string> bytes_;
  std::vector<StringRef> refs_;
};

// Filled by position in the native below, so the order of the fields matters: `jattr` and `jaces`
// have the same type, and swapping them would still compile. The references are the native's own
// arguments, good only until it returns.
struct CreateArgs {
  jstring juser;
  jbyteArray jattr;
  jbyteArray jaces;
  jint mode;
  jobjectArray jsplitKeys;
  jboolean needServerInfo;
  jint auditValue;
};

// Returns the server text or null. Null alone does not mean failure, since it also stands for a
// text that was not asked for or not found; `errorValue` tells these apart.
jstring CreateTable(JNIEnv* env, jlong clntPtr, jstring jpath, const CreateArgs& a,
                    jobject errorValue, jobject userInfo) {
  const UtfChars chars(env, jpath);
  const char* const path = Read(env, chars);
  // Returns before the enter line, so a call without a readable path leaves neither an enter nor
  // an exit line.
  if (path == nullptr) {
    VEKT_TRACE(JniCommon, Err, "CreateTable failed, could not get path name ");
    FillErrorAndTrailPath(env, EINVAL, errorValue);
    return nullptr;
  }
  JniLongTrace(TraceLevel::Debug, " -- Enter JNI CreateTable -- %s", path);
  VekClient* const client = ClientOf(clntPtr);
  SplitKeys keys;
  ExtendedError detail;
  FidMsg fid;
  // The split keys are read before the user is set, so a bad key ends the call without touching
  // the thread's user.
  int err = client == nullptr ? EINVAL : keys.Read(env, a.jsplitKeys);
  if (err == 0) err = SetThreadUser(env, client, userInfo);
  if (err == 0) {
    // Unlike the path, an owner that reads as null is not refused here; the null goes on to the
    // creation as it is.
    const UtfChars owner(env, a.juser);
    TableAttr attr;
    TableAces aces;
    if (!ParseFromJava(env, a.jattr, &attr)) {
      VEKT_TRACE(JniCommon, Err, "CreateTable failed, TableAttr could not be parsed.");
      err = EINVAL;
    } else if (!ParseFromJava(env, a.jaces, &aces)) {
      VEKT_TRACE(JniCommon, Err, "CreateTable failed, TableAces could not be parsed.");
      err = EINVAL;
    } else {
      // The table does not exist yet and cannot be opened, so the creation gets a way to find the
      // parent directory's fid through this client.
      const ParentLookup parentOf = [client](const char* at, Fid* parent, VekClntFileAttr* fattr) {
        return GetParentFid(client, at, parent, fattr);
      };
      err =
          apiCommonCreateTable(client->tableAdmin(), parentOf, path, &fid, Read(env, owner), a.mode,
                               &attr, &aces, keys.data(), keys.size(), a.auditValue, &detail);
    }
  }
  jstring result = nullptr;
  if (err != 0) {
    ReportTableError(env, err, errorValue, detail);
  } else if (a.needServerInfo == JNI_TRUE) {
    // The table stays made whatever this finds.
    std::string text;
    (void)MasterText(*client, fid.cid(), &text);
    // The text decides, not MasterText's result. `err` stays 0, so the caller gets null without an
    // error and is not led to create the same table again.
    if (text.empty()) {
      VEKT_TRACE(JniCommon, Err, "CreateTable, Could not get server info for cid %u", fid.cid());
    } else if ((result = env->NewStringUTF(text.c_str())) == nullptr) {
      // NewStringUTF gives null with an exception pending; cleared, it cannot make a finished
      // creation look failed in Java.
      env->ExceptionClear();
    }
  }
  JniLongTrace(TraceLevel::Debug, "-- Exit JNI CreateTable -- %s, err %d", path, err);
  return result;
}

enum class FamilyChange { kCreate, kModify, kDelete };

// `policyOp` is read only for kModify; the other two natives pass 0.
struct FamilyArgs {
  FamilyChange change;
  jstring jcfname;
  jbyteArray jfamily;  // Null for a deletion.
  jint policyOp;
};

// The native's word in its lines.
const char* WordOf(FamilyChange change) {
  // kDelete leaves the switch for the last return. A new enumerator without its own case would be
  // traced as a deletion.
  switch (change) {
    case FamilyChange::kCreate:
      return "CreateColumnFamily";
    case FamilyChange::kModify:
      return "ModifyColumnFamily";
    case FamilyChange::kDelete:
      break;
  }
  return "DeleteColumnFamily";
}

// The chain of tests stops at the first refusal, so one call traces at most one of these lines,
// and the table is opened only once the arguments, the client and the user have all passed.
void ChangeFamily(JNIEnv* env, jlong clntPtr, jstring jtpath, const FamilyArgs& a,
                  jobject errorValue, jobject userInfo) {
  const char* const word = WordOf(a.change);
  const UtfPair texts(env, jtpath, a.jcfname);
  const char* const path = texts.first();
  const char* const name = texts.second();
  VekClient* const client = ClientOf(clntPtr);
  ColumnFamilyAttr family;
  ExtendedError detail;
  std::string trailPath;
  int err = 0;
  if (path == nullptr) {
    VEKT_TRACE(JniCommon, Err, "%s failed, could not get path name ", word);
    err = EINVAL;
  } else if (name == nullptr) {
    VEKT_TRACE(JniCommon, Err, "%s failed, could not get column name ", word);
    err = EINVAL;
  } else if (a.change != FamilyChange::kDelete && a.jfamily == nullptr) {
    // A deletion carries no family message, so this test and the parse after it are skipped for
    // it; otherwise its null `jfamily` would be refused.
    VEKT_TRACE(JniCommon, Err, "%s failed, could not get SchemaFamily", word);
    err = EINVAL;
  } else if (a.change != FamilyChange::kDelete && !ParseFromJava(env, a.jfamily, &family)) {
    VEKT_TRACE(JniCommon, Err, "%s failed, schemaFamily could not be parsed.", word);
    err = EINVAL;
  } else if (client == nullptr) {
    err = EINVAL;
  } else if ((err = SetThreadUser(env, client, userInfo)) == 0) {
    // Scoped to this branch: the table is open for the whole change and is let go before the
    // report below.
    OpenedTable table(*client);
    // The trail path that Open may fill is kept outside the branch because the report needs it
    // after the table is gone.
    if ((err = table.Open(path, &trailPath)) == 0) {
      TableAdmin& admin = client->tableAdmin();
      switch (a.change) {
        case FamilyChange::kCreate:
          err = apiCommonCreateColumnFamily(admin, table.fid(), name, family, &detail);
          break;
        case FamilyChange::kModify:
          err = apiCommonModifyColumnFamily(admin, table.fid(), name, family, a.policyOp, &detail);
          break;
        case FamilyChange::kDelete:
          // Takes no `detail`, so a failed deletion is reported with the detail still empty.
          err = apiCommonDeleteColumnFamily(admin, table.fid(), name);
          break;
      }
    }
  }
  // Reached on every path, success included, so it is also called with an `err` of 0; CreateTable
  // calls it only after a failure.
  ReportTableError(env, err, errorValue, detail, trailPath);
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

// Creates the table at `jpath`, divided in advance at `jsplitKeys` when they are given. With
// `needServerInfo`, "host:port" of the new table's master server; else, and after a failure,
// null.
JNIEXPORT jstring JNICALL Java_com_vekt_fs_jni_ZazeRavent_createtable(
    JNIEnv* env, jobject, jlong clntPtr, jstring jpath, jstring juser, jbyteArray jattr,
    jbyteArray jaces, jint mode, jobjectArray jsplitKeys, jboolean needServerInfo, jint auditValue,
    jobject errorValue, jobject userInfo) {
  return kEntry.Run([&] {
    return CreateTable(env, clntPtr, jpath,
                       {juser, jattr, jaces, mode, jsplitKeys, needServerInfo, auditValue},
                       errorValue, userInfo);
  });
}

JNIEXPORT void JNICALL Java_com_vekt_fs_jni_ZazeRavent_createcolumnfamily(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jstring jcfname, jbyteArray jschfamily,
    jobject errorValue, jobject userInfo) {
  kEntry.Run([&] {
    ChangeFamily(env, clntPtr, jtpath, {FamilyChange::kCreate, jcfname, jschfamily, 0}, errorValue,
                 userInfo);
  });
}

// `jsecuritypolicyop` says what the policy tags of `jcfattr` do, and is passed on as it is.
JNIEXPORT void JNICALL Java_com_vekt_fs_jni_ZazeRavent_modifycolumnfamily(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jstring jcfname, jbyteArray jcfattr,
    jint jsecuritypolicyop, jobject errorValue, jobject userInfo) {
  kEntry.Run([&] {
    ChangeFamily(env, clntPtr, jtpath, {FamilyChange::kModify, jcfname, jcfattr, jsecuritypolicyop},
                 errorValue, userInfo);
  });
}

JNIEXPORT void JNICALL Java_com_vekt_fs_jni_ZazeRavent_deletecolumnfamily(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jstring jcfname, jobject errorValue,
    jobject userInfo) {
  kEntry.Run([&] {
    ChangeFamily(env, clntPtr, jtpath, {FamilyChange::kDelete, jcfname, nullptr, 0}, errorValue,
                 userInfo);
  });
}

}  // extern "C"
