/*
 * Turns user, group, type and subtype numbers into Java strings, and names and fid texts back into
 * numbers. The functions that return a string all end in NewString, and both name look-ups share
 * IdOfName. Java exceptions raised on the way are cleared here, so callers learn of a failure only
 * from the null or the error code.
 */
#include "api/jni/runtime/names.h"

#include <cerrno>
#include <string>
#include <string_view>

#include "api/jni/jni_holders.h"
#include "cluster/identity/accounts.h"
#include "cluster/identity/id_names.h"
#include "proto/common.pb.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

jstring NewString(JNIEnv* env, const std::string& text) {
  // Empty text means that there is no name, and Java gets null for it, not an empty string.
  if (text.empty()) return nullptr;
  jstring result = env->NewStringUTF(text.c_str());
  if (result == nullptr) env->ExceptionClear();
  return result;
}

const char* TypeName(int type) {
  switch (type) {
    case FTRegular:
      return "FTRegular";
    case FTDirectory:
      return "FTDirectory";
    case FTSymlink:
      return "FTSymLink";
    case FTVolLink:
      return "FTVolLink";
    case FTKvstore:
      return "FTKvStore";
    case FTDevice:
      return "FTDevice";
    default:
      return "FTInval";
  }
}

// A subtype number has meaning only together with its type: 1 is FSTRegBucket for a regular file
// but FSTDevPipe for a device. The tables are indexed by that number, so their order must follow
// the subtype values.
const char* SubTypeName(int type, int subType) {
  static constexpr const char* kRegular[] = {nullptr, "FSTRegBucket", "FSTRegCF", "FSTRegKeyMap"};
  static constexpr const char* kKvStore[] = {
      nullptr,       "FSTKvTable",       "FSTKvTabletMap", "FSTKvSchema",
      "FSTKvTablet", "FSTKvSegMap",      "FSTKvSpillMap",  "FSTKvTableStats",
      "FSTKvXattr",  "FSTKvCopyCursors", "FSTKvIndexTable"};
  static constexpr const char* kDevice[] = {nullptr, "FSTDevPipe", "FSTDevSocket", "FSTDevBlock",
                                            "FSTDevChar"};
  const auto pick = [&](const auto& names) -> const char* {
    // The sign is tested before the cast, which would turn a negative number into a huge index.
    // Slot 0 is null and so ends as FSTInval.
    return subType > 0 && static_cast<size_t>(subType) < std::size(names) ? names[subType]
                                                                          : nullptr;
  };
  const char* name = nullptr;
  switch (type) {
    case FTRegular:
      name = pick(kRegular);
      break;
    case FTKvstore:
      name = pick(kKvStore);
      break;
    case FTDevice:
      name = pick(kDevice);
      break;
    case FTDirectory:
      name = subType == FSTDirS3Bucket ? "FSTDirS3Bucket" : nullptr;
      break;
    default:
      break;
  }
  return name != nullptr ? name : "FSTInval";
}

}  // namespace

jstring GetUserName(JNIEnv* env, int uid) {
  // Java has no unsigned int, so an id above 2147483647 arrives negative: -2 is looked up as
  // 4294967294.
  return NewString(env, apiCommonGetUserName(static_cast<uint32_t>(uid)));
}

jstring GetGroupName(JNIEnv* env, int gid) {
  return NewString(env, apiCommonGetGroupName(static_cast<uint32_t>(gid)));
}

namespace {

// `lookUp` is GetUid or GetGid.
int IdOfName(JNIEnv* env, jstring javaName, int* id, int (*lookUp)(const char*, uint32_t*),
             const char* unreadable) {
  const UtfChars name(env, javaName);
  if (name.get() == nullptr) {
    env->ExceptionClear();
    VEKT_TRACE(JniCommon, Err, "%s", unreadable);
    return -1;
  }
  uint32_t found = 0;
  const int err = lookUp(name.get(), &found);
  // Written only on success; a failed look-up leaves the caller's value as it was.
  if (err == 0) *id = static_cast<int>(found);
  return err;
}

}  // namespace

int GetUid(JNIEnv* env, jstring userName, int* uid) {
  // The type of the lookUp parameter picks the overload that takes a C string, not this function
  // of the same name.
  return IdOfName(env, userName, uid, vekt::fs::GetUid,
                  "GetUid failed, could not get username from java string ");
}

int GetGid(JNIEnv* env, jstring groupName, int* gid) {
  return IdOfName(env, groupName, gid, vekt::fs::GetGid,
                  "GetGid failed, could not get groupname from java string ");
}

jstring GetTypeName(JNIEnv* env, int type) { return NewString(env, TypeName(type)); }

jstring GetSubTypeName(JNIEnv* env, int type, int subType) {
  return NewString(env, SubTypeName(type, subType));
}

std::optional<FidPath> getFidFromName(const char* path, int len) {
  // A bare prefix is refused too. The length serves this test alone and is not passed on, so the
  // path must be null-terminated.
  if (path == nullptr || len <= static_cast<int>(kFidPathPrefix.size())) return std::nullopt;
  return ParseFidPath(path);
}

int createFidFromStr(const char* text, FidMsg* fid) {
  // A null text becomes an empty result and so shares the error path of one that does not parse;
  // fid is then left untouched.
  const std::optional<Fid> parsed = text != nullptr ? ParseFidText(text) : std::optional<Fid>();
  if (!parsed) {
    VEKT_TRACE(JniCommon, Err, "Could not parse fid %s", text != nullptr ? text : "(null)");
    return EINVAL;
  }
  parsed->CopyTo(fid);
  return 0;
}

}  // namespace vekt::fs
