#include <gmock/gmock.h>
#include <vekt/hdfs.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "api/hdfs/java/jni_helpers.h"
#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/sandbox/subprocess.h"

namespace {

// No virtual machine serves this library, so whatever needs one fails, every time.
TEST(Java, WhatNeedsAnEnvironmentFailsWithInternalError) {
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(getJNIEnv(), nullptr);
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
  }
}

// Tiny stand-ins for the classes that the helpers cache, compiled for the test.
std::string CompileClasses() {
  const std::string dir = vekt::test::MakeTempDir();
  const char* const kEmpty[] = {
      "org/apache/hadoop/fs/Path",
      "org/apache/hadoop/fs/FileSystem",
      "org/apache/hadoop/fs/FsStatus",
      "org/apache/hadoop/fs/FileUtil",
      "org/apache/hadoop/fs/BlockLocation",
      "org/apache/hadoop/hdfs/DFSHedgedReadMetrics",
      "org/apache/hadoop/hdfs/DistributedFileSystem",
      "org/apache/hadoop/fs/FSDataInputStream",
      "org/apache/hadoop/fs/FSDataOutputStream",
      "org/apache/hadoop/fs/FileStatus",
      "org/apache/hadoop/fs/permission/FsPermission",
      "org/apache/hadoop/hdfs/ReadStatistics",
      "org/apache/hadoop/hdfs/client/HdfsDataInputStream",
      "org/apache/hadoop/fs/FutureDataInputStreamBuilder",
      "org/apache/hadoop/net/unix/DomainSocket",
  };
  std::string sources;
  for (const std::string name : kEmpty) {
    const size_t slash = name.rfind('/');
    std::string package = name.substr(0, slash);
    std::ranges::replace(package, '/', '.');
    vekt::test::PutFile(dir + "/" + name + ".java",
                        "package " + package + "; public class " + name.substr(slash + 1) + " {}");
    sources += " " + name + ".java";
  }
  vekt::test::PutFile(dir + "/org/apache/hadoop/conf/Configuration.java", R"(
      package org.apache.hadoop.conf;
      public class Configuration {
        private final java.util.HashMap<String, String> map = new java.util.HashMap<>();
        public void set(String k, String v) { map.put(k, v); }
        public String get(String k) { return map.get(k); }
        public int getInt(String k, int d) { return map.containsKey(k) ? Integer.parseInt(map.get(k)) : d; }
      })");
  vekt::test::PutFile(dir + "/org/apache/commons/lang3/exception/ExceptionUtils.java", R"(
      package org.apache.commons.lang3.exception;
      public class ExceptionUtils {
        public static String getRootCauseMessage(Throwable t) { return "cause: " + t.getMessage() + "\n"; }
        public static String getStackTrace(Throwable t) { return "trace of " + t.getClass().getName() + "\n"; }
      })");
  vekt::test::PutFile(dir + "/Probe.java", R"(
      public class Probe {
        public static int add(int a, int b) { return a + b; }
        public static double half(double x) { throw new IllegalStateException("called"); }
        public static void fail() { throw new UnsupportedOperationException("no"); }
      })");
  sources += " org/apache/hadoop/conf/Configuration.java";
  sources += " org/apache/commons/lang3/exception/ExceptionUtils.java Probe.java";
  const vekt::test::ProgramResult built =
      vekt::test::RunProgram({"sh", "-c", "cd " + dir + " && javac -d ." + sources + " 2>&1"});
  if (built.status != 0) ADD_FAILURE() << built.output;
  return dir;
}

TEST(Java, TheHelpersCallJavaAndMapItsExceptions) {
  // The virtual machine takes faults on purpose: neither sanitizer may handle them as a crash, and
  // the address sanitizer's leak check cannot live with them.
  const vekt::test::ProgramResult result =
      vekt::test::RunProgram({"sh", "-c",
                              "ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0:handle_segv=0 "
                              "TSAN_OPTIONS=$TSAN_OPTIONS:handle_segv=0 \"$0\" \"$1\" 2>&1",
                              vekt::test::BuildDir() + "/bin/hdfs_java_helpers", CompileClasses()});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(
      result.output,
      "classes cached: yes\n"
      "again: yes\n"
      "static int: 42 none\n"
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
      "idle error: (no exception)nothing pending: 0\n"
      "\ndetached: yes\n"
      "GetCreatedJavaVMs is called for C libraryJNI_GetCreatedJavaVMs failed with error: -1\n"
      "getJNIEnv: getGlobalJNIEnv failed\nenvironment: none\n"
      "GetCreatedJavaVMs is called for C libraryJNI_GetCreatedJavaVMs failed with error: -1\n"
      "getJNIEnv: getGlobalJNIEnv failed\nenvironment again: none\n");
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
