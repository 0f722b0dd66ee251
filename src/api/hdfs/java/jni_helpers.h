// The working tools of the functions that go through a Java virtual machine: environments, strings,
// calls by signature and the translation of Java exceptions into errno. C linkage, so that other
// native code in a Java process can use them too. Each works on the calling thread's environment.
//
// A helper that can meet a Java exception returns it as a jthrowable, taken from the environment
// and cleared, which the caller owns; null means success. Results come back through out arguments.
#pragma once

#include <jni.h>
#include <pthread.h>
#include <stdarg.h>

#include "vekt/export.h"

extern "C" {

// The classes whose global references are cached once per process.
enum CachedJavaClass {
  JC_CONFIGURATION,
  JC_PATH,
  JC_FILE_SYSTEM,
  JC_FS_STATUS,
  JC_FILE_UTIL,
  JC_BLOCK_LOCATION,
  JC_DFS_HEDGED_READ_METRICS,
  JC_DISTRIBUTED_FILE_SYSTEM,
  JC_FS_DATA_INPUT_STREAM,
  JC_FS_DATA_OUTPUT_STREAM,
  JC_FILE_STATUS,
  JC_FS_PERMISSION,
  JC_READ_STATISTICS,
  JC_HDFS_DATA_INPUT_STREAM,
  JC_FUTURE_DATA_IS_BUILDER,
  JC_DOMAIN_SOCKET,
  JC_URI,
  JC_BYTE_BUFFER,
  JC_ENUM_SET,
  JC_EXCEPTION_UTILS,
  JC_CFUTURE,
  NUM_CACHED_CLASSES
};

enum MethType { STATIC = 0, INSTANCE = 1 };

// Environment and thread state.

// The calling thread's environment, or null. In this library there is never one: the invocation
// functions that it calls are its own, and serve no virtual machine.
VEKT_EXPORT JNIEnv* getJNIEnv(void);

struct ThreadLocalState {
  JNIEnv* env;
  char* lastExceptionStackTrace;  // Both owned, from the C allocator.
  char* lastExceptionRootCause;
};
VEKT_EXPORT ThreadLocalState* threadLocalStorageCreate(void);
VEKT_EXPORT int threadLocalStorageGet(ThreadLocalState** state);
VEKT_EXPORT int threadLocalStorageSet(ThreadLocalState* state);
// The destructor of a thread's state: detaches the thread if it has an environment.
VEKT_EXPORT void hdfsThreadDestructor(void* state);

typedef pthread_mutex_t mutex;
VEKT_EXPORT int mutexLock(mutex* m);
VEKT_EXPORT int mutexUnlock(mutex* m);

VEKT_EXPORT jthrowable initCachedClasses(JNIEnv* env);
VEKT_EXPORT jclass getJclass(CachedJavaClass cachedJavaClass);
VEKT_EXPORT const char* getClassName(CachedJavaClass cachedJavaClass);

// The texts of the last exception reported on this thread, owned by its state; null without one.
VEKT_EXPORT char* getLastTLSExceptionRootCause(void);
VEKT_EXPORT char* getLastTLSExceptionStackTrace(void);
// Takes ownership of both texts, either of which may be null.
VEKT_EXPORT void setTLSExceptionStrings(const char* rootCause, const char* stackTrace);

// Expands the entries "DIR/*" of a class path into the jars of DIR. Returns the length of the
// result with its NUL, and writes it if `expanded` is not null; -1 on failure. Not exported.
int getClassPath_helper(const char* classpath, char* expanded);

// Calls and conversions.

VEKT_EXPORT void destroyLocalReference(JNIEnv* env, jobject jObject);
VEKT_EXPORT jthrowable newJavaStr(JNIEnv* env, const char* str, jstring* out);
// `*out` is from the C allocator.
VEKT_EXPORT jthrowable newCStr(JNIEnv* env, jstring jstr, char** out);
VEKT_EXPORT jthrowable methodIdFromClass(jclass cls, const char* className, const char* methName,
                                         const char* methSignature, MethType methType, JNIEnv* env,
                                         jmethodID* out);
// A method returning a byte, char, float or double is not called, and `retval` is left alone.
VEKT_EXPORT jthrowable findClassAndInvokeMethod(JNIEnv* env, jvalue* retval, MethType methType,
                                                jobject instObj, const char* className,
                                                const char* methName, const char* methSignature,
                                                ...);
VEKT_EXPORT jthrowable invokeMethod(JNIEnv* env, jvalue* retval, MethType methType, jobject instObj,
                                    CachedJavaClass cachedJavaClass, const char* methName,
                                    const char* methSignature, ...);
VEKT_EXPORT jthrowable constructNewObjectOfClass(JNIEnv* env, jobject* out, const char* className,
                                                 const char* ctorSignature, ...);
VEKT_EXPORT jthrowable constructNewObjectOfCachedClass(JNIEnv* env, jobject* out,
                                                       CachedJavaClass cachedJavaClass,
                                                       const char* ctorSignature, ...);
// The dotted name, from the C allocator.
VEKT_EXPORT jthrowable classNameOfObject(jobject jobj, JNIEnv* env, char** name);
// 1, 0, or -1 if there is no such class.
VEKT_EXPORT int javaObjectIsOfClass(JNIEnv* env, jobject obj, const char* name);
VEKT_EXPORT jthrowable hadoopConfSetStr(JNIEnv* env, jobject jConfiguration, const char* key,
                                        const char* value);
VEKT_EXPORT jthrowable fetchEnumInstance(JNIEnv* env, const char* className, const char* valueName,
                                         jobject* out);

// Exceptions.

VEKT_EXPORT jthrowable getPendingExceptionAndClear(JNIEnv* env);
// A new runtime exception with the formatted message.
VEKT_EXPORT jthrowable newRuntimeError(JNIEnv* env, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
// The errno of a class, found as a part of a name in the table, and whether to print it.
VEKT_EXPORT void getExceptionInfo(const char* excName, int noPrintFlags, int* excErrno,
                                  int* shouldPrint);
// Report the exception on standard error, unless `noPrintFlags` silences its class, record its
// texts as the thread's last, release it and return its errno.
VEKT_EXPORT int printExceptionAndFree(JNIEnv* env, jthrowable exc, int noPrintFlags,
                                      const char* fmt, ...) __attribute__((format(printf, 4, 5)));
VEKT_EXPORT int printExceptionAndFreeV(JNIEnv* env, jthrowable exc, int noPrintFlags,
                                       const char* fmt, va_list ap);
// 0 if no exception is pending.
VEKT_EXPORT int printPendingExceptionAndFree(JNIEnv* env, int noPrintFlags, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

}  // extern "C"
