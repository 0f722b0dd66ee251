// Hands the Java helpers of the library the environment of a real virtual machine, and prints one
// line for each thing that it tries. The class path is the first argument.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "api/hdfs/java/jni_helpers.h"
#include "tests/api/hdfs/java_machine.h"

namespace {

// The errno of an exception made in Java, reported with these flags.
int ErrnoOf(JNIEnv* env, const char* className, int noPrintFlags) {
  jstring message = nullptr;
  if (newJavaStr(env, "made by the test", &message) != nullptr) return -1;
  jobject exc = nullptr;
  if (constructNewObjectOfClass(env, &exc, className, "(Ljava/lang/String;)V", message) !=
      nullptr) {
    return -1;
  }
  destroyLocalReference(env, message);
  fprintf(stderr, "[report of %s]", className);
  const int err =
      printExceptionAndFree(env, static_cast<jthrowable>(exc), noPrintFlags, "probe %s", className);
  fprintf(stderr, "[end]\n");
  return err;
}

std::string TextOf(JNIEnv* env, jthrowable exc) {
  if (exc == nullptr) return "none";
  jvalue message = {};
  if (findClassAndInvokeMethod(env, &message, INSTANCE, exc, "java/lang/Throwable", "getMessage",
                               "()Ljava/lang/String;") != nullptr) {
    return "?";
  }
  char* text = nullptr;
  if (newCStr(env, static_cast<jstring>(message.l), &text) != nullptr || text == nullptr) {
    return "?";
  }
  std::string result = text;
  free(text);
  destroyLocalReference(env, message.l);
  destroyLocalReference(env, exc);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  setvbuf(stdout, nullptr, _IONBF, 0);  // In order with the library's reports on stderr.
  JNIEnv* const env = vekt::test::StartJavaMachine(argv[1]);
  if (env == nullptr) {
    puts("no virtual machine");
    return 1;
  }
  printf("classes cached: %s\n", initCachedClasses(env) == nullptr ? "yes" : "no");
  printf("again: %s\n", initCachedClasses(env) == nullptr ? "yes" : "no");

  jvalue sum = {};
  jthrowable exc =
      findClassAndInvokeMethod(env, &sum, STATIC, nullptr, "Probe", "add", "(II)I", 40, 2);
  printf("static int: %d %s\n", sum.i, TextOf(env, exc).c_str());
  jobject probe = nullptr;
  exc = constructNewObjectOfClass(env, &probe, "Probe", "()V");
  jvalue wide = {}, narrow = {}, odd = {};
  if (exc == nullptr)
    exc = findClassAndInvokeMethod(env, &wide, STATIC, nullptr, "Probe", "wide", "()J");
  if (exc == nullptr) {
    exc = findClassAndInvokeMethod(env, &narrow, STATIC, nullptr, "Probe", "narrow", "()S");
  }
  if (exc == nullptr)
    exc = findClassAndInvokeMethod(env, &odd, INSTANCE, probe, "Probe", "odd", "(I)Z", 7);
  printf("long, short, boolean: %lld %d %d %s\n", static_cast<long long>(wide.j), narrow.s, odd.z,
         TextOf(env, exc).c_str());
  destroyLocalReference(env, probe);
  exc = findClassAndInvokeMethod(env, nullptr, STATIC, nullptr, "Probe", "missing", "()V");
  printf("missing method: %s\n", TextOf(env, exc).c_str());
  jvalue untouched = {.d = 1.5};
  exc = findClassAndInvokeMethod(env, &untouched, STATIC, nullptr, "Probe", "half", "(D)D", 8.0);
  printf("double: %g %s\n", untouched.d, TextOf(env, exc).c_str());
  exc = findClassAndInvokeMethod(env, &sum, static_cast<MethType>(2), nullptr, "NoSuchClass", "f",
                                 "()V");
  printf("method type 2: %s\n", TextOf(env, exc).c_str());
  exc = findClassAndInvokeMethod(env, nullptr, STATIC, nullptr, "Probe", "fail", "()V");
  char* name = nullptr;
  if (exc != nullptr && classNameOfObject(exc, env, &name) == nullptr) {
    printf("thrown: %s\n", name);
    free(name);
  }
  printf("thrown errno: %d\n", printExceptionAndFree(env, exc, 0, "calling Probe.fail"));

  jobject configuration = nullptr;
  exc = constructNewObjectOfCachedClass(env, &configuration, JC_CONFIGURATION, "()V");
  printf("configuration: %s\n", TextOf(env, exc).c_str());
  exc = hadoopConfSetStr(env, configuration, "k", "v");
  jstring key = nullptr;
  (void)newJavaStr(env, "k", &key);
  jvalue value = {};
  if (exc == nullptr) {
    exc = invokeMethod(env, &value, INSTANCE, configuration, JC_CONFIGURATION, "get",
                       "(Ljava/lang/String;)Ljava/lang/String;", key);
  }
  char* text = nullptr;
  if (exc == nullptr) exc = newCStr(env, static_cast<jstring>(value.l), &text);
  printf("set and get: %s %s\n", text != nullptr ? text : "(null)", TextOf(env, exc).c_str());
  free(text);
  printf("is a configuration: %d %d\n",
         javaObjectIsOfClass(env, configuration, "org/apache/hadoop/conf/Configuration"),
         javaObjectIsOfClass(env, configuration, "java/lang/String"));
  printf("unknown class: %d\n", javaObjectIsOfClass(env, configuration, "no/Such"));

  jobject seconds = nullptr;
  exc = fetchEnumInstance(env, "java/util/concurrent/TimeUnit", "SECONDS", &seconds);
  printf("enum: %s %s\n", seconds != nullptr ? "found" : "missing", TextOf(env, exc).c_str());
  exc = fetchEnumInstance(env, "java/util/concurrent/TimeUnit", "FORTNIGHTS", &seconds);
  printf("missing constant: %s\n", TextOf(env, exc).c_str());
  // The field descriptor of the constant has room for a class name of 253 characters.
  for (const size_t length : {253, 254}) {
    const std::string longName = std::string(120, 'p') + "/" + std::string(120, 'q') + "/Long" +
                                 std::string(length - 246, 'x');
    jobject one = nullptr;
    exc = fetchEnumInstance(env, longName.c_str(), "ONE", &one);
    const std::string message = TextOf(env, exc);
    printf("enum named in %zu characters: %s %s\n", longName.size(),
           one != nullptr ? "found" : "missing",
           message == "fetchEnum(" + longName + ", ONE): class name too long." ? "too long"
                                                                               : message.c_str());
    destroyLocalReference(env, one);
  }

  printf("not found: %d\n", ErrnoOf(env, "java/io/FileNotFoundException", 0));
  printf("not found, silenced: %d\n", ErrnoOf(env, "java/io/FileNotFoundException", 1));
  printf("unlisted, silenced: %d\n", ErrnoOf(env, "java/io/IOException", -1));
  printf("illegal argument: %d\n", ErrnoOf(env, "java/lang/IllegalArgumentException", 0));
  int err = 0, print = 0;
  getExceptionInfo("FileNotFoundException", 1, &err, &print);
  printf("short name: %d %d\n", err, print);
  getExceptionInfo("", 0, &err, &print);
  printf("empty name: %d %d\n", err, print);
  getExceptionInfo("java.io.IOException", -1, &err, &print);
  printf("unlisted name: %d %d\n", err, print);
  printf("nothing pending: %d\n", printPendingExceptionAndFree(env, 0, "idle"));

  // A thread's state detaches it from the machine as the thread ends.
  JavaVM* vm = nullptr;
  env->GetJavaVM(&vm);
  std::thread([vm] {
    JNIEnv* own = nullptr;
    if (vm->AttachCurrentThread(reinterpret_cast<void**>(&own), nullptr) != 0) return;
    ThreadLocalState* const state = threadLocalStorageCreate();
    state->env = own;
    hdfsThreadDestructor(state);
    void* after = nullptr;
    printf("\ndetached: %s\n", vm->GetEnv(&after, JNI_VERSION_1_8) == JNI_EDETACHED ? "yes" : "no");
  }).join();
  // The library asks only its own invocation functions, even with a machine in the process.
  printf("environment: %s\n", getJNIEnv() == nullptr ? "none" : "found");
  printf("environment again: %s\n", getJNIEnv() == nullptr ? "none" : "found");
  return 0;
}
