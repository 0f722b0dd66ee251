/*
 * Calls Java methods and constructors by name and signature through JNI, and turns the exceptions
 * they raise into errno values, printed reports and texts recorded for the thread. The variadic
 * entry points differ in where the class comes from, a lookup by name or the process-wide cache,
 * and then share one worker for methods and one for constructors. An exception is taken out of the
 * environment and travels back as a local reference. The caller passes it on or hands it to the
 * printing functions, which release it and leave an errno.
 */
#include "api/hdfs/java/jni_helpers.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vekt/hdfs.h"

namespace {

// One row of the mapping from exception class to errno. The name has the dotted form that
// Class.getName gives, because the report compares it with that text; a name with slashes would
// not match.
struct ExceptionInfo {
  const char* name;
  int noPrintFlag;
  int excErrno;
};

// The flags 1, 2, 4, 8 and 16 are separate bits, so a caller can combine them in one mask. A row
// with flag 0 cannot be silenced, because 0 & mask is 0 whatever the mask.
constexpr ExceptionInfo gExceptionInfo[] = {
    {"java.io.FileNotFoundException", 1, ENOENT},
    {"org.apache.hadoop.security.AccessControlException", 2, EACCES},
    {"org.apache.hadoop.fs.UnresolvedLinkException", 4, ENOLINK},
    {"org.apache.hadoop.fs.ParentNotDirectoryException", 8, ENOTDIR},
    {"java.lang.IllegalArgumentException", 16, EINVAL},
    {"java.lang.OutOfMemoryError", 0, ENOMEM},
    {"org.apache.hadoop.hdfs.server.namenode.SafeModeException", 0, EROFS},
    {"org.apache.hadoop.fs.FileAlreadyExistsException", 0, EEXIST},
    {"org.apache.hadoop.hdfs.protocol.QuotaExceededException", 0, EDQUOT},
    {"java.lang.UnsupportedOperationException", 0, ENOTSUP},
    {"org.apache.hadoop.hdfs.server.namenode.LeaseExpiredException", 0, ESTALE},
};

// Rejects values outside the enum, which a C caller can pass as a plain integer. Building the
// error comes back through methodIdFromClass to this check, but with INSTANCE, so the recursion
// ends there.
jthrowable validateMethodType(JNIEnv* env, MethType methType) {
  if (methType == STATIC || methType == INSTANCE) return nullptr;
  return newRuntimeError(env, "validateMethodType(methType=%d): illegal method type.\n",
                         static_cast<int>(methType));
}

// The caller starts and ends `args`. `retval` may be null for a void method, as in
// hadoopConfSetStr; the other cases that make a call write through it. If an exception comes back,
// the contents of `retval` mean nothing.
jthrowable invokeMethodOnJclass(JNIEnv* env, jvalue* retval, MethType methType, jobject instObj,
                                jclass cls, const char* className, const char* methName,
                                const char* methSignature, va_list args) {
  jmethodID mid = nullptr;
  if (jthrowable exc =
          methodIdFromClass(cls, className, methName, methSignature, methType, env, &mid)) {
    return exc;
  }
  const char* const close = strchr(methSignature, ')');
  // The character after ')' is the return type: "(Ljava/lang/Throwable;)Ljava/lang/String;" gives
  // 'L' and "(Ljava/lang/String;Ljava/lang/String;)V" gives 'V'.
  const char returnType = close != nullptr ? close[1] : '\0';
  const bool isStatic = methType == STATIC;
  switch (returnType) {
    // Arrays are objects in JNI, so both share one call, and the result is a local reference that
    // the caller has to release.
    case 'L':
    case '[':
      retval->l = isStatic ? env->CallStaticObjectMethodV(cls, mid, args)
                           : env->CallObjectMethodV(instObj, mid, args);
      break;
    case 'Z':
      retval->z = isStatic ? env->CallStaticBooleanMethodV(cls, mid, args)
                           : env->CallBooleanMethodV(instObj, mid, args);
      break;
    case 'S':
      retval->s = isStatic ? env->CallStaticShortMethodV(cls, mid, args)
                           : env->CallShortMethodV(instObj, mid, args);
      break;
    case 'I':
      retval->i = isStatic ? env->CallStaticIntMethodV(cls, mid, args)
                           : env->CallIntMethodV(instObj, mid, args);
      break;
    case 'J':
      retval->j = isStatic ? env->CallStaticLongMethodV(cls, mid, args)
                           : env->CallLongMethodV(instObj, mid, args);
      break;
    case 'V':
      if (isStatic) {
        env->CallStaticVoidMethodV(cls, mid, args);
      } else {
        env->CallVoidMethodV(instObj, mid, args);
      }
      break;
    default:
      break;
  }
  // A throw shows up only as a pending exception, and most JNI functions must not be called while
  // one is pending, so it is collected right after the call.
  return getPendingExceptionAndClear(env);
}

jthrowable constructNewObjectOfJclass(JNIEnv* env, jobject* out, jclass cls, const char* className,
                                      const char* ctorSignature, va_list args) {
  jmethodID mid = nullptr;
  // JNI looks constructors up as instance methods under a special name, hence INSTANCE although no
  // object exists yet.
  if (jthrowable exc =
          methodIdFromClass(cls, className, "<init>", ctorSignature, INSTANCE, env, &mid)) {
    return exc;
  }
  jobject object = env->NewObjectV(cls, mid, args);
  if (object == nullptr) return getPendingExceptionAndClear(env);
  *out = object;
  return nullptr;
}

// The text of a static method of ExceptionUtils, or null.
char* getExceptionUtilString(JNIEnv* env, jthrowable exc, const char* methodName) {
  // Zeroed so that `result.l` is null if the call stores nothing; newCStr then yields a null text.
  jvalue result = {};
  // A failure here is dropped. Reporting it through printExceptionAndFree would lead back into
  // this function.
  if (jthrowable failed =
          invokeMethod(env, &result, STATIC, nullptr, JC_EXCEPTION_UTILS, methodName,
                       "(Ljava/lang/Throwable;)Ljava/lang/String;", exc)) {
    destroyLocalReference(env, failed);
    return nullptr;
  }
  char* text = nullptr;
  if (jthrowable failed = newCStr(env, static_cast<jstring>(result.l), &text)) {
    destroyLocalReference(env, failed);
    text = nullptr;
  }
  destroyLocalReference(env, result.l);
  return text;
}

}  // namespace

extern "C" {

// On a native thread that does not return to Java, local references pile up until they are deleted
// or the thread detaches. Null is accepted, so cleanup code can pass references that were never
// obtained.
void destroyLocalReference(JNIEnv* env, jobject jObject) {
  if (jObject != nullptr) env->DeleteLocalRef(jObject);
}

// A null C string becomes a null Java reference and counts as success. Otherwise `*out` is a new
// local reference for the caller to release.
jthrowable newJavaStr(JNIEnv* env, const char* str, jstring* out) {
  if (str == nullptr) {
    *out = nullptr;
    return nullptr;
  }
  jstring jstr = env->NewStringUTF(str);
  if (jstr == nullptr) return getPendingExceptionAndClear(env);
  *out = jstr;
  return nullptr;
}

jthrowable newCStr(JNIEnv* env, jstring jstr, char** out) {
  if (jstr == nullptr) {
    *out = nullptr;
    return nullptr;
  }
  const char* chars = env->GetStringUTFChars(jstr, nullptr);
  if (chars == nullptr) return getPendingExceptionAndClear(env);
  *out = strdup(chars);
  // The characters belong to the virtual machine and must go back to it, which is why the caller
  // gets a copy.
  env->ReleaseStringUTFChars(jstr, chars);
  return nullptr;
}

jthrowable methodIdFromClass(jclass cls, const char* className, const char* methName,
                             const char* methSignature, MethType methType, JNIEnv* env,
                             jmethodID* out) {
  if (jthrowable exc = validateMethodType(env, methType)) return exc;
  // JNI keeps separate lookups for static and instance methods, so the wrong kind fails even if
  // name and signature match. The failure leaves a pending exception, which is returned below. A
  // method ID is not a reference and needs no release.
  const jmethodID mid = methType == STATIC ? env->GetStaticMethodID(cls, methName, methSignature)
                                           : env->GetMethodID(cls, methName, methSignature);
  if (mid == nullptr) {
    fprintf(stderr, "could not find method %s from class %s with signature %s\n", methName,
            className, methSignature);
    return getPendingExceptionAndClear(env);
  }
  *out = mid;
  return nullptr;
}

jthrowable findClassAndInvokeMethod(JNIEnv* env, jvalue* retval, MethType methType, jobject instObj,
                                    const char* className, const char* methName,
                                    const char* methSignature, ...) {
  // Checked before the class lookup, so this return has no reference to release.
  if (jthrowable exc = validateMethodType(env, methType)) return exc;
  // FindClass wants slashes, as in "java/lang/RuntimeException", unlike the dotted names in the
  // exception table.
  jclass cls = env->FindClass(className);
  if (cls == nullptr) return getPendingExceptionAndClear(env);
  va_list args;
  va_start(args, methSignature);
  jthrowable exc = invokeMethodOnJclass(env, retval, methType, instObj, cls, className, methName,
                                        methSignature, args);
  va_end(args);
  // The exception and any object result are references of their own and outlive this one.
  destroyLocalReference(env, cls);
  return exc;
}

// Nothing checks the variadic arguments against the signature: the virtual machine reads them as
// it dictates, so a 'J' parameter must be passed as a jlong, not an int. The class comes from the
// cache and is shared, so it is not released here.
jthrowable invokeMethod(JNIEnv* env, jvalue* retval, MethType methType, jobject instObj,
                        CachedJavaClass cachedJavaClass, const char* methName,
                        const char* methSignature, ...) {
  va_list args;
  va_start(args, methSignature);
  jthrowable exc =
      invokeMethodOnJclass(env, retval, methType, instObj, getJclass(cachedJavaClass),
                           getClassName(cachedJavaClass), methName, methSignature, args);
  va_end(args);
  return exc;
}

jthrowable constructNewObjectOfClass(JNIEnv* env, jobject* out, const char* className,
                                     const char* ctorSignature, ...) {
  jclass cls = env->FindClass(className);
  if (cls == nullptr) return getPendingExceptionAndClear(env);
  va_list args;
  va_start(args, ctorSignature);
  jthrowable exc = constructNewObjectOfJclass(env, out, cls, className, ctorSignature, args);
  va_end(args);
  destroyLocalReference(env, cls);
  return exc;
}

jthrowable constructNewObjectOfCachedClass(JNIEnv* env, jobject* out,
                                           CachedJavaClass cachedJavaClass,
                                           const char* ctorSignature, ...) {
  va_list args;
  va_start(args, ctorSignature);
  jthrowable exc = constructNewObjectOfJclass(env, out, getJclass(cachedJavaClass),
                                              getClassName(cachedJavaClass), ctorSignature, args);
  va_end(args);
  return exc;
}

// Asks the object's class for its name by calling Class.getName on it. All paths meet at the
// cleanup at the end, which relies on the locals starting as null. `*name` is written only once a
// copy exists, so callers should set it to null beforehand.
jthrowable classNameOfObject(jobject jobj, JNIEnv* env, char** name) {
  jclass cls = nullptr, clsClass = nullptr;
  jstring jstr = nullptr;
  const char* chars = nullptr;
  jthrowable exc = nullptr;
  jmethodID mid = nullptr;
  char* copy = nullptr;
  if ((cls = env->GetObjectClass(jobj)) == nullptr ||
      (clsClass = env->FindClass("java/lang/Class")) == nullptr ||
      (mid = env->GetMethodID(clsClass, "getName", "()Ljava/lang/String;")) == nullptr) {
    exc = getPendingExceptionAndClear(env);
  } else {
    jstr = static_cast<jstring>(env->CallObjectMethod(cls, mid));
    if ((exc = getPendingExceptionAndClear(env)) == nullptr) {
      if (jstr == nullptr || (chars = env->GetStringUTFChars(jstr, nullptr)) == nullptr) {
        exc = getPendingExceptionAndClear(env);
      } else if ((copy = strdup(chars)) == nullptr) {
        exc = newRuntimeError(env, "classNameOfObject: out of memory");
      } else {
        *name = copy;
      }
    }
  }
  if (chars != nullptr) env->ReleaseStringUTFChars(jstr, chars);
  destroyLocalReference(env, jstr);
  destroyLocalReference(env, clsClass);
  destroyLocalReference(env, cls);
  return exc;
}

// Instances of subclasses count too, and so does a null `obj`, which JNI treats as an instance of
// any class.
int javaObjectIsOfClass(JNIEnv* env, jobject obj, const char* name) {
  jclass cls = env->FindClass(name);
  if (cls == nullptr) {
    printPendingExceptionAndFree(env, 0, "javaObjectIsOfClass(%s)", name);
    return -1;
  }
  const int is = env->IsInstanceOf(obj, cls) ? 1 : 0;
  destroyLocalReference(env, cls);
  return is;
}

jthrowable hadoopConfSetStr(JNIEnv* env, jobject jConfiguration, const char* key,
                            const char* value) {
  jstring jkey = nullptr, jvalue_ = nullptr;
  jthrowable exc = newJavaStr(env, key, &jkey);
  // Each step runs only if the one before succeeded, since a later call would overwrite `exc`.
  // Both strings are released whatever the outcome.
  if (exc == nullptr) exc = newJavaStr(env, value, &jvalue_);
  if (exc == nullptr) {
    exc = invokeMethod(env, nullptr, INSTANCE, jConfiguration, JC_CONFIGURATION, "set",
                       "(Ljava/lang/String;Ljava/lang/String;)V", jkey, jvalue_);
  }
  destroyLocalReference(env, jkey);
  destroyLocalReference(env, jvalue_);
  return exc;
}

// An enum constant is a static field whose type is the enum itself, so the descriptor is built
// from the class name: "a/B" becomes "La/B;".
jthrowable fetchEnumInstance(JNIEnv* env, const char* className, const char* valueName,
                             jobject* out) {
  jclass cls = env->FindClass(className);
  if (cls == nullptr) return getPendingExceptionAndClear(env);
  char descriptor[256];
  const int length = snprintf(descriptor, sizeof descriptor, "L%s;", className);
  jthrowable exc = nullptr;
  // snprintf returns the length it needed, so 256 or more means the descriptor was cut. Names of
  // up to 253 characters fit, with 'L', ';' and the NUL.
  if (length < 0 || length >= static_cast<int>(sizeof descriptor)) {
    exc = newRuntimeError(env, "fetchEnum(%s, %s): class name too long.", className, valueName);
  } else {
    const jfieldID field = env->GetStaticFieldID(cls, valueName, descriptor);
    jobject value = field != nullptr ? env->GetStaticObjectField(cls, field) : nullptr;
    if (value == nullptr) {
      exc = getPendingExceptionAndClear(env);
    } else {
      *out = value;
    }
  }
  destroyLocalReference(env, cls);
  return exc;
}

jthrowable getPendingExceptionAndClear(JNIEnv* env) {
  // The reference must be fetched before the clear, after which the environment no longer knows
  // the exception. It stays valid afterwards.
  jthrowable exc = env->ExceptionOccurred();
  if (exc != nullptr) env->ExceptionClear();
  return exc;
}

jthrowable newRuntimeError(JNIEnv* env, const char* fmt, ...) {
  char message[512];
  va_list args;
  va_start(args, fmt);
  // Longer messages are cut to 511 bytes.
  vsnprintf(message, sizeof message, fmt, args);
  va_end(args);
  jstring jmessage = nullptr;
  // If the error cannot be built, the exception that got in the way is returned in its place.
  if (jthrowable exc = newJavaStr(env, message, &jmessage)) return exc;
  jobject error = nullptr;
  jthrowable exc = constructNewObjectOfClass(env, &error, "java/lang/RuntimeException",
                                             "(Ljava/lang/String;)V", jmessage);
  destroyLocalReference(env, jmessage);
  return exc != nullptr ? exc : static_cast<jthrowable>(error);
}

void getExceptionInfo(const char* excName, int noPrintFlags, int* excErrno, int* shouldPrint) {
  for (const ExceptionInfo& info : gExceptionInfo) {
    // `excName` is searched for inside the table's name, not the reverse, and the first match
    // wins: "FileNotFoundException" gives ENOENT.
    if (strstr(info.name, excName) != nullptr) {
      *excErrno = info.excErrno;
      *shouldPrint = (info.noPrintFlag & noPrintFlags) == 0;
      return;
    }
  }
  *excErrno = ERR_INTERNAL;
  *shouldPrint = 1;
}

// Expects a non-null `exc` and no other exception pending, since it makes JNI calls itself. `fmt`
// needs no newline, as " error:" is appended.
int printExceptionAndFreeV(JNIEnv* env, jthrowable exc, int noPrintFlags, const char* fmt,
                           va_list ap) {
  char* className = nullptr;
  if (jthrowable failed = classNameOfObject(exc, env, &className)) {
    fprintf(stderr, "PrintExceptionAndFree: error determining class name of exception.\n");
    destroyLocalReference(env, failed);
    className = nullptr;
  }
  const char* const name = className != nullptr ? className : "(unknown)";
  int excErrno = ERR_INTERNAL;
  bool print = true;
  for (const ExceptionInfo& info : gExceptionInfo) {
    // Unlike getExceptionInfo, this needs the whole name, so a subclass of a listed exception gets
    // ERR_INTERNAL, and so does "(unknown)".
    if (strcmp(info.name, name) == 0) {
      excErrno = info.excErrno;
      // With a mask of 3, flags 1 and 2 are silenced, while flag 4 still prints because 4 & 3 is
      // 0.
      print = (info.noPrintFlag & noPrintFlags) == 0;
      break;
    }
  }
  // Both texts are fetched even when printing is silenced, because they are recorded for the
  // thread below. They must be taken before `exc` is released.
  char* const rootCause = getExceptionUtilString(env, exc, "getRootCauseMessage");
  char* const stackTrace = getExceptionUtilString(env, exc, "getStackTrace");
  if (print) {
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, " error:\n");
    if (rootCause != nullptr) {
      fputs(rootCause, stderr);
    } else {
      fprintf(stderr, "(unable to get root cause for %s)\n", name);
    }
    if (stackTrace != nullptr) {
      fputs(stackTrace, stderr);
    } else {
      fprintf(stderr, "(unable to get stack trace for %s)\n", name);
    }
  }
  // After the report: without a thread state the texts are released at once.
  setTLSExceptionStrings(rootCause, stackTrace);
  destroyLocalReference(env, exc);
  // `name` may point into this buffer, so it is freed after the last message.
  free(className);
  return excErrno;
}

int printExceptionAndFree(JNIEnv* env, jthrowable exc, int noPrintFlags, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int err = printExceptionAndFreeV(env, exc, noPrintFlags, fmt, ap);
  va_end(ap);
  return err;
}

int printPendingExceptionAndFree(JNIEnv* env, int noPrintFlags, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  jthrowable exc = env->ExceptionOccurred();
  int err = 0;
  // In this case the thread's recorded texts stay as they were, and the result is 0.
  if (exc == nullptr) {
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, " error: (no exception)");
  } else {
    // Cleared first, because the report calls Java to get the class name and the texts.
    env->ExceptionClear();
    err = printExceptionAndFreeV(env, exc, noPrintFlags, fmt, ap);
  }
  va_end(ap);
  return err;
}

}  // extern "C"
