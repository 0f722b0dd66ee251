// The error texts of the object-store index service's numbers are the names its enumeration
// gives them, the first of two names for one number; numbers beside them read as the C library's.
#include "trace/error_text.h"

#include <gtest/gtest.h>

#include <cstring>

#include "proto/zsistatus.pb.h"

namespace vekt::fs {
namespace {

TEST(ErrorText, IndexServiceNumbersReadAsTheirFirstNames) {
  for (int err = ZSIErrStart; err <= ZSIErrEnd; ++err) {
    SCOPED_TRACE(err);
    ASSERT_TRUE(ZSIErrCode_IsValid(err));
    EXPECT_EQ(STRERROR(err), ZSIErrCode_Name(static_cast<ZSIErrCode>(err)));
    EXPECT_STREQ(STRERROR(-err), STRERROR(err));
  }
  EXPECT_STREQ(STRERROR(33001), "ZSIErrStart");
  EXPECT_STREQ(STRERROR(33009), "ZSIErrMissingInput");
  EXPECT_STREQ(STRERROR(-33005), "ZSIErrAccessDenied");
  for (const int beside : {33000, 33010}) {
    EXPECT_FALSE(ZSIErrCode_IsValid(beside));
    char text[64];
    EXPECT_STREQ(STRERROR(beside), strerror_r(beside, text, sizeof(text)));
  }
}

}  // namespace
}  // namespace vekt::fs
