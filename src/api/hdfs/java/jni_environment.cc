// The calling thread's Java environment, its small state, and the cache of Java classes.
#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/hdfs/java/jni_helpers.h"
#include "base/new_fd.h"

namespace {

pthread_mutex_t jvmMutex;  // Recursive: an exception reported under it records its texts.
pthread_mutexattr_t jvmMutexAttr;
// Guards the filling of the class table, separately from jvmMutex; getJNIEnv lets go of jvmMutex
// before it takes this one.
pthread_mutex_t jclassInitMutex = PTHREAD_MUTEX_INITIALIZER;

// Runs when the library is loaded. The recursive type has to be set through an attribute, which
// PTHREAD_MUTEX_INITIALIZER does not do.
__attribute__((constructor)) void init() {
  pthread_mutexattr_init(&jvmMutexAttr);
  pthread_mutexattr_settype(&jvmMutexAttr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&jvmMutex, &jvmMutexAttr);
}

// A shortcut to the state that is also stored under gTlsKey. The shortcut makes repeated calls
// cheap, while the key gets the state released when the thread ends. Whoever releases a state
// early must clear both, as ForgetThreadState does.
thread_local ThreadLocalState* quickTlsEnv = nullptr;
pthread_key_t gTlsKey;
bool gTlsKeyInitialized = false;  // Guarded by jvmMutex.

struct javaClassAndName {
  jclass javaClass;
  const char* className;
};

// CachedJavaClass is the index into this table, so the order here must match that of the
// enumerators, and a new class needs an entry in both places.
javaClassAndName cachedJavaClasses[NUM_CACHED_CLASSES] = {
    {nullptr, "org/apache/hadoop/conf/Configuration"},
    {nullptr, "org/apache/hadoop/fs/Path"},
    {nullptr, "org/apache/hadoop/fs/FileSystem"},
    {nullptr, "org/apache/hadoop/fs/FsStatus"},
    {nullptr, "org/apache/hadoop/fs/FileUtil"},
    {nullptr, "org/apache/hadoop/fs/BlockLocation"},
    {nullptr, "org/apache/hadoop/hdfs/DFSHedgedReadMetrics"},
    {nullptr, "org/apache/hadoop/hdfs/DistributedFileSystem"},
    {nullptr, "org/apache/hadoop/fs/FSDataInputStream"},
    {nullptr, "org/apache/hadoop/fs/FSDataOutputStream"},
    {nullptr, "org/apache/hadoop/fs/FileStatus"},
    {nullptr, "org/apache/hadoop/fs/permission/FsPermission"},
    {nullptr, "org/apache/hadoop/hdfs/ReadStatistics"},
    {nullptr, "org/apache/hadoop/hdfs/client/HdfsDataInputStream"},
    {nullptr, "org/apache/hadoop/fs/FutureDataInputStreamBuilder"},
    {nullptr, "org/apache/hadoop/net/unix/DomainSocket"},
    {nullptr, "java/net/URI"},
    {nullptr, "java/nio/ByteBuffer"},
    {nullptr, "java/util/EnumSet"},
    {nullptr, "org/apache/commons/lang3/exception/ExceptionUtils"},
    {nullptr, "java/util/concurrent/CompletableFuture"},
};
bool jclassesInitialized = false;  // Guarded by jclassInitMutex until set.

// The entries of DIR/* that end in ".jar" or ".JAR", each followed by ':'. The count of bytes, or
// -1; 0 keeps the token as it is.
int wildcard_expandPath(char* token, char* out) {
  const size_t length = strlen(token);
  token[length - 1] = '.';
  DIR* const dir = vekt::fs::OpenDirAboveStdio(token);
  if (dir == nullptr) {
    // A directory that is missing, closed to us or not a directory is no error for a class path;
    // the entry is then kept as written.
    if (errno == ENOENT || errno == EACCES || errno == ENOTDIR) return 0;
    fprintf(stderr, "wildcard_expandPath: on opendir %s: %s\n", token, strerror(errno));
    return -1;
  }
  const size_t prefix = length - 1;  // The directory and its slash.
  int total = 0;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it
  // must be 0 before the loop.
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    const size_t name = strlen(entry->d_name);
    // Names shorter than four characters are passed over first, because the comparison would
    // otherwise start before the name.
    if (name < 4 || (strcmp(entry->d_name + name - 4, ".jar") != 0 &&
                     strcmp(entry->d_name + name - 4, ".JAR") != 0)) {
      continue;
    }
    // A null `out` only counts; otherwise each entry is appended after the text already there.
    if (out != nullptr) {
      char* const at = out + strlen(out);
      memcpy(at, token, prefix);
      memcpy(at + prefix, entry->d_name, name);
      at[prefix + name] = ':';
      at[prefix + name + 1] = '\0';
    }
    // The added 1 is the colon: "a.jar" in "/lib/" counts 5 + 5 + 1 = 11.
    total += static_cast<int>(prefix + name + 1);
  }
  if (errno != 0) {
    fprintf(stderr, "wildcard_expandPath: on readdir %s: %s\n", token, strerror(errno));
    if (closedir(dir) != 0) {
      fprintf(stderr, "wildcard_expandPath: on closedir %s: %s\n", token, strerror(errno));
    }
    return -1;
  }
  if (closedir(dir) != 0) {
    fprintf(stderr, "wildcard_expandPath: on closedir %s: %s\n", token, strerror(errno));
  }
  return total;
}

// Makes a first pass over CLASSPATH to count and a second to write, both through
// getClassPath_helper. The result is a new string that the caller frees, or null if the variable
// is not set or a pass fails.
char* getClassPath() {
  const char* const classpath = getenv("CLASSPATH");
  if (classpath == nullptr) return nullptr;
  const int length = getClassPath_helper(classpath, nullptr);
  if (length < 0) return nullptr;
  // The count has one colon per entry, the last included, so an unexpanded path counts one more
  // than its length: "/a:/b" has 5 characters and counts 6. In that case, and for an empty path, a
  // plain copy does.
  if (length == 0 || static_cast<size_t>(length - 1) == strlen(classpath)) return strdup(classpath);
  char* const expanded = static_cast<char*>(calloc(length, 1));
  if (expanded == nullptr) {
    fprintf(stderr, "getClassPath: failed calloc: %s\n", strerror(errno));
    return nullptr;
  }
  const int written = getClassPath_helper(classpath, expanded);
  if (written != length) {
    if (written >= 0) {
      fprintf(stderr, "Expected classpath expansion length to be %zu but instead got %zu\n",
              static_cast<size_t>(length), static_cast<size_t>(written));
    }
    free(expanded);
    return nullptr;
  }
  return expanded;
}

// Creates a virtual machine, or attaches to the one that the process has. Under jvmMutex.
JNIEnv* getGlobalJNIEnv() {
  JavaVM* vm = nullptr;
  jsize count = 0;
  // The definition further down answers JNI_ERR, so a call that binds to it ends here with null.
  if (const jint rv = JNI_GetCreatedJavaVMs(&vm, 1, &count); rv != 0) {
    fprintf(stderr, "JNI_GetCreatedJavaVMs failed with error: %d\n", rv);
    return nullptr;
  }
  JNIEnv* env = nullptr;
  // A machine that already runs has its class path and options fixed, so the thread only attaches
  // and the environment variables are not read.
  if (count > 0) {
    if (const jint rv = vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr); rv != 0) {
      fprintf(stderr, "Call to AttachCurrentThread failed with error: %d\n", rv);
      return nullptr;
    }
    return env;
  }
  char* const classpath = getClassPath();
  if (classpath == nullptr) {
    fprintf(stderr, "Environment variable CLASSPATH not set!\n");
    return nullptr;
  }
  static constexpr char kOption[] = "-Djava.class.path=";
  // sizeof counts the terminator of kOption, so the sum is exact: for "/a.jar" it is 19 + 6 = 25
  // bytes.
  char* const option = static_cast<char*>(malloc(sizeof kOption + strlen(classpath)));
  if (option != nullptr) sprintf(option, "%s%s", kOption, classpath);
  free(classpath);
  if (option == nullptr) return nullptr;

  const char* const extra = getenv("LIBHDFS_OPTS");
  char* words = extra != nullptr ? strdup(extra) : nullptr;
  // The class path always takes the first slot, so the count starts at 1.
  int numOptions = 1;
  if (extra != nullptr && words == nullptr) {
    free(option);
    return nullptr;
  }
  // strtok_r overwrites the text it splits, so this pass over LIBHDFS_OPTS only counts, and the
  // pass that fills the options works on a fresh copy.
  for (char *save = nullptr, *word = words ? strtok_r(words, " ", &save) : nullptr; word;
       word = strtok_r(nullptr, " ", &save)) {
    ++numOptions;
  }
  free(words);
  auto* const options = static_cast<JavaVMOption*>(calloc(numOptions, sizeof(JavaVMOption)));
  if (options == nullptr) {
    fprintf(stderr, "Call to calloc failed\n");
    free(option);
    return nullptr;
  }
  options[0].optionString = option;
  words = extra != nullptr ? strdup(extra) : nullptr;
  int n = 1;
  for (char *save = nullptr, *word = words ? strtok_r(words, " ", &save) : nullptr;
       word && n < numOptions; word = strtok_r(nullptr, " ", &save)) {
    // The option points into `words`, so that copy must not be freed before the machine has been
    // created.
    options[n++].optionString = word;
  }
  JavaVMInitArgs args = {.version = JNI_VERSION_1_2,
                         .nOptions = n,
                         .options = options,
                         .ignoreUnrecognized = JNI_TRUE};
  const jint rv = JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&env), &args);
  free(words);
  free(option);
  free(options);
  if (rv != 0) {
    fprintf(stderr, "Call to JNI_CreateJavaVM failed with error: %d\n", rv);
    return nullptr;
  }
  // Done only by the call that created the machine; a thread that attaches returns earlier.
  if (jthrowable exc =
          findClassAndInvokeMethod(env, nullptr, STATIC, nullptr, "org/apache/hadoop/fs/FileSystem",
                                   "loadFileSystems", "()V")) {
    printExceptionAndFree(env, exc, 0, "FileSystem: loadFileSystems failed");
    return nullptr;
  }
  return env;
}

// The Java name and id of the calling thread, for a report; cut to the buffer.
void get_current_thread_id(JNIEnv* env, char* buffer, size_t size) {
  // Each step can fail separately, and the report then keeps what is known so far: "UNKNOWN"
  // without an id, "UNKNOWN:12" when only the text of thread 12 is missing.
  jvalue thread = {}, id = {}, text = {};
  const char* name = "UNKNOWN";
  const char* chars = nullptr;
  if (jthrowable exc = findClassAndInvokeMethod(env, &thread, STATIC, nullptr, "java/lang/Thread",
                                                "currentThread", "()Ljava/lang/Thread;")) {
    printExceptionAndFree(env, exc, 0, "get_current_thread_id: Thread#currentThread failed: ");
    snprintf(buffer, size, "%s", name);
  } else if (jthrowable exc = findClassAndInvokeMethod(env, &id, INSTANCE, thread.l,
                                                       "java/lang/Thread", "getId", "()J")) {
    printExceptionAndFree(env, exc, 0, "get_current_thread_id: Thread#getId failed: ");
    snprintf(buffer, size, "%s", name);
  } else if (jthrowable exc =
                 findClassAndInvokeMethod(env, &text, INSTANCE, thread.l, "java/lang/Thread",
                                          "toString", "()Ljava/lang/String;")) {
    printExceptionAndFree(env, exc, 0, "get_current_thread_id: Thread#toString failed: ");
    snprintf(buffer, size, "%s:%ld", name, static_cast<long>(id.j));
  } else if ((chars = env->GetStringUTFChars(static_cast<jstring>(text.l), nullptr)) == nullptr) {
    printPendingExceptionAndFree(env, 0, "get_current_thread_id: GetStringUTFChars failed: ");
    snprintf(buffer, size, "%s:%ld", name, static_cast<long>(id.j));
  } else {
    snprintf(buffer, size, "%s:%ld", chars, static_cast<long>(id.j));
    env->ReleaseStringUTFChars(static_cast<jstring>(text.l), chars);
  }
  destroyLocalReference(env, thread.l);
  destroyLocalReference(env, text.l);
  buffer[size - 1] = '\0';
}

// 0 once the key exists. Both exported users of the key may come first, from any thread; until
// then `gTlsKey` names no key of ours.
int CreateTlsKey() {
  // getJNIEnv comes through here with jvmMutex already held, so this second lock by the same
  // thread works only because the mutex is recursive.
  mutexLock(&jvmMutex);
  int err = 0;
  if (!gTlsKeyInitialized) {
    // With this destructor the state of a thread is released when the thread ends, if one is
    // stored by then.
    err = pthread_key_create(&gTlsKey, hdfsThreadDestructor);
    if (err != 0) {
      fprintf(stderr, "threadLocalStorageGet: pthread_key_create failed with error %d\n", err);
    }
    // After a failure the flag stays false, so the next call tries again.
    gTlsKeyInitialized = err == 0;
  }
  mutexUnlock(&jvmMutex);
  return err;
}

// Both ways to the state are cleared before it is released. Otherwise the next getJNIEnv would
// read freed memory, and the end of the thread would release the state a second time.
void ForgetThreadState(ThreadLocalState* state) {
  quickTlsEnv = nullptr;
  pthread_setspecific(gTlsKey, nullptr);
  hdfsThreadDestructor(state);
}

}  // namespace

extern "C" {

// The library's own invocation functions: it serves no virtual machine, and never takes over
// those of one that the process has loaded.
jint JNI_GetCreatedJavaVMs(JavaVM**, jsize, jsize*) {
  fputs("GetCreatedJavaVMs is called for C library\n", stderr);
  return JNI_ERR;
}

jint JNI_CreateJavaVM(JavaVM**, void**, void*) {
  fputs("CreateJavaVM is called for C library\n", stderr);
  return JNI_ERR;
}

// The first call on a thread creates its state, stores it under the key, obtains an environment
// and then makes sure the class table is filled; later calls return through quickTlsEnv. A failure
// to get the environment or the classes forgets the state again, so the next call starts from the
// beginning.
JNIEnv* getJNIEnv(void) {
  if (quickTlsEnv != nullptr) return quickTlsEnv->env;
  mutexLock(&jvmMutex);
  ThreadLocalState* state = nullptr;
  if (threadLocalStorageGet(&state) != 0) {
    mutexUnlock(&jvmMutex);
    return nullptr;
  }
  // Reached when the state was stored through threadLocalStorageSet from elsewhere, so the
  // shortcut is not set. The texts of the last exception are dropped on this path, and pointers to
  // them that were handed out earlier end here.
  if (state != nullptr) {
    mutexUnlock(&jvmMutex);
    free(state->lastExceptionRootCause);
    free(state->lastExceptionStackTrace);
    state->lastExceptionRootCause = state->lastExceptionStackTrace = nullptr;
    return state->env;
  }
  if ((state = threadLocalStorageCreate()) == nullptr) {
    mutexUnlock(&jvmMutex);
    fprintf(stderr, "getJNIEnv: Unable to create ThreadLocalState\n");
    return nullptr;
  }
  // After a failure the state has already been released by threadLocalStorageSet, so it must not
  // be touched or freed here.
  if (threadLocalStorageSet(state) != 0) {
    mutexUnlock(&jvmMutex);
    fprintf(stderr, "getJNIEnv: getGlobalJNIEnv failed\n");
    return nullptr;
  }
  // Set before the environment is known, so a nested getJNIEnv on this thread finds this state,
  // with a null environment, instead of creating another.
  quickTlsEnv = state;
  state->env = getGlobalJNIEnv();
  mutexUnlock(&jvmMutex);
  if (state->env == nullptr) {
    fprintf(stderr, "getJNIEnv: getGlobalJNIEnv failed\n");
    ForgetThreadState(state);
    return nullptr;
  }
  if (jthrowable exc = initCachedClasses(state->env)) {
    printExceptionAndFree(state->env, exc, 0, "initCachedClasses failed");
    fprintf(stderr, "getJNIEnv: getGlobalJNIEnv failed\n");
    ForgetThreadState(state);
    return nullptr;
  }
  return state->env;
}

// Zeroed memory matters here: a null environment tells hdfsThreadDestructor that there is nothing
// to detach, and null texts can be freed.
ThreadLocalState* threadLocalStorageCreate(void) {
  auto* const state = static_cast<ThreadLocalState*>(calloc(1, sizeof(ThreadLocalState)));
  if (state == nullptr) {
    fprintf(stderr, "threadLocalStorageCreate: OOM - Unable to allocate thread local state\n");
  }
  return state;
}

// A result of 0 means only that the key works; `state` is null if the thread has stored none.
int threadLocalStorageGet(ThreadLocalState** state) {
  if (const int err = CreateTlsKey()) return err;
  *state = static_cast<ThreadLocalState*>(pthread_getspecific(gTlsKey));
  return 0;
}

// Takes over the state in either case. On success it is released when the thread ends; on failure
// it is released here, and the caller's pointer is dead.
int threadLocalStorageSet(ThreadLocalState* state) {
  int err = CreateTlsKey();
  if (err == 0 && (err = pthread_setspecific(gTlsKey, state)) != 0) {
    fprintf(stderr, "threadLocalStorageSet: pthread_setspecific failed with error %d\n", err);
  }
  if (err != 0) hdfsThreadDestructor(state);
  return err;
}

// Runs when a thread ends, and directly when a state is given up early. `v` must not be null,
// which holds at the end of a thread because pthreads calls a destructor only for a value that is
// not null. A failed detach is reported, and the memory is freed all the same.
void hdfsThreadDestructor(void* v) {
  auto* const state = static_cast<ThreadLocalState*>(v);
  if (JNIEnv* const env = state->env) {
    JavaVM* vm = nullptr;
    if (const jint rv = env->GetJavaVM(&vm); rv != 0) {
      fprintf(stderr, "hdfsThreadDestructor: GetJavaVM failed with error %d\n", rv);
      if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
      }
    } else if (const jint detached = vm->DetachCurrentThread(); detached != 0) {
      // Finding the thread's name for the report takes more JNI calls, so a pending exception has
      // to be cleared first.
      if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
      }
      char name[256];
      get_current_thread_id(env, name, sizeof name);
      fprintf(stderr,
              "hdfsThreadDestructor: Unable to detach thread %s from the JVM. Error code: %d\n",
              name, detached);
    }
  }
  free(state->lastExceptionStackTrace);
  free(state->lastExceptionRootCause);
  free(state);
}

int mutexLock(mutex* m) {
  const int err = pthread_mutex_lock(m);
  if (err != 0) fprintf(stderr, "mutexLock: pthread_mutex_lock failed with error %d\n", err);
  return err;
}

int mutexUnlock(mutex* m) {
  const int err = pthread_mutex_unlock(m);
  if (err != 0) fprintf(stderr, "mutexUnlock: pthread_mutex_unlock failed with error %d\n", err);
  return err;
}

// Fills the class table once for the process, under the lock, so threads that arrive meanwhile
// wait and then find it done. An exception ends the work with the flag unset, and a later call
// starts over from the first entry. The caller owns the returned exception.
jthrowable initCachedClasses(JNIEnv* env) {
  mutexLock(&jclassInitMutex);
  if (jclassesInitialized) {
    mutexUnlock(&jclassInitMutex);
    return nullptr;
  }
  for (javaClassAndName& entry : cachedJavaClasses) {
    jclass local = env->FindClass(entry.className);
    // A local reference is valid only in the thread that made it, while the table serves all
    // threads.
    if (local != nullptr) entry.javaClass = static_cast<jclass>(env->NewGlobalRef(local));
    if (local == nullptr || entry.javaClass == nullptr) {
      jthrowable exc = getPendingExceptionAndClear(env);
      destroyLocalReference(env, local);
      if (exc != nullptr) {
        mutexUnlock(&jclassInitMutex);
        return exc;
      }
      // Without an exception to return, the entry is skipped and the rest are still tried, so a
      // class in the finished table can be null.
      continue;
    }
    destroyLocalReference(env, local);
  }
  jclassesInitialized = true;
  mutexUnlock(&jclassInitMutex);
  return nullptr;
}

// Null until initCachedClasses has found the class. The index is not checked, so it must be below
// NUM_CACHED_CLASSES.
jclass getJclass(CachedJavaClass cachedJavaClass) {
  return cachedJavaClasses[cachedJavaClass].javaClass;
}

const char* getClassName(CachedJavaClass cachedJavaClass) {
  return cachedJavaClasses[cachedJavaClass].className;
}

// The text still belongs to the thread's state, so the caller must not free it. It lasts until
// this thread records another exception or its state is released.
char* getLastTLSExceptionRootCause(void) {
  ThreadLocalState* state = nullptr;
  mutexLock(&jvmMutex);
  const int err = threadLocalStorageGet(&state);
  mutexUnlock(&jvmMutex);
  return err == 0 && state != nullptr ? state->lastExceptionRootCause : nullptr;
}

// The same ownership holds as for the root cause, since both texts are replaced together.
char* getLastTLSExceptionStackTrace(void) {
  ThreadLocalState* state = nullptr;
  mutexLock(&jvmMutex);
  const int err = threadLocalStorageGet(&state);
  mutexUnlock(&jvmMutex);
  return err == 0 && state != nullptr ? state->lastExceptionStackTrace : nullptr;
}

// Without a state the texts are released, so that nothing leaks.
void setTLSExceptionStrings(const char* rootCause, const char* stackTrace) {
  ThreadLocalState* state = nullptr;
  mutexLock(&jvmMutex);
  const int err = threadLocalStorageGet(&state);
  mutexUnlock(&jvmMutex);
  if (err != 0 || state == nullptr) {
    free(const_cast<char*>(rootCause));
    free(const_cast<char*>(stackTrace));
    return;
  }
  // The state takes over both new texts, which must come from malloc because they are released
  // with free. The old pair goes first, which ends pointers that the two getters gave out.
  free(state->lastExceptionRootCause);
  free(state->lastExceptionStackTrace);
  state->lastExceptionRootCause = const_cast<char*>(rootCause);
  state->lastExceptionStackTrace = const_cast<char*>(stackTrace);
}

int getClassPath_helper(const char* classpath, char* expanded) {
  char* const copy = strdup(classpath);
  if (copy == nullptr) {
    fprintf(stderr, "getClassPath_helper: failed strdup: %s\n", strerror(errno));
    return -1;
  }
  if (expanded != nullptr) expanded[0] = '\0';
  int total = 0;
  bool wrote = false;
  for (char *save = nullptr, *token = strtok_r(copy, ":", &save); token != nullptr;
       token = strtok_r(nullptr, ":", &save)) {
    const size_t length = strlen(token);
    // Only an entry that ends in a slash and a star is expanded; a lone "*" is too short and stays
    // as it is.
    if (length >= 2 && strcmp(token + length - 2, "/*") == 0) {
      const int count = wildcard_expandPath(token, expanded);
      if (count < 0) {
        free(copy);
        return -1;
      }
      if (count > 0) {
        total += count;
        wrote = true;
        continue;
      }
      // wildcard_expandPath left a dot where the star was, and the entry is to be kept as it was
      // given.
      token[length - 1] = '*';
    }
    total += static_cast<int>(length + 1);
    if (expanded != nullptr) {
      strcat(expanded, token);
      strcat(expanded, ":");
    }
    wrote = true;
  }
  // Removes the colon after the last entry. Without `wrote`, a path with no entries would index
  // one before the start of the string.
  if (expanded != nullptr && wrote) expanded[strlen(expanded) - 1] = '\0';
  free(copy);
  return total;
}

}  // extern "C"
