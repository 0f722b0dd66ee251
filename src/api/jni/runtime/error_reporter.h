// The outcome of a native call in the Java result object that the call was given. The field ids
// are taken from the class that declares `error` in the first result object seen that has one,
// and serve every later object of that class or of a class below it: an object of another class
// (as a native whose result object is declared `Object` may be given) is not written. Any thread.
//
// A null result object, or one whose class lacks a field, is written as far as it can be; no
// Java exception is left pending.
#pragma once

#include <jni.h>

#include <string>

namespace vekt::fs {

struct Fid;

// The system's code for a path that leads into another cluster; the rest of the path goes back.
inline constexpr int kCrossClusterPath = 136;

// Writes `error` as a positive number and `securityPolicyId` when `error` is not 0, and
// `trailPath` when `error` is 136 and the path is not empty; writes `fid` as "cid.cinum.uniq"
// whatever the error. Fields that are not written keep what Java gave them.
void FillExtendedErrorAndTrailPath(JNIEnv* env, int error, jobject errorValue,
                                   const std::string& trailPath, const Fid* fid,
                                   int securityPolicyId);
inline void FillErrorAndTrailPath(JNIEnv* env, int error, jobject errorValue,
                                  const std::string& trailPath = {}, const Fid* fid = nullptr) {
  FillExtendedErrorAndTrailPath(env, error, errorValue, trailPath, fid, 0);
}

// For natives that write the fields themselves. Each is a no-op when the field cannot be found.
void SetErrorField(JNIEnv* env, jobject errorValue, int error);
void SetFilePtrField(JNIEnv* env, jobject errorValue, jlong fileptr);
// Whether SetFilePtrField would write `errorValue`: it is not null and its class has the field.
bool TakesFilePtr(JNIEnv* env, jobject errorValue);

}  // namespace vekt::fs
