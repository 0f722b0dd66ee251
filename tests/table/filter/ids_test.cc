/*
 * Checks the class ids against Java itself: a jshell script prints one hash for each entry of the
 * name table, in table order, and the lines are compared with FilterIdText. A second test fixes
 * the eight-digit form.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "table/filter/filter_ids.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::fs {
namespace {

// The server names its classes by Java's String.hashCode of the full class name; ask Java.
TEST(FilterIds, AreTheJavaHashesOfTheServersClassNames) {
  const std::string script = testing::TempDir() + "/hashes.jsh";
  {
    // The block ends the stream's life, which writes its buffer out before jshell opens the
    // script.
    std::ofstream out(script);
    for (const FilterClassName& entry : kFilterClassNames) {
      out << "System.out.printf(\"%08x%n\", \"org.apache.hadoop.hbase.filter." << entry.name
          << "\".hashCode());\n";
    }
    out << "/exit\n";
  }
  const test::ProgramResult java = test::RunProgram({"jshell", "-q", "-R-Xmx64m", script});
  ASSERT_EQ(java.status, 0) << java.output;
  std::istringstream lines(java.output);
  for (const FilterClassName& entry : kFilterClassNames) {
    std::string hash;
    ASSERT_TRUE(std::getline(lines, hash)) << java.output;
    // The line is read before the skip, so that output and table stay in step.
    if (entry.name == "IndexRowFilter") continue;  // A fixed id, given by no rule.
    EXPECT_EQ(FilterIdText(entry.id), hash) << entry.name;
  }
}

TEST(FilterIds, KeepTheirLeadingZeros) {
  EXPECT_EQ(FilterIdText(kBinaryComparatorId), "05f39865");
  EXPECT_EQ(FilterIdText(kSubstringComparatorId), "0f960e99");
  EXPECT_EQ(FilterIdText(0), "00000000");
  EXPECT_EQ(FilterIdText(kDocumentConditionFilterId), "8cbdcd12");
}

}  // namespace
}  // namespace vekt::fs
