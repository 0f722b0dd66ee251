// The class path that a Java virtual machine of this library would start with.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "api/hdfs/java/jni_helpers.h"
#include "tests/support/sandbox/sandbox.h"

namespace {

TEST(ClassPath, WildcardsExpandIntoTheJarsOfTheirDirectory) {
  const std::string a = vekt::test::MakeTempDir(), b = vekt::test::MakeTempDir();
  // Only names ending in .jar or .JAR should be picked up; the mixed-case w.Jar, z.txt and j.ja
  // must be left out.
  for (const char* name : {"x.jar", "y.JAR", "z.txt", "w.Jar", "j.ja"}) {
    vekt::test::PutFile(a + "/" + name, "");
  }
  vekt::test::PutFile(b + "/c.jar", "");
  const auto expand = [](const std::string& classpath) {
    // Called with a null buffer, the helper only reports the length, which includes the
    // terminating NUL; the second call fills the buffer and must return the same length.
    const int length = getClassPath_helper(classpath.c_str(), nullptr);
    std::string out(std::max(length, 1), '\0');
    EXPECT_EQ(getClassPath_helper(classpath.c_str(), out.data()), length) << classpath;
    out.resize(std::max(length - 1, 0));
    return out;
  };
  const std::string expanded = expand(a + "/*:" + b + "/c.jar");
  // The order of a directory's entries is unspecified, so either order of the two jars passes.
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

}  // namespace
