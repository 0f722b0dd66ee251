#include "cluster/fid_text.h"

#include <gtest/gtest.h>

namespace vekt::fs {
namespace {

TEST(FidText, WritesAndReadsTheThreeNumbers) {
  EXPECT_EQ(FidText({2049, 16, 65536}), "2049.16.65536");
  EXPECT_EQ(FidText({4294967295u, 4294967295u, 4294967295u}), "4294967295.4294967295.4294967295");
  std::string_view rest;
  EXPECT_EQ(ParseFidText("7.8.9xyz", &rest), Fid(7, 8, 9));
  EXPECT_EQ(rest, "xyz");
  for (const char* bad : {"", "abc", "7.8", "7.8.", "7..9", "-1.2.3", " 1.2.3", "+1.2.3",
                          "4294967296.1.1", "1.2.99999999999"}) {
    EXPECT_FALSE(ParseFidText(bad)) << bad;
  }
}

// A path below a fid path is left to resolve from that fid, never taken for the fid itself.
TEST(FidText, AFidPathKeepsWhatFollowsTheFid) {
  const struct {
    const char* path;
    bool isFidPath;
    Fid fid;
    const char* rest;
  } kCases[] = {
      {"/.vekt::fid::2049.16.65536", true, {2049, 16, 65536}, ""},
      {"/.vekt::fid::1.2.3/", true, {1, 2, 3}, "/"},
      {"/.vekt::fid::1.2.3/child/grandchild", true, {1, 2, 3}, "/child/grandchild"},
      {"/.vekt::fid::1.2.3x", false, {}, ""},
      {"/.vekt::fid::", false, {}, ""},
      {"/.vekt::fid::2049.16", false, {}, ""},
      {"/a/.vekt::fid::1.2.3", false, {}, ""},
      {"/.vekt::fid:1.2.3", false, {}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const std::optional<FidPath> parsed = ParseFidPath(c.path);
    ASSERT_EQ(parsed.has_value(), c.isFidPath);
    if (!parsed) continue;
    EXPECT_EQ(parsed->fid, c.fid);
    EXPECT_EQ(parsed->rest, c.rest);
  }
}

}  // namespace
}  // namespace vekt::fs
