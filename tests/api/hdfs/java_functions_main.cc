// Runs the members of the C file API that a Java virtual machine serves, as a Java process that
// hands the library its environment would, and prints one line for each thing that it tries. The
// Java streams read a file of the cluster through this program's own native read; the bytes that
// each kind of read returned go to files in OUTPUT_DIR, for the test to compare.
//
//   hdfs_java_functions CLASSPATH PATH OUTPUT_DIR
#include <fcntl.h>
#include <vekt/hdfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <iterator>
#include <string>
#include <vector>

#include "api/common/handles.h"
#include "api/hdfs/java/jni_helpers.h"
#include "tests/api/hdfs/java_machine.h"

namespace {

struct NativeFile {
  hdfsFS fs;
  hdfsFile file;
};

// The native read of the stand-in stream.
jint ReadNative(JNIEnv* env, jclass, jlong handle, jobject into, jint offset, jint length) {
  const auto* const native = reinterpret_cast<const NativeFile*>(handle);
  auto* const base = static_cast<char*>(env->GetDirectBufferAddress(into));
  const tSize n = hdfsRead(native->fs, native->file, base + offset, length);
  if (n < 0) {
    const std::string message = "read failed with errno " + std::to_string(errno);
    env->ThrowNew(env->FindClass("java/io/IOException"), message.c_str());
    return 0;
  }
  return n;
}

jobject StreamOf(hdfsFile file) { return static_cast<jobject>(static_cast<void*>(file->file)); }

// The record of a file whose stream is a Java one, as a Java process has it.
hdfsFile_internal JavaFile(JNIEnv* env, NativeFile* native, bool direct) {
  jobject stream = nullptr;
  if (jthrowable exc = constructNewObjectOfCachedClass(env, &stream, JC_FS_DATA_INPUT_STREAM,
                                                       "(JZ)V", reinterpret_cast<jlong>(native),
                                                       static_cast<jboolean>(direct))) {
    printExceptionAndFree(env, exc, 0, "new stream");
  }
  hdfsFile_internal record;
  record.file = static_cast<vekt::fs::InodePlus*>(static_cast<void*>(env->NewGlobalRef(stream)));
  record.type = INPUT_STREAM;
  destroyLocalReference(env, stream);
  return record;
}

int LentBuffers(JNIEnv* env, hdfsFile file) {
  jvalue count = {.i = -1};
  if (jthrowable exc = invokeMethod(env, &count, INSTANCE, StreamOf(file), JC_FS_DATA_INPUT_STREAM,
                                    "lentBuffers", "()I")) {
    printExceptionAndFree(env, exc, 0, "lentBuffers");
  }
  return count.i;
}

// What a zero-copy read that should fail gave.
void ExpectNoBuffer(const char* what, hdfsFile file, hadoopRzOptions* opts, int32_t maxLength) {
  errno = 0;
  hadoopRzBuffer* const buffer = hadoopReadZero(file, opts, maxLength);
  printf("%s: %s, errno %d\n", what, buffer == nullptr ? "none" : "a buffer", errno);
  if (buffer != nullptr) hadoopRzBufferFree(file, buffer);
}

// Reads `file` to its end, in pieces of several sizes, holding up to three buffers at once, and
// writes what they held to `path` as each is given back.
void ReadToTheEnd(JNIEnv* env, const char* what, hdfsFile file, hadoopRzOptions* opts,
                  const std::string& path) {
  static constexpr int32_t kLengths[] = {1, 4093, 1 << 20, 65536, 100003};
  FILE* const output = fopen(path.c_str(), "w");
  std::deque<hadoopRzBuffer*> held;
  const auto giveBack = [&] {
    fwrite(hadoopRzBufferGet(held.front()), 1, hadoopRzBufferLength(held.front()), output);
    hadoopRzBufferFree(file, held.front());
    held.pop_front();
  };
  long bytes = 0;
  int mostLent = 0;
  bool sizesFit = true;
  for (int i = 0;; ++i) {
    const int32_t maxLength = kLengths[i % std::size(kLengths)];
    errno = -1;
    hadoopRzBuffer* const buffer = hadoopReadZero(file, opts, maxLength);
    if (buffer == nullptr) {
      printf("%s: failed with errno %d\n", what, errno);
      break;
    }
    const int32_t length = hadoopRzBufferLength(buffer);
    if (length == 0) {
      printf("%s: the end has %s, errno %d\n", what,
             hadoopRzBufferGet(buffer) == nullptr ? "no data" : "data", errno);
      hadoopRzBufferFree(file, buffer);
      break;
    }
    sizesFit &= errno == 0 && length <= maxLength && hadoopRzBufferGet(buffer) != nullptr;
    bytes += length;
    held.push_back(buffer);
    mostLent = std::max(mostLent, LentBuffers(env, file));
    if (held.size() == 3) giveBack();
  }
  while (!held.empty()) giveBack();
  fclose(output);
  printf("%s: %ld bytes, sizes fit: %s, at most %d lent, %d after\n", what, bytes,
         sizesFit ? "yes" : "no", mostLent, LentBuffers(env, file));
}

void Configuration() {
  char* text = nullptr;
  int err = hdfsConfGetStr("test.name", &text);
  printf("string: %d %s\n", err, text != nullptr ? text : "none");
  hdfsConfStrFree(text);
  text = nullptr;
  err = hdfsConfGetStr("test.missing", &text);
  printf("missing string: %d %s\n", err, text != nullptr ? text : "none");
  int32_t number = 1;
  err = hdfsConfGetInt("test.size", &number);
  printf("number: %d %d\n", err, number);
  number = 1;
  err = hdfsConfGetInt("test.missing", &number);
  printf("missing number: %d %d\n", err, number);
  errno = 0;
  err = hdfsConfGetInt("test.bad", &number);
  printf("bad number: %d, errno %d, %d\n", err, errno, number);
}

void DomainSockets(JNIEnv* env) {
  const int result = hdfsDisableDomainSocketSecurity();
  jvalue validating = {};
  if (jthrowable exc = invokeMethod(env, &validating, STATIC, nullptr, JC_DOMAIN_SOCKET,
                                    "validatesBindPaths", "()Z")) {
    printExceptionAndFree(env, exc, 0, "validatesBindPaths");
  }
  printf("domain socket security off: %d, paths validated: %s\n", result,
         validating.z ? "yes" : "no");
}

void ZeroCopy(JNIEnv* env, NativeFile& native, hdfsFile mapped, hdfsFile unmapped,
              const std::string& dir) {
  hadoopRzOptions* const opts = hadoopRzOptionsAlloc();
  printf("options: %s\n", opts != nullptr ? "made" : "none");
  ExpectNoBuffer("checksums without a pool", mapped, opts, 4096);
  printf("skip checksums: %d\n", hadoopRzOptionsSetSkipChecksum(opts, 7));
  ReadToTheEnd(env, "lent", mapped, opts, dir + "/zero-copy");
  printf("verify checksums: %d\n", hadoopRzOptionsSetSkipChecksum(opts, 0));
  ExpectNoBuffer("checksums without a pool", mapped, opts, 4096);

  hdfsSeek(native.fs, native.file, 0);
  printf("pool: %d\n", hadoopRzOptionsSetByteBufferPool(opts, "HeapPool"));
  ReadToTheEnd(env, "copied", mapped, opts, dir + "/pooled");
  jvalue outstanding = {.i = -1};
  if (jthrowable exc = findClassAndInvokeMethod(env, &outstanding, STATIC, nullptr, "HeapPool",
                                                "outstanding", "()I")) {
    printExceptionAndFree(env, exc, 0, "outstanding");
  }
  printf("pool buffers outstanding: %d\n", outstanding.i);
  errno = 0;
  const int refused = hadoopRzOptionsSetByteBufferPool(opts, "NoSuchPool");
  printf("missing pool: %d, errno %d\n", refused, errno);
  hdfsSeek(native.fs, native.file, 0);
  hadoopRzBuffer* const kept = hadoopReadZero(mapped, opts, 10);
  printf("the pool stays: %d bytes\n", kept != nullptr ? hadoopRzBufferLength(kept) : -1);
  if (kept != nullptr) hadoopRzBufferFree(mapped, kept);
  printf("no pool: %d\n", hadoopRzOptionsSetByteBufferPool(opts, nullptr));
  ExpectNoBuffer("checksums without a pool", mapped, opts, 4096);

  (void)hadoopRzOptionsSetSkipChecksum(opts, 1);
  ExpectNoBuffer("no direct address", unmapped, opts, 4096);
  printf("lent after: %d\n", LentBuffers(env, unmapped));
  ExpectNoBuffer("negative length", mapped, opts, -1);
  ExpectNoBuffer("no file", nullptr, opts, 4096);
  ExpectNoBuffer("no options", mapped, nullptr, 4096);
  errno = 0;
  const int noSkip = hadoopRzOptionsSetSkipChecksum(nullptr, 1);
  const int noPool = hadoopRzOptionsSetByteBufferPool(nullptr, nullptr);
  printf("options missing: %d and %d, errno %d\n", noSkip, noPool, errno);
  hadoopRzOptionsFree(nullptr);
  hadoopRzBufferFree(mapped, nullptr);
  hdfsFile_internal writing;
  writing.type = OUTPUT_STREAM;
  ExpectNoBuffer("written file", &writing, opts, 4096);

  hadoopRzBuffer* const stray = hadoopReadZero(mapped, opts, 10);
  hadoopRzBufferFree(unmapped, stray);
  printf("given back to another file: %d and %d lent\n", LentBuffers(env, mapped),
         LentBuffers(env, unmapped));

  invokeMethod(env, nullptr, INSTANCE, StreamOf(mapped), JC_FS_DATA_INPUT_STREAM, "close", "()V");
  ExpectNoBuffer("closed", mapped, opts, 4096);
  const char* const cause = getLastTLSExceptionRootCause();
  const char* const trace = getLastTLSExceptionStackTrace();
  printf("last cause: %s", cause != nullptr ? cause : "none\n");
  printf("last trace: %s", trace != nullptr ? trace : "none\n");
  hadoopRzOptionsFree(opts);
}

// `closed` is a file whose stream is closed.
void DirectReads(NativeFile& native, hdfsFile file, hdfsFile closed, const std::string& dir) {
  hdfsSeek(native.fs, native.file, 0);
  FILE* const output = fopen((dir + "/direct").c_str(), "w");
  std::vector<char> buffer(70001);
  long bytes = 0;
  tSize n;
  while ((n = readDirect(native.fs, file, buffer.data(), static_cast<tSize>(buffer.size()))) > 0) {
    fwrite(buffer.data(), 1, n, output);
    bytes += n;
  }
  fclose(output);
  printf("direct: %ld bytes, then %d\n", bytes, n);

  hdfsFile_internal uninitialized, writing;
  writing.type = OUTPUT_STREAM;
  const struct {
    const char* what;
    hdfsFile file;
    tSize length;
  } kRefused[] = {{"no file", nullptr, 10},
                  {"uninitialized", &uninitialized, 10},
                  {"written file", &writing, 10},
                  {"closed", closed, 10},
                  {"negative length", file, -1}};
  for (const auto& c : kRefused) {
    errno = 0;
    n = readDirect(native.fs, c.file, buffer.data(), c.length);
    printf("direct, %s: %d, errno %d\n", c.what, n, errno);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  setvbuf(stdout, nullptr, _IONBF, 0);  // In order with the library's reports on stderr.
  JNIEnv* const env = vekt::test::StartJavaMachine(argv[1]);
  if (env == nullptr) {
    puts("no virtual machine");
    return 1;
  }
  // The library's own invocation functions serve no machine; the thread's state gives it this one.
  // Nothing of the library has run yet.
  ThreadLocalState* const state = threadLocalStorageCreate();
  state->env = env;
  if (threadLocalStorageSet(state) != 0) return 1;
  printf("environment: %s\n", getJNIEnv() == env ? "given" : "other");
  printf("classes cached: %s\n", initCachedClasses(env) == nullptr ? "yes" : "no");
  const JNINativeMethod read = {const_cast<char*>("readNative"),
                                const_cast<char*>("(JLjava/nio/ByteBuffer;II)I"),
                                reinterpret_cast<void*>(ReadNative)};
  if (env->RegisterNatives(getJclass(JC_FS_DATA_INPUT_STREAM), &read, 1) != 0) return 1;

  NativeFile native = {hdfsConnect("default", 0), nullptr};
  if (native.fs != nullptr) native.file = hdfsOpenFile(native.fs, argv[2], O_RDONLY, 0, 0, 0);
  if (native.file == nullptr) {
    printf("open %s: errno %d\n", argv[2], errno);
    return 1;
  }
  hdfsFile_internal mapped = JavaFile(env, &native, true);
  hdfsFile_internal unmapped = JavaFile(env, &native, false);

  Configuration();
  DomainSockets(env);
  ZeroCopy(env, native, &mapped, &unmapped, argv[3]);
  DirectReads(native, &unmapped, &mapped, argv[3]);

  env->DeleteGlobalRef(StreamOf(&mapped));
  env->DeleteGlobalRef(StreamOf(&unmapped));
  hdfsCloseFile(native.fs, native.file);
  hdfsDisconnect(native.fs);
  return 0;
}
