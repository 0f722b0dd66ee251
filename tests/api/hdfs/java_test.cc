#include <gmock/gmock.h>
#include <vekt/hdfs.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/hdfs/java/jni_helpers.h"
#include "minicluster/fixture/mini_cluster.h"
#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/sandbox/subprocess.h"

namespace {

// No virtual machine serves this library, so whatever needs one fails, every time, and says why
// on lines of their own.
TEST(Java, WhatNeedsAnEnvironmentFailsWithInternalError) {
  for (int round = 0; round < 2; ++round) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(getJNIEnv(), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "GetCreatedJavaVMs is called for C library\n"
              "JNI_GetCreatedJavaVMs failed with error: -1\n"
              "getJNIEnv: getGlobalJNIEnv failed\n");
    EXPECT_EQ(getLastTLSExceptionRootCause(), nullptr);
    errno = 0;
    EXPECT_EQ(hadoopRzOptionsAlloc(), nullptr);
    EXPECT_EQ(errno, ERR_INTERNAL);
    char* text = const_cast<char*>("untouched");
    EXPECT_EQ(hdfsConfGetStr("k", &text), ERR_INTERNAL);
    EXPECT_STREQ(text, "untouched");
    int32_t number = 7;
    EXPECT_EQ(hdfsConfGetInt("k", &number), ERR_INTERNAL);
    EXPECT_EQ(number, 7);
    char buffer[4];
    errno = 0;
    EXPECT_EQ(readDirect(nullptr, nullptr, buffer, 4), -1);
    EXPECT_EQ(errno, ERR_INTERNAL);
    errno = 0;
    EXPECT_EQ(hadoopReadZero(nullptr, nullptr, 4), nullptr);
    EXPECT_EQ(errno, ERR_INTERNAL);
    errno = 0;
    EXPECT_EQ(hdfsDisableDomainSocketSecurity(), -1);
    EXPECT_EQ(errno, ERR_INTERNAL);
    // Records made where there was a machine are left alone: these touch nothing of them.
    errno = 0;
    EXPECT_EQ(hadoopRzOptionsSetSkipChecksum(nullptr, 1), -1);
    EXPECT_EQ(errno, ERR_INTERNAL);
    errno = 0;
    EXPECT_EQ(hadoopRzOptionsSetByteBufferPool(nullptr, "Pool"), -1);
    EXPECT_EQ(errno, ERR_INTERNAL);
    errno = 0;
    hadoopRzBufferFree(nullptr, nullptr);
    EXPECT_EQ(errno, ERR_INTERNAL);
    hadoopRzOptionsFree(nullptr);
  }
}

#if defined(__SANITIZE_THREAD__)
// The machine's own threads synchronise in code the thread sanitizer cannot see, and it reports
// races between them now and then; the other sanitizers and the plain build run these tests.
#define SKIP_IF_MACHINE_UNFOLLOWED() \
  GTEST_SKIP() << "the thread sanitizer cannot follow a virtual machine"
#else
#define SKIP_IF_MACHINE_UNFOLLOWED() static_cast<void>(0)
#endif

// Runs a program that starts a virtual machine with the stand-ins for the Java classes on its class
// path, with both output streams in one.
vekt::test::ProgramResult RunWithMachine(const std::string& program,
                                         const std::vector<std::string>& args = {}) {
  // The virtual machine takes faults on purpose: neither sanitizer may handle them as a crash, and
  // the address sanitizer's leak check cannot live with them.
  std::vector<std::string> argv = {"sh", "-c",
                                   "ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0:handle_segv=0 "
                                   "TSAN_OPTIONS=$TSAN_OPTIONS:handle_segv=0 \"$0\" \"$@\" 2>&1",
                                   vekt::test::BuildDir() + "/bin/" + program,
                                   vekt::test::BuildDir() + "/lib/hdfs_java_classes.jar"};
  argv.insert(argv.end(), args.begin(), args.end());
  return vekt::test::RunProgram(argv);
}

TEST(Java, TheHelpersCallJavaAndMapItsExceptions) {
  SKIP_IF_MACHINE_UNFOLLOWED();
  const vekt::test::ProgramResult result = RunWithMachine("hdfs_java_helpers");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(
      result.output,
      "classes cached: yes\n"
      "again: yes\n"
      "static int: 42 none\n"
      "long, short, boolean: 1099511627776 -2 1 none\n"
      "could not find method missing from class Probe with signature ()V\n"
      "missing method: missing\n"
      "double: 1.5 none\n"
      "method type 2: validateMethodType(methType=2): illegal method type.\n\n"
      "thrown: java.lang.UnsupportedOperationException\n"
      "calling Probe.fail error:\ncause: no\ntrace of java.lang.UnsupportedOperationException\n"
      "thrown errno: 95\n"
      "configuration: none\n"
      "set and get: v none\n"
      "is a configuration: 1 0\n"
      "javaObjectIsOfClass(no/Such) error:\ncause: no/Such\n"
      "trace of java.lang.NoClassDefFoundError\n"
      "unknown class: -1\n"
      "enum: found none\n"
      "missing constant: FORTNIGHTS\n"
      "enum named in 253 characters: found none\n"
      "enum named in 254 characters: missing too long\n"
      "[report of java/io/FileNotFoundException]probe java/io/FileNotFoundException error:\n"
      "cause: made by the test\ntrace of java.io.FileNotFoundException\n[end]\n"
      "not found: 2\n"
      "[report of java/io/FileNotFoundException][end]\n"
      "not found, silenced: 2\n"
      "[report of java/io/IOException]probe java/io/IOException error:\n"
      "cause: made by the test\ntrace of java.io.IOException\n[end]\n"
      "unlisted, silenced: 255\n"
      "[report of java/lang/IllegalArgumentException]probe "
      "java/lang/IllegalArgumentException error:\n"
      "cause: made by the test\ntrace of java.lang.IllegalArgumentException\n[end]\n"
      "illegal argument: 22\n"
      "short name: 2 0\n"
      "empty name: 2 1\n"
      "unlisted name: 255 1\n"
      "idle error: (no exception)nothing pending: 0\n"
      "\ndetached: yes\n"
      "GetCreatedJavaVMs is called for C library\nJNI_GetCreatedJavaVMs failed with error: -1\n"
      "getJNIEnv: getGlobalJNIEnv failed\nenvironment: none\n"
      "GetCreatedJavaVMs is called for C library\nJNI_GetCreatedJavaVMs failed with error: -1\n"
      "getJNIEnv: getGlobalJNIEnv failed\nenvironment again: none\n");
}

// A Java process that hands the library its environment reads a file of the cluster through each
// kind of read that Java serves, and through each the file's bytes come back whole.
TEST(Java, ZeroCopyAndDirectReadsReturnTheFileThroughAJavaStream) {
  SKIP_IF_MACHINE_UNFOLLOWED();
  vekt::fs::MiniCluster cluster;
  std::string contents(2 * (1 << 20) + 777, '\0');
  for (size_t i = 0; i < contents.size(); ++i) {
    contents[i] = static_cast<char>(static_cast<unsigned long>(i) * 2654435761U >> 24);
  }
  cluster.Put("/zero", contents);
  const std::string dir = vekt::test::MakeTempDir();
  const vekt::test::ProgramResult result = RunWithMachine("hdfs_java_functions", {"/zero", dir});
  EXPECT_EQ(result.status, 0);
  const std::string size = std::to_string(contents.size());
  const std::string closedReport =
      " error:\ncause: the stream is closed\ntrace of java.io.IOException\n";
  EXPECT_EQ(
      result.output,
      "environment: given\n"
      "classes cached: yes\n"
      "string: 0 zero copy\n"
      "missing string: 0 none\n"
      "number: 0 4096\n"
      "missing number: 0 1\n"
      "hdfsConfGetInt(test.bad): hadoopConfGetInt error:\n"
      "cause: For input string: \"four\"\ntrace of java.lang.NumberFormatException\n"
      "bad number: 255, errno 255, 1\n"
      "domain socket security off: 0, paths validated: no\n"
      "options: made\n"
      "checksums without a pool: none, errno 93\n"
      "skip checksums: 0\n"
      "lent: the end has no data, errno 0\n"
      "lent: " +
          size +
          " bytes, sizes fit: yes, at most 3 lent, 0 after\n"
          "verify checksums: 0\n"
          "checksums without a pool: none, errno 93\n"
          "pool: 0\n"
          "copied: the end has no data, errno 0\n"
          "copied: " +
          size +
          " bytes, sizes fit: yes, at most 3 lent, 0 after\n"
          "pool buffers outstanding: 0\n"
          "hadoopRzOptionsSetByteBufferPool(className=NoSuchPool):  error:\n"
          "cause: NoSuchPool\ntrace of java.lang.NoClassDefFoundError\n"
          "missing pool: -1, errno 22\n"
          "the pool stays: 10 bytes\n"
          "no pool: 0\n"
          "checksums without a pool: none, errno 93\n"
          "hadoopReadZeroExtractBuffer: we read through the zero-copy path, but failed to get "
          "the address of the buffer via GetDirectBufferAddress.  Please make sure your JVM "
          "supports GetDirectBufferAddress.\n"
          "no direct address: none, errno 95\n"
          "lent after: 0\n"
          "hadoopZeroCopyRead: ZeroCopyCursor#read failed error:\n"
          "cause: a negative length: -1\ntrace of java.lang.IllegalArgumentException\n"
          "negative length: none, errno 22\n"
          "Cannot read from a non-InputStream object!\n"
          "no file: none, errno 22\n"
          "no options: none, errno 22\n"
          "options missing: -1 and -1, errno 22\n"
          "Cannot read from a non-InputStream object!\n"
          "written file: none, errno 22\n"
          "hadoopRzBufferFree: releaseBuffer failed:  error:\n"
          "cause: not a buffer of this stream\ntrace of java.lang.IllegalArgumentException\n"
          "given back to another file: 1 and 0 lent\n"
          "hadoopZeroCopyRead: ZeroCopyCursor#read failed" +
          closedReport +
          "closed: none, errno 255\n"
          "last cause: cause: the stream is closed\n"
          "last trace: trace of java.io.IOException\n"
          "direct: " +
          size +
          " bytes, then 0\n"
          "direct, no file: -1, errno 9\n"
          "direct, uninitialized: -1, errno 9\n"
          "Cannot read from a non-InputStream object!\n"
          "direct, written file: -1, errno 22\n"
          "readDirect: FSDataInputStream#read" +
          closedReport +
          "direct, closed: -1, errno 255\n"
          "readDirect: NewDirectByteBuffer error:\n"
          "cause: capacity < 0: (-1 < 0)\ntrace of java.lang.IllegalArgumentException\n"
          "direct, negative length: -1, errno 22\n");
  for (const char* read : {"zero-copy", "pooled", "direct"}) {
    SCOPED_TRACE(read);
    EXPECT_TRUE(vekt::test::GetFile(dir + "/" + read) == contents);
  }
}

// What the library exports, as a program that links it sees: every function of the public header
// and the Java layer's helpers with C linkage, the platform's own entry points mangled, and nothing
// that the Java layer keeps to itself.
TEST(Exports, NameEveryFunctionOfTheHeaderAndTheJavaLayer) {
  const vekt::test::ProgramResult listed = vekt::test::RunProgram(
      {"nm", "-D", "--defined-only", vekt::test::BuildDir() + "/lib/libvektclient.so"});
  ASSERT_EQ(listed.status, 0);
  std::set<std::string> names;
  std::istringstream lines(listed.output);
  for (std::string address, kind, name; lines >> address >> kind >> name;) {
    names.insert(name.substr(0, name.find('@')));
  }
  const auto count = [&](const std::string& prefix) {
    return std::ranges::count_if(names,
                                 [&](const std::string& n) { return n.starts_with(prefix); });
  };
  EXPECT_EQ(count("hdfs"), 75);
  EXPECT_EQ(count("hadoop"), 9);

  // A declaration without a definition compiles in a caller and fails only when it links.
  std::ifstream file(vekt::test::SourceDir() + "/include/vekt/hdfs.h");
  const std::string header{std::istreambuf_iterator<char>(file), {}};
  const std::regex declared(R"(VEKT_EXPORT [^;(]*?\b((hdfs|hadoop|readDirect)\w*)\()");
  int declarations = 0;
  for (auto it = std::sregex_iterator(header.begin(), header.end(), declared);
       it != std::sregex_iterator(); ++it, ++declarations) {
    EXPECT_TRUE(names.contains((*it)[1])) << (*it)[1];
  }
  EXPECT_EQ(declarations, 83);

  for (const char* name : {"MAX_SYMLINK_HEIGHT",
                           "PADDING_BUF_LEN",
                           "hdfsThreadDestructor",
                           "JNI_CreateJavaVM",
                           "JNI_GetCreatedJavaVMs",
                           "getJNIEnv",
                           "threadLocalStorageCreate",
                           "threadLocalStorageGet",
                           "threadLocalStorageSet",
                           "mutexLock",
                           "mutexUnlock",
                           "initCachedClasses",
                           "getJclass",
                           "getClassName",
                           "getLastTLSExceptionRootCause",
                           "getLastTLSExceptionStackTrace",
                           "setTLSExceptionStrings",
                           "destroyLocalReference",
                           "newJavaStr",
                           "newCStr",
                           "methodIdFromClass",
                           "findClassAndInvokeMethod",
                           "invokeMethod",
                           "constructNewObjectOfClass",
                           "constructNewObjectOfCachedClass",
                           "classNameOfObject",
                           "javaObjectIsOfClass",
                           "hadoopConfSetStr",
                           "fetchEnumInstance",
                           "getPendingExceptionAndClear",
                           "newRuntimeError",
                           "getExceptionInfo",
                           "printExceptionAndFree",
                           "printExceptionAndFreeV",
                           "printPendingExceptionAndFree"}) {
    EXPECT_TRUE(names.contains(name)) << name;
  }
  for (const char* name : {"init", "getGlobalJNIEnv", "getClassPath", "getClassPath_helper",
                           "wildcard_expandPath", "initCachedClass", "get_current_thread_id"}) {
    EXPECT_FALSE(names.contains(name)) << name;
  }

  // These keep C++ linkage: each is there once, mangled, and never under its plain name.
  for (const std::string name : {"GetFileSystem",
                                 "GetFSFromClient",
                                 "SetFSHandleType",
                                 "GetVekClntFromFS",
                                 "GetVekClntFromFs",
                                 "getVektAccessBits",
                                 "hdfsOpenFileInternal",
                                 "hdfsCreateDirectoryInternal",
                                 "hdfsExistsCommon",
                                 "hdfsChown2",
                                 "hdfsUtimeMillis",
                                 "hdfsCreateHardlink",
                                 "updateZivuInfo",
                                 "zivuInfoFileModTime",
                                 "markAsHostStats",
                                 "updateMaxLen",
                                 "maxLenSetAces",
                                 "fillGetAces",
                                 "fillSetAces",
                                 "getAces",
                                 "setAce",
                                 "delAce"}) {
    const std::string mangled = "_Z" + std::to_string(name.size()) + name;
    EXPECT_EQ(count(mangled), 1) << name;
    EXPECT_FALSE(names.contains(name)) << name;
  }
}

}  // namespace
