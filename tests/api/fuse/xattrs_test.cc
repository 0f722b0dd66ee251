/*
 * Checks the calls that set, get, list and remove extended attributes by fid, against a mini
 * cluster. They return the error number itself and leave errno alone. A value or list is fetched
 * in two steps: a call with size 0 learns the length, and a call with enough room yields a buffer
 * that the caller frees. The last argument of getxattr_ll chooses between one value and the list
 * of names.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/api/fuse/fuse_fixture.h"

namespace vekt::fs {
namespace {

using FuseXattrs = FuseLl;

TEST_F(FuseXattrs, ValuesComeInTwoSteps) {
  cluster.Put("/f", "");
  FuseFid fid = ToFuse(cluster.Stat("/f").fid);
  // The explicit length keeps the zero byte and what follows it; a plain C string would end after
  // "bin".
  const std::string value("bin\0ary", 7);
  ASSERT_EQ(setxattr_ll(fs, &fid, "user.v", value.data(), value.size()), 0);
  ASSERT_EQ(setxattr_ll(fs, &fid, "user.empty", "", 0), 0);

  // An arbitrary value, compared again after the successes and failures below.
  errno = 9;
  char* got = nullptr;
  int len = -1;
  ASSERT_EQ(getxattr_ll(fs, &fid, "user.v", &got, &len, 0, false), 0);
  EXPECT_EQ(len, 7);
  EXPECT_EQ(got, nullptr);
  ASSERT_EQ(getxattr_ll(fs, &fid, "user.v", &got, &len, 6, false), 0);
  EXPECT_EQ(len, 7) << "too small a buffer: the caller sees the length it needs";
  EXPECT_EQ(got, nullptr);
  ASSERT_EQ(getxattr_ll(fs, &fid, "user.v", &got, &len, 7, false), 0);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::string(got, len), value);
  std::free(got);
  // Reset after the free, so that the later free cannot see the old pointer again.
  got = nullptr;
  ASSERT_EQ(getxattr_ll(fs, &fid, "user.empty", &got, &len, 10, false), 0);
  EXPECT_EQ(len, 0);
  std::free(got);

  EXPECT_EQ(getxattr_ll(fs, &fid, "user.none", &got, &len, 10, false), ENODATA);
  EXPECT_EQ(removexattr_ll(fs, &fid, "user.none"), ENODATA);
  EXPECT_EQ(setxattr_ll(fs, &fid, "nodot", "x", 1), EINVAL);
  EXPECT_EQ(setxattr_ll(fs, &fid, "user.", "x", 1), EINVAL);
  EXPECT_EQ(getxattr_ll(fs, nullptr, "user.v", &got, &len, 10, false), EINVAL);
  EXPECT_EQ(setxattr_ll(fs, &fid, "user.v", nullptr, 1), EINVAL);
  EXPECT_EQ(removexattr_ll(nullptr, &fid, "user.v"), EINVAL);
  EXPECT_EQ(errno, 9) << "errno is left alone";

  ASSERT_EQ(removexattr_ll(fs, &fid, "user.v"), 0);
  EXPECT_EQ(getxattr_ll(fs, &fid, "user.v", &got, &len, 10, false), ENODATA);
}

TEST_F(FuseXattrs, AListHoldsTheNamesThatFit) {
  cluster.Put("/f", "");
  FuseFid fid = ToFuse(cluster.Stat("/f").fid);
  char* list = nullptr;
  int len = -1;
  // A file without attributes has an empty list.
  ASSERT_EQ(getxattr_ll(fs, &fid, nullptr, &list, &len, 0, true), 0);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(list, nullptr);

  ASSERT_EQ(setxattr_ll(fs, &fid, "user.longname", "1", 1), 0);  // 13 characters.
  ASSERT_EQ(setxattr_ll(fs, &fid, "user.a", "2", 1), 0);         // 6 characters.
  ASSERT_EQ(getxattr_ll(fs, &fid, nullptr, &list, &len, 0, true), 0);
  // Each name counts with its terminating zero: 13 + 1 + 6 + 1 = 21.
  EXPECT_EQ(len, 21);
  EXPECT_EQ(list, nullptr);
  ASSERT_EQ(getxattr_ll(fs, &fid, nullptr, &list, &len, 21, true), 0);
  ASSERT_NE(list, nullptr);
  // Built with its length, because the list has zeros inside. Either order of the names is
  // accepted.
  const std::string whole(list, 21);
  std::free(list);
  EXPECT_TRUE(whole == std::string("user.longname\0user.a\0", 21) ||
              whole == std::string("user.a\0user.longname\0", 21))
      << whole;

  // Room for the short name only: the long one is skipped wherever it stands.
  list = nullptr;
  ASSERT_EQ(getxattr_ll(fs, &fid, nullptr, &list, &len, 8, true), 0);
  ASSERT_NE(list, nullptr);
  // The 8 bytes hold "user.a" and its zero, 7 in all, but not the 14 of the other name. The length
  // still tells what the whole list needs, so only the first 7 bytes of the buffer are compared.
  EXPECT_EQ(len, 21);
  EXPECT_EQ(std::string(list, 7), std::string("user.a\0", 7));
  std::free(list);
}

}  // namespace
}  // namespace vekt::fs
