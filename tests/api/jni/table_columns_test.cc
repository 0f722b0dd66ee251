// The order in which a read of a document table lists a family's column names: a strict weak
// order over any names, field paths or not, so that sorting them is defined.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "api/jni/table/row_constraint.h"

namespace vekt::fs {
namespace {

bool Less(const std::string& a, const std::string& b) {
  return CompareJsonColumns({a.data(), a.size()}, {b.data(), b.size()});
}

TEST(JsonColumnOrder, PathsBySegmentThenMalformedNamesByBytes) {
  EXPECT_FALSE(Less("a.b", "a.b"));
  EXPECT_TRUE(Less("a[9]", "a[10]"));
  EXPECT_FALSE(Less("a[10]", "a[9]"));
  EXPECT_TRUE(Less("a", "a.b"));
  // A name that is no field path goes after every one that is.
  EXPECT_TRUE(Less("z.z", "a]"));
  EXPECT_FALSE(Less("a]", "z.z"));
  EXPECT_TRUE(Less("]", "a]"));
  EXPECT_FALSE(Less("a]", "]"));
}

// Irreflexive, asymmetric, transitive, and with incomparability transitive, on random names of
// path characters, many of them malformed.
TEST(JsonColumnOrder, IsAStrictWeakOrderOnRandomNames) {
  std::mt19937 random(7);
  const std::string alphabet = "ab.[]19";
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i) {
    std::string name;
    for (size_t n = random() % 6; n > 0; --n) name += alphabet[random() % alphabet.size()];
    names.push_back(name);
  }
  for (const std::string& a : names) {
    EXPECT_FALSE(Less(a, a)) << a;
    for (const std::string& b : names) {
      EXPECT_FALSE(Less(a, b) && Less(b, a)) << a << " " << b;
      for (const std::string& c : names) {
        EXPECT_FALSE(Less(a, b) && Less(b, c) && !Less(a, c)) << a << " " << b << " " << c;
        const bool abEqual = !Less(a, b) && !Less(b, a);
        const bool bcEqual = !Less(b, c) && !Less(c, b);
        EXPECT_FALSE(abEqual && bcEqual && (Less(a, c) || Less(c, a))) << a << " " << b << " " << c;
      }
    }
  }
}

}  // namespace
}  // namespace vekt::fs
