// Names and ids as the natives hand them to Java, and the fid texts that Java hands in.
#pragma once

#include <jni.h>

#include <cstdint>
#include <optional>

#include "cluster/fid_text.h"

namespace vekt::fs {

class FidMsg;

// Null when the id has no name, or the string cannot be made (nothing is left pending).
jstring GetUserName(JNIEnv* env, int uid);
jstring GetGroupName(JNIEnv* env, int gid);

// 0 with the id; the lookup's error (22 for an unknown name); -1 for a string that cannot be read.
int GetUid(JNIEnv* env, jstring userName, int* uid);
int GetGid(JNIEnv* env, jstring groupName, int* gid);

// The names that Java file status objects carry; "FTInval" and "FSTInval" for the others.
jstring GetTypeName(JNIEnv* env, int type);
jstring GetSubTypeName(JNIEnv* env, int type, int subType);

// A fid path: its fid, and the rest of the path, which the caller resolves from that fid (a lone
// "/" names the fid itself). Null for a path that is not a fid path.
std::optional<FidPath> getFidFromName(const char* path, int len);

// 0 with the fid of "cid.cinum.uniq", or 22; what follows the third number is not read.
int createFidFromStr(const char* text, FidMsg* fid);

}  // namespace vekt::fs
