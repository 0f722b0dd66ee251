/*
 * Copies Java byte[]s into native memory with a NUL after them, either as a heap key made of two
 * allocations or into a string of the caller's.
 */
#include "api/jni/table/java_key.h"

#include <memory>
#include <new>
#include <string>

#include "api/jni/jni_holders.h"

namespace vekt::fs {

StringRef* CopyJavaKey(JNIEnv* env, jobject object, jfieldID field) {
  const LocalRef<jbyteArray> array(env,
                                   static_cast<jbyteArray>(env->GetObjectField(object, field)));
  const size_t size =
      array.get() != nullptr ? static_cast<size_t>(env->GetArrayLength(array.get())) : 0;
  // One byte more than the array, for the NUL. An empty key thus has an allocation of its own too,
  // which ReleaseJavaKey can delete like any other.
  std::unique_ptr<char[]> bytes(new (std::nothrow) char[size + 1]);
  if (bytes == nullptr) return nullptr;
  if (size != 0) {
    env->GetByteArrayRegion(array.get(), 0, static_cast<jsize>(size),
                            reinterpret_cast<jbyte*>(bytes.get()));
  }
  bytes[size] = '\0';
  return new StringRef(bytes.release(), size);
}

bool CopyJavaBytes(JNIEnv* env, jbyteArray array, std::string* bytes) {
  const size_t size = array != nullptr ? static_cast<size_t>(env->GetArrayLength(array)) : 0;
  try {
    bytes->resize(size);  // std::string keeps a NUL after its bytes.
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (size != 0) {
    env->GetByteArrayRegion(array, 0, static_cast<jsize>(size),
                            reinterpret_cast<jbyte*>(bytes->data()));
  }
  return true;
}

// Frees the char[] and then the StringRef. When the bytes have been passed on to another
// StringRef, only the shell may be deleted, not through here.
void ReleaseJavaKey(StringRef* key) {
  if (key == nullptr) return;
  delete[] key->data();
  delete key;
}

}  // namespace vekt::fs
