/*
 * Copies Java's address and port arrays into two vectors kept in step, so that index i means the
 * same server in both.
 */
#include "api/jni/fs/java_servers.h"

#include "api/jni/jni_holders.h"
#include "trace/trace.h"

namespace vekt::fs {

JavaServers::JavaServers(JNIEnv* env, jobjectArray ips, jintArray ports) {
  const jsize count = ips != nullptr ? env->GetArrayLength(ips) : 0;
  // JNI_ABORT drops the elements without copying them back, as they are only read.
  const IntElements portList(env, ports, JNI_ABORT);
  if (env->ExceptionCheck()) env->ExceptionClear();
  if (count == 0 || !portList.ok()) return;
  if (portList.size() < static_cast<size_t>(count)) {
    VEKT_TRACE(JniCommon, Err, "%d server addresses with %d ports: none is used",
               static_cast<int>(count), static_cast<int>(portList.size()));
    return;
  }
  // Sized up front, so an element that cannot be converted still keeps its place and later ports
  // stay matched.
  ips_.resize(static_cast<size_t>(count));
  for (jsize i = 0; i < count; ++i) {
    const LocalRef element(env, static_cast<jbyteArray>(env->GetObjectArrayElement(ips, i)));
    const ByteElements bytes(env, element.get(), JNI_ABORT);
    if (env->ExceptionCheck()) env->ExceptionClear();
    (void)BytesToIpAddr(bytes.data(), static_cast<uint32_t>(bytes.size()), &ips_[i]);
    ports_.push_back(static_cast<uint16_t>(portList.data()[i]));
  }
}

}  // namespace vekt::fs
