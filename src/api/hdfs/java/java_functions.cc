// The members of the C file API that a Java virtual machine serves. Without an environment, which
// this library never has, each fails at once with ERR_INTERNAL.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/common/handles.h"
#include "api/hdfs/java/jni_helpers.h"
#include "vekt/hdfs.h"

// Allocated zeroed, which means no skipping of checksums, no pool and no cached set. The cached
// set is built from skipChecksums, so whoever changes the flag must also drop the set.
struct hadoopRzOptions {
  JNIEnv* env;
  int skipChecksums;
  jobject byteBufferPool;  // Global references, or null.
  jobject cachedEnumSet;
};

// The record starts zeroed, so at the end of the file it has a null pointer and a length of 0.
// Once there is data, `direct` decides who owns the memory at `ptr`, and FreeBufferRecord relies
// on it.
struct hadoopRzBuffer {
  jobject byteBuffer;  // A global reference, or null at the end of the file.
  uint8_t* ptr;
  int32_t length;
  int direct;  // Else `ptr` is this record's own copy.
};

namespace {

// The Java stream that an open file reads from.
jobject StreamOf(hdfsFile file) { return static_cast<jobject>(static_cast<void*>(file->file)); }

void hadoopRzOptionsClearCached(JNIEnv* env, hadoopRzOptions* opts) {
  if (opts->cachedEnumSet == nullptr) return;
  env->DeleteGlobalRef(opts->cachedEnumSet);
  opts->cachedEnumSet = nullptr;
}

// Builds the set of read options on first use and keeps it in `opts` for later reads. The set
// handed out belongs to `opts`, so the caller must not delete that reference; an exception that is
// returned is the caller's to free.
jthrowable hadoopRzOptionsGetEnumSet(JNIEnv* env, hadoopRzOptions* opts, jobject* enumSet) {
  if (opts->cachedEnumSet != nullptr) {
    *enumSet = opts->cachedEnumSet;
    return nullptr;
  }
  jobject constant = nullptr;
  jvalue result = {};
  jthrowable exc = nullptr;
  if (opts->skipChecksums != 0) {
    exc = fetchEnumInstance(env, "org/apache/hadoop/fs/ReadOption", "SKIP_CHECKSUMS", &constant);
    if (exc == nullptr) {
      exc = invokeMethod(env, &result, STATIC, nullptr, JC_ENUM_SET, "of",
                         "(Ljava/lang/Enum;)Ljava/util/EnumSet;", constant);
    }
  } else {
    // An empty set has no element to tell its type, so noneOf needs the class of the enum, where
    // the other branch gets by with the constant alone.
    jclass cls = env->FindClass("org/apache/hadoop/fs/ReadOption");
    if (cls == nullptr) {
      // A failed FindClass leaves an exception pending, and most JNI calls are not allowed until
      // it is cleared. A new error that names the class takes its place.
      env->ExceptionClear();
      exc = newRuntimeError(env, "failed to find class for %s", "org/apache/hadoop/fs/ReadOption");
    } else {
      exc = invokeMethod(env, &result, STATIC, nullptr, JC_ENUM_SET, "noneOf",
                         "(Ljava/lang/Class;)Ljava/util/EnumSet;", cls);
      destroyLocalReference(env, cls);
    }
  }
  if (exc == nullptr) {
    // The local reference ends with the native call that made it, so only a global one can serve
    // later reads.
    opts->cachedEnumSet = env->NewGlobalRef(result.l);
    if (opts->cachedEnumSet == nullptr) exc = getPendingExceptionAndClear(env);
    *enumSet = opts->cachedEnumSet;
  }
  // Both lines run on every path below the cache check, with null for whatever was not made.
  destroyLocalReference(env, constant);
  destroyLocalReference(env, result.l);
  return exc;
}

// 0, or an errno. Leaves `buffer` owning what it holds.
int hadoopReadZeroExtractBuffer(JNIEnv* env, const hadoopRzOptions* opts, hadoopRzBuffer* buffer) {
  jvalue remaining = {}, position = {};
  if (jthrowable exc = invokeMethod(env, &remaining, INSTANCE, buffer->byteBuffer, JC_BYTE_BUFFER,
                                    "remaining", "()I")) {
    return printExceptionAndFree(env, exc, 0,
                                 "hadoopReadZeroExtractBuffer: ByteBuffer#remaining failed: ");
  }
  // The bytes left to read run from the position to the limit: with position 4 and limit 20 the
  // length is 16.
  buffer->length = remaining.i;
  if (jthrowable exc = invokeMethod(env, &position, INSTANCE, buffer->byteBuffer, JC_BYTE_BUFFER,
                                    "position", "()I")) {
    return printExceptionAndFree(env, exc, 0,
                                 "hadoopReadZeroExtractBuffer: ByteBuffer#position failed: ");
  }
  if (void* const address = env->GetDirectBufferAddress(buffer->byteBuffer)) {
    // The address is that of the start of the buffer, whatever its position, so the position has
    // to be added to reach the first unread byte.
    buffer->ptr = static_cast<uint8_t*>(address) + position.i;
    buffer->direct = 1;
    return 0;
  }
  // A null address means that the buffer is not direct, or that the machine gives no access to it.
  // The code goes on to other JNI calls, so nothing may stay pending.
  env->ExceptionClear();
  // Without a pool there is no fallback to copying, so a buffer without an address is an error.
  // With a pool, the bytes may lie in a Java array and are copied from there below.
  if (opts->byteBufferPool == nullptr) {
    fputs(
        "hadoopReadZeroExtractBuffer: we read through the zero-copy path, but failed to get the "
        "address of the buffer via GetDirectBufferAddress.  Please make sure your JVM supports "
        "GetDirectBufferAddress.\n",
        stderr);
    return ENOTSUP;
  }
  jvalue array = {};
  if (jthrowable exc = invokeMethod(env, &array, INSTANCE, buffer->byteBuffer, JC_BYTE_BUFFER,
                                    "array", "()[B")) {
    return printExceptionAndFree(env, exc, 0,
                                 "hadoopReadZeroExtractBuffer: ByteBuffer#array failed: ");
  }
  int err = 0;
  jvalue offset = {};  // Where the buffer starts in its array, as a slice has it.
  if (array.l == nullptr) {
    fputs("hadoopReadZeroExtractBuffer: ByteBuffer#array returned NULL.", stderr);
    err = EIO;
  } else if (jthrowable exc = invokeMethod(env, &offset, INSTANCE, buffer->byteBuffer,
                                           JC_BYTE_BUFFER, "arrayOffset", "()I")) {
    err = printExceptionAndFree(env, exc, 0,
                                "hadoopReadZeroExtractBuffer: ByteBuffer#arrayOffset failed: ");
  } else if ((buffer->ptr = static_cast<uint8_t*>(malloc(buffer->length))) == nullptr) {
    fprintf(stderr, "hadoopReadZeroExtractBuffer: failed to allocate %d bytes of memory\n",
            buffer->length);
    err = ENOMEM;
  } else {
    // Index 0 of the buffer lies at arrayOffset in the array, and the unread bytes start at the
    // position after that. With an offset of 8 and a position of 4, the copy starts at index 12.
    env->GetByteArrayRegion(static_cast<jbyteArray>(array.l), offset.i + position.i, buffer->length,
                            reinterpret_cast<jbyte*>(buffer->ptr));
    // GetByteArrayRegion returns nothing, so a pending exception is the only sign that the range
    // was bad.
    if (jthrowable exc = getPendingExceptionAndClear(env)) {
      err = printExceptionAndFree(env, exc, 0,
                                  "hadoopReadZeroExtractBuffer: GetByteArrayRegion failed: ");
      free(buffer->ptr);
      // The record still counts as owning its copy, so a pointer left here would be freed a second
      // time by FreeBufferRecord.
      buffer->ptr = nullptr;
    }
    buffer->direct = 0;
  }
  destroyLocalReference(env, array.l);
  return err;
}

// Gives the stream of `file` back the Java buffer that it lent; a failure is only reported.
void ReleaseBuffer(JNIEnv* env, hdfsFile file, jobject byteBuffer, const char* caller) {
  if (jthrowable exc = invokeMethod(env, nullptr, INSTANCE, StreamOf(file), JC_FS_DATA_INPUT_STREAM,
                                    "releaseBuffer", "(Ljava/nio/ByteBuffer;)V", byteBuffer)) {
    printExceptionAndFree(env, exc, 0, "%s: releaseBuffer failed: ", caller);
  }
}

// Memory of a direct buffer belongs to Java and is left alone; only a copy of our own is freed,
// and at the end of the file that is a harmless free of null. This does not give the buffer back
// to its stream: ReleaseBuffer has to come first, while the reference still exists.
void FreeBufferRecord(JNIEnv* env, hadoopRzBuffer* buffer) {
  if (buffer->byteBuffer != nullptr) env->DeleteGlobalRef(buffer->byteBuffer);
  if (buffer->direct == 0) free(buffer->ptr);
  free(buffer);
}

// Carries the steps that the two configuration getters share: a new Configuration, the lookup, and
// the report of whichever fails. The lookup returns null for success or an exception, which is
// turned into an error number here; a failure is both returned and left in errno.
template <typename Lookup>
int ConfGet(const char* key, const char* what, Lookup lookup) {
  JNIEnv* const env = getJNIEnv();
  if (env == nullptr) return errno = ERR_INTERNAL;
  jobject configuration = nullptr;
  int err = 0;
  if (jthrowable exc =
          constructNewObjectOfCachedClass(env, &configuration, JC_CONFIGURATION, "()V")) {
    err = printExceptionAndFree(env, exc, 0, "%s(%s): new Configuration", what, key);
  } else if (jthrowable failed = lookup(env, configuration)) {
    // Adding 4 skips the "hdfs" of the name, so "hdfsConfGetStr" is reported as
    // "hadoopConfGetStr".
    err = printExceptionAndFree(env, failed, 0, "%s(%s): hadoop%s", what, key, what + 4);
  }
  destroyLocalReference(env, configuration);
  if (err != 0) errno = err;
  return err;
}

}  // namespace

extern "C" {

int hdfsDisableDomainSocketSecurity(void) {
  JNIEnv* const env = getJNIEnv();
  if (env == nullptr) {
    errno = ERR_INTERNAL;
    return -1;
  }
  if (jthrowable exc = invokeMethod(env, nullptr, STATIC, nullptr, JC_DOMAIN_SOCKET,
                                    "disableBindPathValidation", "()V")) {
    errno = printExceptionAndFree(env, exc, 0, "DomainSocket#disableBindPathValidation");
    return -1;
  }
  return 0;
}

// The text stored in `val` is the caller's, to be released with hdfsConfStrFree.
int hdfsConfGetStr(const char* key, char** val) {
  return ConfGet(key, "hdfsConfGetStr", [&](JNIEnv* env, jobject configuration) -> jthrowable {
    jstring jkey = nullptr;
    jvalue result = {};
    jthrowable exc = newJavaStr(env, key, &jkey);
    if (exc == nullptr) {
      exc = invokeMethod(env, &result, INSTANCE, configuration, JC_CONFIGURATION, "get",
                         "(Ljava/lang/String;)Ljava/lang/String;", jkey);
    }
    if (exc == nullptr) exc = newCStr(env, static_cast<jstring>(result.l), val);
    destroyLocalReference(env, jkey);
    destroyLocalReference(env, result.l);
    return exc;
  });
}

void hdfsConfStrFree(char* val) { free(val); }

// `val` is read as well as written: what it holds on entry is the default that getInt returns for
// a key that is not set. After a failure it is unchanged.
int hdfsConfGetInt(const char* key, int32_t* val) {
  return ConfGet(key, "hdfsConfGetInt", [&](JNIEnv* env, jobject configuration) -> jthrowable {
    jstring jkey = nullptr;
    jvalue result = {};
    jthrowable exc = newJavaStr(env, key, &jkey);
    if (exc == nullptr) {
      exc = invokeMethod(env, &result, INSTANCE, configuration, JC_CONFIGURATION, "getInt",
                         "(Ljava/lang/String;I)I", jkey, *val);
    }
    destroyLocalReference(env, jkey);
    if (exc == nullptr) *val = result.i;
    return exc;
  });
}

tSize readDirect(hdfsFS /*fs*/, hdfsFile file, void* buffer, tSize length) {
  JNIEnv* const env = getJNIEnv();
  if (env == nullptr) {
    errno = ERR_INTERNAL;
    return -1;
  }
  if (file == nullptr || file->type == UNINITIALIZED) {
    errno = EBADF;
    return -1;
  }
  if (file->type != INPUT_STREAM) {
    fputs("Cannot read from a non-InputStream object!\n", stderr);
    errno = EINVAL;
    return -1;
  }
  // The Java buffer wraps the caller's memory without copying, so the read puts its bytes straight
  // into it. That memory must stay valid until the read returns.
  jobject bb = env->NewDirectByteBuffer(buffer, length);
  if (bb == nullptr) {
    errno = printPendingExceptionAndFree(env, 0, "readDirect: NewDirectByteBuffer");
    return -1;
  }
  jvalue result = {};
  jthrowable exc = invokeMethod(env, &result, INSTANCE, StreamOf(file), JC_FS_DATA_INPUT_STREAM,
                                "read", "(Ljava/nio/ByteBuffer;)I", bb);
  destroyLocalReference(env, bb);
  if (exc != nullptr) {
    errno = printExceptionAndFree(env, exc, 0, "readDirect: FSDataInputStream#read");
    return -1;
  }
  // Java reports the end of the stream as -1, which here would look like a failure, so it becomes
  // 0.
  return result.i < 0 ? 0 : result.i;
}

hadoopRzOptions* hadoopRzOptionsAlloc(void) {
  if (getJNIEnv() == nullptr) {
    errno = ERR_INTERNAL;
    return nullptr;
  }
  auto* const opts = static_cast<hadoopRzOptions*>(calloc(1, sizeof(hadoopRzOptions)));
  if (opts == nullptr) errno = ENOMEM;
  return opts;
}

int hadoopRzOptionsSetSkipChecksum(hadoopRzOptions* opts, int skip) {
  JNIEnv* const env = getJNIEnv();
  if (env == nullptr) {
    errno = ERR_INTERNAL;
    return -1;
  }
  if (opts == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // The cached set was built for the old flag. If it stayed, later reads would go on using the old
  // choice.
  hadoopRzOptionsClearCached(env, opts);
  opts->skipChecksums = skip != 0 ? 1 : 0;
  return 0;
}

// A null class name removes the pool. Otherwise the new pool is built first and the old one
// dropped only afterwards, so a class that cannot be constructed leaves the options as they were.
int hadoopRzOptionsSetByteBufferPool(hadoopRzOptions* opts, const char* className) {
  JNIEnv* const env = getJNIEnv();
  if (env == nullptr) {
    errno = ERR_INTERNAL;
    return -1;
  }
  if (opts == nullptr) {
    errno = EINVAL;
    return -1;
  }
  jobject pool = nullptr;
  if (className != nullptr) {
    jobject local = nullptr;
    if (jthrowable exc = constructNewObjectOfClass(env, &local, className, "()V")) {
      printExceptionAndFree(env, exc, 0,
                            "hadoopRzOptionsSetByteBufferPool(className=%s): ", className);
      // The caller sees EINVAL whatever the exception was; its details appear only in the report.
      errno = EINVAL;
      return -1;
    }
    pool = env->NewGlobalRef(local);
    destroyLocalReference(env, local);
  }
  if (opts->byteBufferPool != nullptr) env->DeleteGlobalRef(opts->byteBufferPool);
  opts->byteBufferPool = pool;
  return 0;
}

// Deleting the references needs an environment, so nothing happens without one;
// hadoopRzOptionsAlloc gives out no options in that case either.
void hadoopRzOptionsFree(hadoopRzOptions* opts) {
  JNIEnv* const env = getJNIEnv();
  if (env == nullptr || opts == nullptr) return;
  hadoopRzOptionsClearCached(env, opts);
  if (opts->byteBufferPool != nullptr) env->DeleteGlobalRef(opts->byteBufferPool);
  free(opts);
}

// There are three outcomes. A record with bytes is a normal read, a record without a Java buffer
// is the end of the file, and null is a failure with its reason in errno. The caller returns
// either kind of record through hadoopRzBufferFree, together with the file it was read from.
hadoopRzBuffer* hadoopReadZero(hdfsFile file, hadoopRzOptions* opts, int32_t maxLength) {
  JNIEnv* const env = getJNIEnv();
  if (env == nullptr) {
    errno = ERR_INTERNAL;
    return nullptr;
  }
  if (file == nullptr || file->type != INPUT_STREAM) {
    fputs("Cannot read from a non-InputStream object!\n", stderr);
    errno = EINVAL;
    return nullptr;
  }
  if (opts == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  auto* const buffer = static_cast<hadoopRzBuffer*>(calloc(1, sizeof(hadoopRzBuffer)));
  if (buffer == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  jobject enumSet = nullptr;
  if (jthrowable exc = hadoopRzOptionsGetEnumSet(env, opts, &enumSet)) {
    errno =
        printExceptionAndFree(env, exc, 0, "hadoopReadZero: hadoopRzOptionsGetEnumSet failed: ");
    free(buffer);
    return nullptr;
  }
  jvalue result = {};
  if (jthrowable exc = invokeMethod(
          env, &result, INSTANCE, StreamOf(file), JC_FS_DATA_INPUT_STREAM, "read",
          "(Lorg/apache/hadoop/io/ByteBufferPool;ILjava/util/EnumSet;)Ljava/nio/ByteBuffer;",
          opts->byteBufferPool, maxLength, enumSet)) {
    char* className = nullptr;
    int err = EIO;
    // Only the class of the exception tells a stream that cannot serve such reads, EPROTONOSUPPORT
    // and no report, from other failures. Each branch gives up `exc` exactly once, the last one
    // through printExceptionAndFree.
    if (jthrowable failed = classNameOfObject(exc, env, &className)) {
      fputs("hadoopReadZero: failed to get class name of exception from read().\n", stderr);
      destroyLocalReference(env, failed);
      destroyLocalReference(env, exc);
    } else if (strcmp(className, "java.lang.UnsupportedOperationException") == 0) {
      err = EPROTONOSUPPORT;
      destroyLocalReference(env, exc);
    } else {
      err = printExceptionAndFree(env, exc, 0, "hadoopZeroCopyRead: ZeroCopyCursor#read failed");
    }
    free(className);
    free(buffer);
    errno = err;
    return nullptr;
  }
  // Java returns no buffer at the end of the file. The zeroed record already says so, and errno 0
  // marks this as no failure.
  if (result.l == nullptr) {
    errno = 0;
    return buffer;
  }
  // The caller keeps the record beyond this call, which a local reference would not survive.
  buffer->byteBuffer = env->NewGlobalRef(result.l);
  if (buffer->byteBuffer == nullptr) {
    destroyLocalReference(env, result.l);
    errno = printPendingExceptionAndFree(
        env, 0, "hadoopReadZero: failed to create global ref to ByteBuffer");
    // A plain free is enough, as the record holds neither a reference nor a copy yet.
    free(buffer);
    return nullptr;
  }
  const int err = hadoopReadZeroExtractBuffer(env, opts, buffer);
  destroyLocalReference(env, result.l);
  if (err != 0) {
    // The caller never sees this buffer, so the stream that lent it takes it back now.
    ReleaseBuffer(env, file, buffer->byteBuffer, "hadoopReadZero");
    FreeBufferRecord(env, buffer);
    errno = err;
    return nullptr;
  }
  errno = 0;
  return buffer;
}

int32_t hadoopRzBufferLength(const hadoopRzBuffer* buffer) { return buffer->length; }

// The bytes last only until hadoopRzBufferFree, whether they are Java's or a copy.
const void* hadoopRzBufferGet(const hadoopRzBuffer* buffer) { return buffer->ptr; }

void hadoopRzBufferFree(hdfsFile file, hadoopRzBuffer* buffer) {
  JNIEnv* const env = getJNIEnv();
  if (env == nullptr) {
    errno = ERR_INTERNAL;
    return;
  }
  if (buffer == nullptr) return;
  // The record of the end of the file borrowed nothing from the stream, so there is nothing to
  // give back.
  if (buffer->byteBuffer != nullptr) {
    ReleaseBuffer(env, file, buffer->byteBuffer, "hadoopRzBufferFree");
  }
  FreeBufferRecord(env, buffer);
}

}  // extern "C"
