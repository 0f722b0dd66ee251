#include <gmock/gmock.h>
#include <vekt/hdfs.h>

#include <algorithm>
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

TEST(Java, AClassPathExpandsItsWildcardsIntoJars) {
  const std::string a = vekt::test::MakeTempDir(), b = vekt::test::MakeTempDir();
  for (const char* name : {"x.jar", "y.JAR", "z.txt", "w.Jar", "j.ja"}) {
    vekt::test::PutFile(a + "/" + name, "");
  }
  vekt::test::PutFile(b + "/c.jar", "");
  const auto expand = [](const std::string& classpath) {
    const int length = getClassPath_helper(classpath.c_str(), nullptr);
    std::string out(std::max(length, 1), '\0');
    EXPECT_EQ(getClassPath_helper(classpath.c_str(), out.data()), length) << classpath;
    out.resize(std::max(length - 1, 0));
    return out;
  };
  const std::string expanded = expand(a + "/*:" + b + "/c.jar");
  EXPECT_TRUE(expanded == a + "/x.jar:" + a + "/y.JAR:" + b + "/c.jar" ||
              expanded == a + "/y.JAR:" + a + "/x.jar:" + b + "/c.jar")
      << expanded;
  const struct {
    std::string classpath, expanded;
  } kKept[] = {
      {"/no/such/dir/*", "/no/such/dir/*"},
      {a + "/x.jar/*", a + "/x.jar/*"},
      {b + "/*:" + a + "/z.txt", b + "/c.jar:" + a + "/z.txt"},
      {"*", "*"},
      {"lib*", "lib*"},
      {"a::b:", "a:b"},
  };
  for (const auto& c : kKept) EXPECT_EQ(expand(c.classpath), c.expanded) << c.classpath;
}

// What the library exports with C linkage, as a program that links it sees.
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
  for (const char* name :
       {"readDirect", "MAX_SYMLINK_HEIGHT", "PADDING_BUF_LEN", "hdfsThreadDestructor", "getJNIEnv",
        "printExceptionAndFree", "getClassPath_helper", "JNI_CreateJavaVM", "JNI_GetCreatedJavaVMs",
        "_Z15GetFSFromClientPN4vekt2fs9VekClientEPKcj"}) {
    EXPECT_TRUE(names.contains(name)) << name;
  }
}

}  // namespace
