// The natives of com.vekt.fs.jni.ZazeRavent that make and remove a bucket of the object store.
// Each answers the outcome as a serialized reply whose status is always present (0 on success),
// with the operation's text for a failure that gave one. They take no user of their own: they run
// as the user that the calling Java thread set last, and the bucket's owner travels as `ownerUid`.

#include <jni.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "api/common/entry.h"
#include "api/jni/fs/native_args.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/error_reporter.h"
#include "api/jni/runtime/messages.h"
#include "client/vek_client.h"
#include "proto/zivus3server.pb.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};

// The longest bucket name and parent together; the directory's path must fit a path buffer.
constexpr size_t kMaxNameBytes = 4095;
// The room that a bucket's creation has for the command line of a volume it asks to be made.
constexpr int kArgBufBytes = 5120;
// More than the operations write, which is at most 200 bytes with the terminator.
constexpr size_t kErrTextBytes = 512;

template <typename Reply>
void SetOutcome(int status, const char* errText, Reply* reply) {
  reply->set_status(status);
  if (status != 0 && errText[0] != '\0') reply->set_errstring(errText);
}

jbyteArray CreateBucket(JNIEnv* env, jlong clntPtr, jstring jParentName, jstring jBucketName,
                        jobject jErrorValue, jstring jDomain, jint aId, jboolean worm,
                        jlong ownerUid) {
  const UtfPair names(env, jBucketName, jParentName);
  const char* const bucket = names.first();
  const char* const parent = names.second();
  char errText[kErrTextBytes] = {};
  S3AddBucketResponse reply;
  if (bucket == nullptr || parent == nullptr || bucket[0] == '\0' ||
      std::strlen(bucket) + std::strlen(parent) > kMaxNameBytes) {
    VEKT_TRACE(JniCommon, Err, "creates3bucket failed, could not get name");
    FillErrorAndTrailPath(env, EINVAL, jErrorValue);
    reply.set_status(EINVAL);
    return SerializeToJava(env, reply);
  }
  const UtfChars domainChars(env, jDomain);
  const char* const domain = Read(env, domainChars);  // Null for none.
  VekClient* const client = ClientOf(clntPtr);
  int status = EINVAL;
  if (client != nullptr) {
    std::vector<char> argBuf(kArgBufBytes);
    status = client->createS3Bucket(parent, bucket, domain, "", aId, worm == JNI_TRUE,
                                    static_cast<uint64_t>(ownerUid), nullptr, argBuf.data(),
                                    kArgBufBytes, errText);
  }
  SetOutcome(status, errText, &reply);
  return SerializeToJava(env, reply);
}

jbyteArray RemoveBucket(JNIEnv* env, jlong clntPtr, jstring jBucketName, jobject jErrorValue,
                        jstring jDomainName) {
  const UtfChars bucketChars(env, jBucketName);
  const char* const bucket = Read(env, bucketChars);
  char errText[kErrTextBytes] = {};
  S3RemoveBucketResponse reply;
  if (bucket == nullptr || bucket[0] == '\0') {
    VEKT_TRACE(JniCommon, Err, "remove s3 bucket failed, empty bucket name");
    FillErrorAndTrailPath(env, EINVAL, jErrorValue);
    reply.set_status(EINVAL);
    return SerializeToJava(env, reply);
  }
  const UtfChars domainChars(env, jDomainName);
  const char* const domain = Read(env, domainChars);  // Null for none.
  VekClient* const client = ClientOf(clntPtr);
  const int status = client != nullptr ? client->removeS3Bucket(bucket, domain, errText) : EINVAL;
  SetOutcome(status, errText, &reply);
  return SerializeToJava(env, reply);
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

// Makes the bucket `jBucketName` in `jParentName`, or where the metadata service places the
// account's buckets when the parent is empty (S3AddBucketResponse). `userInfo` is not applied.
JNIEXPORT jbyteArray JNICALL Java_com_vekt_fs_jni_ZazeRavent_creates3bucket(
    JNIEnv* env, jobject, jlong clntPtr, jstring jParentName, jstring jBucketName,
    jobject jErrorValue, jobject /*userInfo*/, jstring jDomain, jint aId, jboolean worm,
    jlong ownerUid) {
  return kEntry.Run([&] {
    return CreateBucket(env, clntPtr, jParentName, jBucketName, jErrorValue, jDomain, aId, worm,
                        ownerUid);
  });
}

// Removes the bucket `jBucketName` with all it holds (S3RemoveBucketResponse). `userInfo` is not
// applied.
JNIEXPORT jbyteArray JNICALL Java_com_vekt_fs_jni_ZazeRavent_removes3bucket(
    JNIEnv* env, jobject, jlong clntPtr, jstring jBucketName, jobject jErrorValue,
    jobject /*userInfo*/, jstring jDomainName) {
  return kEntry.Run(
      [&] { return RemoveBucket(env, clntPtr, jBucketName, jErrorValue, jDomainName); });
}

}  // extern "C"
