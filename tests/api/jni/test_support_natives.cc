// The natives of com.vekt.fs.jni.TestSupport. They are built into the library that the Java
// harness loads, together with the whole of the client library, so that both see one process.

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "proto/security.pb.h"
#include "tests/rpc/echo/echo_program.h"
#include "tests/rpc/echo/tickets.h"
#include "trace/gtrace.h"
#include "trace/trace.h"

using namespace vekt::fs;

namespace {

// A failure of one JNI function of one thread, as the machine's functions fail when memory runs
// out: an OutOfMemoryError pending and null returned. The thread's function table is a copy of
// the machine's (with its checks, under -Xcheck:jni) in which that one slot is replaced; the
// replacement forwards to the machine's function but for the one call that fails. Every other
// call, and those after the failure, run the machine's own, whose checks complain of a call made
// while the exception is still pending.
struct JniFailure {
  const JNINativeInterface_* machine = nullptr;
  JNINativeInterface_ table;
  jclass outOfMemory = nullptr;  // A global reference.
  int skip = 0;
  bool failed = false;
};

thread_local JniFailure* tFailure = nullptr;

bool FailsNow(JNIEnv* env) {
  JniFailure& failure = *tFailure;
  if (failure.failed || failure.skip-- > 0) return false;
  failure.failed = true;
  failure.machine->ThrowNew(env, failure.outOfMemory, "injected by the test");
  return true;
}

jstring FailingNewStringUTF(JNIEnv* env, const char* text) {
  return FailsNow(env) ? nullptr : tFailure->machine->NewStringUTF(env, text);
}
const char* FailingGetStringUTFChars(JNIEnv* env, jstring text, jboolean* isCopy) {
  return FailsNow(env) ? nullptr : tFailure->machine->GetStringUTFChars(env, text, isCopy);
}
jbyteArray FailingNewByteArray(JNIEnv* env, jsize length) {
  return FailsNow(env) ? nullptr : tFailure->machine->NewByteArray(env, length);
}
jbyte* FailingGetByteArrayElements(JNIEnv* env, jbyteArray array, jboolean* isCopy) {
  return FailsNow(env) ? nullptr : tFailure->machine->GetByteArrayElements(env, array, isCopy);
}
jint* FailingGetIntArrayElements(JNIEnv* env, jintArray array, jboolean* isCopy) {
  return FailsNow(env) ? nullptr : tFailure->machine->GetIntArrayElements(env, array, isCopy);
}

jobject FailingNewGlobalRef(JNIEnv* env, jobject object) {
  return FailsNow(env) ? nullptr : tFailure->machine->NewGlobalRef(env, object);
}

// False for a function that cannot be made to fail.
bool Replace(JNINativeInterface_& table, std::string_view function) {
  if (function == "NewStringUTF") {
    table.NewStringUTF = FailingNewStringUTF;
  } else if (function == "GetStringUTFChars") {
    table.GetStringUTFChars = FailingGetStringUTFChars;
  } else if (function == "NewByteArray") {
    table.NewByteArray = FailingNewByteArray;
  } else if (function == "GetByteArrayElements") {
    table.GetByteArrayElements = FailingGetByteArrayElements;
  } else if (function == "GetIntArrayElements") {
    table.GetIntArrayElements = FailingGetIntArrayElements;
  } else if (function == "NewGlobalRef") {
    table.NewGlobalRef = FailingNewGlobalRef;
  } else {
    return false;
  }
  return true;
}

// Reads of chosen fields through GetObjectField, by every thread of the process (the put buffers'
// flushers too), counted while the machine's function table holds the counting one.
struct FieldReads {
  jvmtiEnv* tools = nullptr;
  jniNativeInterface* machine = nullptr;  // The machine's table, copied by the tools.
  std::vector<jfieldID> fields;
  std::vector<std::atomic<int64_t>> counts;
};

// Never freed: a thread that read the counting table a moment before it was taken back may still
// be in it.
std::atomic<FieldReads*> gReads{nullptr};
std::atomic<bool> gCounting{false};

jobject CountingGetObjectField(JNIEnv* env, jobject object, jfieldID field) {
  FieldReads& reads = *gReads.load();
  for (size_t i = 0; i < reads.fields.size(); ++i) {
    if (reads.fields[i] == field) reads.counts[i].fetch_add(1);
  }
  return reads.machine->GetObjectField(env, object, field);
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_com_vekt_fs_jni_TestSupport_countReads(JNIEnv* env, jclass,
                                                                   jobjectArray jfields) {
  if (gCounting.load()) abort();  // Not stopped.
  JavaVM* vm = nullptr;
  auto* reads = new FieldReads;
  if (env->GetJavaVM(&vm) != JNI_OK ||
      vm->GetEnv(reinterpret_cast<void**>(&reads->tools), JVMTI_VERSION_1_2) != JNI_OK ||
      reads->tools->GetJNIFunctionTable(&reads->machine) != JVMTI_ERROR_NONE) {
    abort();
  }
  const jsize n = env->GetArrayLength(jfields);
  reads->counts = std::vector<std::atomic<int64_t>>(static_cast<size_t>(n));
  for (jsize i = 0; i < n; ++i) {
    jobject field = env->GetObjectArrayElement(jfields, i);
    reads->fields.push_back(env->FromReflectedField(field));
    env->DeleteLocalRef(field);
  }
  gReads.store(reads);
  gCounting.store(true);
  jniNativeInterface counting = *reads->machine;
  counting.GetObjectField = CountingGetObjectField;
  if (reads->tools->SetJNIFunctionTable(&counting) != JVMTI_ERROR_NONE) abort();
}

JNIEXPORT jlongArray JNICALL Java_com_vekt_fs_jni_TestSupport_stopCountingReads(JNIEnv* env,
                                                                                jclass) {
  if (!gCounting.exchange(false)) abort();  // Not counting.
  FieldReads* const reads = gReads.load();
  if (reads->tools->SetJNIFunctionTable(reads->machine) != JVMTI_ERROR_NONE) abort();
  std::vector<jlong> counts;
  for (const auto& count : reads->counts) counts.push_back(count.load());
  jlongArray result = env->NewLongArray(static_cast<jsize>(counts.size()));
  env->SetLongArrayRegion(result, 0, static_cast<jsize>(counts.size()), counts.data());
  return result;
}

JNIEXPORT void JNICALL Java_com_vekt_fs_jni_TestSupport_traceTableNatives(JNIEnv*, jclass) {
  GTrace::SetLevel(Module::JniCommon, TraceLevel::Debug);
}

JNIEXPORT void JNICALL Java_com_vekt_fs_jni_TestSupport_failJni(JNIEnv* env, jclass,
                                                                jstring jfunction, jint skip) {
  if (tFailure != nullptr) abort();  // Not restored.
  const char* const function = env->GetStringUTFChars(jfunction, nullptr);
  if (function == nullptr) abort();
  auto* failure = new JniFailure;
  failure->machine = env->functions;
  failure->table = *env->functions;
  const bool known = Replace(failure->table, function);
  env->ReleaseStringUTFChars(jfunction, function);
  if (!known) abort();
  jclass local = env->FindClass("java/lang/OutOfMemoryError");
  if (local == nullptr) abort();
  failure->outOfMemory = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  failure->skip = skip;
  tFailure = failure;
  env->functions = &failure->table;
}

JNIEXPORT jboolean JNICALL Java_com_vekt_fs_jni_TestSupport_restoreJni(JNIEnv* env, jclass) {
  JniFailure* const failure = tFailure;
  if (failure == nullptr) abort();
  env->functions = failure->machine;
  tFailure = nullptr;
  env->DeleteGlobalRef(failure->outOfMemory);
  const bool failed = failure->failed;
  delete failure;
  return failed ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT void JNICALL Java_com_vekt_fs_jni_TestSupport_joinSecureCluster(JNIEnv*, jclass) {
  JoinSecureCluster(/*withServerKey=*/true);
}

JNIEXPORT void JNICALL Java_com_vekt_fs_jni_TestSupport_useTicket(JNIEnv*, jclass, jint uid,
                                                                  jboolean forged) {
  TicketAndKey ticket = MakeTicket(static_cast<uint32_t>(uid));
  if (forged) ticket.mutable_encryptedticket()->back() ^= 1;
  UseTicket(ticket);
}

JNIEXPORT jlong JNICALL Java_com_vekt_fs_jni_TestSupport_allocate(JNIEnv*, jclass, jint size) {
  return static_cast<jlong>(reinterpret_cast<uintptr_t>(calloc(static_cast<size_t>(size), 1)));
}

JNIEXPORT jlong JNICALL Java_com_vekt_fs_jni_TestSupport_readLong(JNIEnv*, jclass, jlong address) {
  uint64_t word;
  std::memcpy(&word, reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), sizeof(word));
  return static_cast<jlong>(word);
}

JNIEXPORT void JNICALL Java_com_vekt_fs_jni_TestSupport_printTrace(JNIEnv*, jclass) {
  GT().Dump();
  GT().FlushOutput();
}

}  // extern "C"
